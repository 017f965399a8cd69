// Notifications to the user over the channels configured in the settings
// row "action_config": e-mail through an SMTP server and the group robots
// of WeCom, Feishu and DingTalk. The built-in notification route, the
// notification routes and the MCP notification tool call it from any
// thread; it keeps no state and reads the settings anew on every call.
// The SMTP password is stored sealed with the local key and never handed
// out in clear: GetActionConfig shows a mask, and saving the mask or an
// empty password keeps the stored one.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "core/secrets/secret_mask.h"
#include "notify/action_params.h"
#include "notify/smtp_client.h"
#include "utils/error.h"
#include "utils/json.h"

namespace store {
class DBService;
}  // namespace store

namespace notify {

inline constexpr const char* kActionConfigKey = "action_config";
// What GetActionConfig shows in place of a stored SMTP password.
inline constexpr const char* kPasswordMask = secrets::kSecretMask;

struct ActionServiceOptions {
  // Trust, dialling and time limits of the SMTP connections.
  SmtpTransport smtp;
  std::chrono::milliseconds webhook_connect_timeout{10000};
  std::chrono::milliseconds webhook_timeout{30000};
};

class ActionService {
 public:
  // A null db_service fails every call with "dbService not initialized".
  explicit ActionService(store::DBService* db_service, ActionServiceOptions options = {});

  // The settings object with the SMTP password masked; an empty object
  // when nothing is stored or the row can't be read.
  utils::Result<utils::Json> GetActionConfig();
  // Replaces the stored object; a password that is the mask or empty keeps
  // the stored one. Nothing is stored when sealing the password fails.
  utils::Result<void> SaveActionConfig(const utils::Json& config);

  // Over every enabled channel; success when at least one delivered.
  utils::Result<void> SendNotification(const std::string& message, const std::string& subject);
  // Over the one channel `type` names, with that channel's parameters as
  // JSON text.
  utils::Result<void> ExecuteAction(const std::string& type, const std::string& params);
  // A fixed test message over one channel, enabled or not.
  utils::Result<void> TestNotification(const std::string& platform);

 private:
  // The stored object with the password in clear.
  utils::Result<utils::Json> LoadConfig();
  utils::Result<void> SendEmail(const EmailParams& p);
  utils::Result<void> SendWeChat(const WeChatParams& p);
  utils::Result<void> SendFeishu(const FeishuParams& p);
  utils::Result<void> SendDingTalk(const DingTalkParams& p);
  struct Robot;
  utils::Result<void> SendRobot(const Robot& robot, const utils::Json& body);
  utils::Result<void> PostWebhook(const std::string& url, const utils::Json& body, const std::string& display_name);

  store::DBService* db_service_;
  const ActionServiceOptions options_;
  // A save that keeps the stored password reads it, then writes: two saves
  // at once would otherwise store the password from before the other one.
  std::mutex save_mu_;
};

}  // namespace notify
