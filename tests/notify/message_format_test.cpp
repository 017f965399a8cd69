// What goes on the wire apart from the transport: mail headers and the
// robots' JSON bodies.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/i18n/i18n.h"
#include "notify/action_params.h"
#include "notify/mail_message.h"
#include "utils/json.h"

namespace notifytest {
namespace {

using notify::EncodeMailSubject;

// The prefix "=?UTF-8?B?" has 10 characters and the closing "?=" has 2, hence the 10 and the 12.
std::string DecodeWord(const std::string& word) {
  // "=?UTF-8?B?...?="
  std::string b64 = word.substr(10, word.size() - 12);
  // Decoding turns four characters into three bytes, so a buffer of the encoded length is large
  // enough.
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes. For "YQ==" it returns 3, and taking off
  // 2 leaves the single byte "a".
  size_t len = static_cast<size_t>(n);
  if (b64.ends_with("=="))
    len -= 2;
  else if (b64.ends_with("="))
    len -= 1;
  out.resize(len);
  return out;
}

// Decodes a folded sequence of encoded words back into the text.
std::string DecodeSubject(const std::string& header) {
  std::string out;
  size_t pos = 0;
  while (pos < header.size()) {
    // Words are separated by CRLF and a space, the form of a folded header line. Those three
    // characters are skipped by the end + 3 below and don't belong to the text.
    size_t end = header.find("\r\n ", pos);
    std::string word = header.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // 75 characters is the limit RFC 2047 sets for one encoded word, prefix and suffix included.
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
    out += DecodeWord(word);
    if (end == std::string::npos) break;
    pos = end + 3;
  }
  return out;
}

TEST(MailMessage, SubjectCannotAddHeadersAndNonAsciiIsEncoded) {
  EXPECT_EQ(EncodeMailSubject("Daily report"), "Daily report");
  // A CRLF pair becomes one space, not two; in the next line a lone LF and a lone CR become one
  // space each.
  EXPECT_EQ(EncodeMailSubject("hi\r\nBcc: victim@example.com"), "hi Bcc: victim@example.com");
  EXPECT_EQ(EncodeMailSubject("a\nb\rc"), "a b c");

  const std::string chinese = "任务完成通知";
  std::string encoded = EncodeMailSubject(chinese);
  // Six characters of three bytes make 18 bytes, or 24 in Base64. With the 12 around them that is
  // 36, well under 75, so no fold may appear.
  EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(DecodeSubject(encoded), chinese);

  // Long text folds into several words, each splitting only between
  // characters, and the line breaks of the input are still gone.
  std::string longText;
  for (int i = 0; i < 30; ++i) longText += "通知";
  // The text has 180 bytes and the tail adds 14. A word has room for 60 Base64 characters, or 45
  // bytes, so at least five words are needed and the folding can't be avoided.
  std::string folded = EncodeMailSubject(longText + "\r\nX-Injected: 1");
  EXPECT_NE(folded.find("\r\n "), std::string::npos);
  EXPECT_EQ(DecodeSubject(folded), longText + " X-Injected: 1");
}

TEST(MailMessage, HeadersAndBodyWithCrlf) {
  // The body mixes LF and CRLF: the first must be turned into CRLF and the second must not be
  // doubled. The leading dot stays single, because doubling it belongs to the sending step, and no
  // line end is added after the last line.
  notify::MailMessage m{"bot@example.com", "me@example.com", "Done", "line 1\nline 2\r\n.hidden", false};
  EXPECT_EQ(notify::BuildMailMessage(m),
            "From: bot@example.com\r\nTo: me@example.com\r\nSubject: Done\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n\r\nline 1\r\nline 2\r\n.hidden");
  m.is_html = true;
  m.body = "<b>x</b>";
  EXPECT_NE(notify::BuildMailMessage(m).find("Content-Type: text/html; charset=UTF-8\r\n\r\n<b>x</b>"),
            std::string::npos);
}

TEST(RobotBodies, EachChannelAndType) {
  // The titles "Notification" in the expected bodies depend on the language.
  i18n::SetLanguage("en");
  using notify::DingTalkParams;
  using notify::FeishuParams;
  using notify::WeChatParams;
  struct Case {
    const char* name;
    utils::Json body;
    const char* want;
  };
  // The body functions are found through the namespace of their argument types. An empty type
  // means text, and an unknown type gives a body with the type alone. Mentions differ by channel:
  // WeChat drops them for markdown and leaves the list out when nobody is named, while DingTalk
  // keeps "at" for markdown and writes an empty list as null.
  const Case cases[] = {
      {"wechat text", WeChatBody(WeChatParams{"hi", "", "", false}), R"({"msgtype":"text","text":{"content":"hi"}})"},
      {"wechat @all", WeChatBody(WeChatParams{"hi", "text", "", true}),
       R"({"msgtype":"text","text":{"content":"hi","mentioned_mobile_list":["@all"]}})"},
      {"wechat @one and all", WeChatBody(WeChatParams{"hi", "text", "13800000000", true}),
       R"({"msgtype":"text","text":{"content":"hi","mentioned_mobile_list":["13800000000","@all"]}})"},
      {"wechat markdown", WeChatBody(WeChatParams{"**b**", "markdown", "1", true}),
       R"({"markdown":{"content":"**b**"},"msgtype":"markdown"})"},
      {"wechat other", WeChatBody(WeChatParams{"x", "image", "", false}), R"({"msgtype":"image"})"},
      {"feishu text", FeishuBody(FeishuParams{"hi", ""}), R"({"content":{"text":"hi"},"msg_type":"text"})"},
      {"feishu post", FeishuBody(FeishuParams{"hi", "post"}),
       R"({"content":{"post":{"zh_cn":{"content":[[{"tag":"text","text":"hi"}]],"title":"Notification"}}},"msg_type":"post"})"},
      {"feishu other", FeishuBody(FeishuParams{"hi", "card"}), R"({"msg_type":"card"})"},
      {"dingtalk text", DingTalkBody(DingTalkParams{"hi", "", {}, false}),
       R"({"msgtype":"text","text":{"content":"hi"}})"},
      {"dingtalk @all", DingTalkBody(DingTalkParams{"hi", "text", {}, true}),
       R"({"at":{"atMobiles":null,"isAtAll":true},"msgtype":"text","text":{"content":"hi"}})"},
      {"dingtalk @some", DingTalkBody(DingTalkParams{"hi", "text", {"1", "2"}, false}),
       R"({"at":{"atMobiles":["1","2"],"isAtAll":false},"msgtype":"text","text":{"content":"hi"}})"},
      {"dingtalk markdown", DingTalkBody(DingTalkParams{"# t", "markdown", {}, true}),
       R"({"at":{"atMobiles":null,"isAtAll":true},"markdown":{"text":"# t","title":"Notification"},"msgtype":"markdown"})"},
      {"dingtalk other", DingTalkBody(DingTalkParams{"hi", "link", {"1"}, true}), R"({"msgtype":"link"})"},
  };
  // Sorting the keys first makes the comparison independent of the order in which a body was put
  // together.
  for (const auto& c : cases) EXPECT_EQ(utils::DumpJson(utils::SortedKeys(c.body)), c.want) << c.name;
}

}  // namespace
}  // namespace notifytest
