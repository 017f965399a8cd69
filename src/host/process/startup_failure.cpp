/*
 * Words the error of a failed start and shows it through the caller's function or
 * host::ShowMessage. A port conflict is recognised by the error's text alone, so rewording a
 * listen error elsewhere can turn its message into the general one.
 */
#include "host/process/startup_failure.h"

#include <algorithm>
#include <cctype>

#include "host/process/message_box.h"
#include "utils/format.h"
#include "utils/text.h"

namespace host {

bool IsFixedPortConflict(const utils::Error& err) {
  const std::string text = utils::Lower(err.What());
  // The needles must be lower case, because the text they are sought in has been lowered.
  for (const char* needle :
       {"address already in use", "failed to create listener", "listen on :9345", "listen on :6868", "listen on :6869"})
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

std::string BuildStartupFailureMessage(const std::optional<utils::Error>& err) {
  if (!err) return "客户端启动失败。";
  if (IsFixedPortConflict(*err))
    return utils::Format(
        "客户端启动失败，固定端口 9345、6868、6869 中至少一个已被占用。\n\n"
        "这通常表示旧版本或残留进程仍在运行。请先完全退出旧实例后再重试。\n\n错误详情：%v",
        *err);
  return utils::Format("客户端启动失败。\n\n错误详情：%v", *err);
}

void ShowStartupFailure(const std::optional<utils::Error>& err, const ShowMessageFn& show) {
  // Without an error no box appears; the short text for that case is only for direct callers of
  // BuildStartupFailureMessage.
  if (!err) return;
  std::string text = BuildStartupFailureMessage(err);
  if (show)
    show(kStartupFailureTitle, text);
  else
    host::ShowMessage(kStartupFailureTitle, text);
}

}  // namespace host
