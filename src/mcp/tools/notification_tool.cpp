/*
 * Makes one tool that passes an agent's message to a notification sender supplied by the caller.
 * NotificationRows pairs the definition with its handler; on a call, the handler checks the
 * arguments, logs them, calls the sender and turns its outcome into a tool result.
 */
#include "mcp/tools/notification_tool.h"

#include "mcp/tools/tool_args.h"

namespace mcp {

Tool GetNotificationTool() {
  return Tool{"send_notification",
              "Send notifications to all enabled platforms (Email, WeChat, Feishu, DingTalk). Configuration in "
              "settings is required.",
              {
                  {"message", "string",
                   "The content of the notification, which should include key result data of the task", true},
                  {"subject", "string", "The subject of the notification", true},
              }};
}

// Both arguments must be strings before the sender runs. TextArg accepts an empty string and
// refuses a missing or non-string value.
ToolHandler HandleSendNotification(std::shared_ptr<MCPLog> log, NotificationSender sender) {
  return [log, sender](const CallContext&, const CallToolRequest& req) -> utils::Result<CallToolResult> {
    if (!req.arguments.is_object()) return Err("arguments must be a JSON object");
    auto message = TextArg(req.arguments, "message");
    if (!message) return Err(message.error().What());
    auto subject = TextArg(req.arguments, "subject");
    if (!subject) return Err(subject.error().What());
    log->Logf("Sending notification - Subject: %s, Content: %s", *subject, *message);
    // The sender takes message first and subject second, the reverse of the log line above.
    if (auto r = sender(*message, *subject); !r) {
      log->Logf("Failed to send notification: %v", r.error());
      return Err(utils::Format("Failed to send notification: %v", r.error()));
    }
    log->Log("Notification sent successfully");
    return Ok("Notification sent successfully");
  };
}

std::vector<ToolRow> NotificationRows(std::shared_ptr<MCPLog> log, NotificationSender sender) {
  return {{GetNotificationTool(), HandleSendNotification(std::move(log), std::move(sender))}};
}

}  // namespace mcp
