#include "mcp/debug/debug_signal.h"

#include <charconv>

#include "utils/numeric.h"

namespace mcp {

bool DebugSignal::IsTaskFinished() const {
  return Status == "completed" || Status == "failed" || Status == "terminated";
}

DebugSignal NewTaskStatusSignal(std::string task_id, std::string run_id, std::string status, std::string error) {
  DebugSignal s;
  s.Type = "task_status";
  s.TaskID = std::move(task_id);
  s.RunID = std::move(run_id);
  s.Status = std::move(status);
  s.Error = std::move(error);
  return s;
}

DebugSignal NewTaskFinishedSignal(std::string task_id, std::string status, std::string error) {
  return NewTaskStatusSignal(std::move(task_id), "", std::move(status), std::move(error));
}

DebugSignal FromPort(browser::DebugSignal&& p) {
  DebugSignal s;
  s.Type = std::move(p.type);
  s.Source = std::move(p.source);
  s.TaskID = std::move(p.taskId);
  s.RunID = std::move(p.runId);
  s.StepID = std::move(p.stepId);
  s.Status = std::move(p.status);
  s.OutputVar = std::move(p.outputVar);
  s.Value = std::move(p.value);
  s.Error = std::move(p.error);
  s.DebugInfo = std::move(p.debugInfo);
  s.CompletedCount = p.completedCount;
  s.TotalCount = p.totalCount;
  s.FailedCount = p.failedCount;
  s.Percent = p.percent;
  if (p.timestamp) s.Timestamp = *p.timestamp;
  return s;
}

utils::Json ToJson(const DebugSignal& s, WithDebugInfo with) {
  utils::Json j = utils::Json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  text("type", s.Type);
  text("source", s.Source);
  number("seq", s.Seq);
  text("sessionId", s.SessionID);
  number("completedCount", s.CompletedCount);
  number("totalCount", s.TotalCount);
  number("failedCount", s.FailedCount);
  number("percent", s.Percent);
  j["taskId"] = s.TaskID;
  text("runId", s.RunID);
  j["stepId"] = s.StepID;
  text("status", s.Status);
  text("outputVar", s.OutputVar);
  if (!s.Value.is_null()) j["value"] = s.Value;
  text("error", s.Error);
  if (with == WithDebugInfo::kYes && !s.DebugInfo.is_null()) j["debugInfo"] = s.DebugInfo;
  text("message", s.Message);
  text("logFile", s.LogFile);
  j["timestamp"] = s.Timestamp.Format();
  return j;
}

std::string EventLine(const DebugSignal& s) {
  std::string out;
  out.reserve(160 + s.TaskID.size() + s.RunID.size() + s.StepID.size() + s.Error.size() + s.Message.size() +
              s.LogFile.size());
  char sep = '{';
  auto key = [&](std::string_view k) {
    out += sep;
    sep = ',';
    out += '"';
    out += k;
    out += "\":";
  };
  auto text = [&](std::string_view k, const std::string& v, bool always = false) {
    if (v.empty() && !always) return;
    key(k);
    utils::AppendJsonString(out, v);
  };
  auto number = [&](std::string_view k, int64_t v) {
    if (v == 0) return;
    key(k);
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  text("type", s.Type);
  text("source", s.Source);
  number("seq", s.Seq);
  text("sessionId", s.SessionID);
  number("completedCount", s.CompletedCount);
  number("totalCount", s.TotalCount);
  number("failedCount", s.FailedCount);
  number("percent", s.Percent);
  text("taskId", s.TaskID, true);
  text("runId", s.RunID);
  text("stepId", s.StepID, true);
  text("status", s.Status);
  text("outputVar", s.OutputVar);
  if (!s.Value.is_null()) {
    key("value");
    out += utils::DumpJson(s.Value);
  }
  text("error", s.Error);
  text("message", s.Message);
  text("logFile", s.LogFile);
  text("timestamp", s.Timestamp.Format(), true);
  out += '}';
  return out;
}

utils::Result<DebugSignal> DebugSignalFromJson(const utils::Json& v) {
  if (!v.is_object()) return utils::Fail("debug signal is not an object");
  DebugSignal s;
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
    if (n.is_number_float()) {
      const double d = n.get<double>();
      const int64_t i = utils::SaturatingInt64(d);
      if (d != static_cast<double>(i)) return false;
      out = i;
      return true;
    }
    return false;
  };
  bool ok = text("type", s.Type) && text("source", s.Source) && number("seq", s.Seq) &&
            text("sessionId", s.SessionID) && number("completedCount", s.CompletedCount) &&
            number("totalCount", s.TotalCount) && number("failedCount", s.FailedCount) &&
            number("percent", s.Percent) && text("taskId", s.TaskID) && text("runId", s.RunID) &&
            text("stepId", s.StepID) && text("status", s.Status) && text("outputVar", s.OutputVar) &&
            text("error", s.Error) && text("message", s.Message) && text("logFile", s.LogFile);
  if (!ok) return utils::Fail("debug signal has a member of the wrong type");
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

utils::Json ToJson(const TaskStatusSnapshot& s) {
  utils::Json j = {{"task_id", s.TaskID}};
  if (!s.RunID.empty()) j["run_id"] = s.RunID;
  j["status"] = s.Status;
  if (!s.StepID.empty()) j["step_id"] = s.StepID;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["session_active"] = s.SessionActive;
  j["sampling_supported"] = s.SamplingSupported;
  j["data_source"] = s.DataSource;
  j["updated_at"] = s.UpdatedAt.Format();
  return j;
}

}  // namespace mcp
