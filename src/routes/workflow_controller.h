// The routes under /api/v1/workflow/ that store, copy, categorise, back up,
// restore and start workflows, and list a workflow's videos; through the
// cloud's workflow sharing they share workflows, list, validate and delete
// shares, and import shared workflows with their private tasks.
#pragma once

#include "host/http/controller.h"

namespace engine {
class WorkflowEngine;
}  // namespace engine
namespace workflow {
class WorkflowService;
}  // namespace workflow
namespace store {
class DBService;
}  // namespace store
namespace cloud {
class WorkflowShareService;
}  // namespace cloud

namespace routes {

// The share and import routes need the cloud and the database together.
struct WorkflowSharing {
  cloud::WorkflowShareService* share = nullptr;
  store::DBService* db = nullptr;
};

class WorkflowController : public host::Controller {
 public:
  WorkflowController(engine::WorkflowEngine* workflow_engine, workflow::WorkflowService* workflow_service,
                     store::DBService* db_service = nullptr,
                     cloud::WorkflowShareService* workflow_share_service = nullptr)
      : workflow_engine_(workflow_engine),
        workflow_service_(workflow_service),
        workflow_share_svc_(workflow_share_service),
        sharing_{workflow_share_service, db_service} {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  engine::WorkflowEngine* const workflow_engine_;
  workflow::WorkflowService* const workflow_service_;
  cloud::WorkflowShareService* const workflow_share_svc_;
  const WorkflowSharing sharing_;
};

}  // namespace routes
