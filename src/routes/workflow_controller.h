// The routes under /api/v1/workflow/ that store, copy, categorise, back up,
// restore and start workflows, and list a workflow's videos; through the
// cloud's workflow sharing they share workflows, list, validate and delete
// shares, and import shared workflows with their private tasks.
#pragma once

#include "host/http/controller.h"

namespace engine {
class WorkflowEngine;
}
namespace workflow {
class WorkflowService;
}
namespace service {
class DBService;
class WorkflowShareService;
}  // namespace service

namespace controller {

class WorkflowController : public service::Controller {
 public:
  WorkflowController(engine::WorkflowEngine* workflow_engine, workflow::WorkflowService* workflow_service,
                     service::DBService* db_service = nullptr,
                     service::WorkflowShareService* workflow_share_service = nullptr)
      : workflowEngine(workflow_engine),
        workflowService(workflow_service),
        dbService(db_service),
        workflowShareSvc(workflow_share_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

  void handleRunWorkflow(service::ResponseWriter& w, const service::Request& r);
  void handleBackupWorkflow(service::ResponseWriter& w, const service::Request& r);
  void handleRestoreWorkflow(service::ResponseWriter& w, const service::Request& r);
  void handleSaveWorkflow(service::ResponseWriter& w, const service::Request& r);
  void handleGetWorkflow(service::ResponseWriter& w, const service::Request& r);
  void handleGetAllWorkflows(service::ResponseWriter& w, const service::Request& r);
  void handleDeleteWorkflow(service::ResponseWriter& w, const service::Request& r);
  void handleCreateWorkflow(service::ResponseWriter& w, const service::Request& r);
  void handleCopyWorkflow(service::ResponseWriter& w, const service::Request& r);
  void handleUpdateCategory(service::ResponseWriter& w, const service::Request& r);
  void handleGetWorkflowVideos(service::ResponseWriter& w, const service::Request& r);

  void handleShareWorkflow(service::ResponseWriter& w, const service::Request& r);
  void handleGetSharedWorkflow(service::ResponseWriter& w, const service::Request& r);
  void handleListPublicWorkflows(service::ResponseWriter& w, const service::Request& r);
  void handleListMyWorkflows(service::ResponseWriter& w, const service::Request& r);
  void handleDeleteSharedWorkflow(service::ResponseWriter& w, const service::Request& r);
  void handleValidatePublicTasks(service::ResponseWriter& w, const service::Request& r);
  void handleImportSharedWorkflow(service::ResponseWriter& w, const service::Request& r);

 private:
  engine::WorkflowEngine* const workflowEngine;
  workflow::WorkflowService* const workflowService;
  service::DBService* const dbService;
  service::WorkflowShareService* const workflowShareSvc;
};

}  // namespace controller
