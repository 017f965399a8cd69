// Runs the real program on its fixed ports with a private configuration
// folder, the way a user starts it, and talks to it over HTTP and the
// WebSocket like the UI and the extension do. Tasks are stored beforehand
// through the same database and key files the program then opens. The
// program's cloud is a fake on loopback, so no run reaches outside.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_cloud.h"
#include "support/temp_dir.h"
#include "support/ws_test_client.h"
#include "utils/http_client.h"
#include "utils/json.h"

namespace testsupport {
class TestExtension;
}  // namespace testsupport

namespace integration {

// An answer's body as JSON (null when it is not JSON).
inline utils::Json Body(const utils::HttpResponse& r) {
  auto j = utils::ParseJson(r.body);
  return j ? *j : utils::Json();
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Prepares the configuration folder (tokens, key, database) without
  // starting the program, so tests can store rows first.
  void Prepare();
  // Starts the supervisor and waits for the first answered ping.
  void Start();
  // Whether the program answers its ping now.
  static bool Pinged();
  // Starts the supervisor for a start that is to fail; true once it has
  // ended within `limit`, with its exit status in exit_status().
  bool StartAndAwaitEnd(std::chrono::milliseconds limit);
  // The exit code of the program StartAndAwaitEnd saw end; 128 + the
  // signal when a signal ended it.
  int exit_status() const { return exit_status_; }
  // `sig` (a quit signal) and wait for the program to end.
  void Stop(int sig = SIGTERM);

  utils::HttpResponse Post(const std::string& path, const std::string& body, bool with_token = true);
  utils::HttpResponse Get(const std::string& path, bool with_token = true);
  // True once the program lists `count` connected extensions: a client's
  // registration follows its handshake.
  bool ExtensionsListed(size_t count);
  // Connects `ext` as an extension and waits until the program lists it,
  // so that work sent next goes to it.
  bool ConnectExtension(testsupport::TestExtension& ext, const std::string& name = "default");
  // The envelope of a POST with a JSON body, checking the status and the
  // trailing newline.
  utils::Json PostJson(const std::string& path, const utils::Json& body);
  // A tool call on the plain JSON-RPC endpoint of a group (6869/http/...),
  // as an agent makes it; the call's result, null when there is none.
  utils::Json CallGroupTool(const std::string& group, const std::string& name, const utils::Json& args);
  // Any method, with `bearer` as the token when not empty.
  utils::HttpResponse Send(const std::string& method, const std::string& path, const std::string& body,
                           const std::string& bearer);

  // Connects to "/ws" as the UI does, with `token` as its login token, and
  // waits until the program has registered it.
  // `options` other than the token and the name: a slow reader's buffers.
  static utils::Result<void> ConnectUI(testsupport::WSTestClient& ui, const std::string& token,
                                       testsupport::WSDialOptions options = {});

  // True once the program has registered its own MCP endpoints, the last of
  // its start-up work: a test that counts the program's threads measures after.
  bool OwnMCPServersRegistered();

  // Stores a task document through the database facade.
  void SaveTask(const utils::Json& task);
  // Polls `done` until it holds or `timeout` passes.
  static bool Eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::filesystem::path cfg() const { return cfg_; }
  testsupport::FakeCloud& cloud() { return *cloud_; }
  // The supervisor's process id while the program runs, else -1.
  pid_t pid() const { return pid_; }
  const std::string& plugin_token() const { return plugin_token_; }
  const std::string& api_token() const { return api_token_; }
  // The MCP token every caller of 6869 shows.
  const std::string& mcp_token() const { return mcp_token_; }
  std::string ProgramLog() const;

 private:
  void Spawn();

  testsupport::TempDir tmp_;
  std::unique_ptr<testsupport::FakeCloud> cloud_;
  std::filesystem::path cfg_;
  std::string plugin_token_;
  std::string api_token_;
  std::string mcp_token_;
  std::string old_xdg_;
  std::optional<std::string> old_tmpdir_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  bool prepared_ = false;
};

// A workflow of a start node, one node running `task_id` and a finish node,
// as the editor saves it.
inline utils::Json OneTaskWorkflow(const std::string& workflow_id, const std::string& task_id) {
  using utils::Json;
  return Json{{"workflowId", workflow_id},
              {"name", "Workflow " + workflow_id},
              {"nodes", Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                                     Json{{"id", "A"}, {"type", "task"}, {"data", {{"taskId", task_id}}}},
                                     Json{{"id", "finish"}, {"type", "finish"}, {"data", Json::object()}}})},
              {"edges", Json::array({Json{{"id", "e1"}, {"source", "start"}, {"target", "A"}},
                                     Json{{"id", "e2"}, {"source", "A"}, {"target", "finish"}}})}};
}

}  // namespace integration
