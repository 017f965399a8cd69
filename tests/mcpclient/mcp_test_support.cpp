/*
 * Gives tests file access, on-demand installation of the reference server, and child processes
 * reached over loopback. The readers turn a missing file into an empty value instead of failing,
 * and ReferenceServer relies on that when it looks for an install log. For a server, the
 * constructor picks a port and starts node, WaitReady polls that port, and the destructor kills
 * and reaps the child. The constructor doesn't wait for the server to listen, so call WaitReady
 * before connecting.
 */
#include "mcpclient/mcp_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/config.h"
#include "core/config/mcp_token.h"
#include "utils/cmdutil/command.h"
#include "utils/cmdutil/process_tree.h"
#include "utils/fs.h"

extern char** environ;

namespace agentstest {

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the function returns.
  std::ofstream(p, std::ios::binary) << text;
}

utils::Json ReadJson(const std::filesystem::path& p) {
  auto j = utils::ParseJson(ReadText(p));
  return j ? *j : utils::Json();
}

void PlantMCPToken() {
  auto dir = config::GetAppConfigDir();
  // A failed ASSERT returns from this helper only; the calling test goes on unless it checks for
  // fatal failures.
  ASSERT_TRUE(dir);
  ASSERT_TRUE(utils::WriteFileAtomic(*dir / config::kMCPTokenFile, std::string(kTestMCPToken) + "\n", 0600));
}

std::string Fixture(const std::string& name) { return ReadText(std::string(VELK_TEST_DATA) + "/agents/" + name); }

ino_t Inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

mode_t Mode(const std::filesystem::path& p) {
  struct stat st {};
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
  // gives 0600.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool HaveNode() { return cmdutil::LookPath("node").has_value(); }

std::string FakeServerScript() { return VELK_TEST_DATA "/agents/fake_mcp_server.js"; }

std::optional<std::string> ReferenceServer(std::string* why) {
  std::string dir = VELK_MCP_REFERENCE_DIR;
  std::string entry = dir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!HaveNode()) {
    *why = "node is not installed";
    return std::nullopt;
  }
  if (!std::filesystem::exists(entry)) {
    cmdutil::Command c;
    c.path = "/bin/bash";
    c.args = {VELK_MCP_REFERENCE_INSTALLER, dir};
    auto p = cmdutil::Start(c);
    auto st = p ? p->Wait() : utils::Result<cmdutil::ExitStatus>(std::unexpected(p.error()));
    // A successful exit isn't enough: the entry script must exist as well.
    if (!st || !st->Success() || !std::filesystem::exists(entry)) {
      std::string log = ReadText(dir + ".failed");
      *why = "the MCP reference server could not be installed from npm" + (log.empty() ? std::string() : ": " + log);
      return std::nullopt;
    }
  }
  return entry;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the kernel choose one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

ServerProcess::ServerProcess(const std::string& script, const std::string& mode) {
  port_ = FreePort();
  cmdutil::Command c;
  c.path = "node";
  c.args = {script, mode};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("PORT=" + std::to_string(port_));
  c.env = env;
  auto p = cmdutil::Start(c);
  // When the start fails pid_ stays -1, which makes WaitReady return false at once and the
  // destructor do nothing.
  if (p) pid_ = p->pid();
}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  (void)cmdutil::KillProcessTree(pid_);
  // Waiting after the kill reaps the child, so no zombie is left.
  cmdutil::Process(pid_).Wait();
}

bool ServerProcess::WaitReady(int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace agentstest
