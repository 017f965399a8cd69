// Storage of workflow documents for the workflow routes and the MCP
// workflow tools: validation before saving, the plain storage operations of
// the database service, and file backups of one workflow in
// work/data/workflow/<id>/backup, from which it can be restored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/workflow_data.h"
#include "core/store/db_service.h"
#include "utils/error.h"
#include "utils/json.h"

namespace workflow {

using EventPublisher = std::function<void(std::string_view topic, utils::Json payload)>;

// The file name a backup id gives ("nightly" and "nightly.json" both give
// "nightly.json"; an empty id the current Unix milliseconds), or
// "invalid backup id".
utils::Result<std::string> BackupFileName(std::string_view backup_id);

class WorkflowService {
 public:
  // `db_service` must outlive the service; `publish` empty: the process
  // event bus.
  explicit WorkflowService(store::DBService& db_service, EventPublisher publish = {});

  // "workflow validation failed: ..." before anything is stored.
  utils::Result<void> SaveWorkflow(const model::WorkflowData& workflow);
  utils::Result<model::WorkflowData> GetWorkflow(std::string_view workflow_id);
  utils::Result<std::vector<store::WorkflowMetadata>> GetAllWorkflows();
  // Soft delete; an unknown id is no error.
  utils::Result<void> DeleteWorkflow(std::string_view workflow_id);
  utils::Result<std::string> CreateWorkflow(std::string_view name);
  utils::Result<std::string> CopyWorkflow(std::string_view workflow_id);
  // None clears the category.
  utils::Result<void> UpdateCategory(std::string_view workflow_id, std::optional<int64_t> category_id);

  // Writes the stored workflow as compact JSON into the workflow's backup
  // folder; returns the file name (with ".json", without folder).
  utils::Result<std::string> BackupWorkflow(std::string_view workflow_id, std::string_view backup_id);
  // Stores the workflow from a backup file of its own folder and publishes
  // "mcp:workflow_updated". Content naming another workflow is refused;
  // content naming none is stored under `workflow_id`.
  utils::Result<void> RestoreWorkflow(std::string_view workflow_id, std::string_view backup_id);

 private:
  void Publish(std::string_view topic, utils::Json payload);

  store::DBService& db_service_;
  const EventPublisher publish_;
};

}  // namespace workflow
