// The routes of saved runs, a task's or a workflow's: Create, GetAll, Get,
// Update, Delete, Run and GetRunLogs under one prefix. The two kinds differ
// only in names and in the service behind them, which `Kind` gives:
//   Service       the saved-run service
//   kPrefix       the routes' common path
//   kServiceName  named in "<name> not initialized"
//   kOwnerKey     the id of what a saved run starts, required by Create
//   kLogsKey      the saved run's id in GetRunLogs
//   kCreate, kGetAll, kGet, kUpdate, kDelete, kRun
//                 the service's member functions behind those routes
//   Row           the answer of Create, from the stored row
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace base {

template <class Kind>
class SavedRunRoutes {
 public:
  using Service = typename Kind::Service;

  static void Mount(host::ServeMux& mux, Service* svc) {
    const Table runs(svc, Kind::kServiceName);
    base::Mount(mux, Kind::kPrefix,
                {
                    runs.template Route<CreateRequest>("Create").Check(CheckCreate).Call(Create),
                    runs.Route("GetAll", kGetOrPost).Call(GetAll),
                    runs.template Route<IDRequest>("Get").Call(Get),
                    runs.template Route<UpdateRequest>("Update").Call(Update),
                    runs.template Route<IDRequest>("Delete").Call(Delete),
                    runs.template Route<IDRequest>("Run").Call(Run),
                    runs.template Route<RunLogsRequest>("GetRunLogs").Call(GetRunLogs),
                });
  }

 private:
  struct CreateRequest {
    static constexpr const char* kName = "CreateSavedRunRequest";
    std::string title, ownerId, clientName, cron, runConfig;
    void Read(utils::JsonReader& r) {
      r.Field("title", title)
          .Field(Kind::kOwnerKey, ownerId)
          .Field("clientName", clientName)
          .Field("cron", cron)
          .Field("runConfig", runConfig);
    }
  };

  struct IDRequest {
    static constexpr const char* kName = "SavedRunIDRequest";
    uint64_t id = 0;
    void Read(utils::JsonReader& r) { r.Field("id", id); }
  };

  struct UpdateRequest {
    static constexpr const char* kName = "UpdateSavedRunRequest";
    uint64_t id = 0;
    std::string title, clientName, cron, runConfig;
    void Read(utils::JsonReader& r) {
      r.Field("id", id)
          .Field("title", title)
          .Field("clientName", clientName)
          .Field("cron", cron)
          .Field("runConfig", runConfig);
    }
  };

  struct RunLogsRequest {
    static constexpr const char* kName = "GetSavedRunLogsRequest";
    uint64_t savedRunId = 0;
    void Read(utils::JsonReader& r) { r.Field(Kind::kLogsKey, savedRunId); }
  };

  static utils::Result<void> CheckCreate(CreateRequest& req) {
    if (req.ownerId.empty()) return utils::Fail(std::string(Kind::kOwnerKey) + " is required");
    return {};
  }

  static Response Create(const CreateRequest& req, Service& runs) {
    auto row = (runs.*Kind::kCreate)(req.title, req.ownerId, req.clientName, req.cron, req.runConfig);
    if (!row) return Error(row.error().What());
    return Ok(Kind::Row(*row));
  }

  static Response GetAll(Service& runs) { return List((runs.*Kind::kGetAll)()); }

  static Response Get(const IDRequest& req, Service& runs) {
    auto run = (runs.*Kind::kGet)(static_cast<int64_t>(req.id));
    if (!run) return Error(run.error().What());
    return Ok(ToJson(*run));
  }

  static Response Update(const UpdateRequest& req, Service& runs) {
    return Done(
        (runs.*Kind::kUpdate)(static_cast<int64_t>(req.id), req.title, req.clientName, req.cron, req.runConfig));
  }

  static Response Delete(const IDRequest& req, Service& runs) {
    return Done((runs.*Kind::kDelete)(static_cast<int64_t>(req.id)));
  }

  static Response Run(const IDRequest& req, Service& runs) {
    auto run_id = (runs.*Kind::kRun)(static_cast<int64_t>(req.id));
    if (!run_id) return Error(run_id.error().What());
    return Ok(utils::Json{{"runId", *run_id}});
  }

  static Response GetRunLogs(const RunLogsRequest& req, Service& runs) {
    return List(runs.GetRunLogs(static_cast<int64_t>(req.savedRunId)));
  }

  // Update and Delete answer a success inside the envelope's data.
  template <class R>
  static Response Done(const R& done) {
    if (!done) return Error(done.error().What());
    return Ok(utils::Json{{"success", true}});
  }

  template <class R>
  static Response List(const R& rows) {
    if (!rows) return Error(rows.error().What());
    utils::Json out = utils::Json::array();
    for (const auto& row : *rows) out.push_back(ToJson(row));
    return Ok(out);
  }
};

}  // namespace base
