// The routes of saved runs, a task's or a workflow's: Create, GetAll, Get,
// Update, Delete, Run and GetRunLogs under one prefix. The two kinds differ
// only in names, which `Kind` gives:
//   kPrefix       the routes' common path
//   kServiceName  named in "<name> not initialized"
//   kRuns         the kind of saved run: its keys in requests and answers
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/store/saved_run_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace base {

// All members are static, so no object is ever made: Kind supplies the names at compile time and
// the service pointer travels in the mounted handlers. A handler here takes the service by
// reference, so the frame answers a null service before the handler is reached.
template <class Kind>
class SavedRunRoutes {
 public:
  using Service = store::SavedRunService;

  // Each mounted handler keeps a copy of svc, so the service must outlive the mux. Routes given no
  // method take POST; GetAll takes GET as well, since it reads no body.
  static void Mount(host::ServeMux& mux, Service* svc) {
    // Its type is deduced from an argument that depends on Kind, so the calls below that name a
    // record need the word "template" to parse.
    const Table runs(svc, Kind::kServiceName);
    // The qualifier is needed: inside this class a plain Mount would find the member function.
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
  // The owner's key comes from Kind, so the same record serves tasks and workflows. Just the owner
  // is checked; the other strings reach the service as they were decoded.
  struct CreateRequest {
    static constexpr const char* kName = "CreateSavedRunRequest";
    std::string title, owner_id, client_name, cron, run_config;
    void Read(utils::JsonReader& r) {
      r.Field("title", title)
          .Field(Kind::kRuns.owner_key, owner_id)
          .Field("clientName", client_name)
          .Field("cron", cron)
          .Field("runConfig", run_config);
    }
  };

  // Shared by Get, Delete and Run. Ids are unsigned in the body but signed in the service, so the
  // handlers cast them; values up to 9223372036854775807 keep their meaning. Zero is not refused
  // here and goes on to the service.
  struct IDRequest {
    static constexpr const char* kName = "SavedRunIDRequest";
    uint64_t id = 0;
    void Read(utils::JsonReader& r) { r.Field("id", id); }
  };

  // There is no owner key, so an update cannot name another owner. Plain strings do not record
  // whether a key was present: an empty title and an omitted one look the same to Update.
  struct UpdateRequest {
    static constexpr const char* kName = "UpdateSavedRunRequest";
    uint64_t id = 0;
    std::string title, client_name, cron, run_config;
    void Read(utils::JsonReader& r) {
      r.Field("id", id)
          .Field("title", title)
          .Field("clientName", client_name)
          .Field("cron", cron)
          .Field("runConfig", run_config);
    }
  };

  // The key is named by Kind, unlike the plain "id" of the other requests, so it cannot share
  // their record.
  struct RunLogsRequest {
    static constexpr const char* kName = "GetSavedRunLogsRequest";
    uint64_t saved_run_id = 0;
    void Read(utils::JsonReader& r) { r.Field(Kind::kRuns.saved_run_key, saved_run_id); }
  };

  // Runs before the service check, so a missing owner is reported even when the service is null.
  // The message uses the key the caller has to send.
  static utils::Result<void> CheckCreate(CreateRequest& req) {
    if (req.owner_id.empty()) return utils::Fail(std::string(Kind::kRuns.owner_key) + " is required");
    return {};
  }

  // The stored row is answered through RowJson, while Get and the lists go through ToJson; a
  // change to one form does not reach the other.
  static Response Create(const CreateRequest& req, Service& runs) {
    auto row = runs.Create(req.title, req.owner_id, req.client_name, req.cron, req.run_config);
    if (!row) return Error(row.error().What());
    return Ok(store::RowJson(Kind::kRuns, *row));
  }

  static Response GetAll(Service& runs) { return List(runs.GetAll()); }

  static Response Get(const IDRequest& req, Service& runs) {
    auto run = runs.Get(static_cast<int64_t>(req.id));
    if (!run) return Error(run.error().What());
    return Ok(store::ToJson(Kind::kRuns, *run));
  }

  // A success is sent as {"success":true,"data":{"success":true}}, because Done puts its own
  // object inside the envelope.
  static Response Update(const UpdateRequest& req, Service& runs) {
    return Done(runs.Update(static_cast<int64_t>(req.id), req.title, req.client_name, req.cron, req.run_config));
  }

  static Response Delete(const IDRequest& req, Service& runs) {
    return Done(runs.Delete(static_cast<int64_t>(req.id)));
  }

  static Response Run(const IDRequest& req, Service& runs) {
    auto run_id = runs.Run(static_cast<int64_t>(req.id));
    if (!run_id) return Error(run_id.error().What());
    return Ok(utils::Json{{"runId", *run_id}});
  }

  static Response GetRunLogs(const RunLogsRequest& req, Service& runs) {
    return List(runs.GetRunLogs(static_cast<int64_t>(req.saved_run_id)));
  }

  // Update and Delete answer a success inside the envelope's data.
  template <class R>
  static Response Done(const R& done) {
    if (!done) return Error(done.error().What());
    return Ok(utils::Json{{"success", true}});
  }

  // Serves both saved runs and their logs; the ToJson overload is picked by the row's type.
  // Starting from an array makes an empty result [] and not null.
  template <class R>
  static Response List(const R& rows) {
    if (!rows) return Error(rows.error().What());
    utils::Json out = utils::Json::array();
    for (const auto& row : *rows) out.push_back(store::ToJson(Kind::kRuns, row));
    return Ok(out);
  }
};

}  // namespace base
