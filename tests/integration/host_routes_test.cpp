// The notification, approval, system, window, language, update and
// crash-log routes of the running program: which answer without a token,
// and the road of an extension's request for a file outside the work
// folder through the approval routes and back to the extension.
#include <filesystem>
#include <fstream>

#include "integration/program_fixture.h"
#include "support/test_extension.h"
#include "utils/fs.h"

namespace integration {
namespace {

namespace fs = std::filesystem;
using utils::Json;

// Calls made through Call carry the token, which Post adds unless its third argument is false. The
// tests pass false where they want to see what a caller without one gets.
class HostRoutesAPI : public ProgramTest {
 protected:
  // A refusal such as "record not found" also arrives with status 200 and success false, so the
  // status check holds for refused calls too. A body that doesn't parse becomes a null Json, which
  // then fails the caller's comparison.
  Json Call(const std::string& path, const Json& body) {
    auto r = Post(path, utils::DumpJson(body));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return utils::ParseJson(r.body).value_or(Json());
  }
};

// The order matters: the language is set to German first, and the refusal of the second language
// as well as the last check expect German texts because of it.
TEST_F(HostRoutesAPI, OnlyTheLanguageAndCrashRoutesAnswerWithoutAToken) {
  Start();
  auto lang = Post("/api/v1/i18n/SetLanguage", R"({"lang":"de-DE"})", false);
  EXPECT_EQ(lang.status, 200);
  EXPECT_EQ(lang.body, "{\"success\":true}\n");
  // A language without texts would go out as every cloud call's header.
  EXPECT_EQ(Body(Post("/api/v1/i18n/SetLanguage", R"({"lang":"y\nFORGED"})", false)),
            Json({{"success", false}, {"error", "Nicht unterstützte Sprache: \"y\\nFORGED\""}}));
  auto crash = Post("/api/v1/log/crash", R"({"message":"ui fell over","stack":"at x"})", false);
  EXPECT_EQ(crash.status, 200);
  EXPECT_EQ(crash.body, "{\"success\":true}\n");
  // The file is read once, without polling, so the entry has to be on disk by the time the route
  // has answered.
  auto log = utils::ReadFile(cfg() / "logs" / "crash.log");
  ASSERT_TRUE(log) << ProgramLog();
  EXPECT_NE(log->find("] ui fell over\n"), std::string::npos) << *log;

  // Two routes from each of the five guarded areas.
  const char* guarded[] = {
      "/api/v1/action/GetActionConfig",
      "/api/v1/action/SendNotification",
      "/api/v1/localResourceApproval/ListRules",
      "/api/v1/localResourceApproval/ResolveRequest",
      "/api/v1/system/GetConfig",
      "/api/v1/system/open",
      "/api/v1/window/GetWindowState",
      "/api/v1/window/HideWindow",
      "/api/v1/update/GetCurrentVersion",
      "/api/v1/update/PerformUpdateFromFrontend",
  };
  for (const char* path : guarded) {
    auto r = Post(path, "{}", false);
    EXPECT_EQ(r.status, 401) << path;
    // This text stays English although the language is already German.
    EXPECT_EQ(r.body, "Unauthorized: No token provided\n") << path;
  }

  // With the token each area answers, headless where there is no window.
  EXPECT_EQ(Call("/api/v1/update/GetCurrentVersion", {}), Json({{"success", true}, {"data", "v3.2.6"}}));
  EXPECT_EQ(Call("/api/v1/window/GetScreenHeight", {}), Json({{"success", true}, {"data", 0}}));
  EXPECT_EQ(Call("/api/v1/window/ShowWindow", {}), Json({{"success", true}}));
  EXPECT_EQ(Call("/api/v1/action/GetActionConfig", {}), Json({{"success", true}, {"data", Json::object()}}));
  // A key that was never stored is an ordinary failure in the body, not an HTTP error.
  EXPECT_EQ(Call("/api/v1/system/GetConfig", {{"key", "allow_external_file_access"}}),
            Json({{"success", false}, {"error", "record not found"}}));
  // The language set before login holds for messages produced later.
  EXPECT_EQ(Call("/api/v1/action/ExecuteAction", {{"actionType", "fax"}})["error"],
            "Nicht unterstützter Aktionstyp: fax");
}

TEST_F(HostRoutesAPI, CrashReportsNeitherForgeLogLinesNorRotateTheLogsHistoryAway) {
  Start();
  auto report = [&](const std::string& message, const std::string& stack) {
    return Post("/api/v1/log/crash", utils::DumpJson(Json{{"message", message}, {"stack", stack}}), false).status;
  };
  // This marker goes in first, so it is the first to disappear if later reports push old entries
  // out of either log.
  ASSERT_EQ(report("written before the burst", "at x"), 200);
  const std::string forged = "2099/01/01 00:00:00 auth.cpp:1: Token 保存成功";
  // The line breaks are in both fields, as \n and as \r\n, each followed by text shaped like a
  // genuine log line.
  ASSERT_EQ(report("ui fell over\n" + forged, "at a\n" + forged + "\r\n" + forged), 200);

  // 22 reports with a stack of 1,000,000 bytes each send about 22 MB in all.
  const std::string large(1000 * 1000, 'S');
  for (int i = 0; i < 22; ++i) EXPECT_EQ(report("large " + std::to_string(i), large), 200) << i;

  auto app_log = utils::ReadFile(cfg() / "app.log");
  ASSERT_TRUE(app_log) << ProgramLog();
  EXPECT_NE(app_log->find("written before the burst"), std::string::npos);
  // A rotated file would mean the burst had moved older lines out of app.log.
  EXPECT_FALSE(fs::exists(cfg() / "app.log.1"));
  // The needle starts with a line break: the forged text may appear inside an entry, but must not
  // begin a line of its own.
  EXPECT_EQ(app_log->find("\n2099/01/01"), std::string::npos) << app_log->substr(0, 4000);
  EXPECT_EQ(app_log->find("\nToken"), std::string::npos);
  auto crash_log = utils::ReadFile(cfg() / "logs" / "crash.log");
  ASSERT_TRUE(crash_log);
  EXPECT_NE(crash_log->find("] written before the burst\n"), std::string::npos);
  // Here the needle holds a backslash and the letter n, so the break inside the message was
  // written in escaped form and the entry stayed on one line.
  EXPECT_NE(crash_log->find("] ui fell over\\n2099/01/01"), std::string::npos);
  // The limit is 2,097,152 bytes, room for two of the large stacks but not for three, while the
  // first marker must still be there.
  EXPECT_LT(crash_log->size(), 2u << 20);
}

TEST_F(HostRoutesAPI, AFileOutsideTheWorkFolderWaitsForTheUsersDecision) {
  Start();
  testsupport::TempDir outside;
  std::ofstream(outside / "report.txt") << "quarterly numbers";
  // The pending request is matched by its normalized path, so a temporary folder reached through a
  // symbolic link has to be resolved here first.
  const std::string file = fs::canonical(outside / "report.txt").string();
  testsupport::TestExtension ext;
  ASSERT_TRUE(ConnectExtension(ext, "work")) << ProgramLog();

  // Sends the request as the extension and returns the id under which it waits for the user. It
  // needs exactly one pending request, so an earlier one must be resolved before the next call.
  auto ask = [&](const std::string& message_id) {
    Json request = {{"type", "request_local_resource_approval"},
                    {"messageId", message_id},
                    {"operation", "upload.local_file"},
                    {"filePath", file},
                    {"taskId", "T1"},
                    {"runId", "run-1"},
                    {"stepId", "s1"},
                    {"stepAction", "uploadFile"}};
    EXPECT_TRUE(ext.client().Send(utils::DumpJson(request)));
    std::string id;
    EXPECT_TRUE(Eventually([&] {
      Json pending = Call("/api/v1/localResourceApproval/ListPendingRequests", {})["data"];
      if (pending.size() != 1) return false;
      id = pending[0].value("id", "");
      return pending[0].value("normalizedPath", "") == file;
    })) << ProgramLog();
    return id;
  };
  // An empty token leaves the parameter out of the address altogether.
  auto fetch = [&](const std::string& token) {
    return Get("/api/file?stream=true&path=" + file + (token.empty() ? "" : "&approvalToken=" + token));
  };

  // Nothing is handed out before the user agrees.
  EXPECT_EQ(fetch("").status, 403);

  const std::string allowed = ask("m1");
  EXPECT_EQ(Call("/api/v1/localResourceApproval/ResolveRequest", {{"requestId", allowed}, {"decision", "allow_once"}}),
            Json({{"success", true}, {"data", {{"decision", "allow_once"}, {"requestId", allowed}}}}));
  // The extension's answer comes only after the decision, and messageId ties it to the request it
  // sent.
  auto granted = ext.client().ReceiveType("response");
  ASSERT_TRUE(granted) << ProgramLog();
  EXPECT_EQ((*granted)["messageId"], "m1");
  ASSERT_EQ((*granted)["status"], "success") << *granted;
  EXPECT_EQ((*granted)["data"]["normalizedPath"], file);
  // The approval token is taken from the extension's message; the answer to ResolveRequest holds
  // just the decision and the request id.
  auto got = fetch((*granted)["data"]["approvalToken"]);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "quarterly numbers");

  // The same file has to wait for a decision again, which shows that "allow_once" left no lasting
  // permission behind.
  const std::string denied = ask("m2");
  // Success here means the decision was accepted, even though it is a denial; the code is a
  // string, not a number.
  EXPECT_EQ(Call("/api/v1/localResourceApproval/ResolveRequest", {{"requestId", denied}, {"decision", "deny"}}),
            Json({{"success", true}, {"data", {{"code", "403"}, {"decision", "deny"}, {"requestId", denied}}}}));
  auto refused = ext.client().ReceiveType("response");
  ASSERT_TRUE(refused) << ProgramLog();
  EXPECT_EQ((*refused)["messageId"], "m2");
  EXPECT_EQ((*refused)["status"], "error");
  EXPECT_EQ((*refused)["error"], "local resource approval denied by user");
  // Both decided requests have left the list.
  EXPECT_EQ(Call("/api/v1/localResourceApproval/ListPendingRequests", {})["data"], Json::array());
}

}  // namespace
}  // namespace integration
