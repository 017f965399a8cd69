// Handing a launch to the instance that already runs: its deep link and a
// request to show the window go to that instance's local HTTP server, and
// the second launch exits. An older instance that cannot be woken this way
// is recognised so the user can be told.
//
// A fixed port is anyone's while the program is down, so the launch first
// asks whoever listens to prove it holds the local token (a fresh challenge
// answered with a keyed digest), and sends the deep link and the request to
// show the window only on that same connection, once it has.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "utils/error.h"

namespace host {

enum class HandoffResult {
  kNone,           // nobody took the launch
  kHandedOver,     // a running instance took it
  kOlderInstance,  // an instance answers but cannot be woken
};

// Where a running instance listens. The port is fixed in production; tests
// point it at a listener of their own.
struct HandoffTarget {
  int port = 6868;
  std::chrono::milliseconds timeout{500};  // per whole exchange
  // The local token the instance must prove it holds, and which a sign-in
  // link must come with; read from the configuration folder by the launch
  // that hands over.
  std::string local_token;
};

// The local token in the configuration folder's config.json, read without
// creating or rewriting anything; empty when there is none.
std::string ReadLocalToken(const std::filesystem::path& config_dir);

// A message box: title and text.
using ShowMessageFn = std::function<void(const std::string& title, const std::string& text)>;

inline constexpr const char* kOlderInstanceTitle = "客户端已在运行";
inline constexpr const char* kOlderInstanceText =
    "检测到已有旧版本客户端正在运行，但该版本不支持自动唤起窗口。\n\n"
    "请先从托盘或任务栏打开旧版本窗口，或完全退出旧版本后再启动当前版本。";

// One hand-off attempt with the deep link (may be empty). An error always
// means nobody took the launch. Nothing is sent to a port that another
// account listens on ("port N is held by another user (uid U)"), and
// nothing but a challenge to a listener that doesn't prove it holds the
// local token ("port N answers, but not as this VELK Agent ..."). Either
// way the port is not the program's, which PortNotOurs tells from the
// rest: such a launch must not go on as if the port were free.
utils::Result<HandoffResult> TryReachablePrimaryHandoff(const std::string& deep_link, const HandoffTarget& target);
bool PortNotOurs(const utils::Error& handoff_error);

}  // namespace host
