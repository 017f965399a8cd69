// Plays the browser extension's side of the link for tests: connects to
// "/ws" with the plugin token and a profile name, takes the tasks the
// program sends and answers with the reports an extension sends while it
// runs one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/ws_test_client.h"
#include "utils/json.h"

namespace testsupport {

class TestExtension {
 public:
  utils::Result<void> Connect(uint16_t port, const std::string& token, const std::string& name = "default");

  // The next task document the program sends (a message with "taskId" and
  // "runId"); control messages on the way are kept for ReceiveType.
  std::optional<utils::Json> WaitTask(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  utils::Result<void> Status(const utils::Json& task, const std::string& status, const std::string& error = "");
  utils::Result<void> StepStart(const utils::Json& task, const std::string& step_id);
  utils::Result<void> StepComplete(const utils::Json& task, const std::string& step_id,
                                   const std::string& output_var = "", const utils::Json& output_value = nullptr);
  // A file the task produced, as "save_file" (the bytes travel base64).
  utils::Result<void> SaveFile(const utils::Json& task, const std::string& file_name, const std::string& bytes,
                               const std::string& message_id = "f1");
  // The queue snapshot an extension reports ("task_queue_update").
  utils::Result<void> QueueUpdate(const utils::Json& running, const utils::Json& queued = utils::Json::array());

  WSTestClient& client() { return client_; }

 private:
  WSTestClient client_;
};

}  // namespace testsupport
