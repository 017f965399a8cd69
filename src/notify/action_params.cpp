/*
 * Reads each channel's parameters from JSON through a table of its fields and builds the request
 * bodies for the three group robots. A body builder first settles the message type, then adds the
 * part that type calls for, so an unknown type yields an object with nothing but the type. The
 * functions work on their arguments alone, apart from the translated title in two of the formats.
 */
#include "notify/action_params.h"

#include "core/i18n/i18n.h"
#include "utils/json_fields.h"

namespace notify {

using utils::Json;

namespace {

using namespace utils::field;

// The quoted names are the keys callers send. A new struct member needs an entry in its table, or
// ReadJson does not fill it.
constexpr utils::JsonFields kEmailFields{"EmailParams", Put("to", &EmailParams::to),
                                         Put("subject", &EmailParams::subject), Put("body", &EmailParams::body),
                                         Put("isHtml", &EmailParams::is_html)};
constexpr utils::JsonFields kWeChatFields{
    "WeChatParams", Put("content", &WeChatParams::content), Put("msgType", &WeChatParams::msg_type),
    Put("atMobile", &WeChatParams::at_mobile), Put("atAll", &WeChatParams::at_all)};
constexpr utils::JsonFields kFeishuFields{"FeishuParams", Put("content", &FeishuParams::content),
                                          Put("msgType", &FeishuParams::msg_type)};
// Here "atMobiles" is a list, while WeChat's "atMobile" is a single string.
constexpr utils::JsonFields kDingTalkFields{
    "DingTalkParams", Put("content", &DingTalkParams::content), Put("msgType", &DingTalkParams::msg_type),
    Put("atMobiles", &DingTalkParams::at_mobiles), Put("atAll", &DingTalkParams::at_all)};

}  // namespace

utils::Result<void> ReadJson(const Json& v, EmailParams& out) { return kEmailFields.Read(v, out); }
utils::Result<void> ReadJson(const Json& v, WeChatParams& out) { return kWeChatFields.Read(v, out); }
utils::Result<void> ReadJson(const Json& v, FeishuParams& out) { return kFeishuFields.Read(v, out); }
utils::Result<void> ReadJson(const Json& v, DingTalkParams& out) { return kDingTalkFields.Read(v, out); }

namespace {

// Replaces only an empty type; an unknown one passes through unchanged and appears in the body.
std::string TypeOr(const std::string& t, const char* fallback) { return t.empty() ? fallback : t; }

}  // namespace

// Mentions exist for text only; markdown leaves them out. Content "hi" with mobile "123" and
// `at_all` gives {"msgtype": "text", "text": {"content": "hi", "mentioned_mobile_list": ["123",
// "@all"]}}.
Json WeChatBody(const WeChatParams& p) {
  const std::string type = TypeOr(p.msg_type, "text");
  Json body = Json::object();
  body["msgtype"] = type;
  if (type == "text") {
    Json text = {{"content", p.content}};
    if (!p.at_mobile.empty() || p.at_all) {
      Json mentioned = Json::array();
      if (!p.at_mobile.empty()) mentioned.push_back(p.at_mobile);
      if (p.at_all) mentioned.push_back("@all");
      text["mentioned_mobile_list"] = std::move(mentioned);
    }
    body["text"] = std::move(text);
  } else if (type == "markdown") {
    body["markdown"] = Json{{"content", p.content}};
  }
  return body;
}

Json FeishuBody(const FeishuParams& p) {
  const std::string type = TypeOr(p.msg_type, "text");
  Json body = Json::object();
  // This robot's key is "msg_type", with an underscore; the other two take "msgtype".
  body["msg_type"] = type;
  if (type == "text") {
    body["content"] = Json{{"text", p.content}};
  } else if (type == "post") {
    // A post is a list of lines, each a list of elements, hence the double nesting: "hi" becomes
    // [[{"tag": "text", "text": "hi"}]]. The explicit arrays keep both levels from being read as
    // something else.
    Json line = Json::array({Json{{"tag", "text"}, {"text", p.content}}});
    // The title follows the program's language, but the "zh_cn" key stays the same whatever that
    // language is.
    Json post = {{"zh_cn", Json{{"title", i18n::T("Notification")}, {"content", Json::array({line})}}}};
    body["content"] = Json{{"post", std::move(post)}};
  }
  return body;
}

Json DingTalkBody(const DingTalkParams& p) {
  const std::string type = TypeOr(p.msg_type, "text");
  Json body = Json::object();
  body["msgtype"] = type;
  // Leaves before the mentions are added, so an unknown type does not carry an "at" object.
  if (type != "text" && type != "markdown") return body;
  if (type == "text")
    body["text"] = Json{{"content", p.content}};
  else
    body["markdown"] = Json{{"title", i18n::T("Notification")}, {"text", p.content}};
  // Applies to text and markdown alike, unlike WeChat's mentions.
  if (!p.at_mobiles.empty() || p.at_all) {
    Json at = Json::object();
    // With `at_all` set and no mobiles this gives {"atMobiles": null, "isAtAll": true}, a null and
    // not an empty list.
    at["atMobiles"] = p.at_mobiles.empty() ? Json(nullptr) : Json(p.at_mobiles);
    at["isAtAll"] = p.at_all;
    body["at"] = std::move(at);
  }
  return body;
}

}  // namespace notify
