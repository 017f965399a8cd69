/*
 * Turns debug signals into JSON values and event lines and reads them back, and renders the status
 * snapshot. One template walks a signal's members and hands each to a sink; one sink builds a JSON
 * value, the other appends text directly, so a field added there reaches both outputs. The reader
 * keeps its own list of keys, which has to be extended alongside. Members left out when empty or
 * zero come back as their defaults.
 */
#include "mcp/debug/debug_signal.h"

#include <charconv>

#include "core/model/run_status.h"
#include "utils/numeric.h"

namespace mcp {

model::DebugSignal NewTaskStatusSignal(std::string task_id, std::string run_id, model::RunStatus status,
                                       std::string error) {
  model::DebugSignal s;
  s.Type = "task_status";
  s.TaskID = std::move(task_id);
  s.RunID = std::move(run_id);
  s.Status = status;
  s.Error = std::move(error);
  return s;
}

// The run id is empty, so the written line has no "runId" and CutEventsFile doesn't count it as a
// run.
model::DebugSignal NewTaskFinishedSignal(std::string task_id, model::RunStatus status, std::string error) {
  return NewTaskStatusSignal(std::move(task_id), "", status, std::move(error));
}

namespace {

// A signal's fields in their written order, each to `out`; empty texts and
// zero numbers are left out except where `always` says.
template <class Sink>
void Fields(const model::DebugSignal& s, Sink& out, WithDebugInfo with) {
  out.Text("type", s.Type);
  out.Text("source", s.Source);
  out.Number("seq", s.Seq);
  out.Text("sessionId", s.SessionID);
  out.Number("completedCount", s.CompletedCount);
  out.Number("totalCount", s.TotalCount);
  out.Number("failedCount", s.FailedCount);
  out.Number("percent", s.Percent);
  out.Text("taskId", s.TaskID, true);
  out.Text("runId", s.RunID);
  // Written even when empty and kept after "runId": RunOfEventLine in events_file.cpp takes a
  // "runId" found behind "stepId" as part of a value. Moving either key, or putting "value" ahead
  // of them, would break how runs are told apart when the file is cut.
  out.Text("stepId", s.StepID, true);
  out.Text("status", std::string(s.Status.Word()));
  out.Text("outputVar", s.OutputVar);
  out.Value("value", s.Value);
  out.Text("error", s.Error);
  if (with == WithDebugInfo::kYes) out.Value("debugInfo", s.DebugInfo);
  out.Text("message", s.Message);
  out.Text("logFile", s.LogFile);
  out.Text("timestamp", s.Timestamp.Format(), true);
}

struct JsonSink {
  utils::Json j = utils::Json::object();
  void Text(const char* key, const std::string& v, bool always = false) {
    if (always || !v.empty()) j[key] = v;
  }
  void Number(const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  }
  // Only null is left out: a value of false, 0 or "" is still written, unlike a zero passed to
  // Number.
  void Value(const char* key, const utils::Json& v) {
    if (!v.is_null()) j[key] = v;
  }
};

// Writes the text DumpJson would write for JsonSink's value.
struct LineSink {
  std::string out;
  // Doubles as the opening brace: the first key puts out '{' and later ones ','. Type "a" and seq
  // 3 give {"type":"a","seq":3 so far, and EventLine adds the closing brace. Keys are appended
  // unescaped, so they must be plain literals.
  char sep = '{';
  void Key(std::string_view k) {
    out += sep;
    sep = ',';
    out += '"';
    out += k;
    out += "\":";
  }
  void Text(const char* key, const std::string& v, bool always = false) {
    if (v.empty() && !always) return;
    Key(key);
    utils::AppendJsonString(out, v);
  }
  void Number(const char* key, int64_t v) {
    if (v == 0) return;
    Key(key);
    // The longest int64_t takes 20 characters with its sign, so to_chars can't run out of room;
    // the returned end pointer bounds the append, with no terminator needed.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void Value(const char* key, const utils::Json& v) {
    if (v.is_null()) return;
    Key(key);
    out += utils::DumpJson(v);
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
  // An estimate to save reallocations, not a limit: Value and escaped characters aren't counted,
  // and the string grows if they need more.
  sink.out.reserve(160 + s.TaskID.size() + s.RunID.size() + s.StepID.size() + s.Error.size() + s.Message.size() +
                   s.LogFile.size());
  Fields(s, sink, WithDebugInfo::kNo);
  sink.out += '}';
  return std::move(sink.out);
}

utils::Result<model::DebugSignal> DebugSignalFromJson(const utils::Json& v) {
  if (!v.is_object()) return utils::Fail("debug signal is not an object");
  model::DebugSignal s;
  // An absent or null member counts as success and leaves the target at its default; only a
  // present member of another type fails.
  auto text = [&](const char* key, std::string& out) -> bool {
    if (!v.contains(key) || v[key].is_null()) return true;
    if (!v[key].is_string()) return false;
    out = v[key].get<std::string>();
    return true;
  };
  auto number = [&](const char* key, int64_t& out) -> bool {
    if (!v.contains(key) || v[key].is_null()) return true;
    const auto& n = v[key];
    if (n.is_number_integer()) {
      out = n.get<int64_t>();
      return true;
    }
    // Whole numbers written as floats are accepted: 3.0 reads as 3, while 3.5 differs from
    // whatever integer it becomes and fails, as does 1e30 after saturating.
    if (n.is_number_float()) {
      const double d = n.get<double>();
      const int64_t i = utils::SaturatingInt64(d);
      if (d != static_cast<double>(i)) return false;
      out = i;
      return true;
    }
    return false;
  };
  std::string status;
  bool ok = text("type", s.Type) && text("source", s.Source) && number("seq", s.Seq) &&
            text("sessionId", s.SessionID) && number("completedCount", s.CompletedCount) &&
            number("totalCount", s.TotalCount) && number("failedCount", s.FailedCount) &&
            number("percent", s.Percent) && text("taskId", s.TaskID) && text("runId", s.RunID) &&
            text("stepId", s.StepID) && text("status", status) && text("outputVar", s.OutputVar) &&
            text("error", s.Error) && text("message", s.Message) && text("logFile", s.LogFile);
  if (!ok) return utils::Fail("debug signal has a member of the wrong type");
  s.Status = model::RecordedStatus::Parse(status);
  // Any JSON type is accepted here, and an explicit null ends up the same as an absent member.
  if (v.contains("value")) s.Value = v["value"];
  if (v.contains("debugInfo")) s.DebugInfo = v["debugInfo"];
  if (v.contains("timestamp") && !v["timestamp"].is_null()) {
    if (!v["timestamp"].is_string()) return utils::Fail("debug signal time is not text");
    auto t = utils::Time::Parse(v["timestamp"].get<std::string>());
    if (!t) return utils::Fail(t.error());
    s.Timestamp = *t;
  }
  return s;
}

// Uses snake_case keys, unlike a signal's; empty run, step and error are left out, while the two
// flags are written even when false.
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
