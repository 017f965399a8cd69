// JSON-RPC messages from MCP clients, through both doors the server has: a
// session's messages and the stateless HTTP registry, with the task tools
// on a store in a temporary folder. A step edit's UI answer comes at once.
// Every answer must be one JSON value, however the request's id was
// written.
#include <memory>

#include "core/db/database.h"
#include "core/eventbus/bus.h"
#include "core/store/db_service.h"
#include "engine/task_runner.h"
#include "fuzz_util.h"
#include "host/http/response_writer.h"
#include "mcp/server/mcp_server.h"
#include "mcp/server/tool_registry.h"
#include "mcp/tools/task_tools.h"
#include "utils/crypto.h"

namespace {

class Runner : public engine::TaskRunner {
 public:
  utils::Result<utils::Json> GetTaskConfig(std::string_view) override { return utils::Json(); }
  utils::Result<std::string> RunTaskWithState(std::string_view, const utils::Json&,
                                              const engine::TaskRunOptions&) override {
    return std::string("run-1");
  }
  utils::Result<void> StopTask(std::string_view, std::string_view) override { return {}; }
};

class Session : public mcp::ServerSession {
 public:
  std::string SessionID() const override { return "s1"; }
  std::string Kind() const override { return "fuzz"; }
  bool SupportsSampling() const override { return false; }
  utils::Result<utils::Json> CreateMessage(const utils::Json&, std::chrono::milliseconds) override {
    return utils::Fail("no sampling");
  }
  void OnInitialize(const utils::Json&) override {}
  void OnResponse(const utils::Json&) override {}
};

struct Server {
  fuzz::TempFolder home{"mcp"};
  eventbus::EventBus bus;
  store::DBService db;
  Runner runner;
  mcp::MCPServer server{"fuzz", "1.0.0"};
  mcp::ToolRegistry registry;
  std::shared_ptr<Session> session = std::make_shared<Session>();

  Server() {
    utils::InitKeyFile(home.Path());
    if (!db::InitDB(home.Path() / "rpa.db")) std::abort();
    for (const char* topic : {"mcp:update_task_step", "mcp:insert_task_steps", "mcp:delete_task_steps"}) {
      bus.Subscribe(topic, [this](const utils::Json& p) {
        if (!p.is_object() || !p.contains("requestId") || !p["requestId"].is_string()) return;
        bus.HandleResponse(p["requestId"].get<std::string>(),
                           eventbus::Response{true, "ok", "", p.value("data", utils::Json())});
      });
    }
    mcp::TaskTools tools;
    auto log = mcp::MCPLog::Open(home.Path(), false);
    if (!log) std::abort();
    tools.logger = *log;
    tools.db_service = &db;
    tools.task_service = &runner;
    tools.bus = &bus;
    tools.step_edit_timeout = std::chrono::milliseconds(200);
    tools.RegisterTools(server);
    tools.RegisterTools(registry);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* s = new Server;  // one store for the process, as the program keeps one
  const std::string_view text = fuzz::Text(data, size);
  if (auto message = utils::ParseJson(text)) {
    if (auto answer = s->server.HandleMessage(s->session, *message, text))
      FUZZ_CHECK(utils::ParseJson(*answer).has_value(), "a session answer is JSON");
  }
  host::Request r;
  r.method = "POST";
  r.headers.Set("Accept", "application/json, text/event-stream");
  r.body = std::string(text);
  host::ResponseWriter w;
  s->registry.HandleHTTP(w, r);
  if (w.Status() == 200 || w.Status() == 400)
    FUZZ_CHECK(utils::ParseJson(w.Body()).has_value(), "an HTTP answer is JSON");
  return 0;
}
