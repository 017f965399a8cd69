#include "mcp/debug/signal_json.h"

#include <algorithm>
#include <charconv>

#include "core/model/run_status.h"
#include "utils/numeric.h"

namespace mcp {
namespace {

// The signal's keys in their written order, each handed to `io` with its
// field: a writer (Signal const) takes the values, a reader fills them.
// Writers leave out empty texts and zero numbers except where `always`
// says. The order is part of the events file's form: the cut finds a
// line's run without parsing it (RunOfEventLine), so "runId" comes before
// "stepId", which every line has, and both before any value or free text.
template <class Signal, class IO>
void Fields(Signal& s, IO& io, WithDebugInfo with) {
  io.Text("type", s.Type);
  io.Text("source", s.Source);
  io.Number("seq", s.Seq);
  io.Text("sessionId", s.SessionID);
  io.Number("completedCount", s.CompletedCount);
  io.Number("totalCount", s.TotalCount);
  io.Number("failedCount", s.FailedCount);
  io.Number("percent", s.Percent);
  io.Text("taskId", s.TaskID, true);
  io.Text("runId", s.RunID);
  io.Text("stepId", s.StepID, true);
  io.Status("status", s.Status);
  io.Text("outputVar", s.OutputVar);
  io.Value("value", s.Value);
  io.Text("error", s.Error);
  if (with == WithDebugInfo::kYes) io.Value("debugInfo", s.DebugInfo);
  io.Text("message", s.Message);
  io.Text("logFile", s.LogFile);
  io.Time("timestamp", s.Timestamp);
}

struct JsonSink {
  utils::Json j = utils::Json::object();
  void Text(const char* key, const std::string& v, bool always = false) {
    if (always || !v.empty()) j[key] = v;
  }
  void Number(const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  }
  void Status(const char* key, const model::RecordedStatus& v) {
    if (!v.Empty()) j[key] = v.Word();
  }
  void Value(const char* key, const utils::Json& v) {
    if (!v.is_null()) j[key] = v;
  }
  void Time(const char* key, const utils::Time& v) { j[key] = v.Format(); }
};

// Writes the text DumpJson would write for JsonSink's value.
struct LineSink {
  std::string out;
  char sep = '{';
  void Key(std::string_view k) {
    out += sep;
    sep = ',';
    out += '"';
    out += k;
    out += "\":";
  }
  void Text(const char* key, std::string_view v, bool always = false) {
    if (v.empty() && !always) return;
    Key(key);
    utils::AppendJsonString(out, v);
  }
  void Number(const char* key, int64_t v) {
    if (v == 0) return;
    Key(key);
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void Status(const char* key, const model::RecordedStatus& v) { Text(key, v.Word()); }
  void Value(const char* key, const utils::Json& v) {
    if (v.is_null()) return;
    Key(key);
    out += utils::DumpJson(v);
  }
  void Time(const char* key, const utils::Time& v) { Text(key, v.Format(), true); }
};

// Reads what the writers write; an absent or null key leaves its field
// empty. The first failure is kept.
struct Reader {
  const utils::Json& v;
  utils::Result<void> status{};

  const utils::Json* Find(const char* key) {
    if (!status) return nullptr;
    auto it = v.find(key);
    return it == v.end() || it->is_null() ? nullptr : &*it;
  }
  void WrongType() { status = utils::Fail("debug signal has a member of the wrong type"); }
  void Text(const char* key, std::string& out, bool = false) {
    const utils::Json* m = Find(key);
    if (!m) return;
    if (!m->is_string()) return WrongType();
    out = m->get<std::string>();
  }
  void Number(const char* key, int64_t& out) {
    const utils::Json* m = Find(key);
    if (!m) return;
    if (m->is_number_integer()) {
      out = m->get<int64_t>();
      return;
    }
    if (!m->is_number_float()) return WrongType();
    const double d = m->get<double>();
    const int64_t i = utils::SaturatingInt64(d);
    if (d != static_cast<double>(i)) return WrongType();
    out = i;
  }
  void Status(const char* key, model::RecordedStatus& out) {
    std::string word;
    Text(key, word);
    out = model::RecordedStatus::Parse(word);
  }
  void Value(const char* key, utils::Json& out) {
    if (const utils::Json* m = Find(key)) out = *m;
  }
  void Time(const char* key, utils::Time& out) {
    const utils::Json* m = Find(key);
    if (!m) return;
    if (!m->is_string()) {
      status = utils::Fail("debug signal time is not text");
      return;
    }
    auto t = utils::Time::Parse(m->get<std::string>());
    if (!t) {
      status = utils::Fail(t.error());
      return;
    }
    out = *t;
  }
};

}  // namespace

utils::Json ToJson(const model::DebugSignal& s, WithDebugInfo with) {
  JsonSink sink;
  Fields(s, sink, with);
  return std::move(sink.j);
}

std::string EventLine(const model::DebugSignal& s) {
  LineSink sink;
  sink.out.reserve(160 + s.TaskID.size() + s.RunID.size() + s.StepID.size() + s.Error.size() + s.Message.size() +
                   s.LogFile.size());
  Fields(s, sink, WithDebugInfo::kNo);
  sink.out += '}';
  return std::move(sink.out);
}

std::string BoundedEventLine(const model::DebugSignal& s, size_t* dropped) {
  std::string line = EventLine(s);
  if (dropped) *dropped = 0;
  if (line.size() < model::kMaxEventLineBytes) return line;
  if (dropped) *dropped = line.size();
  // Where the signal stood: enough for the cut to see its run and for a
  // reader to tell what went; texts of any length stay out.
  model::DebugSignal stub;
  stub.Type = s.Type;
  stub.Source = s.Source;
  stub.Seq = s.Seq;
  stub.SessionID = s.SessionID;
  stub.TaskID = s.TaskID;
  stub.RunID = s.RunID;
  stub.StepID = s.StepID;
  stub.Status = s.Status;
  stub.Timestamp = s.Timestamp;
  std::string out = EventLine(stub);
  if (out.size() + 64 >= model::kMaxEventLineBytes) return {};
  out.pop_back();
  out += ",\"";
  out += kDroppedKey;
  out += "\":";
  out += std::to_string(line.size());
  out += '}';
  return out;
}

int64_t DroppedBytes(const utils::Json& v) {
  if (!v.is_object()) return 0;
  auto it = v.find(kDroppedKey);
  return it != v.end() && it->is_number_integer() ? std::max<int64_t>(it->get<int64_t>(), 1) : 0;
}

utils::Result<model::DebugSignal> DebugSignalFromJson(const utils::Json& v) {
  if (!v.is_object()) return utils::Fail(utils::TypeMismatch("debug signal", v, "an object"));
  model::DebugSignal s;
  Reader reader{v};
  Fields(s, reader, WithDebugInfo::kYes);
  if (!reader.status) return std::unexpected(reader.status.error());
  return s;
}

utils::Json ToJson(const TaskStatusSnapshot& s) {
  utils::Json j = {{"task_id", s.TaskID}};
  if (!s.RunID.empty()) j["run_id"] = s.RunID;
  j["status"] = s.Status.Word();
  if (!s.StepID.empty()) j["step_id"] = s.StepID;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["session_active"] = s.SessionActive;
  j["sampling_supported"] = s.SamplingSupported;
  j["data_source"] = s.DataSource;
  j["updated_at"] = s.UpdatedAt.Format();
  return j;
}

}  // namespace mcp
