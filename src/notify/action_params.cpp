#include "notify/action_params.h"

#include "core/i18n/i18n.h"
#include "utils/json_codec.h"

namespace notify {

using utils::Json;

utils::Result<void> ReadJson(const Json& v, EmailParams& out) {
  utils::JsonReader r(v, "EmailParams");
  r.Field("to", out.to).Field("subject", out.subject).Field("body", out.body).Field("isHtml", out.is_html);
  return r.Done();
}

utils::Result<void> ReadJson(const Json& v, WeChatParams& out) {
  utils::JsonReader r(v, "WeChatParams");
  r.Field("content", out.content).Field("msgType", out.msg_type).Field("atMobile", out.at_mobile);
  r.Field("atAll", out.at_all);
  return r.Done();
}

utils::Result<void> ReadJson(const Json& v, FeishuParams& out) {
  utils::JsonReader r(v, "FeishuParams");
  r.Field("content", out.content).Field("msgType", out.msg_type);
  return r.Done();
}

utils::Result<void> ReadJson(const Json& v, DingTalkParams& out) {
  utils::JsonReader r(v, "DingTalkParams");
  r.Field("content", out.content).Field("msgType", out.msg_type).Field("atMobiles", out.at_mobiles);
  r.Field("atAll", out.at_all);
  return r.Done();
}

namespace {

std::string TypeOr(const std::string& t, const char* fallback) { return t.empty() ? fallback : t; }

}  // namespace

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
  body["msg_type"] = type;
  if (type == "text") {
    body["content"] = Json{{"text", p.content}};
  } else if (type == "post") {
    Json line = Json::array({Json{{"tag", "text"}, {"text", p.content}}});
    Json post = {{"zh_cn", Json{{"title", i18n::T("Notification")}, {"content", Json::array({line})}}}};
    body["content"] = Json{{"post", std::move(post)}};
  }
  return body;
}

Json DingTalkBody(const DingTalkParams& p) {
  const std::string type = TypeOr(p.msg_type, "text");
  Json body = Json::object();
  body["msgtype"] = type;
  if (type != "text" && type != "markdown") return body;
  if (type == "text")
    body["text"] = Json{{"content", p.content}};
  else
    body["markdown"] = Json{{"title", i18n::T("Notification")}, {"text", p.content}};
  if (!p.at_mobiles.empty() || p.at_all) {
    Json at = Json::object();
    at["atMobiles"] = p.at_mobiles.empty() ? Json(nullptr) : Json(p.at_mobiles);
    at["isAtAll"] = p.at_all;
    body["at"] = std::move(at);
  }
  return body;
}

}  // namespace notify
