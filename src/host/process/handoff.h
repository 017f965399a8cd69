// Handing a launch to the instance that already runs: its deep link and a
// request to show the window go to that instance's local HTTP server, and
// the second launch exits. An older instance that cannot be woken this way
// is recognised so the user can be told.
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
  // The local token, which a sign-in link must come with; read from the
  // configuration folder by the launch that hands over.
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

// POST /api/deeplink {"url": link} with the local token; true when the
// instance answered it: 200, or 401 for a sign-in link it refused, which no
// further attempt would change.
utils::Result<bool> PostDeeplink(const HandoffTarget& target, const std::string& link);
// POST /api/activate; the status code.
utils::Result<long> PostActivate(const HandoffTarget& target);
// GET /api/ping; true when answered 200.
utils::Result<bool> PingPrimary(const HandoffTarget& target);

// One hand-off attempt with the deep link (may be empty). An error always
// means nobody took the launch. Nothing is sent to a port that another
// account listens on: that is the error "port N is held by another user
// (uid U)", which HeldByAnotherUser tells from the rest; such a launch
// must not go on as if the port were free.
utils::Result<HandoffResult> TryReachablePrimaryHandoff(const std::string& deep_link, const HandoffTarget& target);
bool HeldByAnotherUser(const utils::Error& handoff_error);

}  // namespace host
