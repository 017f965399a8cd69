// What the router needs of the local-file approval service: extensions ask
// before they touch a file outside the work folder, and present the grant
// they got when they do.
#pragma once

#include <string>

#include "utils/error.h"

namespace browser {

inline constexpr const char* kOpClipboardCopyFile = "clipboard.copy_file";

struct LocalResourceApprovalRequestInput {
  std::string operation;
  std::string file_path;
  std::string task_id;
  std::string run_id;
  std::string step_id;
  std::string step_action;
  std::string client_id;  // the connection that asked

  bool operator==(const LocalResourceApprovalRequestInput&) const = default;
};

struct LocalResourceApprovalGrant {
  std::string approval_token;
  std::string normalized_path;
};

class LocalResourceApprovals {
 public:
  virtual ~LocalResourceApprovals() = default;
  // May wait, without a time limit, until the user decides or the request
  // is cancelled.
  virtual utils::Result<LocalResourceApprovalGrant> RequestApproval(const LocalResourceApprovalRequestInput& in) = 0;
  // Whether a pending request matched.
  virtual bool CancelRequest(const LocalResourceApprovalRequestInput& in) = 0;
  // The number of requests cancelled.
  virtual int CancelRequestsForClient(const std::string& client_id) = 0;
  // The normalised path, when the token grants `operation` on `path`.
  virtual utils::Result<std::string> ValidateGrant(const std::string& token, const std::string& operation,
                                                   const std::string& path) = 0;
  virtual bool IsWorkDirPath(const std::string& path) = 0;
};

}  // namespace browser
