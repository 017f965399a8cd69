/*
 * Builds the JSON messages of an extension and passes them through one WebSocket client. A test
 * connects first, takes a task with WaitTask and hands that document back to the report methods,
 * which copy its ids into what they send. Nothing about a task is stored here, so the order of the
 * reports is up to the test.
 */
#include "support/test_extension.h"

#include "utils/base64.h"
#include "utils/time.h"

namespace testsupport {

namespace {

// The fields shared by status and step reports. An id the task lacks is sent as an empty string.
utils::Json Report(const utils::Json& task, const char* type) {
  utils::Json m = utils::Json::object();
  m["type"] = type;
  m["taskId"] = task.value("taskId", "");
  m["runId"] = task.value("runId", "");
  m["timestamp"] = utils::NowMillis();
  return m;
}

}  // namespace

utils::Result<void> TestExtension::Connect(uint16_t port, const std::string& token, const std::string& name) {
  WSDialOptions o;
  o.token = token;
  o.name = name;
  return client_.Connect(port, o);
}

std::optional<utils::Json> TestExtension::WaitTask(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The time left is worked out anew for each message, so skipped messages don't lengthen the
    // total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto text = client_.Receive(left);
    if (!text) return std::nullopt;
    auto m = utils::ParseJson(*text);
    if (!m || !m->is_object()) continue;
    // Both ids alone don't mark a task, since reports carry them too; a task is the one without a
    // "type".
    if (m->contains("taskId") && m->contains("runId") && !m->contains("type")) return *m;
  }
  return std::nullopt;
}

utils::Result<void> TestExtension::Status(const utils::Json& task, const std::string& status,
                                          const std::string& error) {
  auto m = Report(task, "task_status");
  m["status"] = status;
  if (!error.empty()) m["error"] = error;
  return client_.Send(utils::DumpJson(m));
}

utils::Result<void> TestExtension::StepStart(const utils::Json& task, const std::string& step_id) {
  auto m = Report(task, "task_step_start");
  m["stepId"] = step_id;
  m["status"] = "running";
  return client_.Send(utils::DumpJson(m));
}

utils::Result<void> TestExtension::StepComplete(const utils::Json& task, const std::string& step_id,
                                                const std::string& output_var, const utils::Json& output_value) {
  auto m = Report(task, "task_step_complete");
  m["stepId"] = step_id;
  m["status"] = "success";
  // Without a variable name both keys are left out; with a name and the default value, outputValue
  // is sent as null.
  if (!output_var.empty()) {
    m["outputVar"] = output_var;
    m["outputValue"] = output_value;
  }
  return client_.Send(utils::DumpJson(m));
}

utils::Result<void> TestExtension::SaveFile(const utils::Json& task, const std::string& file_name,
                                            const std::string& bytes, const std::string& message_id) {
  // Not built on Report: this message has no runId or timestamp, and its stepId is always "s1".
  utils::Json m = {{"type", "save_file"}, {"messageId", message_id}, {"taskId", task.value("taskId", "")},
                   {"stepId", "s1"},      {"fileName", file_name},   {"data", utils::Base64Encode(bytes)}};
  return client_.Send(utils::DumpJson(m));
}

utils::Result<void> TestExtension::QueueUpdate(const utils::Json& running, const utils::Json& queued) {
  utils::Json m = {{"type", "task_queue_update"},
                   {"data", {{"running", running}, {"queued", queued}, {"finished", utils::Json::array()}}}};
  return client_.Send(utils::DumpJson(m));
}

}  // namespace testsupport
