#include "core/store/saved_run_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db/db_test_env.h"

namespace storetest {
namespace {

using store::SavedRunType;
using utils::Json;

// Hands out "run-1", "run-2", ... naming `client`, or fails with `fail_with`.
// Its log statuses mark where each came from: a new row is "running" with
// its run id as the error; a row read back shows "success" for "run-1".
class FakeStarter : public store::SavedRunStarter {
 public:
  utils::Result<store::SavedRunStart> Start(const db::SavedRun& run) override {
    owners.push_back(run.owner_id);
    if (!fail_with.empty()) return utils::Fail(fail_with);
    return store::SavedRunStart{"run-" + std::to_string(owners.size()), client, {}};
  }
  void SetStartStatus(db::Conn&, const store::SavedRunStart& started, db::SavedRunLog& log) override {
    log.status = model::RunStatus::kRunning;
    log.error = started.run_id;
  }
  void FillStatuses(int64_t, std::vector<db::SavedRunLog>& logs) override {
    for (auto& l : logs)
      if (l.run_id == "run-1") l.status = model::RunStatus::kSuccess;
  }
  std::vector<std::string> owners;
  std::string client = "picked";
  std::string fail_with;
};

class FakeScheduler : public store::SavedRunScheduler {
 public:
  struct Call {
    SavedRunType type;
    int64_t id;
    std::string what;  // "add <cron>" or "remove"
    bool operator==(const Call&) const = default;
  };
  utils::Result<void> AddOrUpdateSavedRun(SavedRunType type, int64_t id, std::string_view cron) override {
    calls.push_back({type, id, "add " + std::string(cron)});
    return {};
  }
  utils::Result<void> RemoveSavedRun(SavedRunType type, int64_t id) override {
    calls.push_back({type, id, "remove"});
    return {};
  }
  std::vector<Call> calls;
};

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [key, value] : j.items()) out.push_back(key);
  return out;
}

// What differs between the two kinds, as their users see it.
struct KindCase {
  const store::SavedRunKind& kind;
  std::string owner_key, row_owner, saved_run_key;  // the keys of answers
  std::string not_found;
  std::string table, owner_column, log_table, log_key;
  std::string other_table;  // the other kind's, which must stay empty
  // Whether a start's log row keeps the status and error its starter set.
  bool log_keeps_status;
};

const KindCase kKinds[] = {
    {store::kTaskRuns, "taskId", "TaskID", "taskRunId", "task run", "task_runs", "task_id", "task_run_logs",
     "task_run_id", "workflow_runs", false},
    {store::kWorkflowRuns, "workflowId", "WorkflowID", "workflowRunId", "workflow run", "workflow_runs", "workflow_id",
     "workflow_run_logs", "workflow_run_id", "task_runs", true},
};

class SavedRunServiceTest : public dbtest::DbTest {
 protected:
  std::string Count(std::string_view table, std::string_view where) {
    return Scalar("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + std::string(where));
  }
};

TEST_F(SavedRunServiceTest, EachKindKeepsItsOwnTablesKeysAndSchedule) {
  for (const auto& c : kKinds) {
    SCOPED_TRACE(std::string(c.kind.noun));
    FakeStarter starter;
    FakeScheduler scheduler;
    store::SavedRunService svc(c.kind, starter);
    svc.SetCronService(&scheduler);

    auto row = svc.Create("nightly", "W1", "work", "", R"({"a":1})");
    ASSERT_TRUE(row) << row.error().What();
    const int64_t id = row->id;
    EXPECT_EQ(Keys(store::RowJson(c.kind, *row)),
              (std::vector<std::string>{"ID", "Title", c.row_owner, "ClientName", "Cron", "RunConfig", "CreatedAt",
                                        "UpdatedAt"}));
    EXPECT_EQ(store::RowJson(c.kind, *row)[c.row_owner], "W1");
    const std::string owned = c.owner_column + " = 'W1'";
    EXPECT_EQ(Count(c.table, owned), "1");
    EXPECT_EQ(Count(c.other_table, "1"), "0");

    ASSERT_TRUE(svc.Update(id, "nightly", "work", "@hourly", ""));
    auto dto = svc.Get(id);
    ASSERT_TRUE(dto);
    EXPECT_EQ(dto->owner_id, "W1");
    EXPECT_EQ(Keys(store::ToJson(c.kind, *dto)),
              (std::vector<std::string>{"id", "title", c.owner_key, "clientName", "cron", "runConfig", "runCount",
                                        "createdAt", "updatedAt"}));

    EXPECT_EQ(svc.Get(999).error().What(), c.not_found + " not found: record not found");
    EXPECT_EQ(svc.Run(999).error().What(), c.not_found + " not found: record not found");
    EXPECT_EQ(svc.Update(999, "", "", "", "").error().What(), c.not_found + " not found");
    EXPECT_EQ(svc.Delete(999).error().What(), c.not_found + " not found");

    ASSERT_TRUE(svc.Delete(id));
    EXPECT_EQ(Count(c.table, owned), "0");
    // An empty cron on create only makes sure no job is left for the id.
    EXPECT_EQ(scheduler.calls,
              (std::vector<FakeScheduler::Call>{
                  {c.kind.type, id, "add "}, {c.kind.type, id, "add @hourly"}, {c.kind.type, id, "remove"}}));
  }
}

// The statuses come from the kind's starter: set on a new row (kept only
// where the row has room for them) and filled in when rows are read.
TEST_F(SavedRunServiceTest, EachKindRecordsItsStartsWithTheStartersStatuses) {
  for (const auto& c : kKinds) {
    SCOPED_TRACE(std::string(c.kind.noun));
    FakeStarter starter;
    store::SavedRunService svc(c.kind, starter);
    const int64_t id = svc.Create("t", "W1", "", "", "").value().id;

    for (const char* want : {"run-1", "run-2"}) {
      auto run = svc.Run(id);
      ASSERT_TRUE(run) << run.error().What();
      EXPECT_EQ(*run, want);
    }
    EXPECT_EQ(starter.owners, (std::vector<std::string>{"W1", "W1"}));

    // A failed start is not recorded.
    starter.fail_with = "no way";
    EXPECT_EQ(svc.Run(id).error().What(), "no way");

    auto logs = svc.GetRunLogs(id);
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), 2u);
    EXPECT_EQ((*logs)[0].run_id, "run-2");  // latest first
    EXPECT_EQ((*logs)[0].status, c.log_keeps_status ? "running" : "");
    EXPECT_EQ((*logs)[0].error, c.log_keeps_status ? "run-2" : "");
    EXPECT_EQ((*logs)[1].status, "success");
    for (const auto& l : *logs) {
      EXPECT_EQ(l.client_name, "picked");
      EXPECT_EQ(l.saved_run_id, id);
    }
    const Json log = store::ToJson(c.kind, (*logs)[1]);
    std::vector<std::string> keys{"id", c.saved_run_key, "runId", "clientName", "runTime", "status"};
    if (c.log_keeps_status) keys.push_back("error");
    EXPECT_EQ(Keys(log), keys);
    EXPECT_EQ(log[c.saved_run_key], id);
    EXPECT_EQ(svc.Get(id)->run_count, 2);

    ASSERT_TRUE(svc.Delete(id));
    EXPECT_EQ(Count(c.log_table, c.log_key + " = " + std::to_string(id)), "0");
  }
}

}  // namespace
}  // namespace storetest
