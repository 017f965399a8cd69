/*
 * Handles links of the program's own scheme and registers the program as their handler.
 * HandleDeepLinkToken checks the size, has ParseDeepLink split the link and passes a token to the
 * caller's verifier; it returns the link, masked where a token was refused, and whether one was
 * accepted. RegisterDeepLink writes the icon, then the desktop entry that names it, and runs the
 * desktop's helper programs only when something changed or another program is the default.
 */
#include "desktop/deeplink/deep_link.h"

#include <sys/wait.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "utils/cmdutil/command.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/text.h"

namespace desktop {

namespace {

// Gives -1 for a character that is not a hex digit, which PercentDecode turns into an error.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

utils::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two characters after the percent sign. "%4" fails here, as 0 + 2 reaches its
    // size of 2, while "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= s.size()) return utils::Fail(utils::Format("invalid URL escape %q", std::string(s.substr(i))));
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return utils::Fail(utils::Format("invalid URL escape %q", std::string(s.substr(i, 3))));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Runs a short helper program and waits for it a bounded time.
utils::Result<void> RunHelper(const std::string& program, const std::vector<std::string>& args) {
  // Polls the child every 20 ms for up to ten seconds, blocking the calling thread meanwhile. Only
  // a normal exit with status 0 counts as success; another status, a signal or the time limit
  // gives an error.
  cmdutil::Command cmd;
  cmd.path = program;
  cmd.args = args;
  auto proc = cmdutil::Start(cmd);
  if (!proc) return std::unexpected(proc.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(proc->pid(), &status, WNOHANG);
    if (r == proc->pid()) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return utils::Fail(WIFEXITED(status) ? utils::Format("exit status %d", WEXITSTATUS(status))
                                           : std::string("ended by a signal"));
    }
    if (r < 0) return utils::Fail(utils::Error::FromErrno("wait", errno));
    // The blocking wait after the kill reaps the child, which would otherwise stay behind as a
    // zombie. SIGKILL cannot be caught, so the wait is not held up by the helper's own handlers.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(proc->pid(), SIGKILL);
      ::waitpid(proc->pid(), &status, 0);
      return utils::Fail("timed out", utils::ErrorKind::kTimeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Writes `data` unless the file holds exactly it already; whether it wrote.
utils::Result<bool> WriteIfDifferent(const std::filesystem::path& file, std::string_view data) {
  // A file that is missing or cannot be read counts as different and is written.
  if (auto old = utils::ReadFile(file); old && *old == data) return false;
  VELK_TRY(utils::WriteFileAtomic(file, data, 0644));
  return true;
}

// Whether the user's mimeapps.list names `entry` first as the scheme's
// default, as xdg-mime leaves it.
bool IsDefaultHandler(const std::string& scheme, std::string_view entry) {
  const auto config = utils::ConfigHome();
  if (config.empty()) return false;
  auto text = utils::ReadFile(config / "mimeapps.list");
  if (!text) return false;
  const std::string key = "x-scheme-handler/" + scheme + "=";
  bool in_defaults = false;
  for (std::string_view rest = *text; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = utils::TrimView(rest.substr(0, nl));
    // The rest is moved on before the line is looked at. A last line without a newline leaves it
    // empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with('[')) {
      // The same key may stand in other sections, such as the added associations, so only lines
      // under this heading count.
      in_defaults = line == "[Default Applications]";
    } else if (in_defaults && line.starts_with(key)) {
      // The value may list several entries: "a.desktop;b.desktop" yields "a.desktop". The first
      // line with the key decides, and later ones are not read.
      std::string_view first = line.substr(key.size());
      first = first.substr(0, first.find(';'));
      return utils::TrimView(first) == entry;
    }
  }
  return false;
}

std::filesystem::path DataHome() {
  auto data = utils::XdgHome("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
  return data.empty() ? std::filesystem::path("/.local/share") : data;
}

// One argument of an Exec line: quoted, with the characters the desktop
// entry format reserves escaped, then escaped once more as a string value.
std::string ExecArgument(const std::string& arg) {
  // The first loop quotes for the Exec line, where a percent sign starts a field code and so is
  // doubled: "50%" becomes "50%%".
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // The second loop doubles each backslash, including those just added, because the entry's string
  // value is unescaped before the Exec line is split. A dollar sign thus ends up behind two
  // backslashes, and one backslash in the path becomes four.
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool HasControl(std::string_view s) {
  // The bytes are read as unsigned, since with a signed char the bytes of UTF-8 text would be
  // negative and count as below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

utils::Result<DeepLinkURL> ParseDeepLink(std::string_view url) {
  if (HasControl(url)) return utils::Fail("net/url: invalid control character in URL");
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return utils::Fail("missing protocol scheme");
  DeepLinkURL out;
  for (char c : url.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return utils::Fail("first path segment in URL cannot contain colon");
    out.scheme += utils::Lower(c);
  }
  std::string_view rest = url.substr(sep + 3);
  // The query and fragment go first, so a slash inside them, as in "?next=/a", is not taken for
  // the start of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.find('/');
  // Decoding follows the split, so an escaped slash in the host does not move the border between
  // host and path. Without a slash the path stays empty.
  VELK_ASSIGN_OR_RETURN(out.host, PercentDecode(rest.substr(0, slash)));
  if (slash != std::string_view::npos) {
    VELK_ASSIGN_OR_RETURN(out.path, PercentDecode(rest.substr(slash)));
  }
  return out;
}

std::pair<std::string, bool> HandleDeepLinkToken(const std::string& url, const TokenVerifier& verify) {
  // The UI must never see a token that was not accepted.
  auto refused = [&url] {
    // Only links recognised as token links are masked; others go back as they came.
    return std::pair<std::string, bool>{utils::IsTokenDeepLink(url) ? MaskDeepLink(url) : url, false};
  };
  // Checked before parsing, so an oversized link is never decoded. It is masked whatever its kind.
  if (url.size() > utils::kMaxDeepLinkBytes) {
    utils::Logf("[DeepLink] refused a link of %d bytes, the limit is %d: %s", url.size(), utils::kMaxDeepLinkBytes,
                utils::LoggedDeepLink(url));
    return {MaskDeepLink(url), false};
  }
  auto parsed = ParseDeepLink(url);
  if (!parsed) {
    utils::Logf("[DeepLink] 解析 URL 失败 %s: %v", utils::LoggedDeepLink(url), parsed.error());
    return refused();
  }
  // A link of another scheme that merely mentions ours is not ours.
  if (parsed->scheme == kDeepLinkScheme && parsed->host == "token" && !parsed->path.empty()) {
    // "/abc" gives the token "abc". A path of just "/" gives an empty one, which skips the
    // verifier and ends in the refusal at the bottom.
    std::string token = parsed->path.substr(parsed->path.front() == '/' ? 1 : 0);
    if (!token.empty()) {
      utils::Log("[DeepLink] 在路径中发现 token，正在保存...");
      // A token from outside is only taken once the cloud has confirmed it.
      utils::Result<void> r =
          verify ? verify(token) : utils::Fail("authentication service not available, token not accepted");
      // This is the only way to a true result. A missing verifier has already become an error, so
      // it cannot let a token through, and a failed check runs on to the common refusal below.
      if (r) {
        utils::Log("[DeepLink] Token 保存成功。");
        return {url, true};
      }
      utils::Logf("[DeepLink] 验证/保存 token 失败: %v", r.error());
    }
  } else if (parsed->scheme == kDeepLinkScheme && parsed->host == "market") {
    utils::Logf("[DeepLink] 收到市场分享链接: %s", utils::LoggedDeepLink(url));
    // False here only says that no token was saved; the link is returned unmasked.
    return {url, false};
  }
  utils::Logf("[DeepLink] URL 中未发现 token: %s", utils::LoggedDeepLink(url));
  return refused();
}

utils::Result<std::string> DesktopEntryText(const std::filesystem::path& executable, const std::string& scheme,
                                            const std::filesystem::path& icon) {
  // The entry is a file of lines, so a newline in a path would end its line and start another key.
  if (HasControl(executable.string()))
    return utils::Fail(utils::Format("unsupported executable path %q", executable.string()));
  if (HasControl(icon.string())) return utils::Fail(utils::Format("unsupported icon path %q", icon.string()));
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=VELK Agent\n"
      "Exec=" +
      ExecArgument(executable.string()) + " %u\n";
  if (!icon.empty()) text += "Icon=" + icon.string() + "\n";
  text +=
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/" +
      scheme + ";\n";
  return text;
}

utils::Result<void> RegisterDeepLink(const SchemeRegistration& reg) {
  // The scheme becomes part of the entry's MimeType line and of the handler name given to
  // xdg-mime, so it is checked before anything is written.
  if (reg.scheme.empty() || !utils::IsPlainPathElement(reg.scheme))
    return utils::Fail(utils::Format("invalid scheme %q", reg.scheme));
  std::filesystem::path exe = reg.executable;
  // With no executable given, the running program's own path is used, with symbolic links
  // resolved.
  if (exe.empty()) {
    std::error_code ec;
    exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return utils::Fail(utils::Error::FromErrno("readlink /proc/self/exe", ec.value()));
  }
  exe = exe.lexically_normal();
  const std::filesystem::path data = reg.data_home.empty() ? DataHome() : reg.data_home;
  const std::filesystem::path apps = data / "applications";

  std::filesystem::path icon;
  // A start that finds all of it in place writes nothing and runs nothing.
  bool changed = false;
  // The icon is written before the entry that names it. Without image data `icon` stays empty and
  // the entry gets no Icon line.
  if (!reg.icon_png.empty()) {
    icon = data / "icons" / "velk-agent.png";
    if (auto r = utils::MakeDirs(icon.parent_path()); !r) return utils::Wrap("create icon folder", r.error());
    auto wrote = WriteIfDifferent(icon, reg.icon_png);
    if (!wrote) return utils::Wrap("write icon", wrote.error());
    changed |= *wrote;
  }
  VELK_ASSIGN_OR_RETURN(std::string text, DesktopEntryText(exe, reg.scheme, icon));
  if (auto r = utils::MakeDirs(apps); !r) return utils::Wrap("failed to create applications folder", r.error());
  auto wrote = WriteIfDifferent(apps / kDesktopEntryName, text);
  if (!wrote) return utils::Wrap("failed to write desktop entry", wrote.error());
  changed |= *wrote;
  // Unchanged files are not enough to stop here: the user may have chosen another default since,
  // so mimeapps.list is read too. Callers that do not want the default set return here with the
  // files written.
  if (!reg.set_default_handler || (!changed && IsDefaultHandler(reg.scheme, kDesktopEntryName))) return {};
  // The menu cache may lag without this; it is optional on most desktops.
  (void)RunHelper("update-desktop-database", {apps.string()});
  // mimeapps.list says which program gets sign-in links: xdg-mime writes
  // it under the owner-only umask, whatever ours is. The arguments stay
  // arguments; the script text is fixed.
  if (auto r = RunHelper("/bin/sh", {"-c", "umask 077 && exec xdg-mime \"$@\"", "xdg-mime", "default",
                                     kDesktopEntryName, "x-scheme-handler/" + reg.scheme});
      !r)
    return utils::Wrap("xdg-mime default", r.error());
  return {};
}

}  // namespace desktop
