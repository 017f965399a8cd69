// What the router needs of the local-file approval service: extensions ask
// before they touch a file outside the work folder, and present the grant
// they got when they do.
#pragma once

#include <string>

#include "utils/error.h"

namespace browser {

inline constexpr const char* kOpClipboardCopyFile = "clipboard.copy_file";

// NOLINTBEGIN(readability-identifier-naming): the fields keep the names the design gives them
struct LocalResourceApprovalRequestInput {
  std::string Operation;
  std::string FilePath;
  std::string TaskID;
  std::string RunID;
  std::string StepID;
  std::string StepAction;
  std::string ClientID;  // the connection that asked

  bool operator==(const LocalResourceApprovalRequestInput&) const = default;
};

struct LocalResourceApprovalGrant {
  std::string ApprovalToken;
  std::string NormalizedPath;
};
// NOLINTEND(readability-identifier-naming)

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
