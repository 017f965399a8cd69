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

 private:
  engine::WorkflowEngine* const workflowEngine;
  workflow::WorkflowService* const workflowService;
  service::DBService* const dbService;
  service::WorkflowShareService* const workflowShareSvc;
};

}  // namespace controller
