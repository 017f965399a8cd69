// Notifications, local-file approvals, settings, the window, the language,
// updates and crash reports through a real HTTP server on a free loopback
// port, over the real services on a fresh database in a temporary
// configuration folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "browser/approval/local_resource_approval_service.h"
#include "core/config/config.h"
#include "core/db/repository.h"
#include "core/i18n/i18n.h"
#include "core/i18n/i18n_service.h"
#include "desktop/fake_window.h"
#include "desktop/update/update_service.h"
#include "desktop/window/window_service.h"
#include "host/http/request.h"
#include "host/http/response_writer.h"
#include "host/http/server_engine.h"
#include "host/process/crash_log_service.h"
#include "host/settings/system_service.h"
#include "notify/action_service.h"
#include "routes/host_controllers.h"
#include "routes/route_fixture.h"
#include "utils/fs.h"

namespace routetest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::Json;

// A group robot's webhook on loopback that records what it is sent.
class FakeWebhook {
 public:
  FakeWebhook() {
    engine_ = std::make_unique<host::ServerEngine>(
        host::EngineOptions{},
        [this](host::ResponseWriter& w, const host::Request& r) {
          std::lock_guard lock(mu_);
          bodies_.push_back(utils::ParseJson(r.body).value_or(Json()));
          w.Header().Set("Content-Type", "application/json");
          w.Write(R"({"errcode":0})");
        },
        [](const std::string&) {});
    listener_ = *engine_->Listen("127.0.0.1", 0);
    serve_ = std::thread([this] { engine_->Serve(*listener_); });
  }
  ~FakeWebhook() {
    listener_->Close();
    serve_.join();
    (void)engine_->Shutdown(1s);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(listener_->Port()) + "/hook"; }
  std::vector<Json> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::unique_ptr<host::ServerEngine> engine_;
  std::shared_ptr<host::Listener> listener_;
  std::thread serve_;
  std::mutex mu_;
  std::vector<Json> bodies_;
};

class HostRoutesTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    {
      std::unique_lock lock(config::StateMutex());
      config::GlobalState() = {};
    }
    cfg = home_.AppDir();
    fs::create_directories(cfg / "work");

    actions = std::make_unique<notify::ActionService>(&db_service);
    browser::LocalResourceApprovalOptions ao;
    ao.broadcast = [this](const Json& m) {
      std::lock_guard lock(mu);
      ui_events.push_back(m);
    };
    approvals = std::make_unique<browser::LocalResourceApprovalService>(cfg / "work", ao);
    system = std::make_unique<host::SystemService>(&db_service);
    system->SetSealedSetting(notify::kActionConfigKey,
                             {[this] { return actions->GetActionConfig(); },
                              [this](const Json& v) { return actions->SaveActionConfig(v); }});
    windows = std::make_unique<desktop::WindowService>(cfg / "window_state.json", 20ms, 0ms);

    desktop::UpdateServiceOptions uo;
    uo.server_base_url = [] { return std::string("http://127.0.0.1:9"); };
    uo.temp_dir = cfg / "tmp";
    uo.publish = [](const std::string&, const Json&) {};
    uo.exit = [this](int code) { exit_code = code; };
    uo.restart_chrome = []() -> utils::Result<void> { return utils::Fail("failed to start chrome: no browser here"); };
    updates = std::make_unique<desktop::UpdateService>(uo);
    updates->SetAppConfigDir(cfg);
    crashes = host::NewCrashLogService(cfg, nullptr);

    routes::HostRouteDeps d;
    d.action_service = actions.get();
    d.approval_service = approvals.get();
    d.system_service = system.get();
    d.window_service = windows.get();
    d.i18n_service = &i18n;
    d.update_service = updates.get();
    d.crash_log_service = crashes.get();
    controllers = routes::NewHostControllers(d);

    server = StartRouteServer({controllers.i18n.get(), controllers.action.get(), controllers.window.get(),
                               controllers.approval.get(), controllers.update.get(), controllers.crash_log.get(),
                               controllers.system.get()});
    ASSERT_TRUE(server);
  }

  void TearDown() override {
    server.reset();
    i18n::SetLanguage("en");
    DbTest::TearDown();
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}, bool token = true) {
    return CallAPI(server->Port(), method, path, body, std::move(headers), token);
  }
  Json Post(const std::string& path, const Json& body) { return PostAPI(server->Port(), path, body); }

  // An extension's question about a file outside the work folder, asked
  // the way the message router asks it; returns once it is pending.
  std::shared_future<utils::Result<browser::LocalResourceApprovalGrant>> Ask(const std::string& path) {
    const size_t before = approvals->ListPendingRequests().size();
    browser::LocalResourceApprovalRequestInput in{"upload.local_file", path, "T1", "run-1", "s1", "uploadFile", "c1"};
    auto f = std::async(std::launch::async, [this, in] { return approvals->RequestApproval(in); }).share();
    EXPECT_TRUE(Eventually([&] { return approvals->ListPendingRequests().size() > before; }));
    return f;
  }

  fs::path cfg;
  store::DBService db_service;
  i18n::I18nService i18n;
  std::unique_ptr<notify::ActionService> actions;
  std::unique_ptr<browser::LocalResourceApprovalService> approvals;
  std::unique_ptr<host::SystemService> system;
  std::unique_ptr<desktop::WindowService> windows;
  std::unique_ptr<desktop::UpdateService> updates;
  std::unique_ptr<host::CrashLogService> crashes;
  routes::HostControllers controllers;
  std::unique_ptr<host::HTTPServer> server;
  std::atomic<int> exit_code{-1};
  std::mutex mu;
  std::vector<Json> ui_events;

 private:
  ScopedPluginToken token_;
};

const Json kOk = {{"success", true}};
Json Err(const std::string& message) { return {{"success", false}, {"error", message}}; }

// Method checks, preflights and bodies that don't decode, on every route.
TEST_F(HostRoutesTest, MethodsPreflightsAndUndecodableBodies) {
  struct Route {
    std::string path;
    bool get_allowed;
    bool reads_body;
  };
  const Route routes[] = {
      {"/api/v1/action/ExecuteAction", false, true},
      {"/api/v1/action/SendNotification", false, true},
      {"/api/v1/action/SaveActionConfig", false, true},
      {"/api/v1/action/GetActionConfig", true, false},
      {"/api/v1/action/TestNotification", false, true},
      {"/api/v1/localResourceApproval/ListRules", true, false},
      {"/api/v1/localResourceApproval/CreateRule", false, true},
      {"/api/v1/localResourceApproval/UpdateRule", false, true},
      {"/api/v1/localResourceApproval/DeleteRule", false, true},
      {"/api/v1/localResourceApproval/ListPendingRequests", true, false},
      {"/api/v1/localResourceApproval/ResolveRequest", false, true},
      {"/api/v1/localResourceApproval/GetSecurityConfig", true, false},
      {"/api/v1/localResourceApproval/SetSecurityConfig", false, true},
      {"/api/v1/system/open", false, true},
      {"/api/v1/system/SetConfig", false, true},
      {"/api/v1/system/GetConfig", false, true},
      {"/api/v1/window/HideWindow", false, false},
      {"/api/v1/window/ShowWindow", false, false},
      {"/api/v1/window/GetScreenHeight", true, false},
      {"/api/v1/window/GetWindowState", true, false},
      {"/api/v1/window/SaveWindowState", false, true},
      {"/api/v1/i18n/SetLanguage", false, true},
      {"/api/v1/update/GetCurrentVersion", true, false},
      {"/api/v1/update/GetPendingUpdate", true, false},
      {"/api/v1/update/PerformUpdateFromFrontend", false, true},
      {"/api/v1/update/PerfomUpdateFromFrontend", false, true},
      {"/api/v1/update/RestartChrome", false, false},
      {"/api/v1/update/DismissUpdate", false, true},
  };
  for (const auto& route : routes) {
    Reply pre = Call("OPTIONS", route.path);
    EXPECT_EQ(pre.status, 204) << route.path;
    EXPECT_EQ(pre.body, "") << route.path;
    EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD") << route.path;

    Reply put = Call("PUT", route.path, "{}");
    EXPECT_EQ(put.status, 405) << route.path;
    EXPECT_EQ(put.body, "Method not allowed\n") << route.path;
    EXPECT_EQ(put.Header("Access-Control-Allow-Origin"), "*") << route.path;
    if (!route.get_allowed) {
      EXPECT_EQ(Call("GET", route.path).status, 405) << route.path;
    }

    if (route.reads_body) {
      for (const std::string body : {"", "{not json", "[1]"}) {
        Reply r = Call("POST", route.path, body);
        EXPECT_EQ(r.status, 200) << route.path;
        EXPECT_EQ(r.Json(), Err("Invalid request body")) << route.path << " " << body;
      }
    }
  }
  // Values of the wrong type.
  const std::pair<std::string, Json> wrong[] = {
      {"/api/v1/action/ExecuteAction", {{"actionType", "wechat"}, {"params", {{"content", "x"}}}}},
      {"/api/v1/action/SaveActionConfig", {{"configs", "text"}}},
      {"/api/v1/localResourceApproval/DeleteRule", {{"id", -1}}},
      {"/api/v1/localResourceApproval/UpdateRule", {{"id", 1.5}}},
      {"/api/v1/localResourceApproval/SetSecurityConfig", {{"allowExternalFileAccess", "true"}}},
      {"/api/v1/window/SaveWindowState", {{"width", 800.5}, {"height", 600}}},
      {"/api/v1/update/DismissUpdate", {{"version", 3}}},
  };
  for (const auto& [path, body] : wrong) EXPECT_EQ(Post(path, body), Err("Invalid request body")) << path;
}

TEST_F(HostRoutesTest, NotificationSettingsKeepTheirSecretAndChannelsSend) {
  const std::string a = "/api/v1/action/";
  EXPECT_EQ(Call("GET", a + "GetActionConfig").Json(), Json({{"success", true}, {"data", Json::object()}}));
  EXPECT_EQ(Post(a + "SendNotification", {{"message", "hi"}}), Err("No notification channels enabled"));
  EXPECT_EQ(Post(a + "ExecuteAction", {{"actionType", "fax"}, {"params", "{}"}}), Err("Unsupported action type: fax"));
  EXPECT_EQ(Post(a + "TestNotification", {}), Err("Unsupported platform: "));

  FakeWebhook hook;
  Json configs = {{"email",
                   {{"enabled", false},
                    {"smtpHost", "127.0.0.1"},
                    {"smtpPort", "1"},
                    {"username", "bot"},
                    {"password", "s3cret-pass"}}},
                  {"wechat", {{"enabled", true}, {"webhookUrl", hook.URL()}}}};
  EXPECT_EQ(Post(a + "SaveActionConfig", {{"configs", configs}}), kOk);
  EXPECT_EQ(db::GetConfig("action_config")->find("s3cret-pass"), std::string::npos) << "stored sealed";
  Json shown = Post(a + "GetActionConfig", {})["data"];
  EXPECT_EQ(shown["email"]["password"], notify::kPasswordMask);
  EXPECT_EQ(shown["wechat"]["webhookUrl"], hook.URL());
  EXPECT_EQ(Post(a + "TestNotification", {{"platform", "email"}}), Err("No recipient set in email configuration"));

  // Saving what the page was shown keeps the stored password.
  EXPECT_EQ(Post(a + "SaveActionConfig", {{"configs", shown}}), kOk);
  EXPECT_EQ((*actions->GetActionConfig())["email"]["password"], notify::kPasswordMask);
  EXPECT_EQ(db::GetConfig("action_config")->find(notify::kPasswordMask), std::string::npos);

  EXPECT_EQ(Post(a + "SendNotification", {{"message", "all done"}}), kOk);
  EXPECT_EQ(Post(a + "ExecuteAction", {{"actionType", "wechat"}, {"params", R"({"content":"one channel"})"}}), kOk);
  auto bodies = hook.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["text"]["content"], "all done");
  EXPECT_EQ(bodies[1]["text"]["content"], "one channel");
}

TEST_F(HostRoutesTest, SettingsRowsAndTheSecretsInThem) {
  const std::string s = "/api/v1/system/";
  EXPECT_EQ(Post(s + "GetConfig", {{"key", "theme"}}), Err("record not found"));
  EXPECT_EQ(Post(s + "SetConfig", {{"key", "theme"}, {"value", "dark"}, {"description", "UI theme"}}), kOk);
  EXPECT_EQ(Post(s + "GetConfig", {{"key", "theme"}}), Json({{"success", true}, {"data", "dark"}}));
  EXPECT_EQ(Call("GET", s + "GetConfig").status, 405);

  // AI keys and proxy passwords: sealed at rest, shown masked, kept when
  // the mask comes back.
  const std::string key = "sk-live-0123456789abcd";
  const std::string proxy = "http://bob:proxypw@127.0.0.1:3128";
  Json ai = {{"openai", {{"apiKey", key}, {"model", "gpt-4o"}, {"proxyUrl", proxy}}}};
  EXPECT_EQ(Post(s + "SetConfig", {{"key", "ai_config"}, {"value", utils::DumpJson(ai)}}), kOk);
  EXPECT_EQ(db::GetConfig("ai_config")->find(key), std::string::npos);
  Json shown = *utils::ParseJson(Post(s + "GetConfig", {{"key", "ai_config"}})["data"].get<std::string>());
  EXPECT_EQ(shown["openai"]["apiKey"], "********abcd");
  EXPECT_EQ(shown["openai"]["proxyUrl"], "http://********@127.0.0.1:3128");
  shown["openai"]["model"] = "gpt-4.1";
  EXPECT_EQ(Post(s + "SetConfig", {{"key", "ai_config"}, {"value", utils::DumpJson(shown)}}), kOk);
  Json stored = *db_service.GetAIConfig();
  EXPECT_EQ(stored["openai"]["apiKey"], key);
  EXPECT_EQ(stored["openai"]["model"], "gpt-4.1");
  EXPECT_EQ(stored["openai"]["proxyUrl"], proxy);
  ai["openai"]["apiKey"] = "";
  EXPECT_EQ(Post(s + "SetConfig", {{"key", "ai_config"}, {"value", utils::DumpJson(ai)}}), kOk);
  EXPECT_EQ((*db_service.GetAIConfig())["openai"]["apiKey"], key) << "an empty key keeps the stored one";

  // A value that is not an object fails and changes nothing.
  for (const std::string bad : {"not json", "[1,2]"}) {
    Json env = Post(s + "SetConfig", {{"key", "ai_config"}, {"value", bad}});
    EXPECT_EQ(env["success"], false) << bad;
    EXPECT_TRUE(env["error"].get<std::string>().starts_with("invalid ai_config value: ")) << env;
  }
  EXPECT_EQ((*db_service.GetAIConfig())["openai"]["apiKey"], key);

  // The SMTP password goes through the notification service's sealing.
  Json mail = {{"email", {{"smtpHost", "h"}, {"password", "mail-pass-1"}}}};
  EXPECT_EQ(Post(s + "SetConfig", {{"key", "action_config"}, {"value", utils::DumpJson(mail)}}), kOk);
  EXPECT_EQ(db::GetConfig("action_config")->find("mail-pass-1"), std::string::npos);
  Json mail_shown = *utils::ParseJson(Post(s + "GetConfig", {{"key", "action_config"}})["data"].get<std::string>());
  EXPECT_EQ(mail_shown["email"]["password"], notify::kPasswordMask);
}

TEST_F(HostRoutesTest, OpenNeedsAPathAndNeverTakesOneForAnOption) {
  EXPECT_EQ(Post("/api/v1/system/open", Json::object()), Err("Path is required"));
  EXPECT_EQ(Post("/api/v1/system/open", {{"path", "--version"}}),
            Err("failed to open path '--version': only absolute paths and http(s) addresses can be opened"));
}

TEST_F(HostRoutesTest, WindowRoutesWithoutAndWithAWindow) {
  const std::string w = "/api/v1/window/";
  // Headless: nothing to hide or show, and no screen.
  EXPECT_EQ(Call("POST", w + "HideWindow").Json(), kOk);
  EXPECT_EQ(Call("POST", w + "ShowWindow").Json(), kOk);
  EXPECT_EQ(Call("GET", w + "GetScreenHeight").Json(), Json({{"success", true}, {"data", 0}}));
  const Json fresh = {{"width", 1024}, {"height", 768}, {"x", 0}, {"y", 0}, {"hidden", false}};
  EXPECT_EQ(Call("GET", w + "GetWindowState").Json()["data"], fresh);

  EXPECT_EQ(Post(w + "SaveWindowState", {{"width", 300}, {"height", 600}}), kOk);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Post(w + "GetWindowState", {})["data"], fresh) << "a width under 400 is ignored";
  EXPECT_EQ(Post(w + "SaveWindowState", {{"width", 900}, {"height", 650}, {"x", -20}, {"y", 30}, {"hidden", true}}),
            kOk);
  const Json saved = {{"width", 900}, {"height", 650}, {"x", -20}, {"y", 30}, {"hidden", true}};
  EXPECT_TRUE(Eventually([&] { return Post(w + "GetWindowState", {})["data"] == saved; }));
  EXPECT_TRUE(fs::exists(cfg / "window_state.json"));

  auto window = std::make_shared<testsupport::FakeWindow>();
  window->screen = ports::Rect{0, 0, 1920, 1080};
  windows->SetWindow(window, nullptr);
  EXPECT_EQ(Post(w + "GetScreenHeight", {})["data"], 1080);
  EXPECT_EQ(Call("POST", w + "HideWindow").Json(), kOk);
  EXPECT_EQ(window->Calls().back(), "Hide");
}

TEST_F(HostRoutesTest, LanguageNeedsNoTokenAndOnlyItsPrimaryTagCounts) {
  Reply r = Call("POST", "/api/v1/i18n/SetLanguage", R"({"lang":"PT-BR"})", {}, false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json(), kOk);
  EXPECT_EQ(Post("/api/v1/action/ExecuteAction", {{"actionType", "fax"}}), Err("Tipo de ação não suportado: fax"));
  // A language without texts is refused, in the language that holds.
  EXPECT_EQ(Post("/api/v1/i18n/SetLanguage", {{"lang", "xx"}}), Err("Idioma não suportado: \"xx\""));
  EXPECT_EQ(Post("/api/v1/action/ExecuteAction", {{"actionType", "fax"}}), Err("Tipo de ação não suportado: fax"));
  EXPECT_EQ(Post("/api/v1/i18n/SetLanguage", {{"lang", "en-GB"}}), kOk);
  EXPECT_EQ(Post("/api/v1/action/ExecuteAction", {{"actionType", "fax"}}), Err("Unsupported action type: fax"));
  // Every other route needs the token.
  Reply refused = Call("GET", "/api/v1/window/GetWindowState", "", {}, false);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Unauthorized: No token provided\n");
}

TEST_F(HostRoutesTest, ApprovalRulesAndTheSecuritySetting) {
  const std::string p = "/api/v1/localResourceApproval/";
  EXPECT_EQ(Call("GET", p + "ListRules").Json(), Json({{"success", true}, {"data", Json::array()}}));
  EXPECT_EQ(Call("GET", p + "ListPendingRequests").Json(), Json({{"success", true}, {"data", Json::array()}}));

  const std::pair<Json, std::string> refused[] = {
      {{{"operation", "upload.local_file"}, {"scopeType", "directory"}},
       "scope path is required for directory approval"},
      {{{"operation", "file.delete"}, {"scopeType", "all"}},
       "unsupported local resource approval rule operation: file.delete"},
      {{{"operation", "*"}, {"scopeType", "everywhere"}}, "unsupported local resource approval scope type: everywhere"},
  };
  for (const auto& [body, error] : refused) EXPECT_EQ(Post(p + "CreateRule", body), Err(error)) << body;

  Json rule = Post(p + "CreateRule", {{"operation", "*"}, {"scopeType", "all"}, {"scopeValue", "/ignored"}});
  ASSERT_EQ(rule["success"], true) << rule;
  EXPECT_EQ(rule["data"]["scopeValue"], "");
  const uint64_t id = rule["data"]["id"];
  EXPECT_EQ(Post(p + "CreateRule", {{"operation", "*"}, {"scopeType", "all"}})["data"]["id"], id) << "the same rule";

  for (const Json& body : {Json::object(), Json{{"id", 0}}}) {
    EXPECT_EQ(Post(p + "UpdateRule", body), Err("Rule ID is required"));
    EXPECT_EQ(Post(p + "DeleteRule", body), Err("Rule ID is required"));
  }
  Json updated = Post(p + "UpdateRule", {{"id", id}, {"operation", "upload.local_file"}, {"scopeType", "all"}});
  EXPECT_EQ(updated["data"]["operation"], "upload.local_file") << updated;
  EXPECT_EQ(Post(p + "ListRules", {})["data"].size(), 1u);
  EXPECT_EQ(Post(p + "DeleteRule", {{"id", id}}), kOk);
  EXPECT_EQ(Post(p + "DeleteRule", {{"id", id}}), Err("local resource approval rule not found"));

  const Json off = {{"success", true}, {"data", {{"allowExternalFileAccess", false}}}};
  const Json on = {{"success", true}, {"data", {{"allowExternalFileAccess", true}}}};
  EXPECT_EQ(Call("GET", p + "GetSecurityConfig").Json(), off);
  EXPECT_EQ(Post(p + "SetSecurityConfig", {{"allowExternalFileAccess", true}}), on);
  EXPECT_EQ(*db::GetConfig("allow_external_file_access"), "true");
  EXPECT_EQ(Post(p + "GetSecurityConfig", {}), on);
  EXPECT_EQ(Post(p + "SetSecurityConfig", Json::object()), off);
  EXPECT_EQ(*db::GetConfig("allow_external_file_access"), "false");
}

TEST_F(HostRoutesTest, ResolvingOpenRequests) {
  const std::string p = "/api/v1/localResourceApproval/";
  testsupport::TempDir outside;
  std::ofstream(outside / "a.txt") << "a";
  const std::string file = fs::canonical(outside / "a.txt").string();

  EXPECT_EQ(Post(p + "ResolveRequest", Json::object()), Err("Request ID is required"));
  EXPECT_EQ(Post(p + "ResolveRequest", {{"requestId", "r1"}}), Err("Decision is required"));
  EXPECT_EQ(Post(p + "ResolveRequest", {{"requestId", "gone"}, {"decision", "allow_once"}}),
            Err("local resource approval request not found"));
  EXPECT_EQ(Post(p + "ResolveRequest", {{"requestId", "gone"}, {"decision", "deny"}}),
            Json({{"success", true}, {"data", {{"code", "403"}, {"decision", "deny"}, {"requestId", "gone"}}}}));

  // A denial answers success with the code and releases the waiting extension at once.
  auto denied = Ask(file);
  Json pending = Call("GET", p + "ListPendingRequests").Json()["data"];
  ASSERT_EQ(pending.size(), 1u) << pending;
  EXPECT_EQ(pending[0]["normalizedPath"], file);
  const std::string id = pending[0]["id"];
  EXPECT_EQ(Post(p + "ResolveRequest", {{"requestId", id}, {"decision", "deny"}}),
            Json({{"success", true}, {"data", {{"code", "403"}, {"decision", "deny"}, {"requestId", id}}}}));
  ASSERT_EQ(denied.wait_for(2s), std::future_status::ready);
  ASSERT_FALSE(denied.get());
  EXPECT_EQ(denied.get().error().What(), "local resource approval denied by user");
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !ui_events.empty() && ui_events.back().value("type", "") == "local_resource_approval_resolved";
  }));

  auto allowed = Ask(file);
  const std::string id2 = Post(p + "ListPendingRequests", {})["data"][0]["id"];
  EXPECT_EQ(Post(p + "ResolveRequest", {{"requestId", id2}, {"decision", "allow_once"}}),
            Json({{"success", true}, {"data", {{"decision", "allow_once"}, {"requestId", id2}}}}));
  ASSERT_TRUE(allowed.get());
  EXPECT_EQ(allowed.get()->normalized_path, file);

  // An unknown decision fails, and the request is gone all the same.
  auto odd = Ask(file);
  const std::string id3 = Post(p + "ListPendingRequests", {})["data"][0]["id"];
  EXPECT_EQ(Post(p + "ResolveRequest", {{"requestId", id3}, {"decision", "maybe"}}),
            Err("unsupported local resource approval decision: maybe"));
  EXPECT_FALSE(odd.get());
  EXPECT_EQ(Post(p + "ListPendingRequests", {})["data"], Json::array());
}

TEST_F(HostRoutesTest, UpdateRoutes) {
  const std::string u = "/api/v1/update/";
  for (const char* method : {"GET", "POST"}) {
    EXPECT_EQ(Call(method, u + "GetCurrentVersion").Json(), Json({{"success", true}, {"data", "v3.2.6"}}));
    EXPECT_EQ(Call(method, u + "GetPendingUpdate").Json(), Json({{"success", true}, {"data", ""}}));
  }
  // Neither spelling installs anything it can't read, or anything not announced.
  for (const char* op : {"PerformUpdateFromFrontend", "PerfomUpdateFromFrontend"}) {
    EXPECT_EQ(Post(u + op, {{"updateInfoJson", "not json"}}), kOk) << op;
    Json info = {{"version", "v9.9.9"}, {"download_url", "https://127.0.0.1:9/x"}};
    EXPECT_EQ(Post(u + op, {{"updateInfoJson", utils::DumpJson(info)}}), kOk) << op;
  }
  EXPECT_EQ(exit_code.load(), -1);
  EXPECT_FALSE(fs::exists(cfg / "tmp")) << "nothing was downloaded";

  EXPECT_EQ(Post(u + "DismissUpdate", Json::object()), kOk);
  EXPECT_FALSE(fs::exists(cfg / "update_dismiss.json"));
  EXPECT_EQ(Post(u + "DismissUpdate", {{"version", "v3.3.0"}}), kOk);
  EXPECT_EQ((*utils::ParseJson(*utils::ReadFile(cfg / "update_dismiss.json")))["version"], "v3.3.0");

  EXPECT_EQ(Call("POST", u + "RestartChrome").Json(), Err("failed to start chrome: no browser here"));
}

TEST_F(HostRoutesTest, CrashReportsArePlainTextRoutesWithTheirOwnHeaders) {
  const std::string c = "/api/v1/log/crash";
  auto expect_cors = [](const Reply& r) {
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "POST, OPTIONS");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "");
  };
  Reply pre = Call("OPTIONS", c, "", {}, false);
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  expect_cors(pre);

  Reply ok = Call("POST", c, "{}", {{"Origin", "http://127.0.0.1:9345"}}, false);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"success\":true}\n");
  EXPECT_EQ(ok.Header("Content-Type"), "application/json");
  expect_cors(ok);
  const fs::path log = cfg / "logs" / "crash.log";
  EXPECT_NE(utils::ReadFile(log)->find("\nURL: \nUserAgent: \nStack:\n\n"), std::string::npos);

  Json report = {{"MESSAGE", "boom\x1b[2J"}, {"stack", "at a\nat b"}, {"url", "http://127.0.0.1:9345/#/x"}};
  EXPECT_EQ(Call("POST", c, utils::DumpJson(report), {}, false).status, 200);
  const std::string text = *utils::ReadFile(log);
  EXPECT_NE(text.find("] boom\\x1b[2J\nURL: http://127.0.0.1:9345/#/x\n"), std::string::npos) << text;
  // A stack's line breaks are escaped, so no report can forge an entry of its own.
  EXPECT_NE(text.find("Stack:\nat a\\nat b\n"), std::string::npos) << text;

  struct Case {
    std::string method, body;
    long status;
    std::string answer;
  } cases[] = {
      {"POST", "{broken", 400, "Invalid request body\n"},
      {"POST", R"({"message":1})", 400, "Invalid request body\n"},
      {"POST", "", 400, "Invalid request body\n"},
      {"GET", "", 405, "Method not allowed\n"},
      {"PUT", "{}", 405, "Method not allowed\n"},
      {"POST", R"({"message":")" + std::string(1u << 20, 'x') + R"("})", 413, "Request body too large\n"},
  };
  for (const auto& k : cases) {
    Reply r = Call(k.method, c, k.body, {}, false);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.body.substr(0, 20);
    EXPECT_EQ(r.body, k.answer) << k.method;
    expect_cors(r);
  }
  EXPECT_EQ(*utils::ReadFile(log), text) << "nothing more was logged";
}

TEST_F(HostRoutesTest, CrashReportsOnlyFromThisMachine) {
  host::ServeMux mux;
  controllers.crash_log->RegisterRoutes(mux);
  host::Request r;
  r.method = "POST";
  r.target = r.path = "/api/v1/log/crash";
  r.body = R"({"message":"from afar"})";
  r.remote_addr = "192.168.1.20:51000";
  host::ResponseWriter w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(w.Body(), "Forbidden\n");
  EXPECT_FALSE(fs::exists(cfg / "logs" / "crash.log"));

  r.remote_addr = "[::1]:51000";
  host::ResponseWriter local;
  mux.ServeHTTP(local, r);
  EXPECT_EQ(local.Status(), 200);
  EXPECT_TRUE(fs::exists(cfg / "logs" / "crash.log"));
}

}  // namespace
}  // namespace routetest
