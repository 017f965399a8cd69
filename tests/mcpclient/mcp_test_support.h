// Helpers shared by the agent configuration and MCP client tests: files in
// a temporary home, and the MCP servers the client is tested against.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "utils/json.h"

namespace agentstest {

std::string ReadText(const std::filesystem::path& p);
void WriteText(const std::filesystem::path& p, const std::string& text);
utils::Json ReadJson(const std::filesystem::path& p);
// A fixture under tests/data/agents.
std::string Fixture(const std::string& name);
// Identity of the file now; a rewrite through rename changes it.
ino_t Inode(const std::filesystem::path& p);
mode_t Mode(const std::filesystem::path& p);

// The MCP token the entries in tests/data/agents carry: written into the
// configuration folder of the current test's ConfigHome.
inline constexpr const char* kTestMCPToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
void PlantMCPToken();

// "node" on PATH.
bool HaveNode();
// The scripted fake server of tests/data/agents.
std::string FakeServerScript();

// The reference server's entry script, installed on first use; nullopt with
// the reason in `why` when it can't be had.
std::optional<std::string> ReferenceServer(std::string* why);

// A server process of the tests: started with PORT set to a free port and
// ended with its whole group when this goes.
class ServerProcess {
 public:
  ServerProcess(const std::string& script, const std::string& mode);
  ~ServerProcess();
  // True once the port accepts connections (within `seconds`).
  bool WaitReady(int seconds);
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

int FreePort();

}  // namespace agentstest
