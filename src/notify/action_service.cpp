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

Result<std::string> SealPassword(const std::string& plain) {
  VELK_ASSIGN_OR_RETURN(std::string sealed, utils::Encrypt(plain));
  return std::string(kSealedPrefix) + Base64Encode(sealed);
}

Result<std::string> OpenPassword(const std::string& stored) {
  if (!stored.starts_with(kSealedPrefix)) return stored;
  VELK_ASSIGN_OR_RETURN(std::string sealed, Base64Decode(std::string_view(stored).substr(kSealedPrefix.size())));
  return utils::Decrypt(sealed);
}

Json* EmailObject(Json& cfg) {
  if (!cfg.is_object()) return nullptr;
  auto it = cfg.find("email");
  return it != cfg.end() && it->is_object() ? &*it : nullptr;
}

const Json* Channel(const Json& cfg, const char* name) {
  if (!cfg.is_object()) return nullptr;
  auto it = cfg.find(name);
  return it != cfg.end() && it->is_object() ? &*it : nullptr;
}

// A string value, or "" when the key is missing or of another type.
std::string Str(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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
  if (authority.starts_with("[")) return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

template <class P>
Result<P> DecodeParams(const std::string& text) {
  return utils::DecodeJson<P>(text);
}

}  // namespace

struct ActionService::Robot {
  const char* key;          // object in the settings
  const char* displayName;  // translation key of the channel's name
  const char* getConfigFailed;
  const char* notExists;
  const char* urlNotConfigured;
};

ActionService::ActionService(store::DBService* dbService, ActionServiceOptions options)
    : dbService_(dbService), options_(std::move(options)) {}

// ---- settings ----

Result<Json> ActionService::loadConfig() {
  if (!dbService_) return utils::Fail("dbService not initialized");
  auto value = dbService_->GetConfig(kActionConfigKey);
  if (!value) return Json::object();
  VELK_ASSIGN_OR_RETURN(Json cfg, utils::ParseJsonAny(*value));
  if (!cfg.is_object()) return std::unexpected(utils::TypeMismatch(cfg, "map[string]interface {}"));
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

Result<Json> ActionService::GetActionConfig() {
  VELK_ASSIGN_OR_RETURN(Json cfg, loadConfig());
  if (Json* email = EmailObject(cfg)) {
    auto it = email->find("password");
    if (it != email->end() && it->is_string() && !it->get<std::string>().empty()) *it = kPasswordMask;
  }
  return cfg;
}

Result<void> ActionService::SaveActionConfig(const Json& config) {
  if (!dbService_) return utils::Fail("dbService not initialized");
  std::lock_guard lock(save_mu_);
  Json cfg = config;
  if (Json* email = EmailObject(cfg)) {
    auto it = email->find("password");
    if (it != email->end() && it->is_string()) {
      std::string plain = it->get<std::string>();
      if (secrets::KeepsStoredSecret(plain)) {
        auto stored = loadConfig();
        const Json* old = stored ? Channel(*stored, "email") : nullptr;
        std::string kept = old ? Str(*old, "password") : std::string();
        // The password goes with the server it was given for.
        const bool moved = old && (old->value("smtpHost", Json()) != email->value("smtpHost", Json()) ||
                                   old->value("smtpPort", Json()) != email->value("smtpPort", Json()));
        if (!kept.empty() && moved && !plain.empty())
          return utils::Fail(secrets::kMaskMovedError, utils::ErrorKind::Invalid);
        plain = moved ? std::string() : std::move(kept);
      }
      if (plain.empty()) {
        *it = "";
      } else {
        VELK_ASSIGN_OR_RETURN(std::string sealed, SealPassword(plain));
        *it = sealed;
      }
    }
  }
  return dbService_->SetConfig(kActionConfigKey, utils::DumpJson(utils::SortedKeys(cfg)), "Action Configuration");
}

// ---- sending over all channels ----

Result<void> ActionService::SendNotification(const std::string& message, const std::string& subject) {
  utils::Log("ActionService: " + T("SendNotificationStart") + utils::Format(" message=%s", message));
  auto cfg = loadConfig();
  if (!cfg) return utils::Fail(utils::Error::WithCause(T("GetNotificationConfigFailed", cfg.error()), cfg.error()));

  int successes = 0;
  std::vector<std::string> failures;
  auto record = [&](const Result<void>& r, const char* failedKey) {
    if (r)
      ++successes;
    else
      failures.push_back(T(failedKey, r.error()));
  };

  if (const Json* email = Channel(*cfg, "email"); email && Enabled(*email) && !Str(*email, "smtpHost").empty()) {
    const std::string to = Str(*email, "to");
    if (to.empty()) {
      utils::Log("ActionService: " + T("EmailConfigNoRecipient"));
      utils::Log("ActionService: " + T("SkipEmailSend"));
    } else {
      EmailParams p{{to}, subject.empty() ? T("SystemNotification") : subject, message, false};
      record(sendEmail(p), "EmailSendFailed");
    }
  }
  auto robotOn = [&](const char* name) {
    const Json* c = Channel(*cfg, name);
    return c && Enabled(*c) && !Str(*c, "webhookUrl").empty();
  };
  if (robotOn("wechat")) record(sendWeChat({message, "text", "", false}), "WeChatSendFailed");
  if (robotOn("feishu")) record(sendFeishu({message, "text"}), "FeishuSendFailed");
  if (robotOn("dingtalk")) record(sendDingTalk({message, "text", {}, false}), "DingTalkSendFailed");

  if (successes > 0) {
    std::string counts =
        failures.empty() ? T("SuccessChannels", successes) : T("SuccessAndFailedChannels", successes, failures.size());
    utils::Log("ActionService: " + T("NotificationSendComplete") + ", " + counts);
    for (const auto& f : failures) utils::Log("ActionService: ✗ " + f);
    return {};
  }
  if (!failures.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < failures.size(); ++i) list += (i ? " " : "") + failures[i];
    list += "]";
    return utils::Fail(T("AllChannelsSendFailed", list));
  }
  return utils::Fail(T("NoNotificationChannelsEnabled"));
}

// ---- one channel ----

Result<void> ActionService::ExecuteAction(const std::string& type, const std::string& params) {
  utils::Log("ActionService: " + T("ExecuteAction") + utils::Format(" type=%s, params=%s", type, params));
  auto parseFailed = [](const char* key, const utils::Error& e) {
    return utils::Fail(utils::Error::WithCause(T(key, e), e));
  };
  if (type == "email") {
    auto p = DecodeParams<EmailParams>(params);
    if (!p) return parseFailed("ParseEmailParamsFailed", p.error());
    return sendEmail(*p);
  }
  if (type == "wechat") {
    auto p = DecodeParams<WeChatParams>(params);
    if (!p) return parseFailed("ParseWeChatParamsFailed", p.error());
    return sendWeChat(*p);
  }
  if (type == "feishu") {
    auto p = DecodeParams<FeishuParams>(params);
    if (!p) return parseFailed("ParseFeishuParamsFailed", p.error());
    return sendFeishu(*p);
  }
  if (type == "dingtalk") {
    auto p = DecodeParams<DingTalkParams>(params);
    if (!p) return parseFailed("ParseDingTalkParamsFailed", p.error());
    return sendDingTalk(*p);
  }
  return utils::Fail(T("UnsupportedActionType", type), utils::ErrorKind::Invalid);
}

Result<void> ActionService::TestNotification(const std::string& platform) {
  utils::Log("ActionService: " + T("TestNotification") + utils::Format(" platform=%s", platform));
  auto cfg = loadConfig();
  if (!cfg) return utils::Fail(utils::Error::WithCause(T("GetConfigFailed", cfg.error()), cfg.error()));
  const std::string message = T("TestNotificationMessage");
  if (platform == "email") {
    const Json* email = Channel(*cfg, "email");
    if (!email) return utils::Fail(T("EmailConfigNotExists"), utils::ErrorKind::NotExist);
    const std::string to = Str(*email, "to");
    if (to.empty()) return utils::Fail(T("EmailConfigNoRecipient"), utils::ErrorKind::Invalid);
    return sendEmail({{to}, T("TestNotificationSubject"), message, false});
  }
  if (platform == "wechat") {
    if (!Channel(*cfg, "wechat")) return utils::Fail(T("WeChatConfigNotExists"), utils::ErrorKind::NotExist);
    return sendWeChat({message, "text", "", false});
  }
  if (platform == "feishu") {
    if (!Channel(*cfg, "feishu")) return utils::Fail(T("FeishuConfigNotExists"), utils::ErrorKind::NotExist);
    return sendFeishu({message, "text"});
  }
  if (platform == "dingtalk") {
    if (!Channel(*cfg, "dingtalk")) return utils::Fail(T("DingTalkConfigNotExists"), utils::ErrorKind::NotExist);
    return sendDingTalk({message, "text", {}, false});
  }
  return utils::Fail(T("UnsupportedPlatform", platform), utils::ErrorKind::Invalid);
}

// ---- e-mail ----

Result<void> ActionService::sendEmail(const EmailParams& p) {
  auto cfg = loadConfig();
  if (!cfg) return utils::Fail(utils::Error::WithCause(T("GetEmailConfigFailed", cfg.error()), cfg.error()));
  const Json* email = Channel(*cfg, "email");
  if (!email) return utils::Fail(T("EmailConfigNotExists"), utils::ErrorKind::NotExist);
  SmtpDelivery d;
  d.host = Str(*email, "smtpHost");
  d.port = Str(*email, "smtpPort");
  d.username = Str(*email, "username");
  d.password = Str(*email, "password");
  if (d.host.empty() || d.port.empty() || d.username.empty() || d.password.empty())
    return utils::Fail(T("EmailConfigIncomplete"), utils::ErrorKind::Invalid);
  d.from = Str(*email, "from");
  d.to = p.to;
  d.implicitTls = d.port == "465";
  d.message = BuildMailMessage({d.from, p.to.empty() ? std::string() : p.to.front(), p.subject, p.body, p.isHtml});

  auto sent = DeliverMail(d, options_.smtp);
  if (!sent) return utils::Fail(utils::Error::WithCause(T("SendEmailFailed", sent.error()), sent.error()));
  utils::Log("ActionService: ✓ " + T("EmailSendSuccess") + utils::Format(" to=%v", p.to));
  return {};
}

// ---- robots ----

Result<void> ActionService::sendWeChat(const WeChatParams& p) {
  static const Robot kRobot{"wechat", "WeChat", "GetWeChatConfigFailed", "WeChatConfigNotExists",
                            "WeChatWebhookURLNotConfigured"};
  return sendRobot(kRobot, WeChatBody(p));
}

Result<void> ActionService::sendFeishu(const FeishuParams& p) {
  static const Robot kRobot{"feishu", "Feishu", "GetFeishuConfigFailed", "FeishuConfigNotExists",
                            "FeishuWebhookURLNotConfigured"};
  return sendRobot(kRobot, FeishuBody(p));
}

Result<void> ActionService::sendDingTalk(const DingTalkParams& p) {
  static const Robot kRobot{"dingtalk", "DingTalk", "GetDingTalkConfigFailed", "DingTalkConfigNotExists",
                            "DingTalkWebhookURLNotConfigured"};
  return sendRobot(kRobot, DingTalkBody(p));
}

Result<void> ActionService::sendRobot(const Robot& robot, const Json& body) {
  auto cfg = loadConfig();
  if (!cfg) return utils::Fail(utils::Error::WithCause(T(robot.getConfigFailed, cfg.error()), cfg.error()));
  const Json* channel = Channel(*cfg, robot.key);
  if (!channel) return utils::Fail(T(robot.notExists), utils::ErrorKind::NotExist);
  const std::string url = Str(*channel, "webhookUrl");
  if (url.empty()) return utils::Fail(T(robot.urlNotConfigured), utils::ErrorKind::Invalid);
  return postWebhook(url, body, T(robot.displayName));
}

Result<void> ActionService::postWebhook(const std::string& url, const Json& body, const std::string& displayName) {
  utils::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = utils::DumpJson(utils::SortedKeys(body));
  req.connect_timeout = options_.webhookConnectTimeout;
  req.timeout = options_.webhookTimeout;
  req.use_env_proxy = !IsLoopbackHost(UrlHost(url));
  auto resp = utils::HttpDo(req);
  if (!resp)
    return utils::Fail(utils::Error::WithCause(T("SendMessageFailed", displayName, resp.error()), resp.error()));
  if (resp->status != 200) return utils::Fail(T("SendMessageFailedWithStatus", displayName, resp->status, resp->body));
  utils::Log("ActionService: ✓ " + T("MessageSendSuccess") + " " + displayName);
  return {};
}

}  // namespace notify
