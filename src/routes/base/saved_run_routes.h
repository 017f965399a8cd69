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

#include "routes/base/response.h"

namespace base {

template <class Kind>
class SavedRunRoutes {
 public:
  using Service = typename Kind::Service;

  static void Mount(service::ServeMux& mux, Service* svc) {
    using Handler = void (*)(service::ResponseWriter&, const service::Request&, Service*);
    static constexpr std::pair<const char*, Handler> kRoutes[] = {
        {"Create", &Create}, {"GetAll", &GetAll}, {"Get", &Get},
        {"Update", &Update}, {"Delete", &Delete}, {"Run", &Run},
        {"GetRunLogs", &GetRunLogs},
    };
    for (const auto& [op, handler] : kRoutes)
      mux.HandleFunc(std::string(Kind::kPrefix) + op,
                     WithCORS([svc, handler](service::ResponseWriter& w, const service::Request& r) {
                       handler(w, r, svc);
                     }));
  }

 private:
  using ResponseWriter = service::ResponseWriter;
  using Request = service::Request;
  using Json = utils::Json;
  static constexpr auto kFixed = DecodeFailure::kFixedText;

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

  // Update and Delete answer a success inside the envelope's data.
  static Json Done() { return Json{{"success", true}}; }

  static bool Available(ResponseWriter& w, Service* svc) { return RequireService(w, svc, Kind::kServiceName); }

  static void Create(ResponseWriter& w, const Request& r, Service* svc) {
    if (!AllowMethods(w, r, {"POST"})) return;
    CreateRequest req;
    if (!DecodeBody(w, r, req, kFixed)) return;
    if (req.ownerId.empty()) return SendError(w, std::string(Kind::kOwnerKey) + " is required");
    if (!Available(w, svc)) return;
    auto row = (svc->*Kind::kCreate)(req.title, req.ownerId, req.clientName, req.cron, req.runConfig);
    if (!row) return SendError(w, row.error().What());
    SendResponse(w, Kind::Row(*row));
  }

  static void GetAll(ResponseWriter& w, const Request& r, Service* svc) {
    if (!AllowMethods(w, r, {"POST", "GET"})) return;
    if (!Available(w, svc)) return;
    auto runs = (svc->*Kind::kGetAll)();
    if (!runs) return SendError(w, runs.error().What());
    Json out = Json::array();
    for (const auto& d : *runs) out.push_back(ToJson(d));
    SendResponse(w, out);
  }

  static void Get(ResponseWriter& w, const Request& r, Service* svc) {
    if (!AllowMethods(w, r, {"POST"})) return;
    IDRequest req;
    if (!DecodeBody(w, r, req, kFixed)) return;
    if (!Available(w, svc)) return;
    auto run = (svc->*Kind::kGet)(static_cast<int64_t>(req.id));
    if (!run) return SendError(w, run.error().What());
    SendResponse(w, ToJson(*run));
  }

  static void Update(ResponseWriter& w, const Request& r, Service* svc) {
    if (!AllowMethods(w, r, {"POST"})) return;
    UpdateRequest req;
    if (!DecodeBody(w, r, req, kFixed)) return;
    if (!Available(w, svc)) return;
    auto done =
        (svc->*Kind::kUpdate)(static_cast<int64_t>(req.id), req.title, req.clientName, req.cron, req.runConfig);
    if (!done) return SendError(w, done.error().What());
    SendResponse(w, Done());
  }

  static void Delete(ResponseWriter& w, const Request& r, Service* svc) {
    if (!AllowMethods(w, r, {"POST"})) return;
    IDRequest req;
    if (!DecodeBody(w, r, req, kFixed)) return;
    if (!Available(w, svc)) return;
    auto done = (svc->*Kind::kDelete)(static_cast<int64_t>(req.id));
    if (!done) return SendError(w, done.error().What());
    SendResponse(w, Done());
  }

  static void Run(ResponseWriter& w, const Request& r, Service* svc) {
    if (!AllowMethods(w, r, {"POST"})) return;
    IDRequest req;
    if (!DecodeBody(w, r, req, kFixed)) return;
    if (!Available(w, svc)) return;
    auto run_id = (svc->*Kind::kRun)(static_cast<int64_t>(req.id));
    if (!run_id) return SendError(w, run_id.error().What());
    SendResponse(w, Json{{"runId", *run_id}});
  }

  static void GetRunLogs(ResponseWriter& w, const Request& r, Service* svc) {
    if (!AllowMethods(w, r, {"POST"})) return;
    RunLogsRequest req;
    if (!DecodeBody(w, r, req, kFixed)) return;
    if (!Available(w, svc)) return;
    auto logs = svc->GetRunLogs(static_cast<int64_t>(req.savedRunId));
    if (!logs) return SendError(w, logs.error().What());
    Json out = Json::array();
    for (const auto& l : *logs) out.push_back(ToJson(l));
    SendResponse(w, out);
  }
};

}  // namespace base
