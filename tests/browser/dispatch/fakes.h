// Small fakes for the dispatch's collaborators: a hub that records what is
// sent where, a task logger that records run records, and a storage that
// records emptied folders.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "browser/dispatch/task_data_dirs.h"
#include "browser/ws/plugin_hub.h"
#include "core/logger/task_logger_interface.h"
#include "utils/json.h"
#include "utils/random.h"

namespace browsertest {

// One successful send. Refused sends leave no entry, so back() is the last message that went
// through.
struct Sent {
  std::string how;      // "to:<client id>", "any", "broadcast", "force"
  std::string message;  // as encoded
};

class FakeHub : public browser::PluginHub {
 public:
  std::vector<browser::ClientInfo> clients;
  std::map<std::string, std::string> full;  // client id -> refusal text
  // Succeeds by default. Set it to a failure to make SendToAnyPluginClient refuse with that error.
  utils::Result<void> any_result;
  std::vector<Sent> sent;

  utils::Result<void> SendToPluginClient(const std::string& id, const utils::Json& m) override {
    // Looked up before the client list, so an id in full is refused whether or not it is also in
    // clients.
    if (auto it = full.find(id); it != full.end()) return utils::Fail(it->second);
    for (const auto& c : clients)
      if (c.id == id) {
        sent.push_back({"to:" + id, utils::DumpJson(m)});
        return {};
      }
    return utils::Fail("client " + id + " not found");
  }
  utils::Result<browser::ClientInfo> SendToAnyPluginClient(const utils::Json& m) override {
    if (!any_result) return utils::Fail(any_result.error());
    sent.push_back({"any", utils::DumpJson(m)});
    // This id is fixed and doesn't come from clients, so a later send addressed to it fails unless
    // a test adds such a client.
    return browser::ClientInfo{"any-id", "any"};
  }
  // Succeeds even with no clients, and the mode survives only as the "force" or "broadcast" route.
  utils::Result<void> BroadcastToPluginClients(const utils::Json& m, browser::BroadcastMode mode) override {
    sent.push_back({mode == browser::BroadcastMode::kForceClose ? "force" : "broadcast", utils::DumpJson(m)});
    return {};
  }
  int GetClientCount() const override { return static_cast<int>(clients.size()); }
  std::vector<browser::ClientInfo> GetClients() const override { return clients; }
  // Keeps the order of clients and doesn't sort, so picking the lowest id is left to the code
  // under test.
  std::vector<browser::ClientInfo> GetClientsByName(std::string_view name) const override {
    std::vector<browser::ClientInfo> out;
    for (const auto& c : clients)
      if (c.name == name) out.push_back(c);
    return out;
  }
};

// Keeps run records in memory. Only the three methods that take part in a dispatch change state;
// the queries fail with "unused" or return nothing, and the log calls do nothing.
class FakeTaskLogger : public logger::TaskLoggerInterface {
 public:
  struct Run {
    std::string task_id, config_schema, status;
  };
  std::map<std::string, Run> runs;
  // Holds the ids in the order they were made, so back() is the latest and the size shows whether
  // a new one was needed.
  std::vector<std::string> generated;

  utils::Result<void> EndExecution(const std::string& run_id, model::RunStatus status) override {
    // An unknown run id gets a record here with just a status, so finding a status doesn't prove
    // that the start was logged.
    runs[run_id].status = model::Format(status);
    return {};
  }
  std::string GenerateRunID() override {
    generated.push_back(utils::MustUUID());
    return generated.back();
  }
  utils::Result<void> LogTaskStartParams(const std::string& run_id, const std::string& task_id,
                                         const std::string& schema) override {
    // The first call for a run id wins. A repeated one changes neither the stored schema nor a
    // status already set.
    if (!runs.contains(run_id)) runs[run_id] = {task_id, schema, "pending"};
    return {};
  }

  std::map<std::string, logger::ClientQueueData> GetClientQueues() override { return {}; }
  utils::Result<logger::Page<db::TaskExecution>> GetTaskExecutions(const std::string&, const std::string&,
                                                                   const std::string&, int, int) override {
    return utils::Fail("unused");
  }
  utils::Result<logger::Page<db::TaskLog>> GetTaskLogs(const std::string&, int, int) override {
    return utils::Fail("unused");
  }
  utils::Result<logger::Page<db::TaskLog>> GetTaskLogsSince(const std::string&, int64_t) override {
    return utils::Fail("unused");
  }
  // Like the page queries above, this fails so that a dispatch depending on it would show up in a
  // test.
  utils::Result<logger::TaskStats> GetTodayStatistics() override { return utils::Fail("unused"); }
  utils::Result<void> Log(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&, const utils::Json&) override {
    return {};
  }
  void ProcessLog(const std::string&, std::string_view) override {}
  void ProcessLogNoEmit(const std::string&, std::string_view) override {}
  utils::Result<std::string> StartExecution(const std::string& run_id, const std::string&, const std::string&,
                                            const std::string&, const std::string&) override {
    // Hands back the caller's id and opens no record; records come from LogTaskStartParams or
    // EndExecution.
    return run_id;
  }
};

// Deletes nothing. The prefix tells a run folder from a recording folder, and the list keeps the
// order of the calls.
class FakeStorage : public browser::TaskDataDirs {
 public:
  std::vector<std::string> cleaned;  // "run:<id>", "record:<id>"
  utils::Result<void> CleanRunDataDir(const std::string& id) override {
    cleaned.push_back("run:" + id);
    return {};
  }
  utils::Result<void> CleanRecordingDataDir(const std::string& id) override {
    cleaned.push_back("record:" + id);
    return {};
  }
};

}  // namespace browsertest
