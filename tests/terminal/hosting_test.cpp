/*
 * Takes the process-wide terminal server through its life in a single test, because the steps
 * share one global server and must come in this order: nothing published, started, started again,
 * used over a WebSocket, stopped.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "terminal/hosting/terminal_server.h"
#include "terminal/term_client.h"
#include "utils/json.h"

namespace {

using namespace std::chrono_literals;

// The process-wide server: started once, published for the flow-AI route,
// stopped at shut-down while it goes on answering.
TEST(TerminalHostTest, StartsOncePublishesAndStops) {
  EXPECT_EQ(terminal::GetTerminalAddress().address, "");
  terminal::StopTerminalServer();  // never started: nothing to do

  // Starting runs on a detached thread, so the test polls for the address, for up to 500 × 10ms,
  // about 5s.
  std::thread([] { terminal::StartTerminalServer(); }).detach();
  terminal::TerminalAddress published;
  for (int i = 0; i < 500 && published.address.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    published = terminal::GetTerminalAddress();
  }
  ASSERT_FALSE(published.address.empty());
  EXPECT_TRUE(std::regex_match(published.address, std::regex(R"(127\.0\.0\.1:[0-9]+)")));
  EXPECT_TRUE(std::regex_match(published.token, std::regex("[0-9a-f]{32}")));

  std::thread([] { terminal::StartTerminalServer(); }).detach();  // waits for the first; starts nothing
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(terminal::GetTerminalAddress().address, published.address);

  EXPECT_EQ(terminal::GetTerminalAddress().token, published.token);

  const auto port = static_cast<std::uint16_t>(std::stoi(published.address.substr(10)));
  termtest::TermClient client;
  ASSERT_TRUE(client.Connect(port, "/ws?session_id=p&shell=/bin/sh&token=" + published.token).has_value());
  // The terminal echoes the typed u''p; only the command's output contains "up".
  client.SendData("echo u''p\n");
  ASSERT_TRUE(client.WaitOutput("up\r\n").has_value());

  terminal::StopTerminalServer();
  auto sessions = termtest::HttpDo(port, "GET", "/api/terminal/sessions?token=" + published.token);
  EXPECT_EQ(sessions.status, 200);
  EXPECT_EQ(sessions.body, "[]\n");
}

}  // namespace
