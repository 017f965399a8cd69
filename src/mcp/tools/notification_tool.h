// send_notification: lets an agent send a message over every notification
// channel the user enabled. The definition and the handler are made apart;
// the server registers the pair wherever the notification group is offered.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mcp/server/mcp_log.h"
#include "mcp/server/tool.h"

namespace mcp {

// SendNotification of the notification service (message, subject).
using NotificationSender = std::function<utils::Result<void>(const std::string& message, const std::string& subject)>;

Tool GetNotificationTool();
ToolHandler HandleSendNotification(std::shared_ptr<MCPLog> log, NotificationSender sender);
// The group's one tool as its row.
std::vector<ToolRow> NotificationRows(std::shared_ptr<MCPLog> log, NotificationSender sender);

}  // namespace mcp
