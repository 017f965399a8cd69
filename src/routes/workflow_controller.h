// The routes under /api/v1/workflow/ that store, copy, categorise, back up,
// restore and start workflows, and list a workflow's videos.
#pragma once

#include "host/http/controller.h"

namespace engine {
class WorkflowEngine;
}
namespace workflow {
class WorkflowService;
}

namespace controller {

class WorkflowController : public service::Controller {
 public:
  WorkflowController(engine::WorkflowEngine* workflow_engine, workflow::WorkflowService* workflow_service)
      : workflowEngine(workflow_engine), workflowService(workflow_service) {}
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

 private:
  engine::WorkflowEngine* const workflowEngine;
  workflow::WorkflowService* const workflowService;
};

}  // namespace controller
