#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/db/database.h"
#include "core/store/db_service.h"
#include "integration/program_fixture.h"
#include "support/test_extension.h"

namespace integration {
namespace {

namespace fs = std::filesystem;
using utils::Json;

// Writes until the file system has no block left.
void FillUp(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::string chunk(1 << 20, 'x');
  for (size_t size = chunk.size(); size > 0; size /= 2) {
    while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ASSERT_EQ(errno, ENOSPC);
  ::close(fd);
}

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

std::string StoredStatus(const std::string& run_id) {
  auto r = db::Run([&](db::Conn& c) -> utils::Result<std::string> {
    db::Stmt st = c.Prepare("SELECT status FROM task_executions WHERE run_id = ?");
    st.Bind(run_id);
    return st.Step() ? db::Text(st.Col(0)) : std::string("(no row)");
  });
  return r ? *r : r.error().What();
}

std::string StoredWorkflowStatus(const std::string& root_run_id) {
  auto r = db::Run([&](db::Conn& c) -> utils::Result<std::string> {
    db::Stmt st = c.Prepare("SELECT status FROM workflow_executions WHERE run_id = ?");
    st.Bind(root_run_id);
    return st.Step() ? db::Text(st.Col(0)) : std::string("(no row)");
  });
  return r ? *r : r.error().What();
}

class FullDisk : public ProgramTest {
 protected:
  void TearDown() override {
    ProgramTest::TearDown();
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  // The configuration folder on a small file system of its own, seen by
  // this test and the program it starts only.
  bool MountSmallFolder() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    mount_point_ = cfg();
    fs::create_directories(mount_point_);
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=64m,mode=0700") != 0) return false;
    mounted_ = true;
    return true;
  }

  // The one-step task the runs here start.
  void SaveDiskTask() {
    SaveTask(Json{{"taskId", "t-disk"},
                  {"title", "Disk"},
                  {"steps", Json::array({{{"id", "s1"}, {"action", "openTab"}, {"url", "https://example.com"}}})}});
  }
  // A run of the task that `ext` has taken and reported running, stored
  // as such; none when that fails.
  std::optional<Json> StartRunning(testsupport::TestExtension& ext) {
    Json started = PostJson("/api/v1/task/RunTask", {{"taskId", "t-disk"}});
    EXPECT_TRUE(started.value("success", false)) << started;
    auto task = ext.WaitTask();
    if (!task || !ext.Status(*task, "running")) return std::nullopt;
    const std::string run = task->value("runId", "");
    if (!Eventually([&] { return StoredStatus(run) == "running"; })) return std::nullopt;
    return task;
  }
  // Each of `times` starts through `route` is refused for want of disk
  // space.
  void ExpectRefusedForSpace(const std::string& route, const Json& body, int times) {
    for (int i = 0; i < times; ++i) {
      Json refused = PostJson(route, body);
      EXPECT_FALSE(refused.value("success", true)) << refused;
      EXPECT_TRUE(refused.value("error", "").starts_with("disk full: the run can't be recorded")) << refused;
    }
  }

  fs::path mount_point_;
  bool mounted_ = false;
};

// On a full disk a run that can't be recorded is refused at its start with
// "disk full", the log says so once instead of once per lost row, a run
// that ends meanwhile doesn't read "running", and once space is back every
// run is stored again, the refused end included.
TEST_F(FullDisk, ARunThatCantBeRecordedFailsAtItsStartAndTheLogSaysSoOnce) {
  if (!MountSmallFolder()) GTEST_SKIP() << "needs a mount namespace of its own (root)";
  SaveDiskTask();
  Start();
  testsupport::TestExtension ext;
  ASSERT_TRUE(ConnectExtension(ext));

  auto task = StartRunning(ext);
  ASSERT_TRUE(task);
  const std::string running_run = task->value("runId", "");

  FillUp(mount_point_ / "filler");
  ExpectRefusedForSpace("/api/v1/task/RunTask", {{"taskId", "t-disk"}}, 10);
  EXPECT_FALSE(ext.WaitTask(std::chrono::milliseconds(300))) << "a refused run reached the extension";
  // The running one reports steps and ends while nothing can be written.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(ext.StepComplete(*task, "s" + std::to_string(i)));
  ASSERT_TRUE(ext.Status(*task, "completed"));
  Json page;
  EXPECT_TRUE(Eventually([&] {
    page = PostJson("/api/v1/task/GetTaskExecutions", {{"taskId", "t-disk"}, {"page", 1}, {"page_size", 20}});
    for (const auto& row : page["data"].value("executions", Json::array()))
      if (row.value("RunID", "") == running_run) return row.value("Status", "") == "completed";
    return false;
  })) << "the ended run still reads as running: "
      << page.dump().substr(0, 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(CountLines(ProgramLog(), "disk full"), 1) << ProgramLog();
  EXPECT_EQ(StoredStatus(running_run), "running");  // the disk really is full

  fs::remove(mount_point_ / "filler");
  Json again = PostJson("/api/v1/task/RunTask", {{"taskId", "t-disk"}});
  ASSERT_TRUE(again.value("success", false)) << again;
  auto next = ext.WaitTask();
  ASSERT_TRUE(next);
  const std::string next_run = next->value("runId", "");
  ASSERT_TRUE(ext.Status(*next, "running"));
  ASSERT_TRUE(ext.StepComplete(*next, "s1"));
  ASSERT_TRUE(ext.Status(*next, "completed"));
  EXPECT_TRUE(Eventually([&] { return StoredStatus(next_run) == "completed"; }));
  EXPECT_TRUE(Eventually([&] { return StoredStatus(running_run) == "completed"; }))
      << "the end refused by the full disk was not written once space was back";
  EXPECT_EQ(CountLines(ProgramLog(), "disk space is back"), 1) << ProgramLog();
}

// A workflow run is refused at its start like a task run: no answer of
// success, no task sent, nothing in its History claiming a run, then or
// once space is back.
TEST_F(FullDisk, AWorkflowRunThatCantBeRecordedIsRefusedAtItsStart) {
  if (!MountSmallFolder()) GTEST_SKIP() << "needs a mount namespace of its own (root)";
  SaveDiskTask();
  store::DBService store;
  ASSERT_TRUE(store.SaveWorkflow(utils::DumpJson(OneTaskWorkflow("wf-disk", "t-disk"))));
  Start();
  testsupport::TestExtension ext;
  ASSERT_TRUE(ConnectExtension(ext));

  FillUp(mount_point_ / "filler");
  ExpectRefusedForSpace("/api/v1/workflow/RunWorkflow", {{"workflowId", "wf-disk"}}, 3);
  EXPECT_FALSE(ext.WaitTask(std::chrono::milliseconds(500))) << "a refused run sent its task";

  fs::remove(mount_point_ / "filler");
  auto history = [&] { return Body(Get("/api/v1/workflow-logs/executions?workflowID=wf-disk")); };
  Json before = history();
  EXPECT_TRUE(before.value("success", false)) << before;
  EXPECT_EQ(before["data"].value("total", -1), 0) << before;

  Json ran = PostJson("/api/v1/workflow/RunWorkflow", {{"workflowId", "wf-disk"}});
  ASSERT_TRUE(ran.value("success", false)) << ran;
  EXPECT_TRUE(ext.WaitTask());
  Json after = history();
  EXPECT_EQ(after["data"].value("total", -1), 1) << after;
}

// A run's end that a full disk held is written at the next start, before
// anything there judges the runs a quit left open: the run the user saw
// completed stays completed.
TEST_F(FullDisk, AHeldRunEndOutlivesAQuit) {
  if (!MountSmallFolder()) GTEST_SKIP() << "needs a mount namespace of its own (root)";
  SaveDiskTask();
  Start();
  std::string run_id;
  {
    testsupport::TestExtension ext;
    ASSERT_TRUE(ConnectExtension(ext));
    auto task = StartRunning(ext);
    ASSERT_TRUE(task);
    run_id = task->value("runId", "");

    FillUp(mount_point_ / "filler");
    ASSERT_TRUE(ext.Status(*task, "completed"));
    EXPECT_TRUE(Eventually([&] {
      Json page = PostJson("/api/v1/task/GetTaskExecutions", {{"taskId", "t-disk"}, {"page", 1}, {"page_size", 20}});
      for (const auto& row : page["data"].value("executions", Json::array()))
        if (row.value("RunID", "") == run_id) return row.value("Status", "") == "completed";
      return false;
    })) << "the run does not read as completed";
  }
  EXPECT_EQ(StoredStatus(run_id), "running");  // held: the disk really is full
  Stop();

  fs::remove(mount_point_ / "filler");
  Start();
  EXPECT_TRUE(Eventually([&] { return StoredStatus(run_id) == "completed"; })) << ProgramLog();
  Stop();
  EXPECT_EQ(StoredStatus(run_id), "completed");
}

// Room for run ends a full disk refuses is set aside at start; a start that
// can't set it aside (here its file's place is taken, as a nearly full disk
// refuses it too) goes on, and the UI can tell the user.
TEST_F(FullDisk, AStartWithoutRoomForRunEndsTellsTheUI) {
  Prepare();
  fs::create_directories(cfg() / "held_run_ends");
  Start();
  Json missing = PostJson("/api/v1/system/GetRunEndReserve", Json::object());
  EXPECT_EQ(missing["data"].value("reserved", true), false) << missing;
  EXPECT_NE(missing["data"].value("reason", ""), "") << missing;
  Stop();

  fs::remove(cfg() / "held_run_ends");
  Start();
  Json reserved = PostJson("/api/v1/system/GetRunEndReserve", Json::object());
  EXPECT_EQ(reserved["data"].value("reserved", false), true) << reserved;
  EXPECT_EQ(fs::file_size(cfg() / "held_run_ends"), 64u * 1024);
  Stop();
}

// A workflow that completes while the disk is full reads completed (in
// History, in its saved run's log and to an agent polling it), then, after
// a quit and with space back, still: its end and its node's were held and
// stored at the next start, before the runs a quit left open were judged
// interrupted.
TEST_F(FullDisk, AWorkflowThatCompletesOnAFullDiskStaysCompletedAfterAQuit) {
  if (!MountSmallFolder()) GTEST_SKIP() << "needs a mount namespace of its own (root)";
  SaveDiskTask();
  store::DBService store;
  ASSERT_TRUE(store.SaveWorkflow(utils::DumpJson(OneTaskWorkflow("wf-disk", "t-disk"))));
  Start();
  auto history = [&] {
    Json page = Body(Get("/api/v1/workflow-logs/executions?workflowID=wf-disk"));
    return page["data"].value("executions", Json::array());
  };
  std::string root;
  {
    testsupport::TestExtension ext;
    ASSERT_TRUE(ConnectExtension(ext));
    Json saved = PostJson("/api/v1/workflowrun/Create", {{"workflowId", "wf-disk"}, {"title", "Nightly"}});
    ASSERT_TRUE(saved.value("success", false)) << saved;
    const int64_t saved_id = saved["data"].value("ID", int64_t{0});
    Json ran = PostJson("/api/v1/workflowrun/Run", {{"id", saved_id}});
    ASSERT_TRUE(ran.value("success", false)) << ran;
    auto task = ext.WaitTask();
    ASSERT_TRUE(task);
    ASSERT_TRUE(ext.Status(*task, "running"));
    const std::string run = task->value("runId", "");
    ASSERT_TRUE(Eventually([&] { return StoredStatus(run) == "running"; }));
    const Json rows = history();
    ASSERT_EQ(rows.size(), 1u) << rows;
    root = rows[0].value("RunID", "");

    FillUp(mount_point_ / "filler");
    ASSERT_TRUE(ext.Status(*task, "completed"));
    ASSERT_TRUE(ext.client().Send(utils::DumpJson(
        Json{{"type", "task_completed"}, {"taskId", "t-disk"}, {"runId", run}, {"state", {{"title", "x"}}}})));
    Json row;
    EXPECT_TRUE(Eventually([&] {
      row = history()[0];
      return row.value("Status", "") == "completed";
    })) << "the run does not read as completed: "
        << row << ProgramLog();

    const Json starts = PostJson("/api/v1/workflowrun/GetRunLogs", {{"workflowRunId", saved_id}});
    ASSERT_EQ(starts.value("data", Json::array()).size(), 1u) << starts;
    EXPECT_EQ(starts["data"][0].value("status", ""), "success") << starts;
    // An agent polling the run, or its task, reads them ended as well.
    auto text = [](const Json& result) {
      const Json content = result.is_object() ? result.value("content", Json::array()) : Json::array();
      return utils::ParseJson(content.empty() ? "" : content[0].value("text", "")).value_or(Json());
    };
    const Json polled =
        text(CallGroupTool("workflow", "workflow_run_result", {{"workflow_id", "wf-disk"}, {"run_id", root}}));
    EXPECT_EQ(polled.value("status", ""), "completed") << polled;
    EXPECT_EQ(polled.value("finished", false), true) << polled;
    EXPECT_EQ(polled.value("running_nodes", Json()), Json::array()) << polled;
    EXPECT_EQ(polled.value("completed_nodes", Json::array()).size(), 2u) << "the start and the task node: " << polled;
    const Json task_polled = text(CallGroupTool("task", "task_run_result", {{"task_id", "t-disk"}, {"run_id", run}}));
    EXPECT_EQ(task_polled.value("status", ""), "success") << task_polled;
  }
  EXPECT_EQ(StoredWorkflowStatus(root), "running");  // held: the disk really is full
  Stop();

  fs::remove(mount_point_ / "filler");
  Start();
  EXPECT_TRUE(Eventually([&] { return StoredWorkflowStatus(root) == "completed"; })) << ProgramLog();
  const Json row = history()[0];
  EXPECT_EQ(row.value("Status", ""), "completed") << row;
  EXPECT_EQ(row.value("Error", ""), "") << row;
  EXPECT_EQ(row.value("LastNodeID", ""), "finish") << row;
  Json nodes = Body(Get("/api/v1/workflow-logs/node-executions?runID=" + root));
  for (const auto& n : nodes.value("data", Json::array())) EXPECT_EQ(n.value("Status", ""), "success") << n;
  Stop();
}

}  // namespace
}  // namespace integration
