/*
 * Sends notifications by e-mail and through three group-robot webhooks, with the settings of all
 * channels kept as one JSON object in the database. SendNotification goes through the enabled
 * channels, while ExecuteAction and TestNotification address one by name without looking at its
 * enabled flag. All of them end in SendEmail, or in SendRobot and PostWebhook, which load the
 * settings again, so a saved change applies from the next send. LoadConfig gives the e-mail
 * password in clear for use inside; GetActionConfig masks it and SaveActionConfig seals it again.
 */
#include "notify/action_service.h"

#include "utils/base64.h"

#include <openssl/evp.h>

#include <utility>
#include <vector>

#include "core/i18n/i18n.h"
#include "core/store/db_service.h"
#include "notify/mail_message.h"
#include "utils/crypto.h"
#include "utils/format.h"
#include "utils/http_client.h"
#include "utils/json_codec.h"
#include "utils/log.h"

namespace notify {

using i18n::T;
using utils::Json;
using utils::Result;

namespace {

// A sealed password is kept as this prefix and the base64 of the sealed
// bytes; anything else is a password stored in clear by an older version.
constexpr std::string_view kSealedPrefix = "enc:v1:";

using utils::Base64Decode;
using utils::Base64Encode;

// The sealed bytes are binary and the settings are JSON text, hence the base64.
Result<std::string> SealPassword(const std::string& plain) {
  VELK_ASSIGN_OR_RETURN(std::string sealed, utils::Encrypt(plain));
  return std::string(kSealedPrefix) + Base64Encode(sealed);
}

// A value without the prefix comes back as it is, so a password stored in clear keeps working
// until a save seals it.
Result<std::string> OpenPassword(const std::string& stored) {
  if (!stored.starts_with(kSealedPrefix)) return stored;
  VELK_ASSIGN_OR_RETURN(std::string sealed, Base64Decode(std::string_view(stored).substr(kSealedPrefix.size())));
  return utils::Decrypt(sealed);
}

// Points into `cfg`, so that callers can change the password in place; the pointer is good only
// while `cfg` lives and its "email" entry stays. Null when there is no such object.
Json* EmailObject(Json& cfg) {
  if (!cfg.is_object()) return nullptr;
  auto it = cfg.find("email");
  return it != cfg.end() && it->is_object() ? &*it : nullptr;
}

// The read-only form for any channel. An entry of the wrong type, such as "email": [], counts as
// missing.
const Json* Channel(const Json& cfg, const char* name) {
  if (!cfg.is_object()) return nullptr;
  auto it = cfg.find(name);
  return it != cfg.end() && it->is_object() ? &*it : nullptr;
}

// A string value, or "" when the key is missing or of another type.
std::string Str(const Json& obj, const char* key) {
  // Checks the type first because get<std::string>() throws on a value that is not a string. A
  // port stored as the number 465 thus reads as empty.
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// On means the boolean true or exactly the string "true". A missing key, 1 and "True" all mean
// off.
bool Enabled(const Json& obj) {
  auto it = obj.find("enabled");
  if (it == obj.end()) return false;
  return (it->is_boolean() && it->get<bool>()) || (it->is_string() && it->get<std::string>() == "true");
}

// The host of an http(s) URL, for telling loopback targets apart.
std::string UrlHost(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // Must come before the cut at ':', since an IPv6 address has colons of its own. In "[::1]:80"
  // the bracket closes at index 4, so three characters are taken: "::1".
  if (authority.starts_with("[")) return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

// Compares the text alone and looks no name up.
bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

template <class P>
Result<P> DecodeParams(const std::string& text) {
  return utils::DecodeJson<P>(text);
}

}  // namespace

// What sets one robot apart from another, so that SendRobot can serve all three. The members are
// all plain strings filled by position, so two swapped in an initializer would still compile and
// show up only as wrong settings keys or messages.
struct ActionService::Robot {
  const char* key;           // object in the settings
  const char* display_name;  // translation key of the channel's name
  const char* get_config_failed;
  const char* not_exists;
  const char* url_not_configured;
};

// A null `db_service` is accepted here; loading and saving then fail with an error.
ActionService::ActionService(store::DBService* db_service, ActionServiceOptions options)
    : db_service_(db_service), options_(std::move(options)) {}

// ---- settings ----

Result<Json> ActionService::LoadConfig() {
  if (!db_service_) return utils::Fail("dbService not initialized");
  auto value = db_service_->GetConfig(kActionConfigKey);
  // No stored value is not an error: the empty object makes each channel read as not configured.
  // Text that does not parse, or that is not an object, does fail.
  if (!value) return Json::object();
  VELK_ASSIGN_OR_RETURN(Json cfg, utils::ParseJsonAny(*value));
  if (!cfg.is_object()) return std::unexpected(utils::TypeMismatch(cfg, "an object"));
  // From here `cfg` may hold the password in clear, so the result must go through
  // GetActionConfig's masking before it leaves this class.
  if (Json* email = EmailObject(cfg)) {
    auto it = email->find("password");
    if (it != email->end() && it->is_string()) {
      auto plain = OpenPassword(it->get<std::string>());
      if (!plain) {
        // Without the key that sealed it the password is gone; the channel
        // then reads as incomplete instead of sending sealed bytes.
        utils::Logf("ActionService: ⚠ stored SMTP password cannot be opened: %v", plain.error());
        *it = "";
      } else {
        *it = *plain;
      }
    }
  }
  return cfg;
}

// Masks only a password that is not empty, so an empty field still shows that there is none to
// use, be it unset or impossible to open.
Result<Json> ActionService::GetActionConfig() {
  VELK_ASSIGN_OR_RETURN(Json cfg, LoadConfig());
  if (Json* email = EmailObject(cfg)) {
    auto it = email->find("password");
    if (it != email->end() && it->is_string() && !it->get<std::string>().empty()) *it = kPasswordMask;
  }
  return cfg;
}

Result<void> ActionService::SaveActionConfig(const Json& config) {
  if (!db_service_) return utils::Fail("dbService not initialized");
  // Held from reading the stored password to writing the new settings, so that two saves cannot
  // mix one's server with the other's password. LoadConfig does not take this lock and can be
  // called under it.
  std::lock_guard lock(save_mu_);
  Json cfg = config;
  if (Json* email = EmailObject(cfg)) {
    // The saved object replaces the stored one whole: an "email" object sent without a "password"
    // key is stored without one, and only a key that is present can stand for the stored password.
    auto it = email->find("password");
    if (it != email->end() && it->is_string()) {
      std::string plain = it->get<std::string>();
      if (secrets::KeepsStoredSecret(plain)) {
        auto stored = LoadConfig();
        // With nothing stored, or settings that cannot be loaded, `old` is null, `kept` stays
        // empty and the server does not count as moved.
        const Json* old = stored ? Channel(*stored, "email") : nullptr;
        std::string kept = old ? Str(*old, "password") : std::string();
        // The password goes with the server it was given for.
        const bool moved = old && (old->value("smtpHost", Json()) != email->value("smtpHost", Json()) ||
                                   old->value("smtpPort", Json()) != email->value("smtpPort", Json()));
        // Host and port are compared as JSON values, so "465" and 465 differ. If the stored host
        // is "a" and the request names "b", a value standing for the stored password is refused;
        // an empty one passes and the entry is saved without a password. With host and port
        // unchanged the stored password is kept in both cases.
        if (!kept.empty() && moved && !plain.empty())
          return utils::Fail(secrets::kMaskMovedError, utils::ErrorKind::kInvalid);
        plain = moved ? std::string() : std::move(kept);
      }
      // An empty password is stored as "" and not sealed, because a sealed empty string would no
      // longer look empty to the checks made on it.
      if (plain.empty()) {
        *it = "";
      } else {
        // A failed sealing returns before SetConfig, so the stored settings stay as they were.
        VELK_ASSIGN_OR_RETURN(std::string sealed, SealPassword(plain));
        *it = sealed;
      }
    }
  }
  return db_service_->SetConfig(kActionConfigKey, utils::DumpJson(utils::SortedKeys(cfg)), "Action Configuration");
}

// ---- sending over all channels ----

Result<void> ActionService::SendNotification(const std::string& message, const std::string& subject) {
  utils::Log("ActionService: " + T("SendNotificationStart") + utils::Format(" message=%s", message));
  auto cfg = LoadConfig();
  if (!cfg) return utils::Fail(utils::Error::WithCause(T("GetNotificationConfigFailed", cfg.error()), cfg.error()));

  int successes = 0;
  std::vector<std::string> failures;
  // Gathers results where a return would end the send, so one failing channel does not keep the
  // message from the next.
  auto record = [&](const Result<void>& r, const char* failedKey) {
    if (r)
      ++successes;
    else
      failures.push_back(T(failedKey, r.error()));
  };

  // A channel that is off or has no server is passed over without counting as a failure.
  if (const Json* email = Channel(*cfg, "email"); email && Enabled(*email) && !Str(*email, "smtpHost").empty()) {
    const std::string to = Str(*email, "to");
    // Only logged and not recorded: if e-mail is the sole enabled channel, the send ends in the
    // "no channels enabled" error.
    if (to.empty()) {
      utils::Log("ActionService: " + T("EmailConfigNoRecipient"));
      utils::Log("ActionService: " + T("SkipEmailSend"));
    } else {
      // "to" is taken as one recipient and passed on as a list of one; it is not split here.
      EmailParams p{{to}, subject.empty() ? T("SystemNotification") : subject, message, false};
      record(SendEmail(p), "EmailSendFailed");
    }
  }
  // A robot without a webhook address counts as off here, whereas SendRobot reports it as an
  // error.
  auto robotOn = [&](const char* name) {
    const Json* c = Channel(*cfg, name);
    return c && Enabled(*c) && !Str(*c, "webhookUrl").empty();
  };
  if (robotOn("wechat")) record(SendWeChat({message, "text", "", false}), "WeChatSendFailed");
  if (robotOn("feishu")) record(SendFeishu({message, "text"}), "FeishuSendFailed");
  if (robotOn("dingtalk")) record(SendDingTalk({message, "text", {}, false}), "DingTalkSendFailed");

  // One delivery is enough. If e-mail succeeds and Feishu fails, the counts are 1 and 1 and the
  // caller gets success; the failure shows only in the log.
  if (successes > 0) {
    std::string counts =
        failures.empty() ? T("SuccessChannels", successes) : T("SuccessAndFailedChannels", successes, failures.size());
    utils::Log("ActionService: " + T("NotificationSendComplete") + ", " + counts);
    for (const auto& f : failures) utils::Log("ActionService: ✗ " + f);
    return {};
  }
  if (!failures.empty()) {
    // Failures "a" and "b" become "[a b]".
    std::string list = "[";
    for (size_t i = 0; i < failures.size(); ++i) list += (i ? " " : "") + failures[i];
    list += "]";
    return utils::Fail(T("AllChannelsSendFailed", list));
  }
  // Reached when no channel was tried, or when e-mail alone was on without a recipient.
  return utils::Fail(T("NoNotificationChannelsEnabled"));
}

// ---- one channel ----

Result<void> ActionService::ExecuteAction(const std::string& type, const std::string& params) {
  utils::Log("ActionService: " + T("ExecuteAction") + utils::Format(" type=%s, params=%s", type, params));
  // Gives the translated text while keeping the parse error as its cause.
  auto parseFailed = [](const char* key, const utils::Error& e) {
    return utils::Fail(utils::Error::WithCause(T(key, e), e));
  };
  // The parameters carry the message, and for e-mail the recipients; server, account and webhook
  // address still come from the stored settings.
  if (type == "email") {
    auto p = DecodeParams<EmailParams>(params);
    if (!p) return parseFailed("ParseEmailParamsFailed", p.error());
    return SendEmail(*p);
  }
  if (type == "wechat") {
    auto p = DecodeParams<WeChatParams>(params);
    if (!p) return parseFailed("ParseWeChatParamsFailed", p.error());
    return SendWeChat(*p);
  }
  if (type == "feishu") {
    auto p = DecodeParams<FeishuParams>(params);
    if (!p) return parseFailed("ParseFeishuParamsFailed", p.error());
    return SendFeishu(*p);
  }
  if (type == "dingtalk") {
    auto p = DecodeParams<DingTalkParams>(params);
    if (!p) return parseFailed("ParseDingTalkParamsFailed", p.error());
    return SendDingTalk(*p);
  }
  return utils::Fail(T("UnsupportedActionType", type), utils::ErrorKind::kInvalid);
}

// Works for a channel that is switched off, so settings can be tried before they are enabled. The
// load here finds the channel, and for e-mail the recipient; the send that follows loads the
// settings once more.
Result<void> ActionService::TestNotification(const std::string& platform) {
  utils::Log("ActionService: " + T("TestNotification") + utils::Format(" platform=%s", platform));
  auto cfg = LoadConfig();
  if (!cfg) return utils::Fail(utils::Error::WithCause(T("GetConfigFailed", cfg.error()), cfg.error()));
  const std::string message = T("TestNotificationMessage");
  if (platform == "email") {
    const Json* email = Channel(*cfg, "email");
    if (!email) return utils::Fail(T("EmailConfigNotExists"), utils::ErrorKind::kNotExist);
    const std::string to = Str(*email, "to");
    // This test sends to the stored recipient, so an empty one is an error here, while
    // SendNotification merely skips the channel.
    if (to.empty()) return utils::Fail(T("EmailConfigNoRecipient"), utils::ErrorKind::kInvalid);
    return SendEmail({{to}, T("TestNotificationSubject"), message, false});
  }
  if (platform == "wechat") {
    if (!Channel(*cfg, "wechat")) return utils::Fail(T("WeChatConfigNotExists"), utils::ErrorKind::kNotExist);
    return SendWeChat({message, "text", "", false});
  }
  if (platform == "feishu") {
    if (!Channel(*cfg, "feishu")) return utils::Fail(T("FeishuConfigNotExists"), utils::ErrorKind::kNotExist);
    return SendFeishu({message, "text"});
  }
  if (platform == "dingtalk") {
    if (!Channel(*cfg, "dingtalk")) return utils::Fail(T("DingTalkConfigNotExists"), utils::ErrorKind::kNotExist);
    return SendDingTalk({message, "text", {}, false});
  }
  return utils::Fail(T("UnsupportedPlatform", platform), utils::ErrorKind::kInvalid);
}

// ---- e-mail ----

Result<void> ActionService::SendEmail(const EmailParams& p) {
  auto cfg = LoadConfig();
  if (!cfg) return utils::Fail(utils::Error::WithCause(T("GetEmailConfigFailed", cfg.error()), cfg.error()));
  const Json* email = Channel(*cfg, "email");
  if (!email) return utils::Fail(T("EmailConfigNotExists"), utils::ErrorKind::kNotExist);
  SmtpDelivery d;
  d.host = Str(*email, "smtpHost");
  d.port = Str(*email, "smtpPort");
  d.username = Str(*email, "username");
  d.password = Str(*email, "password");
  // All four are required. A password that could not be opened was turned into "" by LoadConfig
  // and ends here, before any connection is made.
  if (d.host.empty() || d.port.empty() || d.username.empty() || d.password.empty())
    return utils::Fail(T("EmailConfigIncomplete"), utils::ErrorKind::kInvalid);
  d.from = Str(*email, "from");
  d.to = p.to;
  // Port 465 speaks TLS from the first byte. The comparison is on text, and any other port leaves
  // the flag false.
  d.implicit_tls = d.port == "465";
  // Delivery gets the whole list in `d.to`, the message text only the first recipient. The empty
  // check matters because front() on an empty vector is undefined.
  d.message = BuildMailMessage({d.from, p.to.empty() ? std::string() : p.to.front(), p.subject, p.body, p.is_html});

  auto sent = DeliverMail(d, options_.smtp);
  if (!sent) return utils::Fail(utils::Error::WithCause(T("SendEmailFailed", sent.error()), sent.error()));
  utils::Log("ActionService: ✓ " + T("EmailSendSuccess") + utils::Format(" to=%v", p.to));
  return {};
}

// ---- robots ----

Result<void> ActionService::SendWeChat(const WeChatParams& p) {
  static const Robot kRobot{"wechat", "WeChat", "GetWeChatConfigFailed", "WeChatConfigNotExists",
                            "WeChatWebhookURLNotConfigured"};
  return SendRobot(kRobot, WeChatBody(p));
}

Result<void> ActionService::SendFeishu(const FeishuParams& p) {
  static const Robot kRobot{"feishu", "Feishu", "GetFeishuConfigFailed", "FeishuConfigNotExists",
                            "FeishuWebhookURLNotConfigured"};
  return SendRobot(kRobot, FeishuBody(p));
}

Result<void> ActionService::SendDingTalk(const DingTalkParams& p) {
  static const Robot kRobot{"dingtalk", "DingTalk", "GetDingTalkConfigFailed", "DingTalkConfigNotExists",
                            "DingTalkWebhookURLNotConfigured"};
  return SendRobot(kRobot, DingTalkBody(p));
}

// The settings are read before anything is sent, and a missing channel (kNotExist) is told apart
// from one that lacks its address (kInvalid).
Result<void> ActionService::SendRobot(const Robot& robot, const Json& body) {
  auto cfg = LoadConfig();
  if (!cfg) return utils::Fail(utils::Error::WithCause(T(robot.get_config_failed, cfg.error()), cfg.error()));
  const Json* channel = Channel(*cfg, robot.key);
  if (!channel) return utils::Fail(T(robot.not_exists), utils::ErrorKind::kNotExist);
  const std::string url = Str(*channel, "webhookUrl");
  if (url.empty()) return utils::Fail(T(robot.url_not_configured), utils::ErrorKind::kInvalid);
  return PostWebhook(url, body, T(robot.display_name));
}

Result<void> ActionService::PostWebhook(const std::string& url, const Json& body, const std::string& display_name) {
  utils::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = utils::DumpJson(utils::SortedKeys(body));
  req.connect_timeout = options_.webhook_connect_timeout;
  req.timeout = options_.webhook_timeout;
  // A proxy named in the environment would look for a loopback address on its own machine, so such
  // targets are reached directly.
  req.use_env_proxy = !IsLoopbackHost(UrlHost(url));
  auto resp = utils::HttpDo(req);
  if (!resp)
    return utils::Fail(utils::Error::WithCause(T("SendMessageFailed", display_name, resp.error()), resp.error()));
  // Exactly 200 counts as sent; even a 204 is reported as a failure, with the status and the
  // answer's body in the text.
  if (resp->status != 200) return utils::Fail(T("SendMessageFailedWithStatus", display_name, resp->status, resp->body));
  utils::Log("ActionService: ✓ " + T("MessageSendSuccess") + " " + display_name);
  return {};
}

}  // namespace notify
