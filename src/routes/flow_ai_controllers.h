// The flow-AI routes under /api/v1/flowai/ and the universal chat's
// /api/v1/ai/chat and /api/v1/ai/stop, for the editors' AI panels.
#pragma once

#include "agents/flowai/flow_ai_service.h"
#include "agents/flowai/universal_ai_service.h"
#include "host/http/controller.h"

namespace controller {

class FlowAIController : public service::Controller {
 public:
  explicit FlowAIController(flowai::FlowAIService* service) : flowAIService(service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  void handleEnsureSession(service::ResponseWriter& w, const service::Request& r);
  void handleInitSession(service::ResponseWriter& w, const service::Request& r);
  void handleGetSessionInfo(service::ResponseWriter& w, const service::Request& r);
  void handleCloseSession(service::ResponseWriter& w, const service::Request& r);
  void handleChatCLI(service::ResponseWriter& w, const service::Request& r);
  void handleProcessFlowNodes(service::ResponseWriter& w, const service::Request& r);
  void handleStopGeneration(service::ResponseWriter& w, const service::Request& r);
  void handleAddMCPToSession(service::ResponseWriter& w, const service::Request& r);
  void handleListMCPServers(service::ResponseWriter& w, const service::Request& r);
  void handleRemoveMCPServer(service::ResponseWriter& w, const service::Request& r);
  void handleOpenMcpWorkDir(service::ResponseWriter& w, const service::Request& r);
  void handleOpenTaskWorkDir(service::ResponseWriter& w, const service::Request& r);
  void handleGetWorkDir(service::ResponseWriter& w, const service::Request& r);
  void handleOpenTaskRecordDir(service::ResponseWriter& w, const service::Request& r);
  void handleGetTaskRecordCount(service::ResponseWriter& w, const service::Request& r);
  void handleClearTaskRecord(service::ResponseWriter& w, const service::Request& r);
  void handleUploadImage(service::ResponseWriter& w, const service::Request& r);
  void handleRemoveImage(service::ResponseWriter& w, const service::Request& r);
  void handleGetTerminalAddress(service::ResponseWriter& w, const service::Request& r);
  void handleGetTaskBackupList(service::ResponseWriter& w, const service::Request& r);

  flowai::FlowAIService* flowAIService;
};

class UniversalAIController : public service::Controller {
 public:
  explicit UniversalAIController(flowai::UniversalAIService* service) : aiService(service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  void handleChat(service::ResponseWriter& w, const service::Request& r);
  void handleStop(service::ResponseWriter& w, const service::Request& r);

  flowai::UniversalAIService* aiService;
};

}  // namespace controller
