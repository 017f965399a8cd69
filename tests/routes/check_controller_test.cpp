#include "routes/check_controller.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agents/aicmd/stub_agents.h"
#include "host/http/serve_mux.h"

namespace routes {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
  std::string type;
};

Answer Call(host::ServeMux& mux, const std::string& path, const std::string& body, const std::string& method = "POST") {
  host::Request r;
  r.method = method;
  r.path = r.target = path;
  r.body = body;
  host::ResponseWriter w;
  mux.ServeHTTP(w, r);
  return {w.Status(), w.Body(), w.Header().Get("Content-Type")};
}

// An installer that asks one question and installs whatever the answer.
class AskingInstaller : public aicmd::Installer {
 public:
  utils::Result<std::vector<aicmd::DependencyInfo>> CheckDependencies(const aicmd::Context&,
                                                                      const aicmd::OSType&) override {
    return std::vector<aicmd::DependencyInfo>{};
  }
  std::map<std::string, std::string> GetInstallCommands(const aicmd::OSType&) override { return {}; }
  std::string GetName() override { return "asker"; }
  aicmd::InstallOutcome Install(const aicmd::Context&, const aicmd::OSType&, const aicmd::InstallHandler& progress,
                                const aicmd::InputHandler& input) override {
    progress({"installing_cli", "asking", 50, false, false, ""});
    const std::string answer = input("Password?", true);
    return {{!answer.empty(), "answer was " + answer, "1.0", false, ""}, std::nullopt};
  }
  utils::Result<void> InstallDependency(const aicmd::Context&, const std::string&, const aicmd::InstallHandler&,
                                        const aicmd::InputHandler&) override {
    return {};
  }
  utils::Result<Installed> IsInstalled(const aicmd::Context&) override { return Installed{true, "1.0"}; }
};

// An installer whose install ends as given.
class EndingInstaller : public AskingInstaller {
 public:
  explicit EndingInstaller(aicmd::InstallOutcome end) : end_(std::move(end)) {}
  aicmd::InstallOutcome Install(const aicmd::Context&, const aicmd::OSType&, const aicmd::InstallHandler&,
                                const aicmd::InputHandler&) override {
    return end_;
  }

 private:
  aicmd::InstallOutcome end_;
};

TEST(CheckController, AFailedInstallAnswersWithTheInstallersWords) {
  const std::string offline = "Could not reach the npm package registry: check the network connection, then try again";
  struct Case {
    aicmd::InstallOutcome end;
    std::string answer;
  } cases[] = {
      {{{false, offline, "", false, "npm error code EAI_AGAIN\nnpm error request to https://registry failed"},
        utils::Error("Failed to install Gemini CLI: exit status 1")},
       R"({"success":false,"message":")" + offline +
           R"(","version":"","needRestart":false,"errorDetails":"npm error code EAI_AGAIN\nnpm error request to https://registry failed"})"},
      // An installer that says nothing more: the error is all there is.
      {{{}, utils::Error("Failed to install X: exit status 1")},
       R"({"success":false,"message":"Installation failed","version":"","needRestart":false,"errorDetails":"Failed to install X: exit status 1"})"},
  };
  for (const auto& k : cases) {
    CheckController c([](std::string_view, utils::Json) {},
                      [&](std::string_view) -> utils::Result<std::unique_ptr<aicmd::Installer>> {
                        return std::unique_ptr<aicmd::Installer>(new EndingInstaller(k.end));
                      });
    host::ServeMux mux;
    c.RegisterRoutes(mux);
    auto a = Call(mux, "/api/v1/checks/install", R"({"name":"gemini"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, k.answer + "\n");
  }
}

TEST(CheckController, StatusVerifyAndErrors) {
  agentstest::StubAgents stubs{"claude"};
  stubs.Mode("claude", "version", "2.0.1\n");
  CheckController c([](std::string_view, utils::Json) {});
  host::ServeMux mux;
  c.RegisterRoutes(mux);

  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"/api/v1/checks/status", R"({"name":" Claude "})", 200,
       R"({"success":true,"data":{"installed":true,"version":"2.0.1"}})"},
      {"/api/v1/checks/status", R"({"name":"codex"})", 400, R"({"success":false,"error":"Unsupported item: codex"})"},
      {"/api/v1/checks/status", R"({"name":""})", 400, "Name is required"},
      {"/api/v1/checks/status", "{nope", 400, "Invalid request body"},
      {"/api/v1/checks/install", R"({"name":"Opencode"})", 500,
       R"({"error":"failed to get installer: unknown installer for: opencode"})"},
      {"/api/v1/checks/verify", R"({"command":""})", 400, "Command name is required"},
      {"/api/v1/checks/verify", R"({"command":"claude"})", 200,
       R"({"success":true,"data":{"name":"claude","installed":true,"version":"","installCommand":"","installHint":""}})"},
      {"/api/v1/checks/input", R"({"requestId":"none","input":"x"})", 404, "Request ID not found or expired"},
  };
  for (const auto& k : cases) {
    auto a = Call(mux, k.path, k.body);
    EXPECT_EQ(a.status, k.status) << k.path << " " << k.body;
    std::string body = a.body;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(body, k.answer) << k.path << " " << k.body;
  }
  EXPECT_EQ(Call(mux, "/api/v1/checks/status", "", "GET").status, 405);
  EXPECT_EQ(Call(mux, "/api/v1/checks/status", "", "OPTIONS").status, 204);
}

TEST(CheckController, StatusAndVerifyAnswerWhenAVersionCommandHangs) {
  agentstest::StubAgents stubs{"claude", "ffmpeg"};
  stubs.Mode("claude", "hang");
  stubs.Mode("ffmpeg", "hang");
  CheckController c([](std::string_view, utils::Json) {});
  c.SetLimits(10s, 10s, 300ms);
  host::ServeMux mux;
  c.RegisterRoutes(mux);
  struct Case {
    const char* path;
    const char* body;
    const char* answer;
  } cases[] = {
      {"/api/v1/checks/status", R"({"name":"claude"})", R"({"success":true,"data":{"installed":false,"version":""}})"},
      {"/api/v1/checks/verify", R"({"command":"ffmpeg"})",
       R"({"success":true,"data":{"name":"ffmpeg","installed":false,"version":"","installCommand":"","installHint":"Please install ffmpeg manually or use a package manager."}})"},
  };
  for (const auto& k : cases) {
    const auto begun = std::chrono::steady_clock::now();
    auto a = Call(mux, k.path, k.body);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << k.path;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::string(k.answer) + "\n");
  }
}

TEST(CheckController, InstallAsksTheUserThroughTheInputRoute) {
  std::mutex mu;
  std::vector<std::pair<std::string, utils::Json>> events;
  std::condition_variable cv;
  CheckController c(
      [&](std::string_view topic, utils::Json payload) {
        std::lock_guard lk(mu);
        events.emplace_back(std::string(topic), std::move(payload));
        cv.notify_all();
      },
      [](std::string_view) -> utils::Result<std::unique_ptr<aicmd::Installer>> {
        return std::unique_ptr<aicmd::Installer>(new AskingInstaller());
      });
  host::ServeMux mux;
  c.RegisterRoutes(mux);

  auto install =
      std::async(std::launch::async, [&] { return Call(mux, "/api/v1/checks/install", R"({"name":"asker"})"); });
  std::string id;
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return events.size() >= 2; }));
    EXPECT_EQ(events[0].first, "cli-install-progress");
    EXPECT_EQ(events[0].second["provider"], "asker");
    EXPECT_EQ(events[0].second["percent"], 50.0);
    EXPECT_EQ(events[1].first, "cli-install-input-request");
    EXPECT_EQ(events[1].second["isSecret"], true);
    id = events[1].second["requestId"];
  }
  EXPECT_TRUE(id.starts_with("asker-"));
  EXPECT_EQ(Call(mux, "/api/v1/checks/input", R"({"requestId":")" + id + R"(","input":"pw"})").status, 200);
  auto a = install.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"success":true,"message":"answer was pw","version":"1.0","needRestart":false,"errorDetails":""})"
            "\n");
  // Answered once: a second answer finds nothing waiting.
  EXPECT_EQ(Call(mux, "/api/v1/checks/input", R"({"requestId":")" + id + R"(","input":"again"})").status, 404);

  // A question nobody answers gives the installer an empty answer.
  c.SetLimits(10s, 200ms);
  auto unanswered = Call(mux, "/api/v1/checks/install", R"({"name":"asker"})");
  EXPECT_NE(unanswered.body.find(R"("success":false,"message":"answer was ")"), std::string::npos);
}

}  // namespace
}  // namespace routes
