#include "routes/market_test_controller.h"

#include "cloud/market_test_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using base::SendError;
using base::SendResponse;
using host::Request;
using host::ResponseWriter;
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

base::Response AnswerSuccess(const utils::Result<void>& r) {
  if (!r) return base::Error(r.error().What());
  return base::Ok(Json{{"success", true}});
}

Json Logs(const std::vector<cloud::MarketTestLogDTO>& logs) { return utils::EncodeJson(logs); }

}  // namespace

void MarketTestController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/markettest/", {
      base::Route<StartBatchTestRequest>("Start").BadBody(kBadBody).Need(marketTestService, "marketTestService").Call([this](StartBatchTestRequest& req, auto& s) {
        return AnswerSuccess(s.StartBatchTest(req.Force));
      }),
      base::Route("Resume").Need(marketTestService, "marketTestService").Call([this](auto& s) {
        return AnswerSuccess(s.ResumeBatchTest());
      }),
      base::Route("GetUnfinished", base::kGetOrPost).Need(marketTestService, "marketTestService").Call([this](auto& s) {
        auto batch = s.GetUnfinishedBatch();
        if (!batch) return base::Error(batch.error().What());
        return base::Ok(Json{{"batch", *batch ? ToJson(**batch) : Json()}});
      }),
      base::Route("Progress").Need(marketTestService, "marketTestService").Call([this](auto& s) {
        auto logs = s.GetTestProgress();
        if (!logs) return base::Error(logs.error().What());
        utils::JsonWriter out;
        out.Put("logs", Logs(*logs)).Put("isRunning", s.IsRunning());
        return base::Ok(out.Take());
      }),
      base::Route("Stop").Need(marketTestService, "marketTestService").Call([this](auto& s) {
        return AnswerSuccess(s.StopBatchTest());
      }),
      base::Route<GetHistoryRequest>("History").BadBody(kBadBody).Need(marketTestService, "marketTestService").Call([this](GetHistoryRequest& req, auto& s) {
        const int64_t page = req.Page <= 0 ? 1 : req.Page;
        const int64_t page_size = req.PageSize <= 0 ? 20 : req.PageSize;
        auto history = s.GetTestHistory(page, page_size);
        if (!history) return base::Error(history.error().What());
        utils::JsonWriter out;
        out.Put("batches", utils::EncodeJson(history->first))
            .Put("total", history->second)
            .Put("page", page)
            .Put("pageSize", page_size);
        return base::Ok(out.Take());
      }),
      base::Route("Status", base::kGetOrPost).Need(marketTestService, "marketTestService").Call([this](auto& s) {
        utils::JsonWriter out;
        out.Put("isRunning", s.IsRunning()).Put("currentBatchId", s.GetCurrentBatchID());
        return base::Ok(out.Take());
      }),
      base::Route("BatchDetails").Need(marketTestService, "marketTestService").Call([this](auto& s) {
        auto logs = s.GetTestProgress();
        if (!logs) return base::Error(logs.error().What());
        return base::Ok(Json{{"logs", Logs(*logs)}});
      }),
      base::Route<RetryItemRequest>("RetryItem").BadBody(kBadBody).Need(marketTestService, "marketTestService")
          .Check([](RetryItemRequest& req) -> utils::Result<void> {
            if (req.ItemID.empty()) return utils::Fail("itemId 不能为空");
            return {};
          }).Call([this](RetryItemRequest& req, auto& s) {
        return AnswerSuccess(s.RetryBatchItem(req.ItemID));
      }),
  });
}

}  // namespace routes
