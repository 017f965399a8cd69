// The message box a failed start shows, with a hint when one of the fixed
// ports is taken (usually by an old instance still running).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/process/handoff.h"
#include "utils/error.h"

namespace host {

inline constexpr const char* kStartupFailureTitle = "客户端启动失败";
// The UI's, the local API's and the MCP server's.
inline constexpr std::uint16_t kFixedPorts[] = {9345, 6868, 6869};

bool IsFixedPortConflict(const utils::Error& err);
std::string BuildStartupFailureMessage(const std::optional<utils::Error>& err);
// Shown only for an error; `show` unset uses host::ShowMessage.
void ShowStartupFailure(const std::optional<utils::Error>& err, const ShowMessageFn& show = {});

}  // namespace host
