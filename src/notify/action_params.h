// The parameters of one notification per channel, as callers pass them to
// ExecuteAction in JSON, and the request bodies the three group robots
// (WeCom, Feishu, DingTalk) take.
#pragma once

#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace notify {

struct EmailParams {
  std::vector<std::string> to;
  std::string subject;
  std::string body;
  bool is_html = false;
};

struct WeChatParams {
  std::string content;
  std::string msg_type;  // "text" when empty, or "markdown"
  std::string at_mobile;
  bool at_all = false;
};

struct FeishuParams {
  std::string content;
  std::string msg_type;  // "text" when empty, or "post"
};

struct DingTalkParams {
  std::string content;
  std::string msg_type;  // "text" when empty, or "markdown"
  std::vector<std::string> at_mobiles;
  bool at_all = false;
};

utils::Result<void> ReadJson(const utils::Json& v, EmailParams& out);
utils::Result<void> ReadJson(const utils::Json& v, WeChatParams& out);
utils::Result<void> ReadJson(const utils::Json& v, FeishuParams& out);
utils::Result<void> ReadJson(const utils::Json& v, DingTalkParams& out);

// An unknown message type gives a body with the type alone.
utils::Json WeChatBody(const WeChatParams& p);
utils::Json FeishuBody(const FeishuParams& p);
utils::Json DingTalkBody(const DingTalkParams& p);

}  // namespace notify
