#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "host/http/serve_mux.h"
#include "terminal/hosting/terminal_address_controller.h"
#include "terminal/hosting/terminal_server.h"
#include "terminal/term_client.h"
#include "utils/json.h"

namespace {

using namespace std::chrono_literals;

service::ResponseWriter Call(service::ServeMux& mux, const std::string& method, const std::string& origin = "") {
  service::Request r;
  r.method = method;
  r.path = "/api/v1/flowai/GetTerminalAddress";
  r.target = r.path;
  if (!origin.empty()) r.headers.Set("Origin", origin);
  service::ResponseWriter w;
  mux.ServeHTTP(w, r);
  return w;
}

TEST(TerminalAddressControllerTest, AnswersTheEnvelopeOnPostOnly) {
  controller::TerminalAddressController c([] { return app::TerminalAddress{"127.0.0.1:4242", "ab12"}; });
  service::ServeMux mux;
  c.RegisterRoutes(mux);

  auto ok = Call(mux, "POST", "http://localhost:9345");
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_EQ(ok.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(ok.Header().Get("Access-Control-Allow-Origin"), "http://localhost:9345");
  EXPECT_EQ(ok.Body(), R"({"success":true,"data":{"address":"127.0.0.1:4242","token":"ab12"}})"
                       "\n");

  auto wrong = Call(mux, "GET");
  EXPECT_EQ(wrong.Status(), 405);
  EXPECT_EQ(wrong.Body(), "Method not allowed\n");
  EXPECT_EQ(wrong.Header().Get("Access-Control-Allow-Origin"), "*");

  auto preflight = Call(mux, "OPTIONS", "http://evil.example");
  EXPECT_EQ(preflight.Status(), 204);
  EXPECT_TRUE(preflight.Body().empty());
  EXPECT_EQ(preflight.Header().Get("Access-Control-Allow-Origin"), "");
}

// The process-wide server: started once, published through the flow-AI
// route, stopped at shut-down while it goes on answering.
TEST(TerminalHostTest, StartsOncePublishesAndStops) {
  EXPECT_EQ(app::GetTerminalAddress().address, "");
  app::StopTerminalServer();  // never started: nothing to do

  std::thread([] { app::StartTerminalServer(); }).detach();
  app::TerminalAddress published;
  for (int i = 0; i < 500 && published.address.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    published = app::GetTerminalAddress();
  }
  ASSERT_FALSE(published.address.empty());
  EXPECT_TRUE(std::regex_match(published.address, std::regex(R"(127\.0\.0\.1:[0-9]+)")));
  EXPECT_TRUE(std::regex_match(published.token, std::regex("[0-9a-f]{32}")));

  std::thread([] { app::StartTerminalServer(); }).detach();  // waits for the first; starts nothing
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app::GetTerminalAddress().address, published.address);

  controller::TerminalAddressController c;
  service::ServeMux mux;
  c.RegisterRoutes(mux);
  auto answer = utils::ParseJson(Call(mux, "POST").Body());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["data"]["address"], published.address);
  EXPECT_EQ((*answer)["data"]["token"], published.token);

  const auto port = static_cast<std::uint16_t>(std::stoi(published.address.substr(10)));
  termtest::TermClient client;
  ASSERT_TRUE(client.Connect(port, "/ws?session_id=p&shell=/bin/sh&token=" + published.token).has_value());
  client.SendData("echo u''p\n");
  ASSERT_TRUE(client.WaitOutput("up\r\n").has_value());

  app::StopTerminalServer();
  auto sessions = termtest::HttpDo(port, "GET", "/api/terminal/sessions?token=" + published.token);
  EXPECT_EQ(sessions.status, 200);
  EXPECT_EQ(sessions.body, "[]\n");
}

}  // namespace
