#include "core/store/db_service.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/db/db_test_env.h"
#include "core/db/repository.h"
#include "core/store/category_service.h"

namespace {

using utils::Json;

// A list row as the list answers it, read back.
Json RowJson(const store::TaskMetadata& m) {
  std::string text;
  store::AppendJson(text, m);
  auto j = utils::ParseJson(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

class Facade : public dbtest::DbTest {
 protected:
  store::DBService svc_;
};

TEST_F(Facade, SaveTaskValidatesBeforeStoring) {
  struct Case {
    const char* name;
    const char* doc;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"step check", R"({"taskId": "t1", "steps": [{"action": "click", "selector": "#a", "timeout": -1}]})",
       "Task validation failed: Step [0]: Field \"timeout\" must be non-negative (>= 0), got: -1"},
      {"several messages joined",
       R"({"taskId": "t1", "steps": [{"action": "click"}, {"action": "sleep", "timeout": -1}]})",
       "Task validation failed: Step [0]: Action \"click\" requires \"selector\" (string); Step [1]: "},
      {"cron after the steps passed", R"({"taskId": "t1", "cronExpression": "*/5 * * * *", "steps": []})",
       "Cron expression format error "},
      {"typed reading", R"({"taskId": "t1", "steps": [{"action": "click", "timeout": 1.5}]})", ""},
      {"id leaving its folder", R"({"taskId": "../evil", "steps": []})", "invalid task id: ../evil"},
      {"id with a separator", R"({"taskId": "a\\b", "steps": []})", "invalid task id: a\\b"},
      {"id that is a dot", R"({"taskId": ".", "steps": []})", "invalid task id: ."},
  };
  for (const auto& c : cases) {
    auto r = svc_.SaveTask(c.doc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().What().substr(0, c.error_prefix.size()), c.error_prefix) << c.name << ": " << r.error().What();
  }
  // Nesting past the parser's limit is refused before anything recurses.
  auto deep = svc_.SaveTask(R"({"taskId": "t1", "steps": [], "x": )" + std::string(100000, '[') +
                            std::string(100000, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().What().find("maximum depth"), std::string::npos) << deep.error().What();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tasks"), "0");

  ASSERT_TRUE(svc_.SaveTask(R"({"taskId": "t1", "cronExpression": "0 */5 * * * *", "steps": [], "extra": 1})"));
  auto task = svc_.GetTask("t1");
  ASSERT_TRUE(task) << task.error().What();
  EXPECT_EQ(task->cron_expression, "0 */5 * * * *");
}

TEST_F(Facade, UnreadableStoredDocumentIsReported) {
  ASSERT_TRUE(db::SaveTask(R"({"taskId": "t1", "steps": "not a list"})"));
  auto r = svc_.GetTask("t1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What().rfind("failed to parse task data: ", 0), 0u) << r.error().What();
  EXPECT_TRUE(db::IsNotFound(svc_.GetTask("missing").error()));
}

TEST_F(Facade, CreateTaskReturnsTheStoredDocument) {
  auto task = svc_.CreateTask("Fresh");
  ASSERT_TRUE(task) << task.error().What();
  EXPECT_TRUE(std::regex_match(task->task_id, std::regex("[a-zA-Z0-9]{6}")));
  EXPECT_EQ(task->title, "Fresh");
  EXPECT_EQ(task->schema_version, "1.0.0");
  ASSERT_TRUE(task->steps);
  EXPECT_TRUE(task->steps->empty());
}

TEST_F(Facade, TaskListRowsCarryCategoryRunsAndListTimes) {
  auto cat = svc_.CreateCategory("Work");
  ASSERT_TRUE(cat);
  ASSERT_TRUE(db::SaveTask(utils::DumpJson(Json{{"taskId", "a"},
                                                {"title", "A"},
                                                {"categoryId", cat->id},
                                                {"configSchema", R"([{"keyPath":"k","label":"K","type":"number",
                                                   "required":false,"defaultValue":3}])"}})));
  ASSERT_TRUE(db::SaveTask(R"({"taskId": "b", "configSchema": "not json"})"));
  Exec("UPDATE tasks SET created_at = '2025-03-07 14:05:09.123+08:00' WHERE task_id = 'a'");
  Exec(
      "INSERT INTO task_executions (run_id, task_id, deleted_at) VALUES ('1', 'a', NULL), ('2', 'a', NULL), "
      "('3', 'a', '2025-01-01 00:00:00+00:00')");

  auto rows = svc_.GetAllTasks();
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->size(), 2u);
  const auto& a = (*rows)[0].task_id == "a" ? (*rows)[0] : (*rows)[1];
  const auto& b = (*rows)[0].task_id == "a" ? (*rows)[1] : (*rows)[0];
  Json ja = RowJson(a);
  EXPECT_EQ(ja["createdAt"], "2025-03-07 14:05:09");
  EXPECT_EQ(ja["categoryName"], "Work");
  EXPECT_EQ(ja["categoryId"], cat->id);
  EXPECT_EQ(ja["runCount"], 2);
  EXPECT_EQ(ja["configSchema"][0]["defaultValue"], 3);
  Json jb = RowJson(b);
  EXPECT_EQ(jb["runCount"], 0);
  EXPECT_TRUE(jb["configSchema"].is_null());
  EXPECT_TRUE(jb["categoryId"].is_null());
  EXPECT_EQ(jb["categoryName"], "");
  std::vector<std::string> keys;
  for (auto it = jb.begin(); it != jb.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "taskId", "title", "schemaVersion", "description", "cronExpression",
                                            "configSchema", "remoteTaskId", "shareLink", "categoryId", "categoryName",
                                            "createdAt", "updatedAt", "runCount"}));
}

TEST_F(Facade, ConfigSchemaUpdateKeepsTextAndWritesOtherValues) {
  ASSERT_TRUE(svc_.SaveTask(R"({"taskId": "t1", "steps": []})"));
  ASSERT_TRUE(svc_.UpdateTaskConfigSchema("t1", "as is"));
  EXPECT_EQ(Scalar("SELECT config_schema FROM tasks"), "as is");
  ASSERT_TRUE(svc_.UpdateTaskConfigSchema("t1", Json::array({{{"keyPath", "a<b"}}})));
  EXPECT_EQ(Scalar("SELECT config_schema FROM tasks"), R"([{"keyPath":"a\u003cb"}])");
  EXPECT_TRUE(*svc_.UnscopedGetTask("t1"));
  EXPECT_FALSE(*svc_.UnscopedGetTask("t2"));
}

TEST_F(Facade, AIConfigIsStoredSealedAndReadPlain) {
  Json empty = *svc_.GetAIConfig();
  EXPECT_EQ(empty, Json::object());

  Json cfg = {{"deepseek", {{"apiKey", "sk-secret-123"}, {"model", "deepseek-chat"}}},
              {"gemini_cli", {{"name", "Mine"}, {"type", "cli"}}}};
  ASSERT_TRUE(svc_.SaveAIConfig(cfg));
  std::string stored = Scalar("SELECT value FROM configs WHERE key = 'ai_config'");
  EXPECT_EQ(stored.find("sk-secret"), std::string::npos);
  EXPECT_EQ(Scalar("SELECT description FROM configs WHERE key = 'ai_config'"), "AI Configuration");

  auto read = svc_.GetAIConfig();
  ASSERT_TRUE(read) << read.error().What();
  EXPECT_EQ((*read)["deepseek"]["apiKey"], "sk-secret-123");
  EXPECT_EQ((*read)["gemini_cli"]["name"], "Mine");
  EXPECT_EQ((*read)["claude_cli"], (Json{{"name", "Claude CLI"}, {"type", "cli"}}));
  EXPECT_EQ((*read)["qwen_cli"], (Json{{"name", "Qwen CLI"}, {"type", "cli"}}));
  // The added entries are not written back.
  EXPECT_EQ(Scalar("SELECT value FROM configs WHERE key = 'ai_config'"), stored);
}

TEST_F(Facade, AIConfigRowsOfOtherForms) {
  struct Case {
    const char* name;
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"plain object from before encryption", R"({"kimi": {"apiKey": "k"}})", true},
      {"JSON null", "null", true},
      {"not base64", "@@@@", false},
      {"base64 of garbage", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
      {"a JSON list", "[1]", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(svc_.SetConfig("ai_config", c.value, ""));
    auto r = svc_.GetAIConfig();
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_TRUE(r->contains("claude_cli")) << c.name;
    }
  }
  // A plain row from before encryption is sealed the first time it is read.
  ASSERT_TRUE(svc_.SetConfig("ai_config", R"({"kimi": {"apiKey": "k"}})", ""));
  EXPECT_EQ((*svc_.GetAIConfig())["kimi"]["apiKey"], "k");
  const std::string stored = Scalar("SELECT value FROM configs WHERE key = 'ai_config'");
  EXPECT_FALSE(utils::ParseJson(stored)) << stored;
  EXPECT_EQ(stored.find("apiKey"), std::string::npos);
  EXPECT_EQ((*svc_.GetAIConfig())["kimi"]["apiKey"], "k");
}

TEST_F(Facade, RecorderProviderDefault) {
  EXPECT_EQ(svc_.GetRecorderAIProvider(), "deepseek");
  ASSERT_TRUE(svc_.SaveRecorderAIProvider(""));
  EXPECT_EQ(svc_.GetRecorderAIProvider(), "");
  ASSERT_TRUE(svc_.SaveRecorderAIProvider("kimi"));
  EXPECT_EQ(svc_.GetRecorderAIProvider(), "kimi");
  EXPECT_EQ(Scalar("SELECT description FROM configs WHERE key = 'recorder_ai_provider'"), "Recorder AI Provider");
}

TEST_F(Facade, CategoryInUseIsNotDeleted) {
  store::CategoryService cats(svc_);
  auto c = cats.Create("Busy");
  ASSERT_TRUE(c);
  for (const char* id : {"a", "b", "c"})
    ASSERT_TRUE(svc_.SaveTask(utils::DumpJson(Json{{"taskId", id}, {"categoryId", c->id}, {"steps", Json::array()}})));
  model::WorkflowData w;
  w.workflow_id = "w1";
  w.category_id = static_cast<uint64_t>(c->id);
  ASSERT_TRUE(svc_.SaveWorkflowData(w));
  ASSERT_TRUE(svc_.DeleteTask("c"));

  auto r = cats.Delete(c->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "cannot delete category with 2 tasks and 1 workflows");
  EXPECT_EQ(cats.List()->size(), 1u);

  ASSERT_TRUE(svc_.DeleteTask("a"));
  ASSERT_TRUE(svc_.DeleteTask("b"));
  ASSERT_TRUE(svc_.DeleteWorkflow("w1"));
  ASSERT_TRUE(cats.Delete(c->id));
  EXPECT_TRUE(cats.List()->empty());
  // Deleted rows keep the id they had.
  EXPECT_EQ(Scalar("SELECT category_id FROM tasks WHERE task_id = 'a'"), std::to_string(c->id));
}

TEST_F(Facade, WorkflowSaveChecks) {
  struct Case {
    const char* name;
    const char* doc;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"not a document", R"({"nodes": {"a": 1}})", "invalid workflow JSON: "},
      {"output mapping as object", R"({"nodes": [{"id": "f", "type": "finish", "data": {"outputMapping": {}}}]})",
       "invalid workflow JSON: "},
      {"bad cron", R"({"workflowId": "w", "cronExpression": "nope"})", "Cron expression format error "},
      {"graph", R"({"workflowId": "w", "nodes": [{"id": "a", "type": "start"}, {"id": "a", "type": "start"}],
                    "edges": [{"id": "e", "source": "a", "target": "zz"}]})",
       "Workflow validation failed: Duplicate Node ID found: a; Edge e references non-existent Target Node: zz"},
      {"id leaving its folder", R"({"workflowId": "../evil"})", "invalid workflow id: ../evil"},
      {"id with a separator", R"({"workflowId": "a/b"})", "invalid workflow id: a/b"},
  };
  for (const auto& c : cases) {
    auto r = svc_.SaveWorkflow(c.doc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().What().substr(0, c.error_prefix.size()), c.error_prefix) << c.name << ": " << r.error().What();
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM workflows"), "0");

  // A workflow without an id could never be addressed again: refused.
  auto no_id = svc_.SaveWorkflow(R"({"name": "first"})");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().What(), "workflowId is required");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM workflows"), "0");
}

TEST_F(Facade, CopyWorkflowTakesGraphButNotScheduleOrLinks) {
  ASSERT_TRUE(svc_.SaveWorkflow(R"({"workflowId": "src001", "name": "Flow", "description": "d",
      "remoteWorkflowId": "r", "shareLink": "https://s", "cronExpression": "0 0 * * * *", "categoryId": 2,
      "entryTaskId": "n1", "nodes": [{"id": "n1", "type": "start"}], "edges": []})"));
  auto id = svc_.CopyWorkflow("src001");
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_TRUE(std::regex_match(*id, std::regex("[A-Za-z0-9]{6}")));
  EXPECT_NE(*id, "src001");
  auto copy = svc_.GetWorkflow(*id);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name, "Flow (Copy)");
  EXPECT_EQ(copy->description, "d");
  EXPECT_EQ(copy->entry_task_id, "n1");
  ASSERT_EQ(copy->nodes->size(), 1u);
  EXPECT_EQ(copy->cron_expression, "");
  EXPECT_EQ(copy->remote_workflow_id, "");
  EXPECT_EQ(copy->share_link, "");
  EXPECT_FALSE(copy->category_id);

  auto missing = svc_.CopyWorkflow("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "failed to get source workflow: record not found");
}

// The list writes its rows as text itself; each must be the bytes the
// general writer gives for the same row, under the keys the UI reads.
TEST(TaskListRow, IsWhatTheGeneralWriterWrites) {
  store::TaskMetadata plain;
  plain.id = 7;
  plain.task_id = "t7";
  plain.title = "Plain";
  plain.created_at = "2025-03-07 14:05:09";
  store::TaskMetadata awkward;
  awkward.id = -1;
  awkward.task_id = "a\\b";
  awkward.title = "Quote \" <b> & \n\t\x01 \xff bad byte, \u2028 and \U0001F600";
  awkward.description = std::string("nul \0 inside", 12);
  awkward.config_schema = Json::parse(R"([{"z":1.5,"a":{"y":null,"b":[1e-7,2]}},"x"])");
  awkward.category_id = 0;
  awkward.category_name = "Caf\u00e9";
  awkward.run_count = 1234567890123;
  const std::vector<std::string> keys = {
      "id",           "taskId",    "title",      "schemaVersion", "description", "cronExpression", "configSchema",
      "remoteTaskId", "shareLink", "categoryId", "categoryName",  "createdAt",   "updatedAt",      "runCount"};
  for (const auto& m : {plain, awkward}) {
    std::string text;
    store::AppendJson(text, m);
    EXPECT_EQ(text, utils::DumpJson(store::ToJson(m))) << m.task_id;
    std::vector<std::string> written;
    const Json row = RowJson(m);
    for (const auto& [k, v] : row.items()) written.push_back(k);
    EXPECT_EQ(written, keys);
  }
  EXPECT_EQ(RowJson(awkward)["configSchema"], utils::SortedKeys(awkward.config_schema));
  EXPECT_EQ(RowJson(plain)["categoryId"], nullptr);
}

TEST_F(Facade, WorkflowListRows) {
  auto id = svc_.CreateWorkflow("Empty");
  ASSERT_TRUE(id);
  EXPECT_EQ(Scalar("SELECT nodes || edges FROM workflows"), "[][]");
  Exec("INSERT INTO workflow_executions (run_id, workflow_id) VALUES ('1', '" + *id + "'), ('2', '" + *id + "')");
  auto rows = svc_.GetAllWorkflows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  Json j = ToJson((*rows)[0]);
  EXPECT_EQ(j["workflowId"], *id);
  EXPECT_EQ(j["name"], "Empty");
  EXPECT_EQ(j["runCount"], 2);
  EXPECT_TRUE(j["categoryId"].is_null());
  EXPECT_TRUE(std::regex_match(j["updatedAt"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

class FakeMCP : public store::MCPServiceInterface {
 public:
  utils::Result<void> AddMCPServer(std::string_view key, const config::MCPConfig& cfg) override {
    if (key.empty()) return utils::Fail("key is required");
    entries[std::string(key)] = cfg;
    return {};
  }
  utils::Result<void> DeleteMCPServer(std::string_view key) override {
    entries.erase(std::string(key));
    return {};
  }
  utils::Result<std::map<std::string, config::MCPConfig>> GetMCPConfig() override { return entries; }
  std::map<std::string, config::MCPConfig> entries;
};

TEST_F(Facade, McpServersGoThroughTheRegistry) {
  EXPECT_EQ(svc_.AddMCPServer(R"({"key": "fs"})").error().What(), "mcpService not initialized");
  EXPECT_TRUE(svc_.GetAllMCPServers()->empty());

  FakeMCP mcp;
  svc_.SetMCPService(&mcp);
  ASSERT_TRUE(svc_.AddMCPServer(R"({"key": "fs", "name": "Files", "type": "stdio", "command": "npx",
      "args": ["-y"], "env": {"A": "1"}, "tools": [{"name": "ignored"}], "enabled": true})"));
  const auto& fs = mcp.entries.at("fs");
  EXPECT_EQ(fs.command, "npx");
  EXPECT_EQ(*fs.args, std::vector<std::string>{"-y"});
  EXPECT_TRUE(fs.enabled);
  EXPECT_TRUE(fs.tools.empty());
  EXPECT_FALSE(svc_.AddMCPServer(R"({"key": 5})"));
  EXPECT_EQ(svc_.UpdateMCPServer(R"({"name": "no key"})").error().What(), "key is required");

  mcp.entries["fs"].tools = R"([{"name":"read"}])";
  config::MCPConfig bad;
  bad.name = "Bad";
  bad.tools = "not json";
  mcp.entries["bad"] = bad;
  auto all = svc_.GetAllMCPServers().value();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& d : all) {
    if (d.key == "fs")
      EXPECT_EQ(d.tools[0]["name"], "read");
    else
      EXPECT_TRUE(d.tools.is_null());
  }
  Json j = ToJson(all[0]);  // "bad": no args or env
  EXPECT_TRUE(j["args"].is_null());
  EXPECT_TRUE(j["env"].is_null());

  ASSERT_TRUE(svc_.DeleteMCPServer("fs"));
  EXPECT_EQ(mcp.entries.count("fs"), 0u);
}

}  // namespace
