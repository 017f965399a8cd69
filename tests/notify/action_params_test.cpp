// The keys and kinds each notification action reads from its parameters.
#include "notify/action_params.h"

#include <gtest/gtest.h>

#include "support/json_forms.h"

namespace action_params_test {

using notify::DingTalkParams;
using notify::EmailParams;
using notify::FeishuParams;
using notify::WeChatParams;
using testsupport::ReadAndShow;
using utils::Json;

// The Show functions write a parsed struct back under the same key names the input uses, so a
// member filled from the wrong key, or not filled at all, appears as a difference in the JSON
// text. A member left out here would go unchecked.
Json ShowEmail(const EmailParams& p) {
  return {{"to", p.to}, {"subject", p.subject}, {"body", p.body}, {"isHtml", p.is_html}};
}
Json ShowWeChat(const WeChatParams& p) {
  return {{"content", p.content}, {"msgType", p.msg_type}, {"atMobile", p.at_mobile}, {"atAll", p.at_all}};
}
Json ShowFeishu(const FeishuParams& p) { return {{"content", p.content}, {"msgType", p.msg_type}}; }
Json ShowDingTalk(const DingTalkParams& p) {
  return {{"content", p.content}, {"msgType", p.msg_type}, {"atMobiles", p.at_mobiles}, {"atAll", p.at_all}};
}

// In a row the first two JSON texts are equal, and the third has every key at its empty value: [],
// "" or false. In the last string the letter after the colon follows the member's kind: a for a
// list, s for a string, b for a bool, as in "to:a/na" and "isHtml:b/nb". A new member has to go
// into its Show function, the three texts and the key list together.
const testsupport::JsonFormCase kCases[] = {
    {"EmailParams", ReadAndShow<EmailParams, ShowEmail>,
     R"({"to":["a@x","b@x"],"subject":"s","body":"b","isHtml":true})",
     R"({"to":["a@x","b@x"],"subject":"s","body":"b","isHtml":true})",
     R"({"to":[],"subject":"","body":"","isHtml":false})", "to:a/na subject:s/ns body:s/ns isHtml:b/nb"},
    {"WeChatParams", ReadAndShow<WeChatParams, ShowWeChat>,
     R"({"content":"c","msgType":"markdown","atMobile":"138","atAll":true})",
     R"({"content":"c","msgType":"markdown","atMobile":"138","atAll":true})",
     R"({"content":"","msgType":"","atMobile":"","atAll":false})",
     "content:s/ns msgType:s/ns atMobile:s/ns atAll:b/nb"},
    {"FeishuParams", ReadAndShow<FeishuParams, ShowFeishu>, R"({"content":"c","msgType":"post"})",
     R"({"content":"c","msgType":"post"})", R"({"content":"","msgType":""})", "content:s/ns msgType:s/ns"},
    {"DingTalkParams", ReadAndShow<DingTalkParams, ShowDingTalk>,
     R"({"content":"c","msgType":"markdown","atMobiles":["138"],"atAll":true})",
     R"({"content":"c","msgType":"markdown","atMobiles":["138"],"atAll":true})",
     R"({"content":"","msgType":"","atMobiles":[],"atAll":false})",
     "content:s/ns msgType:s/ns atMobiles:a/na atAll:b/nb"},
};

TEST(ActionParams, EachActionReadsItsKeysAndKinds) {
  for (const auto& c : kCases) testsupport::ExpectJsonForms(c);
}

}  // namespace action_params_test
