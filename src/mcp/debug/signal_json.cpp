#include "mcp/debug/signal_json.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "core/model/run_status.h"
#include "utils/field_count.h"
#include "utils/format.h"
#include "utils/numeric.h"

namespace mcp {
namespace {

// How a key is written: most are left out when empty or zero; an agent
// always finds the task, the step and the time; the debug details go only
// where the caller asks for them (never into the events file).
enum class Written { kWhenSet, kAlways, kWithDebugInfo };

template <class M>
struct SignalKey {
  const char* key;
  M model::DebugSignal::*field;
  Written written = Written::kWhenSet;
};
template <class M>
SignalKey(const char*, M model::DebugSignal::*, Written = Written::kWhenSet) -> SignalKey<M>;

using model::DebugSignal;
// The signal's keys in their written order. The order is part of the
// events file's form: the cut finds a line's run without parsing it
// (RunOfEventLine), so "runId" comes before "stepId", which every line has,
// and both before any value or free text.
constexpr std::tuple kSignalKeys{
    SignalKey{"type", &DebugSignal::type},
    SignalKey{"source", &DebugSignal::source},
    SignalKey{"seq", &DebugSignal::seq},
    SignalKey{"sessionId", &DebugSignal::session_id},
    SignalKey{"completedCount", &DebugSignal::completed_count},
    SignalKey{"totalCount", &DebugSignal::total_count},
    SignalKey{"failedCount", &DebugSignal::failed_count},
    SignalKey{"percent", &DebugSignal::percent},
    SignalKey{"taskId", &DebugSignal::task_id, Written::kAlways},
    SignalKey{"runId", &DebugSignal::run_id},
    SignalKey{"stepId", &DebugSignal::step_id, Written::kAlways},
    SignalKey{"status", &DebugSignal::status},
    SignalKey{"outputVar", &DebugSignal::output_var},
    SignalKey{"value", &DebugSignal::value},
    SignalKey{"error", &DebugSignal::error},
    SignalKey{"debugInfo", &DebugSignal::debug_info, Written::kWithDebugInfo},
    SignalKey{"message", &DebugSignal::message},
    SignalKey{"logFile", &DebugSignal::log_file},
    SignalKey{"timestamp", &DebugSignal::timestamp, Written::kAlways},
};
static_assert(std::tuple_size_v<decltype(kSignalKeys)> == utils::FieldCount<DebugSignal>(),
              "every field of DebugSignal has its key in kSignalKeys");

// Hands each key of kSignalKeys with its field to `io`: a writer (Signal
// const) takes the values, a reader fills them.
template <class Signal, class IO>
void Fields(Signal& s, IO& io, WithDebugInfo with) {
  std::apply(
      [&](const auto&... k) {
        auto one = [&](const auto& key) {
          if (key.written == Written::kWithDebugInfo && with == WithDebugInfo::kNo) return;
          io.Put(key.key, s.*key.field, key.written == Written::kAlways);
        };
        (one(k), ...);
      },
      kSignalKeys);
}

struct JsonSink {
  utils::Json j = utils::Json::object();
  void Put(const char* key, const std::string& v, bool always) {
    if (always || !v.empty()) j[key] = v;
  }
  void Put(const char* key, int64_t v, bool always) {
    if (always || v != 0) j[key] = v;
  }
  void Put(const char* key, const model::RecordedStatus& v, bool always) {
    if (always || !v.Empty()) j[key] = v.Word();
  }
  void Put(const char* key, const utils::Json& v, bool always) {
    if (always || !v.is_null()) j[key] = v;
  }
  void Put(const char* key, const utils::Time& v, bool always) {
    if (always || !v.IsZero()) j[key] = v.Format();
  }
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
  void Text(const char* key, std::string_view v, bool always) {
    if (v.empty() && !always) return;
    Key(key);
    utils::AppendJsonString(out, v);
  }
  void Put(const char* key, const std::string& v, bool always) { Text(key, v, always); }
  void Put(const char* key, int64_t v, bool always) {
    if (v == 0 && !always) return;
    Key(key);
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void Put(const char* key, const model::RecordedStatus& v, bool always) { Text(key, v.Word(), always); }
  void Put(const char* key, const utils::Json& v, bool always) {
    if (v.is_null() && !always) return;
    Key(key);
    out += utils::DumpJson(v);
  }
  void Put(const char* key, const utils::Time& v, bool always) {
    if (v.IsZero() && !always) return;
    Text(key, v.Format(), true);
  }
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
  void WrongKind(const char* key, const utils::Json& m, std::string_view expected) {
    status = utils::Fail(utils::TypeMismatch(std::string("DebugSignal.") + key, m, expected));
  }
  void Put(const char* key, std::string& out, bool) {
    const utils::Json* m = Find(key);
    if (!m) return;
    if (!m->is_string()) return WrongKind(key, *m, "a string");
    out = m->get<std::string>();
  }
  // Whole numbers written as floats ("2.0") are taken: they lose nothing.
  void Put(const char* key, int64_t& out, bool) {
    const utils::Json* m = Find(key);
    if (!m) return;
    if (m->is_number_integer()) {
      out = m->get<int64_t>();
      return;
    }
    if (!m->is_number_float()) return WrongKind(key, *m, "an integer");
    const double d = m->get<double>();
    const int64_t i = utils::SaturatingInt64(d);
    if (d != static_cast<double>(i)) return WrongKind(key, *m, "an integer");
    out = i;
  }
  void Put(const char* key, model::RecordedStatus& out, bool) {
    std::string word;
    Put(key, word, false);
    out = model::RecordedStatus::Parse(word);
  }
  void Put(const char* key, utils::Json& out, bool) {
    if (const utils::Json* m = Find(key)) out = *m;
  }
  void Put(const char* key, utils::Time& out, bool) {
    const utils::Json* m = Find(key);
    if (!m) return;
    if (!m->is_string()) return WrongKind(key, *m, "a time");
    auto t = utils::Time::Parse(m->get<std::string>());
    if (!t) {
      status = utils::Fail(utils::Errorf("DebugSignal.%s: %w", key, t.error()));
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
  sink.out.reserve(160 + s.task_id.size() + s.run_id.size() + s.step_id.size() + s.error.size() + s.message.size() +
                   s.log_file.size());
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
  stub.type = s.type;
  stub.source = s.source;
  stub.seq = s.seq;
  stub.session_id = s.session_id;
  stub.task_id = s.task_id;
  stub.run_id = s.run_id;
  stub.step_id = s.step_id;
  stub.status = s.status;
  stub.timestamp = s.timestamp;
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
  if (!v.is_object()) return utils::Fail(utils::TypeMismatch("DebugSignal", v, "an object"));
  model::DebugSignal s;
  Reader reader{v};
  Fields(s, reader, WithDebugInfo::kYes);
  if (!reader.status) return std::unexpected(reader.status.error());
  return s;
}

utils::Json ToJson(const TaskStatusSnapshot& s) {
  utils::Json j = {{"task_id", s.task_id}};
  if (!s.run_id.empty()) j["run_id"] = s.run_id;
  j["status"] = s.status.Word();
  if (!s.step_id.empty()) j["step_id"] = s.step_id;
  if (!s.error.empty()) j["error"] = s.error;
  j["session_active"] = s.session_active;
  j["sampling_supported"] = s.sampling_supported;
  j["data_source"] = s.data_source;
  j["updated_at"] = s.updated_at.Format();
  return j;
}

}  // namespace mcp
