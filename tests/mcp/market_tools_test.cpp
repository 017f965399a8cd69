// The market and sharing tools of the task and workflow groups, against the
// real cloud clients and a fake cloud, on the built-in server with a real
// workflow engine for market workflow runs.
#include <gtest/gtest.h>

#include <algorithm>

#include "market_fixture.h"

namespace mcptest {
namespace {

using utils::Json;

// Answers built as name-to-value maps list their keys in ascending order.
bool KeysAscend(const Json& object) {
  // Works because Json keeps keys in the order they were parsed, so the order in the answer's text
  // is what gets compared. An empty object passes.
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return std::is_sorted(keys.begin(), keys.end());
}

// Values that are not usable numbers are replaced or left out, not refused. Page 0 becomes 1,
// page_size -3 becomes 20, category 2.7 becomes 2 and page 4.9 becomes 4. A page given as the
// string "3" is ignored, so the query asks for page 1.
TEST_F(MarketToolsTest, TaskMarketSearchReadsOnlyNumbersAndNeverFails) {
  struct Case {
    Json args;
    std::string query;
  };
  const std::vector<Case> cases = {
      {nullptr, "page=1&page_size=20&type=task"},
      {{{"page", 0}, {"category_id", 2.7}, {"page_size", -3}}, "category_id=2&page=1&page_size=20&type=task"},
      {{{"page", "3"}, {"keyword", "shoe box"}}, "keyword=shoe+box&page=1&page_size=20&type=task"},
      {{{"page", 4.9}, {"page_size", 7}}, "page=4&page_size=7&type=task"},
  };
  for (const auto& c : cases) {
    Ok("task", "task_market_search", c.args);
    EXPECT_EQ(cloud.Requests("/market/search").back().query, c.query) << c.args;
  }
  // Even when the cloud call fails, the tool answers without an error, with an empty page that
  // holds the default page number and size.
  cloud.FailPath("/market/search");
  auto page = utils::ParseJson(Ok("task", "task_market_search", Json::object()));
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, Json({{"items", Json::array()}, {"total", 0}, {"page", 1}, {"page_size", 20}}));

  // A negative category is dropped from the query, and the workflow search differs only in its
  // type.
  Ok("workflow", "workflow_market_search", {{"category_id", -1}});
  EXPECT_EQ(cloud.Requests("/market/search").back().query, "page=1&page_size=20&type=workflow");
}

TEST_F(MarketToolsTest, TaskGetRunAndShare) {
  cloud.PublishTask(
      {{"task_id", "m1"},
       {"title", "Watch"},
       {"task_data", {{"steps", Json::array({{{"action", "openTab"}, {"url", "https://example.com"}}})}}}});
  EXPECT_EQ(Refused("task", "task_market_get", Json::object()), "task_id is required");
  auto first = utils::ParseJson(Ok("task", "task_market_get", {{"task_id", "m1"}}));
  // Getting the same market task twice must give the same local id, so a repeated download does
  // not add a second local task.
  auto again = utils::ParseJson(Ok("task", "task_market_get", {{"task_id", "m1"}}));
  ASSERT_TRUE(first && again);
  EXPECT_EQ((*first)["remote_task_id"], "m1");
  EXPECT_EQ((*again)["task_id"], (*first)["task_id"]);
  EXPECT_EQ(Refused("task", "task_market_get", {{"task_id", "zz"}}),
            "Failed to download task: remote download failed: task not found");

  auto run = utils::ParseJson(Ok("task", "task_market_run", {{"task_id", "m1"}, {"input_data", "{\"q\":1}"}}));
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)["success"], true);
  EXPECT_EQ((*run)["run_id"], "run-1");
  // The runner is handed the market id, and the run id in the answer is the one the fake runner
  // gave.
  EXPECT_EQ(runner.runs.back().task_id, "m1");
  EXPECT_EQ(Refused("task", "task_market_run", {{"task_id", "m1"}, {"input_data", 5}}),
            "Invalid input_data JSON: must be JSON object string or object");

  const std::string local = (*first)["task_id"];
  // Status is matched with its case, so "Public" is refused. With a valid status the same task is
  // still refused, because it was downloaded and is not the user's own.
  EXPECT_EQ(Refused("task", "task_share", {{"task_id", local}, {"status", "Public"}}),
            "status must be one of: public, private");
  EXPECT_EQ(Refused("task", "task_share", {{"task_id", local}}), "status is required");
  EXPECT_EQ(Refused("task", "task_share", {{"task_id", local}, {"status", "public"}}),
            "Failed to share task: CannotShareDownloadedTask");
  ASSERT_TRUE(dbService.SaveTask(R"({"taskId":"own","title":"Own","steps":[]})"));
  // The config is valid JSON but an object, where a list of fields is wanted. Calling rfind with
  // position 0 can match only at the start, so comparing with 0 is a prefix test.
  EXPECT_EQ(Refused("task", "task_share", {{"task_id", "own"}, {"status", "public"}, {"config", "{\"a\":1}"}})
                .rfind("Invalid config_schema JSON: ", 0),
            0u);

  auto shared = utils::ParseJson(Ok("task", "task_share", {{"task_id", "own"}, {"status", "public"}}));
  ASSERT_TRUE(shared);
  // The cloud uses other words than the tool: public is sent as "draft" and private as "share".
  // The answer repeats the caller's word, and the private share also returns a key.
  EXPECT_EQ(cloud.Requests("/tasks").back().JsonBody()["status"], "draft");
  EXPECT_EQ(*shared, Json({{"message", "Task shared successfully with status: public"},
                           {"status", "public"},
                           {"success", true},
                           {"task_id", "own"}}));
  shared = utils::ParseJson(Ok("task", "task_share",
                               {{"task_id", "own"},
                                {"status", "private"},
                                {"config", R"([{"keyPath":"q","type":"string","defaultValue":"x"}])"}}));
  ASSERT_TRUE(shared);
  EXPECT_EQ(cloud.Requests("/tasks").back().JsonBody()["status"], "share");
  EXPECT_EQ(cloud.Requests("/tasks").back().JsonBody()["config_schema"][0]["keyPath"], "q");
  EXPECT_FALSE((*shared)["share_key"].get<std::string>().empty());
}

TEST_F(MarketToolsTest, AMarketWorkflowRunsOnACopyThatGoesAwayWhenTheRunEnds) {
  // The name is blank, so the local copy must get one made from the market id. The nodes and edges
  // are published as JSON text, the form in which the market delivers them.
  Json graph = Graph("t-any");
  cloud.PublishWorkflow("cw1", {{"workflow",
                                 {{"name", "  "},
                                  {"nodes_json", utils::DumpJson(graph["nodes"])},
                                  {"edges_json", utils::DumpJson(graph["edges"])},
                                  {"cronExpression", "0 0 9 * * *"},
                                  {"entryTaskId", "t-any"}}}});
  auto got = utils::ParseJson(Ok("workflow", "workflow_market_get", {{"workflow_id", "cw1"}, {"share_key", 5}}));
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)["workflow"].contains("nodes_json"));
  // A share_key that is not a string is ignored, so it does not appear in the query.
  EXPECT_EQ(cloud.Requests("/workflow/download").back().query, "workflow_id=cw1");

  auto run = utils::ParseJson(Ok("workflow", "workflow_market_run", {{"workflow_id", "cw1"}}));
  ASSERT_TRUE(run);
  const std::string local = (*run)["local_workflow_id"], run_id = (*run)["run_id"];
  // The copy can be examined here because the run is held at its task node until the test reports
  // that task finished.
  auto copy = dbService.GetWorkflow(local);
  ASSERT_TRUE(copy) << copy.error().What();
  EXPECT_EQ(copy->name, "market-workflow-cw1");
  EXPECT_EQ(copy->remote_workflow_id, "cw1");
  EXPECT_EQ(copy->cron_expression, "0 0 9 * * *");
  EXPECT_EQ(copy->entry_task_id, "t-any");
  EXPECT_TRUE(KeysAscend(*run)) << run->dump();
  // The engine starts the node's task on its own time, so the test waits for the runner's record
  // and takes its lock to look at it. Without the wait, back() below could be called on an empty
  // list.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(runner.mu);
    return !runner.runs.empty();
  }));
  EXPECT_EQ(cleaner->Watching(), 1u);

  std::string node_run;
  {
    std::lock_guard lock(runner.mu);
    node_run = runner.runs.back().state.value("runId", "");
  }
  // The engine is told about the node's own run id, read from the state the runner recorded. The
  // inner scope has released the runner's lock by now, so the engine is free to call the runner.
  engine->OnTaskFinished("t-any", node_run, Json::object());
  // The copy is removed some time after the run ends, not within the call above, so its
  // disappearance has to be waited for.
  EXPECT_TRUE(Eventually([&] { return !dbService.GetWorkflow(local); }, std::chrono::seconds(10)));
  EXPECT_EQ(cleaner->Watching(), 0u);
  EXPECT_EQ(dbService.GetAllWorkflows()->size(), 0u);
}

// The wording shows how far each attempt got. "flat" and "nope" fail while the copy is being
// prepared; "empty" passes that stage and fails to run, having no nodes, so its copy has to be
// taken back. Bad inputs are refused as well, and in the end neither a workflow nor a watched run
// remains.
TEST_F(MarketToolsTest, AMarketWorkflowThatCannotStartLeavesNoCopy) {
  cloud.PublishWorkflow("empty", {{"workflow", {{"name", "Empty"}}}});
  cloud.PublishWorkflow("flat", {{"workflow", "not an object"}});
  EXPECT_EQ(Refused("workflow", "workflow_market_run", {{"workflow_id", "empty"}})
                .rfind("Failed to run market workflow: ", 0),
            0u);
  EXPECT_EQ(Refused("workflow", "workflow_market_run", {{"workflow_id", "flat"}}),
            "Failed to prepare market workflow: invalid workflow data format");
  EXPECT_EQ(Refused("workflow", "workflow_market_run", {{"workflow_id", "nope"}}),
            "Failed to prepare market workflow: workflow not found");
  EXPECT_EQ(Refused("workflow", "workflow_market_run", {{"workflow_id", "empty"}, {"inputs", "null"}}),
            "Invalid inputs JSON: must be a JSON object");
  EXPECT_EQ(dbService.GetAllWorkflows()->size(), 0u);
  EXPECT_EQ(cleaner->Watching(), 0u);
}

// Shares one workflow twice, first without a graph and then with one.
TEST_F(MarketToolsTest, WorkflowShareSendsTheStoredGraphAndKeepsTheWorkflowAsItWas) {
  auto id = dbService.CreateWorkflow("Mine");
  ASSERT_TRUE(id);
  EXPECT_EQ(Refused("workflow", "workflow_share", {{"workflow_id", *id}, {"status", "Private"}}),
            "status must be one of: public, private");
  auto shared = utils::ParseJson(Ok("workflow", "workflow_share", {{"workflow_id", *id}, {"status", "public"}}));
  ASSERT_TRUE(shared);
  Json sent = cloud.Requests("/workflow/share").back().JsonBody();
  EXPECT_EQ(sent["share_type"], "draft");
  // A workflow with no stored graph is sent without the field, not with an empty list. A public
  // share has no key or link to hand back.
  EXPECT_FALSE(sent.contains("nodes_json"));
  EXPECT_FALSE(shared->contains("share_key"));
  EXPECT_FALSE(shared->contains("share_url"));
  EXPECT_TRUE(KeysAscend(*shared)) << shared->dump();

  Json graph = Graph("t1");
  // Saved under the same id, so the graph is added to the existing workflow, and the next share
  // must send what is stored now.
  Json doc = {{"workflowId", *id}, {"name", "Mine"}, {"nodes", graph["nodes"]}, {"edges", graph["edges"]}};
  ASSERT_TRUE(dbService.SaveWorkflow(utils::DumpJson(doc)));
  shared = utils::ParseJson(Ok("workflow", "workflow_share", {{"workflow_id", *id}, {"status", "private"}}));
  ASSERT_TRUE(shared);
  sent = cloud.Requests("/workflow/share").back().JsonBody();
  EXPECT_EQ(sent["share_type"], "share");
  // The nodes travel as JSON text inside the body, so they are parsed again before the three are
  // counted.
  EXPECT_EQ(utils::ParseJson(sent["nodes_json"].get<std::string>())->size(), 3u);
  EXPECT_EQ((*shared)["status"], "private");
  EXPECT_FALSE((*shared)["share_url"].get<std::string>().empty());
  EXPECT_TRUE(KeysAscend(*shared)) << shared->dump();
  // The link is given to the caller but not written to the stored workflow.
  EXPECT_EQ(dbService.GetWorkflow(*id)->share_link, "");
  EXPECT_EQ(Refused("workflow", "workflow_share", {{"workflow_id", "none"}, {"status", "public"}})
                .rfind("Failed to get workflow: ", 0),
            0u);
}

}  // namespace
}  // namespace mcptest
