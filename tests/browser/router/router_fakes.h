// Fakes for the router's collaborators. Every call they receive is written
// to one shared trace as a short line, so a test states what a message
// leads to as a list of lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browser/router/message_router.h"
#include "utils/format.h"

namespace routertest {

using utils::Json;

// Jobs of the router run on worker threads, so one mutex guards the lines, and their order is the
// order in which callers got that lock. Readers are handed copies, which stay unchanged while
// later calls are added.
class Trace {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Suits jobs that run side by side, where the set of lines is fixed but their order isn't. It
  // locks only through Lines(), as std::mutex can't be taken twice by one thread, and it sorts a
  // copy, so the recorded order stays.
  std::vector<std::string> Sorted() const {
    auto l = Lines();
    std::sort(l.begin(), l.end());
    return l;
  }
  // A job still running can add its line after this, so let the router go idle first if the next
  // check must start from nothing.
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The non-empty fields of a signal, as compact JSON.
inline std::string SignalText(const model::DebugSignal& s) {
  Json j = Json::object();
  // An empty string is left out, so an unset field and an empty one look the same in the trace,
  // and a test need list only what was filled in.
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("type", s.type);
  put("source", s.source);
  put("taskId", s.task_id);
  put("runId", s.run_id);
  put("stepId", s.step_id);
  put("status", std::string(s.status.Word()));
  put("outputVar", s.output_var);
  // Only null is left out here: an empty string, 0 or false still shows, as these are real values
  // of a step.
  if (!s.value.is_null()) j["value"] = s.value;
  put("error", s.error);
  if (!s.debug_info.is_null()) j["debugInfo"] = s.debug_info;
  // One count other than zero brings in all four, so positions stay fixed: with 1 of 3 completed
  // and no failures the array begins 1, 3, 0.
  if (s.total_count || s.completed_count || s.failed_count || s.percent)
    j["counts"] = Json::array({s.completed_count, s.total_count, s.failed_count, s.percent});
  if (!s.timestamp.IsZero()) j["ts"] = s.timestamp.UnixMillis();
  return utils::DumpJson(j);
}

// Each way of sending has its own first word in the trace (reply, ui, plugin), so a test sees
// which one the router chose. Sends succeed even for an id in neither list.
class FakeHub : public browser::RouterHub {
 public:
  explicit FakeHub(Trace& t) : t_(t) {}
  // Read without a lock, so change these lists only while no router job is running.
  std::vector<browser::ClientInfo> plugins{{"c1", "work"}, {"c2", "home"}};
  std::vector<browser::ClientInfo> frontends{{"ui1", "BrowserFrontend"}};
  // Empty until the hooks are installed. A test plays the hub's part by calling them itself, and
  // can check that they are empty again after teardown.
  MessageHook onMessage;
  ClientHook onConnected, onDisconnected;

  utils::Result<void> SendToClientAuto(const std::string& id, const Json& m) override {
    t_.Add("reply " + id + " " + utils::DumpJson(m));
    return {};
  }
  utils::Result<void> SendToFrontendClient(const std::string& id, const Json& m) override {
    // Only the type is traced, so a test that cares about the rest of a UI message won't see it
    // here. The message must hold a string "type": a const lookup can't add a missing key, and get
    // throws on another kind of value.
    t_.Add("ui " + id + " " + m["type"].get<std::string>());
    return {};
  }
  utils::Result<void> SendToPluginClient(const std::string& id, const Json& m) override {
    t_.Add("plugin " + id + " " + utils::DumpJson(m));
    return {};
  }
  std::vector<browser::ClientInfo> GetClients() const override { return plugins; }
  std::vector<browser::ClientInfo> GetFrontendClients() const override { return frontends; }
  // Searches the current plugins on each call: "c1" is an extension, while "ui1" and unknown ids
  // are not.
  bool IsPluginClient(const std::string& id) const override {
    return std::any_of(plugins.begin(), plugins.end(), [&](const auto& c) { return c.id == id; });
  }
  void SetOnMessage(MessageHook h) override { onMessage = std::move(h); }
  void SetOnClientConnected(ClientHook h) override { onConnected = std::move(h); }
  void SetOnClientDisconnected(ClientHook h) override { onDisconnected = std::move(h); }

 private:
  Trace& t_;
};

// ProcessLogNoEmit does the recording: a short line in the trace and the full text in reports.
// Apart from ProcessLog, which forwards to it, the other overrides return fixed or empty answers
// and leave no trace.
class FakeTaskLogger : public logger::TaskLoggerInterface {
 public:
  explicit FakeTaskLogger(Trace& t) : t_(t) {}
  // Each report takes this long, so that reports handled out of order would
  // show it.
  std::chrono::microseconds delay{0};
  std::map<std::string, logger::ClientQueueData> queues;

  void ProcessLogNoEmit(const std::string& client_id, std::string_view message) override {
    // Sleeps before recording and without holding a lock, so that a report handled at the same
    // time on another thread can overtake this one and show up out of order.
    if (delay.count()) std::this_thread::sleep_for(delay);
    // Text that isn't JSON becomes null and is still recorded, just without a type: a task_status
    // report from c1 gives "log c1 task_status", while "oops" gives "log c1".
    auto doc = utils::ParseJson(message).value_or(Json(nullptr));
    std::string type;
    if (doc.is_object() && doc.contains("type") && doc["type"].is_string()) type = doc["type"];
    t_.Add("log " + client_id + (type.empty() ? "" : " " + type));
    // Add has released its own lock by now, so the two are never held together. The trace line can
    // be seen a moment before the report, so wait on Reports() when the text matters.
    std::lock_guard lock(mu_);
    reports.emplace_back(client_id, std::string(message));
  }
  std::vector<std::pair<std::string, std::string>> Reports() {
    std::lock_guard lock(mu_);
    return reports;
  }

  // Leaves the same trace as ProcessLogNoEmit, so a test can't tell from it which of the two was
  // called.
  void ProcessLog(const std::string& c, std::string_view m) override { ProcessLogNoEmit(c, m); }
  utils::Result<void> EndExecution(const std::string&, model::RunStatus) override { return {}; }
  // A constant, so runs that take a generated id would share it.
  std::string GenerateRunID() override { return "run"; }
  std::map<std::string, logger::ClientQueueData> GetClientQueues() override { return queues; }
  utils::Result<logger::Page<db::TaskExecution>> GetTaskExecutions(const std::string&, const std::string&,
                                                                   const std::string&, int, int) override {
    return logger::Page<db::TaskExecution>{};
  }
  utils::Result<logger::Page<db::TaskLog>> GetTaskLogs(const std::string&, int, int) override {
    return logger::Page<db::TaskLog>{};
  }
  utils::Result<logger::Page<db::TaskLog>> GetTaskLogsSince(const std::string&, int64_t) override {
    return logger::Page<db::TaskLog>{};
  }
  utils::Result<logger::TaskStats> GetTodayStatistics() override { return logger::TaskStats{}; }
  utils::Result<void> Log(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&, const Json&) override {
    return {};
  }
  utils::Result<void> LogTaskStartParams(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  utils::Result<std::string> StartExecution(const std::string& r, const std::string&, const std::string&,
                                            const std::string&, const std::string&) override {
    return r;
  }

 private:
  Trace& t_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> reports;
};

// The trace holds the event's name only; the payload goes to events, which is filled just after
// the trace line.
class FakeEmitter : public ports::EventEmitter {
 public:
  explicit FakeEmitter(Trace& t) : t_(t) {}
  // Public because tests read events directly: hold it for that while jobs may still be emitting.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  void Emit(const std::string& name, const Json& payload) override {
    t_.Add("emit " + name);
    std::lock_guard lock(mu);
    events.emplace_back(name, payload);
  }

 private:
  Trace& t_;
};

class FakeDebug : public browser::DebugCoordinatorPort {
 public:
  explicit FakeDebug(Trace& t) : t_(t) {}
  // Fails until a test assigns a status, and then gives that same answer whatever task is asked
  // about. Lookups aren't traced.
  utils::Result<browser::DebugTaskStatus> status = utils::Fail("task not known");
  void NotifyStart(const std::string& task, const std::string& run) override {
    t_.Add("debug start " + task + " " + run);
  }
  void Notify(const std::string& task, model::DebugSignal s) override {
    t_.Add("debug notify " + task + " " + SignalText(s));
  }
  void UnregisterTaskSession(const std::string& task) override { t_.Add("debug unregister " + task); }
  utils::Result<browser::DebugTaskStatus> GetTaskStatus(const std::string&) override { return status; }

 private:
  Trace& t_;
};

// A run's end comes in as finished, terminated or lost, each with its own wording, so a test can
// tell which was reported and whether it was reported twice.
class FakeEngine : public browser::RunEndListener {
 public:
  explicit FakeEngine(Trace& t) : t_(t) {}
  void OnTaskFinished(const std::string& task, const std::string& run, Json state,
                      const std::string& task_error) override {
    // The " failed: " part appears only with a non-empty error, so the line of a run that went
    // well ends with its state.
    t_.Add("engine finished " + task + " " + run + " " + utils::DumpJson(state) +
           (task_error.empty() ? "" : " failed: " + task_error));
  }
  void OnTaskTerminated(const std::string& task, const std::string& run) override {
    t_.Add("engine terminated " + task + " " + run);
  }
  void OnTaskLost(const std::string& task, const std::string& run, const model::RunError& reason) override {
    t_.Add("engine lost " + task + " " + run + ": " + reason.text + " " + model::EncodeSentences(reason.sentences));
  }

 private:
  Trace& t_;
};

class FakeFinisher : public finisher::FinishProcessor {
 public:
  explicit FakeFinisher(Trace& t) : t_(t) {}
  // Null: the request's own state comes back.
  std::function<utils::Result<std::optional<Json>>(finisher::FinishRequest&)> answer;
  utils::Result<std::optional<Json>> ProcessFinish(finisher::FinishRequest& r) override {
    Json sel = Json::object();
    for (const auto& [k, v] : r.selected_mcps) sel[k] = v;
    // "absent" means the request had no state at all, while a state of JSON null prints as null.
    // The line is written before answer runs, so it shows the request as received even if answer
    // changes it.
    t_.Add(utils::Format("finisher %s %s state=%s data=%s ai=%s out=%s mcps=%s err_ai=%s", r.task_id, r.run_id,
                         r.state ? utils::DumpJson(*r.state) : "absent", utils::DumpJson(r.finish_data), r.ai_provider,
                         r.output_var, utils::DumpJson(sel), r.error_ai_provider) +
           (r.status.Empty() ? "" : " status=" + std::string(r.status.Word())));
    if (answer) return answer(r);
    // Without a state this is still a success, holding an empty optional.
    return r.state;
  }

 private:
  Trace& t_;
};

// The trace notes only that a message came; its full text is kept in messages, under mu.
class FakeRecorder : public browser::RecordedActionHandler {
 public:
  explicit FakeRecorder(Trace& t) : t_(t) {}
  // Success by default. Assign a failure to drive the error path; the message is recorded in both
  // cases.
  utils::Result<void> result;
  std::mutex mu;
  std::vector<std::string> messages;
  utils::Result<void> HandleRecordedAction(std::string m) override {
    t_.Add("recorder");
    std::lock_guard lock(mu);
    messages.push_back(std::move(m));
    return result;
  }

 private:
  Trace& t_;
};

// Touches no disk: a save succeeds with a path built from the name, and a migration fails with the
// source path in its error, so both kinds of reply can be tested.
class FakeFiles : public browser::ExtensionFiles {
 public:
  explicit FakeFiles(Trace& t) : t_(t) {}
  std::function<void(const Json&)> hold;  // runs inside each save, as a slow disk would take time
  utils::Result<Json> SaveFile(const Json& m) override {
    t_.Add("files save " + m.value("fileName", ""));
    // The trace line comes first, so a test can see that a save has begun while hold still blocks
    // it. A fileName of "a.txt" then gives the path "/run/a.txt".
    if (hold) hold(m);
    return Json{{"path", "/run/" + m.value("fileName", "")}};
  }
  utils::Result<Json> MigrateDownloadedFile(const Json& m) override {
    t_.Add("files migrate " + m.value("sourcePath", ""));
    return utils::Fail("Source file not found: " + m.value("sourcePath", ""));
  }
  void WriteOutputVarFile(const Json& m) override { t_.Add("files outputVar " + m.value("outputVar", "")); }
  void PruneRunFiles(const std::string& task_id, const std::string&) override { t_.Add("files prune " + task_id); }

 private:
  Trace& t_;
};

// Writes are traced but don't change content, so a read after SetClipboard still gives "hello"
// unless the test assigns something else.
class FakeClipboard : public browser::Clipboard {
 public:
  explicit FakeClipboard(Trace& t) : t_(t) {}
  utils::Result<std::string> content = std::string("hello");
  utils::Result<std::string> GetClipboard() override { return content; }
  utils::Result<void> SetClipboard(const std::string& text) override {
    t_.Add("clipboard text " + text);
    return {};
  }
  utils::Result<void> SetClipboardFiles(const std::vector<std::string>& paths) override {
    t_.Add("clipboard files " + utils::DumpJson(Json(paths)));
    return {};
  }

 private:
  Trace& t_;
};

class FakeApprovals : public browser::LocalResourceApprovals {
 public:
  explicit FakeApprovals(Trace& t) : t_(t) {}
  std::string workDir = "/work/";
  // Runs inside each request, as a person would take time.
  std::function<void(const browser::LocalResourceApprovalRequestInput&)> hold;
  utils::Result<browser::LocalResourceApprovalGrant> RequestApproval(
      const browser::LocalResourceApprovalRequestInput& in) override {
    t_.Add("approval request " + Describe(in));
    // Comes before the path check, so a request with an empty path is traced and held too before
    // it fails.
    if (hold) hold(in);
    if (in.file_path.empty()) return utils::Fail("file path is required");
    // This token is not the one ValidateGrant accepts: a test of the copy step passes "good"
    // itself.
    return browser::LocalResourceApprovalGrant{"tok-1", in.file_path};
  }
  bool CancelRequest(const browser::LocalResourceApprovalRequestInput& in) override {
    t_.Add("approval cancel " + Describe(in));
    return true;
  }
  int CancelRequestsForClient(const std::string& id) override {
    t_.Add("approval cancel-client " + id);
    return 0;
  }
  utils::Result<std::string> ValidateGrant(const std::string& token, const std::string& op,
                                           const std::string& path) override {
    // Checked in order: an empty token is missing, then a token other than "good" or an operation
    // other than kOpClipboardCopyFile is a mismatch. What is left returns the path tidied as text
    // only, so "/a/b/../c.txt" gives "/a/c.txt" and no such file need exist.
    if (token.empty()) return utils::Fail("missing local resource approval token");
    if (token != "good" || op != browser::kOpClipboardCopyFile)
      return utils::Fail("local resource approval token operation mismatch");
    return std::filesystem::path(path).lexically_normal().string();  // the path the grant names
  }
  // A plain prefix test. With the slash at the end of workDir, "/work/a.txt" matches while
  // "/workshop/a.txt" doesn't.
  bool IsWorkDirPath(const std::string& path) override { return path.rfind(workDir, 0) == 0; }

  // An empty field leaves nothing between its bars, so the others keep their places in the line.
  static std::string Describe(const browser::LocalResourceApprovalRequestInput& in) {
    return utils::Format("%s|%s|%s|%s|%s|%s|%s", in.operation, in.file_path, in.task_id, in.run_id, in.step_id,
                         in.step_action, in.client_id);
  }

 private:
  Trace& t_;
};

// Answers with the same data whatever the path; the trace shows which path was asked for.
class FakeCloud : public browser::CloudAPI {
 public:
  explicit FakeCloud(Trace& t) : t_(t) {}
  utils::Result<Json> data = Json{{"data", Json::array({Json{{"domain", "bad.example"}, {"reason", "spam"}}})}};
  utils::Result<Json> Get(const std::string& path) override {
    t_.Add("cloud GET " + path);
    return data;
  }

 private:
  Trace& t_;
};

class FakeRecording : public browser::RecordingControl {
 public:
  explicit FakeRecording(Trace& t) : t_(t) {}
  utils::Result<void> StopRecording(const std::string& task, const std::string& plugin) override {
    // The brackets make an empty plugin name visible, as [].
    t_.Add("stop_recording " + task + " [" + plugin + "]");
    return {};
  }

 private:
  Trace& t_;
};

// Every fake, wired into a RouterServices.
struct Fakes {
  // Must stay the first member: the fakes below keep a reference to it, and members are built in
  // order and destroyed in reverse.
  Trace trace;
  FakeHub hub{trace};
  FakeTaskLogger logger{trace};
  FakeEmitter emitter{trace};
  FakeDebug debug{trace};
  FakeEngine engine{trace};
  FakeFinisher finisher{trace};
  FakeRecorder recorder{trace};
  FakeFiles files{trace};
  FakeClipboard clipboard{trace};
  FakeApprovals approvals{trace};
  FakeCloud cloud{trace};
  FakeRecording recording{trace};

  // Hands out plain pointers, so this object must outlive the router that uses them. A test can
  // swap one in the returned struct, as for a real hub; the bus is left for the test to set, and
  // the emitter is passed to SetupWSHandlers separately.
  browser::RouterServices Services() {
    browser::RouterServices s;
    s.hub = &hub;
    s.task_logger = &logger;
    s.recorder = &recorder;
    s.finisher = &finisher;
    s.debug_coordinator = &debug;
    s.approvals = &approvals;
    s.cloud = &cloud;
    s.run_ends = &engine;
    s.recording = &recording;
    s.files = &files;
    s.clipboard = &clipboard;
    return s;
  }
};

}  // namespace routertest
