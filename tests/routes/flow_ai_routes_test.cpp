#include "routes/flow_ai_controllers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agents/aicmd/stub_agents.h"
#include "host/http/serve_mux.h"
#include "utils/json_codec.h"

namespace routes {
namespace {

// One line of the agent's stream answering `text`.
std::string Answer(const std::string& text) {
  return utils::DumpJson(
             utils::Json{{"type", "assistant"},
                         {"message", {{"content", utils::Json::array({{{"type", "text"}, {"text", text}}})}}}}) +
         "\n";
}

TEST(FlowAIRoutes, AnswerInTheEnvelope) {
  agentstest::StubAgents stubs{"claude", "gemini"};
  stubs.LoggedIn();
  flowai::FlowAIDeps deps;
  deps.config_dir = [&]() -> utils::Result<std::filesystem::path> { return stubs.home() / "cfg"; };
  deps.publish = [](std::string_view, utils::Json) {};
  deps.open_folder = [](const std::string&) -> utils::Result<void> { return {}; };
  deps.terminal_address = [] { return utils::Json{{"address", "127.0.0.1:4242"}, {"token", "ab12"}}; };
  flowai::FlowAIService svc(deps);
  FlowAIController c(&svc);
  host::ServeMux mux;
  c.RegisterRoutes(mux);
  const auto call = [&](const std::string& op, const std::string& body, const std::string& method = "POST") {
    host::Request r;
    r.method = method;
    r.path = r.target = "/api/v1/flowai/" + op;
    r.body = body;
    host::ResponseWriter w;
    mux.ServeHTTP(w, r);
    return std::pair{w.Status(), w.Body()};
  };
  struct Case {
    const char* op;
    const char* body;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"EnsureSession", "{}", 200, "{\"success\":true}\n"},
      {"GetSessionInfo", R"({"provider":"gemini"})", 200, "{\"success\":true,\"data\":null}\n"},
      {"GetTerminalAddress", "", 200,
       "{\"success\":true,\"data\":{\"address\":\"127.0.0.1:4242\",\"token\":\"ab12\"}}\n"},
      {"GetTaskRecordCount", R"({"taskId":"t1"})", 200, "{\"success\":true,\"data\":0}\n"},
      {"StopGeneration", "nope", 200, "{\"success\":false,\"error\":\"Invalid request body\"}\n"},
      {"ProcessFlowNodes", "", 200, "{\"success\":false,\"error\":\"Invalid request body\"}\n"},
      {"ChatCLI", "{}", 405, "Method not allowed\n"},
  };
  for (const auto& k : cases) {
    auto [status, body] = call(k.op, k.body, k.status == 405 ? "GET" : "POST");
    EXPECT_EQ(status, k.status) << k.op;
    EXPECT_EQ(body, k.answer) << k.op;
  }
  // Limits too long to convert are cut to a day, never wrapped round to a
  // short one (the first would wrap to 384 ms) or a past one.
  stubs.Mode("claude", "slow", Answer("pong"));
  for (const char* seconds : {"18446744073709552", "9223372036854775807"}) {
    auto [status, body] =
        call("ChatCLI", std::string(R"({"provider":"claude_cli","userMessage":"ping","timeoutSec":)") + seconds + "}");
    EXPECT_EQ(body, "{\"success\":true,\"data\":\"pong\"}\n") << seconds;
  }
  EXPECT_EQ(call("UploadImage", "", "OPTIONS").first, 204);
  auto [status, body] = call("UploadImage", R"({"taskId":"t1","base64Data":"data:image/png;base64,aGk="})");
  auto doc = utils::ParseJson(body);
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["data"]["path"].get<std::string>().ends_with(".png")) << body;
}

}  // namespace
}  // namespace routes
