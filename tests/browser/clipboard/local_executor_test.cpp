/*
 * Runs LocalExecutor first against shell scripts that play the clipboard tools, then against a
 * real X server if one is installed. The script-based tests create a FakeTools directory, turn it
 * into a ClipboardEnvironment through X11 or Wayland, and hand that to the executor. The scripts
 * leave their arguments, the display they saw and the clipboard bytes in files, which the tests
 * read back after each call. The last test shares one private server between the executor and a
 * separately started xclip, so it checks what another program would be offered.
 */
#include "browser/clipboard/local_executor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "utils/cmdutil/command.h"

namespace clipboardtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using browser::ClipboardEnvironment;
using browser::LocalExecutor;

// A file that can't be opened gives an empty string, so a tool that was never started shows up as
// a mismatch with the expected text.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Stand-ins for xclip, wl-copy and wl-paste that keep the clipboard in a
// file and log how they were called. A file "fail" makes them fail like a
// tool without a display; a file "hang" makes them hang.
class FakeTools {
 public:
  // xclip serves both directions, so its script looks for -o among the arguments. The spaces
  // around $* let the pattern match -o in first or last place too: "-selection clipboard -o -t
  // UTF8_STRING" pastes, and the same call ending in -i copies. The text given to paste is what
  // the script prints to stderr while the clipboard is still empty.
  FakeTools() {
    Write("xclip", "xclip",
          R"(case " $* " in *" -o "*) paste "Error: target UTF8_STRING not available" ;; *) copy ;; esac)");
    Write("wl-copy", "wl-copy", "copy");
    Write("wl-paste", "wl-paste", R"(paste "No selection")");
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }
  std::string Args(const std::string& tool) const { return Slurp(dir_ / (tool + ".args")); }
  std::string Display(const std::string& tool) const { return Slurp(dir_ / (tool + ".display")); }
  std::string Clipboard() const { return Slurp(dir_ / "clipboard"); }
  void Touch(const std::string& name) const { std::ofstream(dir_ / name) << ""; }

 private:
  // The script logs its arguments and display before it looks for "hang" and "fail", so those
  // calls leave a log too. Both switches are tested when the script runs, which is why Touch works
  // after construction. Each call overwrites the logs, so they describe the latest call only. exec
  // puts sleep in the shell's own process, so killing that process ends the sleep as well.
  void Write(const std::string& name, const std::string& log, const std::string& body) {
    // The path goes into the script between single quotes, so it must not contain one itself.
    const std::string d = dir_.path().string();
    std::ofstream out(dir_ / name);
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"$@\" > '" << d << "/" << log << ".args'\n"
        << "printf '%s' \"$DISPLAY$WAYLAND_DISPLAY\" > '" << d << "/" << log << ".display'\n"
        << "[ -f '" << d << "/hang' ] && exec sleep 10\n"
        << "[ -f '" << d << "/fail' ] && { echo \"Can't open display\" >&2; exit 1; }\n"
        << "copy() { cat > '" << d << "/clipboard'; }\n"
        << "paste() { if [ -f '" << d << "/clipboard' ]; then cat '" << d
        << "/clipboard'; else echo \"$1\" >&2; exit 1; fi; }\n"
        << body << "\n";
    // Linux refuses to execute a file that is still open for writing, so the script must be closed
    // before a test starts it.
    out.close();
    ::chmod((dir_ / name).c_str(), 0755);
  }
  testsupport::TempDir dir_;
};

// The wl tools point to a path that doesn't exist, so reaching for them under X11 gives an error
// and can't touch the developer's own clipboard.
ClipboardEnvironment X11(const FakeTools& t) {
  ClipboardEnvironment e;
  e.display = ":42";
  e.xclip = t.Path("xclip").string();
  e.wl_copy = e.wl_paste = "/nonexistent/wl";
  return e;
}

ClipboardEnvironment Wayland(const FakeTools& t) {
  ClipboardEnvironment e;
  e.wayland_display = "wayland-7";
  e.wl_copy = t.Path("wl-copy").string();
  e.wl_paste = t.Path("wl-paste").string();
  e.xclip = "/nonexistent/xclip";
  return e;
}

TEST(Clipboard, FileListAsUriList) {
  // The space becomes %20 and each UTF-8 byte of the Chinese characters its own escape, while
  // slashes stay. The second path is first reduced from /x/./y/../z%#.txt to /x/z%#.txt, and then
  // % turns into %25 and # into %23.
  EXPECT_EQ(browser::FileUriList({"/tmp/a b/文件.txt", "/x/./y/../z%#.txt"}),
            "file:///tmp/a%20b/%E6%96%87%E4%BB%B6.txt\r\nfile:///x/z%25%23.txt\r\n");
  // The expected text isn't escaped, so the test must run in a directory whose path needs no
  // escaping.
  EXPECT_EQ(browser::FileUriList({"rel.txt"}), "file://" + (fs::current_path() / "rel.txt").string() + "\r\n");
}

TEST(Clipboard, WithoutDisplayOrToolsTheErrorSaysWhy) {
  ClipboardEnvironment none;
  none.xclip = none.wl_copy = none.wl_paste = "/nonexistent/tool";
  LocalExecutor headless(none);
  auto got = headless.GetClipboard();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "clipboard unavailable: no display (neither WAYLAND_DISPLAY nor DISPLAY is set)");
  EXPECT_FALSE(got.error().Is(utils::ErrorKind::kNotExist));
  // The empty list is reported even though this executor has no display either, so that check
  // comes before the search for a tool.
  EXPECT_EQ(headless.SetClipboardFiles({}).error().What(), "no files to copy");

  none.display = ":0";
  EXPECT_EQ(LocalExecutor(none).SetClipboard("x").error().What(),
            "clipboard unavailable: install wl-clipboard (Wayland) or xclip (X11)");
}

TEST(Clipboard, TextAndFilesThroughEachTool) {
  struct Case {
    const char* name;
    // A function rather than a finished environment, because the tool paths exist only once the
    // loop has made its FakeTools.
    ClipboardEnvironment (*env)(const FakeTools&);
    const char* copyTool;
    const char* pasteTool;
    const char* display;
    const char* pasteArgs;
    const char* textArgs;
    const char* fileArgs;
  } cases[] = {
      {"x11", X11, "xclip", "xclip", ":42", "-selection\nclipboard\n-o\n-t\nUTF8_STRING\n",
       "-selection\nclipboard\n-t\nUTF8_STRING\n-i\n", "-selection\nclipboard\n-t\ntext/uri-list\n-i\n"},
      {"wayland", Wayland, "wl-copy", "wl-paste", "wayland-7", "--no-newline\n--type\ntext\n",
       "--type\ntext/plain;charset=utf-8\n", "--type\ntext/uri-list\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    LocalExecutor clip(c.env(tools));

    auto empty = clip.GetClipboard();
    ASSERT_FALSE(empty);
    // An empty clipboard must be told apart from a broken tool. Here the script's own message
    // leads to kNotExist, whereas the "Can't open display" failure further down must not.
    EXPECT_TRUE(empty.error().Is(utils::ErrorKind::kNotExist)) << empty.error().What();
    // Under X11 copy and paste share one script and one log, so the paste arguments have to be
    // checked before the next copy overwrites them.
    EXPECT_EQ(tools.Args(c.pasteTool), c.pasteArgs);
    // The script logs DISPLAY and WAYLAND_DISPLAY joined together, so the match also proves that
    // the other variable was empty.
    EXPECT_EQ(tools.Display(c.pasteTool), c.display);

    // The text holds a line break, a non-ASCII letter and shell syntax. It comes back unchanged
    // only if it travels as plain input and no shell interprets it.
    ASSERT_TRUE(clip.SetClipboard("héllo\n  world; $(rm -rf /)"));
    EXPECT_EQ(tools.Args(c.copyTool), c.textArgs);
    EXPECT_EQ(tools.Clipboard(), "héllo\n  world; $(rm -rf /)");
    auto text = clip.GetClipboard();
    ASSERT_TRUE(text) << text.error().What();
    EXPECT_EQ(*text, "héllo\n  world; $(rm -rf /)");

    ASSERT_TRUE(clip.SetClipboardFiles({"/data/report 1.pdf"}));
    EXPECT_EQ(tools.Args(c.copyTool), c.fileArgs);
    EXPECT_EQ(tools.Clipboard(), "file:///data/report%201.pdf\r\n");
  }
}

TEST(Clipboard, FailingAndHangingToolsAreReported) {
  FakeTools tools;
  tools.Touch("fail");
  LocalExecutor clip(X11(tools));
  auto got = clip.GetClipboard();
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(utils::ErrorKind::kNotExist));
  // The message joins the tool's name, its exit status and its stderr without the line end that
  // echo adds.
  EXPECT_EQ(got.error().What(), "xclip: exit status 1: Can't open display");
  EXPECT_EQ(clip.SetClipboard("x").error().What(), "xclip: exit status 1: Can't open display");

  FakeTools slow;
  slow.Touch("hang");
  ClipboardEnvironment env = Wayland(slow);
  env.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = LocalExecutor(env).SetClipboardFiles({"/a"});
  // The script would sleep for 10 seconds and the timeout is 300 ms. The limit of 3 s leaves room
  // for a slow machine and still shows that the sleep wasn't waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(utils::ErrorKind::kTimeout)) << r.error().What();
}

// The real xclip against a private X server, when both are installed.
class RealX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cmdutil::LookPath("Xvfb") || !cmdutil::LookPath("xclip")) GTEST_SKIP() << "Xvfb or xclip not installed";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    cmdutil::Command cmd;
    cmd.path = "Xvfb";
    // With -displayfd the server picks a free display number itself and writes it to the given
    // descriptor, here its standard output, which is the pipe. A fixed number could collide with a
    // server already running.
    cmd.args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"};
    cmd.stdout_fd = fds[1];
    auto proc = cmdutil::Start(cmd);
    ::close(fds[1]);
    ASSERT_TRUE(proc) << proc.error().What();
    // Stored before the checks below, because TearDown also runs after a failed SetUp and must
    // find the process to stop it.
    server = *proc;
    // Xvfb writes its display number once it accepts clients.
    pollfd p{fds[0], POLLIN, 0};
    // One byte less than the buffer is read, so the zero fill always ends the string.
    char buf[16] = {0};
    if (::poll(&p, 1, 10000) == 1) (void)!::read(fds[0], buf, sizeof buf - 1);
    // Kept open: Xvfb may write the line end apart from the number, and a
    // closed pipe would kill it with SIGPIPE.
    display_fd = fds[0];
    // "7\n" becomes ":7". If poll times out after 10 seconds the buffer is still empty and the
    // result is a bare ":", which the next line reports.
    display = ":" + std::string(buf).substr(0, std::string(buf).find('\n'));
    ASSERT_NE(display, ":") << "Xvfb did not start";
  }
  void TearDown() override {
    // Also reached after a skipped or failed SetUp, hence the guards on the process and the
    // descriptor.
    if (server.pid() > 0) {
      ::kill(server.pid(), SIGTERM);
      (void)server.Wait();
    }
    if (display_fd >= 0) ::close(display_fd);
  }

  // What the clipboard offers as `target`, read with xclip itself.
  std::string Read(const std::string& target) {
    testsupport::TempDir tmp;
    const fs::path out = tmp / "out";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    cmdutil::Command cmd;
    cmd.path = "xclip";
    cmd.args = {"-selection", "clipboard", "-o", "-t", target};
    // Names the private server explicitly, so xclip can't read the clipboard of the desktop the
    // tests run on.
    cmd.env = std::vector<std::string>{"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
    cmd.stdout_fd = fd;
    auto proc = cmdutil::Start(cmd);
    ::close(fd);
    // The marker differs from every expected clipboard text, so a failed read can't pass for a
    // match.
    if (!proc || !proc->Wait()) return "<failed>";
    return Slurp(out);
  }

  cmdutil::Process server;
  std::string display;
  int display_fd = -1;
};

TEST_F(RealX11, TextAndFileDropsReachOtherPrograms) {
  ClipboardEnvironment env;
  env.display = display;
  LocalExecutor clip(env);

  auto set = clip.SetClipboard("héllo wörld");
  ASSERT_TRUE(set) << set.error().What();
  auto text = clip.GetClipboard();
  ASSERT_TRUE(text) << text.error().What();
  EXPECT_EQ(*text, "héllo wörld");

  // X11 keeps no copy of a selection; the program that owns it answers each request. The read
  // below therefore works only if the copying tool lives on after SetClipboardFiles has returned.
  ASSERT_TRUE(clip.SetClipboardFiles({"/tmp/a b.txt"}));
  EXPECT_EQ(Read("text/uri-list"), "file:///tmp/a%20b.txt\r\n");
}

}  // namespace
}  // namespace clipboardtest
