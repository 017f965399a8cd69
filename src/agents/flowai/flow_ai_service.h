// The flow editor's AI assistant: one agent session per provider in the
// shared work folder, one-shot prompts for the chat service ("_cli"
// providers), the node-editing turns with their replay suppression and
// stop, and the small work-folder operations of the AI chat panel. The
// flow-AI routes and the chat service use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/aicmd/interfaces.h"
#include "agents/flowai/session_table.h"
#include "browser/task/task_storage_service.h"
#include "core/config/config.h"
#include "utils/json.h"

namespace browser {
class TaskStorageService;
}  // namespace browser

namespace flowai {

struct FlowNode {
  std::string id;
  std::string type;
  utils::Json data = utils::Json::object();
  std::optional<std::string> parent_id;
};
utils::Json ToJson(const FlowNode& n);

struct FlowNodeRequest {
  std::string request_id;
  std::string task_id;
  std::string user_prompt;
  std::string system_prompt;
  std::vector<FlowNode> selected_nodes;
  std::vector<FlowNode> all_nodes;
  std::string mode;
  bool new_session = false;
  std::string message_id;
  std::string language;
};
utils::Result<FlowNodeRequest> ParseFlowNodeRequest(std::string_view json);

struct FlowNodeResponse {
  std::string action;
  std::optional<std::vector<FlowNode>> nodes;
  std::optional<std::vector<std::string>> deleted_ids;
  std::string message;
};
// {"action", "nodes", "deletedIds", "message"}; absent lists are null.
utils::Json ToJson(const FlowNodeResponse& r);

// What the service needs from the program around it; tests give fakes.
struct FlowAIDeps {
  browser::TaskStorageService* task_storage_service = nullptr;
  using CommanderFactory = std::function<utils::Result<std::unique_ptr<aicmd::PersistentCommander>>(
      const std::string& provider, const std::string& working_dir)>;
  CommanderFactory new_commander;                                            // default: the agent sessions
  std::function<utils::Result<std::filesystem::path>()> config_dir;          // default: the configuration folder
  std::function<void(std::string_view topic, utils::Json payload)> publish;  // default: the event bus
  std::function<utils::Result<void>(const std::string& path)> open_folder;   // default: xdg-open
  std::function<utils::Json()> terminal_address;                             // {"address", "token"}
  // The MCP registry's stored entry of a key, secrets in clear; nullopt
  // when no entry has the key. Unset: no registry.
  std::function<utils::Result<std::optional<config::MCPConfig>>(const std::string& key)> mcp_entry;
  std::chrono::seconds history_sweep{60};
  std::chrono::seconds history_keep{300};
};

// `deps` with the program's own services where the caller gave none.
FlowAIDeps WithDefaults(FlowAIDeps deps);

class FlowAIService {
 public:
  explicit FlowAIService(FlowAIDeps deps = {});
  ~FlowAIService();
  FlowAIService(const FlowAIService&) = delete;
  FlowAIService& operator=(const FlowAIService&) = delete;

  // Sessions.
  utils::Result<void> EnsureSession(const std::string& provider);
  utils::Result<std::string> InitSession(const std::string& provider);
  std::optional<aicmd::Session> GetSessionInfo(const std::string& provider);
  utils::Result<void> CloseSession(const std::string& provider);
  utils::Result<std::string> ChatCLI(const std::string& provider, const std::string& message,
                                     std::chrono::milliseconds limit);
  // The registry entry of `key` (or of the config's own "key"), read on
  // this side since the UI only ever sees it masked; a config whose key is
  // not in the registry is taken as it is, unless it holds the mask.
  utils::Result<void> AddMCPToSession(const std::string& provider, const std::string& config_json,
                                      const std::string& key = "");
  utils::Result<std::vector<aicmd::MCPServerInfo>> ListMCPServers(const std::string& provider);
  utils::Result<void> RemoveMCPServer(const std::string& provider, const std::string& name);

  // Node processing.
  utils::Result<FlowNodeResponse> ProcessFlowNodes(const std::string& provider, const std::string& request_json);
  utils::Result<void> StopGeneration(const std::string& request_id, const std::string& task_id);

  // Work folder.
  utils::Result<std::string> GetWorkDir();
  utils::Result<void> OpenMcpWorkDir();
  utils::Result<void> OpenTaskWorkDir(const std::string& task_id);
  utils::Result<void> OpenTaskRecordDir(const std::string& task_id);
  utils::Result<int> GetTaskRecordCount(const std::string& task_id);
  utils::Result<void> ClearTaskRecord(const std::string& task_id);
  utils::Result<std::string> UploadImage(const std::string& task_id, const std::string& data_url);
  utils::Result<void> RemoveImage(const std::string& path);
  utils::Result<std::vector<browser::BackupItem>> GetTaskBackupList(const std::string& task_id);
  utils::Json GetTerminalAddress() const;

 private:
  // Remembers a request's id; true when it was seen before.
  bool IsReplay(const std::string& request_json);
  // Backs the task up before the edit and makes the folder the agent
  // writes its files to.
  utils::Result<std::filesystem::path> PrepareRun(const FlowNodeRequest& req, const std::filesystem::path& work);
  utils::Result<std::shared_ptr<aicmd::PersistentCommander>> RunningSession(const std::string& name);
  utils::Result<std::filesystem::path> WorkFolder();
  utils::Result<std::filesystem::path> TaskFolder(const std::string& task_id, std::string_view sub);
  utils::Result<void> OpenUnder(const std::string& task_id, std::string_view sub, bool task_level);
  std::string BuildPrompt(const FlowNodeRequest& req, aicmd::PersistentCommander& session,
                          const std::filesystem::path& run_dir, utils::Error* failure);
  void Publish(std::string_view topic, utils::Json payload);
  void SweepHistory();
  // A request with an id can be stopped by it (and by its task) while it runs.
  void RegisterRequest(const FlowNodeRequest& req, const aicmd::Context& ctx);
  void UnregisterRequest(const FlowNodeRequest& req);
  // The agent's answer to a node request as the editor takes it; every end
  // but a structured one is also published.
  utils::Result<FlowNodeResponse> AnswerFlowNodes(const FlowNodeRequest& req, const aicmd::Context& ctx,
                                                  aicmd::SendResult result,
                                                  std::chrono::steady_clock::duration duration);

  FlowAIDeps deps_;
  SessionTable sessions_;
  std::mutex init_mu_;
  std::set<std::string> init_locks_;

  std::mutex req_mu_;  // the three request tables
  std::map<std::string, aicmd::Context> active_requests_;
  std::map<std::string, std::string> active_task_requests_;
  std::map<std::string, std::chrono::steady_clock::time_point> request_history_;

  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;
  bool stopping_ = false;
  std::thread sweeper_;
};

}  // namespace flowai
