// Imports a shared workflow from the cloud: its private tasks become local
// tasks under their shared ids and the workflow a local workflow (the copy
// an earlier import made is overwritten in place). A failure undoes what
// the import did: tasks it created are deleted, tasks it overwrote get
// their earlier documents back, and a workflow it created is deleted.
#pragma once

#include <string>

#include "utils/error.h"

namespace store {
class DBService;
}  // namespace store

namespace cloud {

class WorkflowShareService;

// The local workflow id, or the failure text the route answers.
utils::Result<std::string> ImportSharedWorkflow(store::DBService& db, const WorkflowShareService& share,
                                                const std::string& workflow_id, const std::string& share_key);

}  // namespace cloud
