#include "routes/market_test_controller.h"

#include "cloud/market_test_service.h"
#include "routes/base/response.h"

namespace controller {

using base::SendError;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
using utils::Json;

namespace {

// These routes word an undecodable body in their own text.
constexpr const char* kBadBody = "无效的请求体";

struct StartBatchTestRequest {
  static constexpr const char* kName = "StartBatchTestRequest";
  bool Force = false;
  void Read(utils::JsonReader& r) { r.Field("force", Force); }
};

struct GetHistoryRequest {
  static constexpr const char* kName = "GetHistoryRequest";
  int64_t Page = 0, PageSize = 0;
  void Read(utils::JsonReader& r) { r.Field("page", Page).Field("pageSize", PageSize); }
};

struct RetryItemRequest {
  static constexpr const char* kName = "RetryItemRequest";
  std::string ItemID;
  void Read(utils::JsonReader& r) { r.Field("itemId", ItemID); }
};

void AnswerSuccess(ResponseWriter& w, const utils::Result<void>& r) {
  if (!r) return SendError(w, r.error().What());
  SendResponse(w, Json{{"success", true}});
}

Json Logs(const std::vector<service::MarketTestLogDTO>& logs) { return utils::EncodeJson(logs); }

}  // namespace

void MarketTestController::RegisterRoutes(service::ServeMux& mux) {
  base::MountRoutes(mux, "/api/v1/markettest/", this, {
      {"Start", &MarketTestController::handleStart},
      {"Resume", &MarketTestController::handleResume},
      {"GetUnfinished", &MarketTestController::handleGetUnfinished},
      {"Progress", &MarketTestController::handleProgress},
      {"Stop", &MarketTestController::handleStop},
      {"History", &MarketTestController::handleHistory},
      {"Status", &MarketTestController::handleStatus},
      {"BatchDetails", &MarketTestController::handleBatchDetails},
      {"RetryItem", &MarketTestController::handleRetryItem},
  });
}

void MarketTestController::handleStart(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  StartBatchTestRequest req;
  if (!base::DecodeBody(w, r, req, base::kFixed, kBadBody)) return;
  if (!base::RequireService(w, marketTestService, "marketTestService")) return;
  AnswerSuccess(w, marketTestService->StartBatchTest(req.Force));
}

void MarketTestController::handleResume(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  if (!base::RequireService(w, marketTestService, "marketTestService")) return;
  AnswerSuccess(w, marketTestService->ResumeBatchTest());
}

void MarketTestController::handleGetUnfinished(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST", "GET"})) return;
  if (!base::RequireService(w, marketTestService, "marketTestService")) return;
  auto batch = marketTestService->GetUnfinishedBatch();
  if (!batch) return SendError(w, batch.error().What());
  SendResponse(w, Json{{"batch", *batch ? service::ToJson(**batch) : Json()}});
}

void MarketTestController::handleProgress(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  if (!base::RequireService(w, marketTestService, "marketTestService")) return;
  auto logs = marketTestService->GetTestProgress();
  if (!logs) return SendError(w, logs.error().What());
  utils::JsonWriter out;
  out.Put("logs", Logs(*logs)).Put("isRunning", marketTestService->IsRunning());
  SendResponse(w, out.Take());
}

void MarketTestController::handleStop(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  if (!base::RequireService(w, marketTestService, "marketTestService")) return;
  AnswerSuccess(w, marketTestService->StopBatchTest());
}

void MarketTestController::handleHistory(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  GetHistoryRequest req;
  if (!base::DecodeBody(w, r, req, base::kFixed, kBadBody)) return;
  if (!base::RequireService(w, marketTestService, "marketTestService")) return;
  const int64_t page = req.Page <= 0 ? 1 : req.Page;
  const int64_t page_size = req.PageSize <= 0 ? 20 : req.PageSize;
  auto history = marketTestService->GetTestHistory(page, page_size);
  if (!history) return SendError(w, history.error().What());
  utils::JsonWriter out;
  out.Put("batches", utils::EncodeJson(history->first))
      .Put("total", history->second)
      .Put("page", page)
      .Put("pageSize", page_size);
  SendResponse(w, out.Take());
}

void MarketTestController::handleStatus(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST", "GET"})) return;
  if (!base::RequireService(w, marketTestService, "marketTestService")) return;
  utils::JsonWriter out;
  out.Put("isRunning", marketTestService->IsRunning()).Put("currentBatchId", marketTestService->GetCurrentBatchID());
  SendResponse(w, out.Take());
}

void MarketTestController::handleBatchDetails(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  if (!base::RequireService(w, marketTestService, "marketTestService")) return;
  auto logs = marketTestService->GetTestProgress();
  if (!logs) return SendError(w, logs.error().What());
  SendResponse(w, Json{{"logs", Logs(*logs)}});
}

void MarketTestController::handleRetryItem(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  RetryItemRequest req;
  if (!base::DecodeBody(w, r, req, base::kFixed, kBadBody)) return;
  if (req.ItemID.empty()) return SendError(w, "itemId 不能为空");
  if (!base::RequireService(w, marketTestService, "marketTestService")) return;
  AnswerSuccess(w, marketTestService->RetryBatchItem(req.ItemID));
}

}  // namespace controller
