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
class FakeStarter : public store::SavedRunStarter {
 public:
  utils::Result<store::SavedRunStart> Start(const db::SavedRun& run) override {
    owners.push_back(run.owner_id);
    if (!fail_with.empty()) return utils::Fail(fail_with);
    return store::SavedRunStart{"run-" + std::to_string(owners.size()), client, ""};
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
  const store::SavedRunKind& other;
  std::string owner_key, row_owner, saved_run_key;  // the keys of answers
  std::string not_found;
  // An execution row, ended before its start is recorded, for run "run-2"
  // of owner "W1".
  std::string ended_run_sql;
  std::string status_while_unknown;  // of "run-1", which has no execution row
};

const KindCase kKinds[] = {
    {store::kTaskRuns, store::kWorkflowRuns, "taskId", "TaskID", "taskRunId", "task run",
     "INSERT INTO task_executions (run_id, type, task_id, status, start_time, created_at, updated_at) VALUES "
     "('run-2', 'normal', 'W1', 'success', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
     ""},
    {store::kWorkflowRuns, store::kTaskRuns, "workflowId", "WorkflowID", "workflowRunId", "workflow run",
     "INSERT INTO workflow_executions (run_id, workflow_id, status, start_time, end_time, created_at, updated_at) "
     "VALUES ('run-2', 'W1', 'completed', '2026-01-01T00:00:00Z', '2026-01-01T00:00:01Z', '2026-01-01T00:00:00Z', "
     "'2026-01-01T00:00:00Z')",
     "running"},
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
    const std::string owned = std::string(c.kind.tables.owner_column) + " = 'W1'";
    EXPECT_EQ(Count(c.kind.tables.table, owned), "1");
    EXPECT_EQ(Count(c.other.tables.table, "1"), "0");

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
    EXPECT_EQ(Count(c.kind.tables.table, owned), "0");
    // An empty cron on create only makes sure no job is left for the id.
    EXPECT_EQ(scheduler.calls,
              (std::vector<FakeScheduler::Call>{
                  {c.kind.type, id, "add "}, {c.kind.type, id, "add @hourly"}, {c.kind.type, id, "remove"}}));
  }
}

TEST_F(SavedRunServiceTest, EachKindRecordsItsStartsAndReadsTheirStatus) {
  for (const auto& c : kKinds) {
    SCOPED_TRACE(std::string(c.kind.noun));
    FakeStarter starter;
    store::SavedRunService svc(c.kind, starter);
    const int64_t id = svc.Create("t", "W1", "", "", "").value().id;
    Exec(c.ended_run_sql);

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
    EXPECT_EQ((*logs)[0].status, "success");
    EXPECT_EQ((*logs)[1].status, c.status_while_unknown);
    for (const auto& l : *logs) {
      EXPECT_EQ(l.client_name, "picked");
      EXPECT_EQ(l.saved_run_id, id);
    }
    const Json log = store::ToJson(c.kind, (*logs)[0]);
    EXPECT_EQ(Keys(log), (std::vector<std::string>{"id", c.saved_run_key, "runId", "clientName", "runTime", "status"}));
    EXPECT_EQ(log[c.saved_run_key], id);
    EXPECT_EQ(svc.Get(id)->run_count, 2);

    ASSERT_TRUE(svc.Delete(id));
    EXPECT_EQ(Count(c.kind.tables.log_table, std::string(c.kind.tables.log_key) + " = " + std::to_string(id)), "0");
  }
}

}  // namespace
}  // namespace storetest
