// The configuration folder holds the tokens, the key, the database and the
// logs: after a start it and everything in it are the user's alone, also
// when an older start had left them open to others.
#include <sys/stat.h>

#include <filesystem>

#include "integration/program_fixture.h"
#include "support/ws_test_client.h"
#include "utils/fs.h"

namespace integration {
namespace {

namespace fs = std::filesystem;

unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(ProgramTest, TheConfigurationFolderIsTheUsersAlone) {
  Prepare();
  // As an older start left it: open folders and files.
  ASSERT_EQ(::chmod(cfg().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((cfg() / "rpa.db").c_str(), 0644), 0);
  ASSERT_TRUE(utils::MakeDirs(cfg() / "logs", 0755));
  ASSERT_TRUE(utils::WriteFile(cfg() / "logs" / "crash.log", "old\n", 0644));
  Start();
  // The socket log starts with the first connection.
  testsupport::WSTestClient ui;
  ASSERT_TRUE(ConnectUI(ui, plugin_token()));
  ASSERT_TRUE(Eventually([&] { return fs::exists(cfg() / "ws.log") && fs::exists(cfg() / "mcp_builtin.log"); }))
      << ProgramLog();

  // The folder is closed before the ports listen; its entries right after.
  EXPECT_EQ(Mode(cfg()), 0700u);
  const std::string made = "Made the configuration folder " + cfg().string() + " private";
  ASSERT_TRUE(Eventually([&] { return ProgramLog().find(made) != std::string::npos; })) << ProgramLog();
  EXPECT_EQ(Mode(cfg() / "logs"), 0700u);
  for (const char* name : {"rpa.db", "app.log", "mcp_builtin.log", "ws.log", "config.json", "logs/crash.log"})
    EXPECT_EQ(Mode(cfg() / name), 0600u) << name;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(cfg(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink()) continue;
    EXPECT_EQ(Mode(it->path()) & 077, 0u) << it->path() << " is open to others: " << std::oct << Mode(it->path());
  }
}

}  // namespace
}  // namespace integration
