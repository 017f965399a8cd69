/*
 * Puts a batch test service behind HTTP routes. The handlers that start, resume, stop or retry
 * share AnswerSuccess, which reduces a result to a success flag or the error text, while the
 * reading handlers build their own JSON. Nothing is kept here between requests: the logs, the
 * running flag and the current batch id are asked of the service each time.
 */
#include "routes/market_test_controller.h"

#include "cloud/market_test_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using utils::Json;

namespace {

// These routes word an undecodable body in their own text.
constexpr const char* kBadBody = "无效的请求体";

struct StartBatchTestRequest {
  static constexpr const char* kName = "StartBatchTestRequest";
  bool force = false;
  void Read(utils::JsonReader& r) { r.Field("force", force); }
};

// Both start at 0, which GetTestHistory takes as not given.
struct GetHistoryRequest {
  static constexpr const char* kName = "GetHistoryRequest";
  int64_t page = 0, page_size = 0;
  void Read(utils::JsonReader& r) { r.Field("page", page).Field("pageSize", page_size); }
};

struct RetryItemRequest {
  static constexpr const char* kName = "RetryItemRequest";
  std::string item_id;
  void Read(utils::JsonReader& r) { r.Field("itemId", item_id); }
};

base::Response AnswerSuccess(const utils::Result<void>& r) {
  if (!r) return base::Error(r.error().What());
  return base::Ok(Json{{"success", true}});
}

// Gives log entries the same form in the progress and the batch details replies.
Json Logs(const std::vector<cloud::MarketTestLogDTO>& logs) { return utils::EncodeJson(logs); }

base::Response StartBatchTest(const StartBatchTestRequest& req, cloud::MarketTestService& tests) {
  return AnswerSuccess(tests.StartBatchTest(req.force));
}

base::Response ResumeBatchTest(cloud::MarketTestService& tests) { return AnswerSuccess(tests.ResumeBatchTest()); }

// There are three outcomes: a failed lookup is an error, no unfinished batch is a success with
// "batch" set to null, and a found batch is written as JSON.
base::Response GetUnfinishedBatch(cloud::MarketTestService& tests) {
  auto batch = tests.GetUnfinishedBatch();
  if (!batch) return base::Error(batch.error().What());
  // The first star opens the result and the second the batch inside it, so the inner test must
  // come before the second star is used. An empty Json() is written as null.
  return base::Ok(Json{{"batch", *batch ? ToJson(**batch) : Json()}});
}

// A failure to get the logs ends the reply before the running flag is asked for.
base::Response GetTestProgress(cloud::MarketTestService& tests) {
  auto logs = tests.GetTestProgress();
  if (!logs) return base::Error(logs.error().What());
  utils::JsonWriter out;
  out.Put("logs", Logs(*logs)).Put("isRunning", tests.IsRunning());
  return base::Ok(out.Take());
}

base::Response StopBatchTest(cloud::MarketTestService& tests) { return AnswerSuccess(tests.StopBatchTest()); }

base::Response GetTestHistory(const GetHistoryRequest& req, cloud::MarketTestService& tests) {
  // Zero and negative values fall back to the first page and 20 rows: 0 and 0 become page 1 with
  // 20, while page -3 with size 50 becomes page 1 with 50.
  const int64_t page = req.page <= 0 ? 1 : req.page;
  const int64_t page_size = req.page_size <= 0 ? 20 : req.page_size;
  auto history = tests.GetTestHistory(page, page_size);
  if (!history) return base::Error(history.error().What());
  utils::JsonWriter out;
  // The page and size sent back are the ones used for the query, not the ones received, so a
  // caller that sent 0 learns it got page 1.
  out.Put("batches", utils::EncodeJson(history->first))
      .Put("total", history->second)
      .Put("page", page)
      .Put("pageSize", page_size);
  return base::Ok(out.Take());
}

// A lighter answer than GetTestProgress, since no logs are fetched.
base::Response GetTestStatus(cloud::MarketTestService& tests) {
  utils::JsonWriter out;
  out.Put("isRunning", tests.IsRunning()).Put("currentBatchId", tests.GetCurrentBatchID());
  return base::Ok(out.Take());
}

// Takes no batch id: the logs come from the same call GetTestProgress uses, here without the
// running flag.
base::Response GetBatchDetails(cloud::MarketTestService& tests) {
  auto logs = tests.GetTestProgress();
  if (!logs) return base::Error(logs.error().What());
  return base::Ok(Json{{"logs", Logs(*logs)}});
}

base::Response RetryBatchItem(const RetryItemRequest& req, cloud::MarketTestService& tests) {
  return AnswerSuccess(tests.RetryBatchItem(req.item_id));
}

utils::Result<void> CheckRetryBatchItem(RetryItemRequest& req) {
  if (req.item_id.empty()) return utils::Fail("itemId 不能为空");
  return {};
}

}  // namespace

void MarketTestController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table tests(market_test_service_, "marketTestService");
  // Each route with a request struct also sets BadBody; a new one needs it too if it is to keep
  // the same wording for an undecodable body.
  base::Mount(
      mux, "/api/v1/markettest/",
      {
          tests.Route<StartBatchTestRequest>("Start").BadBody(kBadBody).Call(StartBatchTest),
          tests.Route("Resume").Call(ResumeBatchTest),
          tests.Route("GetUnfinished", base::kGetOrPost).Call(GetUnfinishedBatch),
          tests.Route("Progress").Call(GetTestProgress),
          tests.Route("Stop").Call(StopBatchTest),
          tests.Route<GetHistoryRequest>("History").BadBody(kBadBody).Call(GetTestHistory),
          tests.Route("Status", base::kGetOrPost).Call(GetTestStatus),
          tests.Route("BatchDetails").Call(GetBatchDetails),
          tests.Route<RetryItemRequest>("RetryItem").BadBody(kBadBody).Check(CheckRetryBatchItem).Call(RetryBatchItem),
      });
}

}  // namespace routes
