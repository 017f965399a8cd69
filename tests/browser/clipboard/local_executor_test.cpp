#include "browser/clipboard/local_executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace clipboardtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using executor::ClipboardEnvironment;
using executor::LocalExecutor;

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
  FakeTools() {
    Write("xclip", "xclip", R"(case " $* " in *" -o "*) paste "Error: target UTF8_STRING not available" ;; *) copy ;; esac)");
    Write("wl-copy", "wl-copy", "copy");
    Write("wl-paste", "wl-paste", R"(paste "No selection")");
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }
  std::string Args(const std::string& tool) const { return Slurp(dir_ / (tool + ".args")); }
  std::string Display(const std::string& tool) const { return Slurp(dir_ / (tool + ".display")); }
  std::string Clipboard() const { return Slurp(dir_ / "clipboard"); }
  void Touch(const std::string& name) const { std::ofstream(dir_ / name) << ""; }

 private:
  void Write(const std::string& name, const std::string& log, const std::string& body) {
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
    out.close();
    ::chmod((dir_ / name).c_str(), 0755);
  }
  testsupport::TempDir dir_;
};

ClipboardEnvironment X11(const FakeTools& t) {
  ClipboardEnvironment e;
  e.display = ":42";
  e.xclip = t.Path("xclip").string();
  e.wlCopy = e.wlPaste = "/nonexistent/wl";
  return e;
}

ClipboardEnvironment Wayland(const FakeTools& t) {
  ClipboardEnvironment e;
  e.waylandDisplay = "wayland-7";
  e.wlCopy = t.Path("wl-copy").string();
  e.wlPaste = t.Path("wl-paste").string();
  e.xclip = "/nonexistent/xclip";
  return e;
}

TEST(Clipboard, FileListAsUriList) {
  EXPECT_EQ(executor::FileUriList({"/tmp/a b/文件.txt", "/x/./y/../z%#.txt"}),
            "file:///tmp/a%20b/%E6%96%87%E4%BB%B6.txt\r\nfile:///x/z%25%23.txt\r\n");
  EXPECT_EQ(executor::FileUriList({"rel.txt"}), "file://" + (fs::current_path() / "rel.txt").string() + "\r\n");
}

TEST(Clipboard, WithoutDisplayOrToolsTheErrorSaysWhy) {
  ClipboardEnvironment none;
  none.xclip = none.wlCopy = none.wlPaste = "/nonexistent/tool";
  LocalExecutor headless(none);
  auto got = headless.GetClipboard();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "clipboard unavailable: no display (neither WAYLAND_DISPLAY nor DISPLAY is set)");
  EXPECT_FALSE(got.error().Is(utils::ErrorKind::NotExist));
  EXPECT_EQ(headless.SetClipboardFiles({}).error().What(), "no files to copy");

  none.display = ":0";
  EXPECT_EQ(LocalExecutor(none).SetClipboard("x").error().What(),
            "clipboard unavailable: install wl-clipboard (Wayland) or xclip (X11)");
}

TEST(Clipboard, TextAndFilesThroughEachTool) {
  struct Case {
    const char* name;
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
    EXPECT_TRUE(empty.error().Is(utils::ErrorKind::NotExist)) << empty.error().What();
    EXPECT_EQ(tools.Args(c.pasteTool), c.pasteArgs);
    EXPECT_EQ(tools.Display(c.pasteTool), c.display);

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
  EXPECT_FALSE(got.error().Is(utils::ErrorKind::NotExist));
  EXPECT_EQ(got.error().What(), "xclip: exit status 1: Can't open display");
  EXPECT_EQ(clip.SetClipboard("x").error().What(), "xclip: exit status 1: Can't open display");

  FakeTools slow;
  slow.Touch("hang");
  ClipboardEnvironment env = Wayland(slow);
  env.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = LocalExecutor(env).SetClipboardFiles({"/a"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(utils::ErrorKind::Timeout)) << r.error().What();
}

}  // namespace
}  // namespace clipboardtest
