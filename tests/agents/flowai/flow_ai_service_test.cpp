/*
 * Runs the flow chat services against stub agent programs, so that real processes start and their
 * standard input, the published events and the files on disk can be checked. The fixture gives a
 * private home with login files and hands the services their dependencies as lambdas, some of
 * which record their arguments. A test sets a stub's mode, sends a request, then reads the result,
 * the events or the stub's log. The mode has to be set before the call that starts the agent.
 * Tests that stop or overlap a turn run it on a second thread and first wait until the stub has
 * started.
 */
#include "agents/flowai/flow_ai_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <future>
#include <thread>

#include "agents/aicmd/stub_agents.h"
#include "agents/flowai/prompts.h"
#include "agents/flowai/universal_ai_service.h"
#include "support/file_size_cap.h"
#include "utils/log.h"

namespace flowai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Events the services published, in order.
struct Events {
  // Guards list, since a turn run through std::async publishes from another thread than the test
  // body.
  std::mutex mu;
  std::vector<std::pair<std::string, utils::Json>> list;
  void Add(std::string_view topic, utils::Json payload) {
    std::lock_guard lk(mu);
    list.emplace_back(std::string(topic), std::move(payload));
  }
  // Returns copies made under the lock, so the result stays valid while later events are still
  // being added.
  std::vector<std::pair<std::string, utils::Json>> Of(const std::string& topic) {
    std::lock_guard lk(mu);
    std::vector<std::pair<std::string, utils::Json>> out;
    for (auto& e : list)
      if (e.first == topic) out.push_back(e);
    return out;
  }
};

// The dependency lambdas capture this, so a service must not outlive the fixture; each test keeps
// its service as a local.
class FlowAITest : public ::testing::Test {
 protected:
  FlowAITest() {
    stubs.LoggedIn();
    // The folder is only named here, not created: the services have to make what they need below
    // it.
    deps.config_dir = [this]() -> utils::Result<fs::path> { return stubs.home() / "cfg"; };
    deps.publish = [this](std::string_view t, utils::Json p) { events.Add(t, std::move(p)); };
    // Records the path instead of opening a folder window on the machine that runs the tests.
    deps.open_folder = [this](const std::string& p) -> utils::Result<void> {
      opened.push_back(p);
      return {};
    };
    deps.terminal_address = [] { return utils::Json{{"address", "127.0.0.1:4242"}, {"token", "ab12"}}; };
  }

  // Builds a request in "selected" mode with one node, enough to pass the node check. Each call
  // needs an id not used before on the same service, as a repeated one is answered as a replay
  // without running the agent.
  std::string Request(const std::string& id, const std::string& prompt, bool fresh = false,
                      const std::string& task = "t1") {
    utils::Json r = {{"requestId", id},
                     {"taskId", task},
                     {"userPrompt", prompt},
                     {"mode", "selected"},
                     {"selectedNodes", utils::Json::array({{{"id", "n1"}, {"type", "click"}, {"data", {{"x", 1}}}}})},
                     {"allNodes", utils::Json::array()},
                     {"newSession", fresh},
                     {"language", "English"}};
    return utils::DumpJson(r);
  }
  // One assistant message as a single line of JSON, ended by a newline. Stub output passed to Mode
  // has to have this form for the service to find the text in it.
  std::string Answer(const std::string& text) {
    return utils::DumpJson(
               utils::Json{{"type", "assistant"},
                           {"message", {{"content", utils::Json::array({{{"type", "text"}, {"text", text}}})}}}}) +
           "\n";
  }
  // Leaves request_id unset; a test that wants to stop the turn has to set one.
  static UniversalChatRequest ChatRequest(const std::string& scene, const std::string& prompt) {
    UniversalChatRequest req;
    req.provider = "claude";
    req.scene = scene;
    req.user_prompt = prompt;
    return req;
  }
  // What the latest run read: all that follows the last "STDIN " marker, whose 6 characters are
  // skipped. Only meaningful once the turn has returned, and empty if no run was logged.
  std::string LastStdin() {
    const std::string log = stubs.Log("claude");
    const auto at = log.rfind("STDIN ");
    return at == std::string::npos ? "" : log.substr(at + 6);
  }

  // Declared first, so it is destroyed last: the private home and the changed PATH outlast the
  // other members.
  agentstest::StubAgents stubs{"claude", "gemini"};
  Events events;
  std::vector<std::string> opened;
  FlowAIDeps deps;
};

TEST_F(FlowAITest, AnswersBecomeNodeEdits) {
  FlowAIService svc(deps);
  // action_or_error is the expected action when ok is set and the error text otherwise. When
  // structured is false, a successful answer must also come back unchanged as the message.
  struct Case {
    std::string answer;
    bool ok;
    std::string action_or_error;
    bool structured;
  };
  // A fenced object is parsed even with an upper-case tag, plain text falls back to "update", and
  // an object with an unknown action is an error rather than plain text.
  const Case cases[] = {
      {"```JSON\n{\"action\":\"replace_all\",\"nodes\":[{\"id\":\"a\",\"type\":\"open\",\"data\":{}}],\"message\":"
       "\"done\"}\n```",
       true, "replace_all", true},
      {"I changed nothing.", true, "update", false},
      {"{\"action\":\"frobnicate\"}", false, "AI returned invalid action: frobnicate", false},
  };
  // Gives the ids req-1 to req-3, so that no case is taken for a replay of the one before.
  int n = 0;
  for (const auto& c : cases) {
    stubs.Mode("claude", "print", Answer(c.answer));
    // The empty provider stands for claude: only that stub was given the answer.
    auto r = svc.ProcessFlowNodes("", Request("req-" + std::to_string(++n), "change it"));
    ASSERT_EQ(r.has_value(), c.ok) << c.answer;
    if (c.ok) {
      EXPECT_EQ(r->action, c.action_or_error);
      if (!c.structured) {
        EXPECT_EQ(r->message, c.answer);
      }
    } else {
      EXPECT_EQ(r.error().What(), c.action_or_error);
    }
  }
  // Three answers, of which one is refused, give two complete events and one error. All three were
  // streamed, as streaming comes before the answer is judged.
  auto complete = events.Of("flow-ai-complete");
  ASSERT_EQ(complete.size(), 2u);
  // Compares the whole object, so the structured event carries no taskId, while the plain one
  // below does.
  EXPECT_EQ(complete[0].second, (utils::Json{{"message", "done"}, {"isStructured", true}}));
  EXPECT_EQ(complete[1].second["isStructured"], false);
  EXPECT_EQ(complete[1].second["taskId"], "t1");
  EXPECT_EQ(events.Of("flow-ai-error").size(), 1u);
  EXPECT_EQ(events.Of("flow-ai-stream").size(), 3u);

  // An agent that prints nothing is reported as an error, not as an empty message.
  stubs.Mode("claude", "print", "");
  auto empty = svc.ProcessFlowNodes("claude", Request("req-empty", "x"));
  EXPECT_EQ(empty.error().What(), "AI returned empty content");
}

TEST_F(FlowAITest, PromptsOpenANewConversationOnly) {
  FlowAIService svc(deps);
  stubs.Mode("claude", "print", Answer("ok"));
  // Asks for a new session, so this prompt has to carry the full opening: language, instructions,
  // task id and run folder, then the nodes and the user's text.
  ASSERT_TRUE(svc.ProcessFlowNodes("claude", Request("p1", "first", true)));
  const std::string first = LastStdin();
  EXPECT_TRUE(first.starts_with("Please use ***[English]*** for conversation.\n\n\n\n\n"));
  EXPECT_NE(first.find(TaskInstructionBlock()), std::string::npos);
  EXPECT_NE(first.find("Current Task ID is (task_id=t1)"), std::string::npos);
  // The stars right after the path pin its end, so a longer path below the run folder would not
  // match.
  EXPECT_NE(first.find((stubs.home() / "cfg/work/data/t1/run").string() + " *****"), std::string::npos);
  // The nodes go out as compact JSON in the order they were sent, id before type before data;
  // sorted keys would fail here.
  EXPECT_NE(first.find("Currently selected node data:\n[{\"id\":\"n1\",\"type\":\"click\",\"data\":{\"x\":1}}]"),
            std::string::npos);
  EXPECT_TRUE(first.ends_with("\n\n[User Request]: \nfirst\n")) << first;
  EXPECT_TRUE(fs::is_directory(stubs.home() / "cfg/work/data/t1/run"));

  // Continues the conversation, so the instructions are left out and the nodes follow the language
  // line directly.
  ASSERT_TRUE(svc.ProcessFlowNodes("claude", Request("p2", "second")));
  const std::string second = LastStdin();
  EXPECT_EQ(second.find("CRITICAL INSTRUCTIONS"), std::string::npos);
  EXPECT_TRUE(second.starts_with("Please use ***[English]*** for conversation.\n\nCurrently selected node data:"));

  // Replays are answered at once, also for a request that failed.
  const size_t runs = stubs.Log("claude").size();
  auto replay = svc.ProcessFlowNodes("claude", Request("p2", "second"));
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->message, "Request ignored (duplicate/replay detected)");
  EXPECT_EQ(replay->action, "");
  // An unchanged log proves that the replay started no agent, because a stub logs its arguments on
  // each start.
  EXPECT_EQ(stubs.Log("claude").size(), runs);

  // Mode "all" without allNodes fails before any agent runs. The id is used up all the same, so
  // the identical request sent next gets the replay answer instead of the error.
  utils::Json nothing = {{"requestId", "p3"}, {"userPrompt", "x"}, {"mode", "all"}};
  EXPECT_EQ(svc.ProcessFlowNodes("claude", utils::DumpJson(nothing)).error().What(), "No node data provided");
  EXPECT_EQ(svc.ProcessFlowNodes("claude", utils::DumpJson(nothing)).value().message,
            "Request ignored (duplicate/replay detected)");
  // The task id becomes a folder name below cfg/work/data, where "../evil" would lead to
  // cfg/work/evil.
  EXPECT_EQ(svc.ProcessFlowNodes("claude", Request("p4", "x", false, "../evil")).error().What(), "invalid file path");
  EXPECT_FALSE(fs::exists(stubs.home() / "cfg/work/evil"));

  // A slash command needs no nodes and answers its text.
  nothing["requestId"] = "p5";
  // The spaces show that the command is recognised after trimming. The fresh id matters, as p3
  // would be answered as a replay.
  nothing["userPrompt"] = " /clear ";
  auto slash = svc.ProcessFlowNodes("claude", utils::DumpJson(nothing));
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->action, "update");
  EXPECT_EQ(slash->message, "Context cleared. New session started.");
}

TEST_F(FlowAITest, StopByTaskIdEndsTheTurn) {
  FlowAIService svc(deps);
  stubs.Mode("claude", "hang");
  // The hanging turn returns only once it is stopped, so it needs a thread of its own.
  auto running = std::async(std::launch::async, [&] { return svc.ProcessFlowNodes("claude", Request("s1", "go")); });
  // Waits until the stub's child process is up, so that the stop hits a running turn. This is an
  // EXPECT on purpose: returning here would leave the future's destructor waiting for a turn that
  // nobody stops.
  EXPECT_GT(stubs.WaitPid("claude.grandchild"), 0) << "the turn never began";
  EXPECT_EQ(svc.StopGeneration("nope", "other").error().What(),
            "active request not found: requestId=nope, taskId=other");
  // The request id is unknown, so only the task id can have found the turn.
  ASSERT_TRUE(svc.StopGeneration("unknown", "t1"));
  auto r = running.get();
  ASSERT_TRUE(r) << r.error().What();
  // A stopped turn counts as a success with a fixed message, while its complete event carries an
  // empty one.
  EXPECT_EQ(r->message, "stopGeneration");
  auto complete = events.Of("flow-ai-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].second["message"], "");
  // The request is gone once it returned.
  EXPECT_FALSE(svc.StopGeneration("s1", "t1"));
}

TEST_F(FlowAITest, SessionsAndOneShotPrompts) {
  FlowAIService svc(deps);
  stubs.Mode("claude", "slow", Answer("init done"));
  // Taken before the call, so that only a start caused by this initialisation is waited for.
  const int before = stubs.Starts("claude");
  auto first = std::async(std::launch::async, [&] { return svc.InitSession(""); });
  // The agent has started (it then takes a second to answer): the first
  // initialisation is under way.
  EXPECT_TRUE(stubs.WaitStarted("claude", before + 1)) << "the initialisation never began";
  // The first call passed an empty provider; the clash shows that it is the same session as
  // claude's.
  auto second = svc.InitSession("claude");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), "initialization for claude is already in progress");
  ASSERT_TRUE(first.get());
  EXPECT_TRUE(svc.GetSessionInfo("claude"));
  EXPECT_FALSE(svc.GetSessionInfo("gemini"));

  stubs.Mode("claude", "print", Answer("pong"));
  EXPECT_EQ(*svc.ChatCLI("claude_cli", "ping", 0ms), "pong");
  // Taking the "_cli" suffix off leaves an empty provider, which again means claude.
  EXPECT_EQ(*svc.ChatCLI("_cli", "ping", 0ms), "pong");
  ASSERT_TRUE(svc.CloseSession("claude"));
  EXPECT_FALSE(svc.GetSessionInfo("claude"));
  // Closing a session that is already closed succeeds.
  ASSERT_TRUE(svc.CloseSession("claude"));

  // Listing does not fall back to claude for an empty provider, unlike the calls around it.
  EXPECT_EQ(svc.ListMCPServers("").error().What(), "provider is required");
  EXPECT_TRUE(svc.ListMCPServers("nobody").error().What().starts_with(
      "failed to ensure session for nobody: persistent commander not supported for provider: nobody"));
  // An entry is checked by its type: sse needs a url, stdio needs a command.
  EXPECT_EQ(svc.AddMCPToSession("", R"({"name":"x","type":"sse"})").error().What(),
            "URL is required for SSE MCP server");
  EXPECT_EQ(svc.AddMCPToSession("", R"({"name":"x","type":"stdio"})").error().What(),
            "command is required for stdio MCP server");
  EXPECT_TRUE(svc.AddMCPToSession("", "{").error().What().starts_with("invalid config json: "));
  // The built-in server by its address is every session's already: the
  // agents' upkeep would drop a second entry, so it is refused and why.
  for (const char* url : {"http://localhost:6869/sse/task", "http://127.0.0.1:6869/http/workflow"}) {
    // Only part of the message is compared, since the wording around it is not what matters here.
    auto own = svc.AddMCPToSession("", utils::Json{{"name", "own"}, {"type", "sse"}, {"url", url}}.dump());
    ASSERT_FALSE(own.has_value()) << url;
    EXPECT_NE(own.error().What().find("already has"), std::string::npos) << own.error().What();
  }
  ASSERT_TRUE(svc.AddMCPToSession("", R"({"name":"my server.v2","type":"stdio","command":"node","args":[" a ",""]})"));
  ASSERT_TRUE(svc.AddMCPToSession("", R"({"name":"remote","type":"http","url":"http://127.0.0.1:1/mcp"})"));
  auto info = svc.GetSessionInfo("");
  ASSERT_TRUE(info && info->mcp_servers);
  // The space and the dot in "my server.v2" both become underscores. Standing at index 0 also
  // shows that the refused entries above left nothing in the list.
  EXPECT_EQ((*info->mcp_servers)[0]["name"], "my_server_v2");
  EXPECT_EQ((*info->mcp_servers)[1]["commandOrUrl"], "http://127.0.0.1:1/mcp");
}

// Every agent files as the tests' home holds them: path -> content.
std::map<std::string, std::string> AgentFiles(const fs::path& home) {
  // Comparing two of these maps catches added, removed and changed files at once.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (!e.is_regular_file()) continue;
    // These change whenever a stub runs or gets a new mode, which says nothing about the agents'
    // own files.
    const std::string ext = e.path().extension().string();
    // The stand-ins' own records.
    if (ext == ".log" || ext == ".mode" || ext == ".out") continue;
    out[e.path().string()] = agentstest::StubAgents::ReadFile(e.path());
  }
  return out;
}

// The built-in server is every session's already, however its address is
// written: each agent refuses it before anything is stored, so no entry
// without the token is left to fail when the agent connects.
TEST(FlowAIBuiltIn, EverySpellingOfTheBuiltInServerIsRefusedForEveryAgent) {
  // Makes its own stubs, as the fixture links only claude and gemini and this test goes through
  // five agents.
  agentstest::StubAgents stubs{"claude", "codex", "gemini", "qwen", "opencode"};
  stubs.LoggedIn();
  FlowAIDeps deps;
  deps.config_dir = [&]() -> utils::Result<fs::path> { return stubs.home() / "cfg"; };
  deps.publish = [](std::string_view, utils::Json) {};
  FlowAIService svc(deps);
  const char* spellings[] = {"http://LOCALHOST:6869/mcp",
                             "HTTP://localhost:6869/sse/task",
                             "http://localhost.:6869/http/task",
                             "http://0.0.0.0:6869/mcp",
                             "http://127.1:6869/mcp",
                             "http://127.0.0.2:6869/mcp",
                             "http://[::1]:6869/mcp",
                             "http://[0:0:0:0:0:0:0:1]:6869/http/workflow",
                             " http://localhost:6869/mcp ",
                             "http://user@localhost:6869/mcp"};
  for (const char* provider : {"claude", "codex", "gemini", "qwen", "opencode"}) {
    // The session has to exist before the snapshot, or files written while it is set up would look
    // like the work of a refused add.
    ASSERT_TRUE(svc.EnsureSession(provider)) << provider;
    const auto before = AgentFiles(stubs.home());
    const int codex_runs = stubs.Starts("codex");
    for (const char* url : spellings) {
      for (const char* type : {"sse", "http"}) {
        auto r = svc.AddMCPToSession(provider, utils::Json{{"name", "own"}, {"type", type}, {"url", url}}.dump());
        ASSERT_FALSE(r.has_value()) << provider << " took " << url;
        EXPECT_NE(r.error().What().find("is the program's built-in MCP server"), std::string::npos) << r.error().What();
      }
    }
    EXPECT_EQ(AgentFiles(stubs.home()), before) << provider;
    // A refused server must not even start the codex program, which a comparison of files alone
    // would not show.
    EXPECT_EQ(stubs.Starts("codex"), codex_runs) << provider;
    auto info = svc.GetSessionInfo(provider);
    // No session, no list and an empty list all mean that nothing was stored.
    EXPECT_TRUE(!info || !info->mcp_servers || info->mcp_servers->empty()) << provider;
  }
  // The same port elsewhere is another server.
  ASSERT_TRUE(svc.AddMCPToSession("claude", R"({"name":"other","type":"http","url":"http://10.1.2.3:6869/mcp"})"));
}

// The UI only ever holds registry entries masked: the session gets the
// stored entry, secrets and headers included, and neither reaches a log
// line or the session the UI reads.
TEST_F(FlowAITest, RegistryServersGoToTheAgentAsStored) {
  std::map<std::string, config::MCPConfig> registry;
  // The key "docs" and the name "Docs" differ on purpose: lookup goes by key, the agent's file by
  // name. The entry holds one secret in the url and one in a header.
  registry["docs"] = config::MCPConfig{"Docs",       "sse",
                                       "",           "http://127.0.0.1:9/sse?token=S3cretQ&v=2",
                                       std::nullopt, std::map<std::string, std::string>{{"X-Key", "H3aderV"}},
                                       "",           false};
  registry["tool"] = config::MCPConfig{"tool",
                                       "stdio",
                                       "node",
                                       "",
                                       std::vector<std::string>{"srv.js"},
                                       std::map<std::string, std::string>{{"API_KEY", "E3nvV"}},
                                       "",
                                       false};
  // An unknown key is a successful lookup without a value, not an error, so the service can still
  // fall back to the configuration it was given.
  deps.mcp_entry = [&](const std::string& key) -> utils::Result<std::optional<config::MCPConfig>> {
    if (auto it = registry.find(key); it != registry.end()) return it->second;
    return std::nullopt;
  };
  std::string logged;
  std::mutex log_mu;
  // The sink keeps references to logged and log_mu, so it has to be taken out again before they go
  // out of scope.
  utils::SetLogOutputs({[&](std::string_view line) {
    std::lock_guard lk(log_mu);
    logged += line;
  }});
  FlowAIService svc(deps);
  // As the UI sends it: the key, or the masked record that carries it.
  ASSERT_TRUE(svc.AddMCPToSession("claude", "", "docs"));
  // The masked value is only a display form: the key leads to the stored entry, and E3nvV is what
  // the agent gets, as checked below.
  ASSERT_TRUE(svc.AddMCPToSession(
      "claude", R"({"key":"tool","name":"tool","type":"stdio","command":"node","env":{"API_KEY":"********"}})"));
  // Not in the registry: taken as given, but never with the mask in it.
  EXPECT_EQ(svc.AddMCPToSession("claude", R"({"key":"gone","name":"x","type":"sse","url":"http://h/s?token=********"})")
                .error()
                .What(),
            "invalid config json: the configuration holds masked values; add the server from the MCP registry");
  // With a key alone there is nothing to fall back on, so the missing entry is an error.
  EXPECT_EQ(svc.AddMCPToSession("claude", "", "gone").error().What(), "MCP server gone not found");
  // The same unknown key with an unmasked record is accepted and stored as sent.
  ASSERT_TRUE(svc.AddMCPToSession("claude", R"({"key":"gone","name":"raw","type":"sse","url":"http://h/s?a=1"})"));
  utils::SetLogOutputs({});

  auto file = utils::ParseJson(agentstest::StubAgents::ReadFile(stubs.home() / ".claude.json"));
  ASSERT_TRUE(file);
  // The servers are filed under the project whose path is the service's work folder, not at the
  // top level of the file.
  const utils::Json& servers = (*file)["projects"][(stubs.home() / "cfg" / "work").string()]["mcpServers"];
  EXPECT_EQ(servers["Docs"], (utils::Json{{"url", "http://127.0.0.1:9/sse?token=S3cretQ&v=2"},
                                          {"type", "sse"},
                                          {"headers", {{"X-Key", "H3aderV"}}}}));
  EXPECT_EQ(
      servers["tool"],
      (utils::Json{{"type", "stdio"}, {"command", "node"}, {"args", {"srv.js"}}, {"env", {{"API_KEY", "E3nvV"}}}}));
  EXPECT_EQ(servers["raw"]["url"], "http://h/s?a=1");
  for (const char* secret : {"S3cretQ", "H3aderV", "E3nvV"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
  // Every query value is masked, even the plain v=2, while the host and the parameter names stay
  // readable.
  EXPECT_NE(logged.find("http://127.0.0.1:9/sse?token=********&v=********"), std::string::npos) << logged;
  auto info = svc.GetSessionInfo("claude");
  ASSERT_TRUE(info && info->mcp_servers);
  EXPECT_EQ((*info->mcp_servers)[0]["commandOrUrl"], "http://127.0.0.1:9/sse?token=********&v=********");
}

TEST_F(FlowAITest, WorkFolderUtilities) {
  FlowAIService svc(deps);
  const fs::path record = stubs.home() / "cfg/work/data/t1/record";
  // Counting or clearing a record folder that does not exist succeeds, does not create it and
  // publishes nothing.
  EXPECT_EQ(*svc.GetTaskRecordCount("t1"), 0);
  EXPECT_FALSE(fs::exists(record));
  ASSERT_TRUE(svc.ClearTaskRecord("t1"));
  EXPECT_TRUE(events.Of("record-count-update").empty());
  // A folder with a matching name must not be counted. Of the files, A.JSON and b.Mp4 count
  // whatever their letter case and c.txt does not, which gives 2; clearing then removes all four.
  fs::create_directories(record / "x.json");
  for (const char* f : {"A.JSON", "b.Mp4", "c.txt"}) std::ofstream(record / f) << "1";
  EXPECT_EQ(*svc.GetTaskRecordCount("t1"), 2);
  ASSERT_TRUE(svc.ClearTaskRecord("t1"));
  EXPECT_TRUE(fs::is_empty(record));
  EXPECT_EQ(events.Of("record-count-update").at(0).second, (utils::Json{{"taskId", "t1"}, {"count", 0}}));
  EXPECT_EQ(svc.GetTaskRecordCount("..").error().What(), "invalid file path");

  struct Image {
    const char* data;
    const char* ext;
  };
  // The extension comes from the media type: jpg and webp keep theirs, and bmp falls back to .png.
  for (auto [data, ext] : {Image{"data:image/jpg;base64,aGk=", ".jpg"}, Image{"data:image/bmp;base64,aGk=", ".png"},
                           Image{"data:image/webp;base64,aGk=", ".webp"}}) {
    auto path = svc.UploadImage("t1", data);
    ASSERT_TRUE(path) << path.error().What();
    EXPECT_TRUE(path->ends_with(ext)) << *path;
    EXPECT_EQ(agentstest::StubAgents::ReadFile(*path), "hi");
    ASSERT_TRUE(svc.RemoveImage(*path));
    EXPECT_FALSE(fs::exists(*path));
    EXPECT_TRUE(svc.RemoveImage(*path));  // already gone
  }
  // The data must have exactly one comma, between header and content; none and two are both
  // refused.
  for (const char* bad : {"no comma", "a,b,c"})
    EXPECT_EQ(svc.UploadImage("t1", bad).error().What(), "invalid base64 image data");
  EXPECT_TRUE(
      svc.UploadImage("t1", "data:image/png;base64,!!!").error().What().starts_with("failed to save image content"));
  // Neither the removed images nor the failed upload may leave a file behind.
  EXPECT_TRUE(fs::is_empty(stubs.home() / "cfg/work/data/t1/tmp"));
  EXPECT_EQ(svc.UploadImage("", "a,b").error().What(), "taskId is required");
  {
    // A disk that fills while the image is written.
    std::string big = "data:image/png;base64,";
    // Four base64 characters give three bytes, so 1000 rounds make 3000 bytes, well over the cap
    // of 1024.
    for (int i = 0; i < 1000; ++i) big += "eHh4";
    testsupport::FileSizeCap cap(1024);
    auto full = svc.UploadImage("t1", big);
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().What().starts_with("failed to save image content: write ")) << full.error().What();
  }

  // Only pasted images may be removed.
  std::ofstream(stubs.home() / "cfg/config.json") << "{}";
  // Shares its first letters with cfg, so a plain comparison of path prefixes would wrongly accept
  // it.
  fs::create_directories(stubs.home() / "cfg-other");
  // The third path lies in the task's folder but outside tmp. The last one starts in tmp and
  // climbs four levels, through t1, data and work to cfg, ending at config.json.
  for (auto p :
       {stubs.home() / "cfg/config.json", stubs.home() / "cfg-other/x", stubs.home() / "cfg/work/data/t1/record",
        stubs.home() / "cfg/work/data/t1/tmp/../../../../config.json"})
    EXPECT_EQ(svc.RemoveImage(p.string()).error().What(), "invalid file path") << p;
  EXPECT_TRUE(fs::exists(stubs.home() / "cfg/config.json"));

  // Without a task id the folder common to all tasks is opened.
  ASSERT_TRUE(svc.OpenTaskWorkDir(""));
  EXPECT_EQ(opened.back(), (stubs.home() / "cfg/work/data").string());
  // The fixture sets no task storage, so this call must report that instead of failing hard.
  EXPECT_EQ(svc.GetTaskBackupList("t1").error().What(), "TaskStorageService is not initialized");
}

TEST_F(FlowAITest, UniversalChatPromptsAndStop) {
  UniversalAIService svc(deps);
  ASSERT_TRUE(svc.EnsureSession("claude"));
  stubs.Mode("claude", "print", Answer("```json\n{\"action\":\"update\"}\n```"));
  UniversalChatRequest req = ChatRequest("general", "hello");
  req.request_id = "u1";
  req.system_prompt = "be brief";
  req.context_data = {{"taskId", "t9"}};
  auto r = svc.Chat(req);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_structured);
  EXPECT_EQ(r->action, "update");
  // The message keeps the fence as the agent wrote it; only the action is taken from the parsed
  // object.
  EXPECT_TRUE(r->message.starts_with("```json"));
  // The first prompt of the session carries the system text, the context and the user's words. The
  // next one, below, drops the system text but repeats the context.
  EXPECT_EQ(LastStdin(),
            "[System Config]: be brief\n\nAnswer concisely.\n\n[Current Context]:\n{\n  \"taskId\": \"t9\"\n}\n\n"
            "[User]: hello\n");
  req.request_id = "u2";
  ASSERT_TRUE(svc.Chat(req));
  EXPECT_EQ(LastStdin(), "[Current Context]:\n{\n  \"taskId\": \"t9\"\n}\n\n[User]: hello\n");

  // A slash command reaches the agent exactly as typed, leading spaces included and without the
  // context, so that the agent can recognise it.
  req.user_prompt = "  /clear";
  req.request_id = "u3";
  ASSERT_TRUE(svc.Chat(req));
  EXPECT_EQ(LastStdin(), "  /clear\n");

  stubs.Mode("claude", "hang");
  req.request_id = "u4";
  req.user_prompt = "wait";
  auto running = std::async(std::launch::async, [&] { return svc.Chat(req); });
  // An EXPECT, so that the stop below is still sent if the wait fails; otherwise the future would
  // block on the hanging turn.
  EXPECT_GT(stubs.WaitPid("claude.grandchild"), 0) << "the turn never began";
  svc.StopGeneration("never-used");
  svc.StopGeneration("u4");
  auto stopped = running.get();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->message, "Cancelled");
  // These are u1, u2 and u3: the cancelled u4 publishes no complete event, unlike a stopped turn
  // of FlowAIService.
  EXPECT_EQ(events.Of("flow-ai-complete").size(), 3u);
}

// The task scene names the agent's output folder: a task id that is not
// one path element, or a configuration folder that can't be found, is
// refused instead of sending a prompt without (or with an empty) folder.
TEST_F(FlowAITest, UniversalTaskSceneRefusesWhatItCannotPlace) {
  bool lost = false;
  FlowAIDeps d = deps;
  // base holds the fixture's own lambda, so the folder can be lost and found again while the
  // service is running.
  d.config_dir = [&, base = deps.config_dir]() -> utils::Result<fs::path> {
    if (lost) return utils::Fail("$HOME is not defined");
    return base();
  };
  UniversalAIService svc(d);
  // Done while the folder can still be found, so that the failures below come from Chat alone.
  ASSERT_TRUE(svc.EnsureSession("claude"));
  stubs.Mode("claude", "print", Answer("ok"));
  UniversalChatRequest req = ChatRequest("task_automation", "hi");
  // The output folder is named in the opening of a conversation, so each attempt has to ask for a
  // new one.
  req.new_session = true;
  struct Case {
    const char* task_id;
    bool lose_config;
    std::string error;
  };
  // ".." has no separator but still leads out of the data folder. The last case has a good id and
  // fails only because the folder is lost.
  const std::vector<Case> cases = {
      {"../x", false, "invalid task id \"../x\""},
      {"a/b", false, "invalid task id \"a/b\""},
      {"..", false, "invalid task id \"..\""},
      {"t1", true, "failed to get config directory: $HOME is not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task_id);
    lost = c.lose_config;
    req.context_data = {{"taskId", c.task_id}};
    auto r = svc.Chat(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
  }
  // The same service must work again once the folder is back: a refusal leaves nothing broken
  // behind.
  lost = false;
  req.context_data = {{"taskId", "t1"}};
  ASSERT_TRUE(svc.Chat(req));
  EXPECT_NE(LastStdin().find("Current Task ID is (task_id=t1)"), std::string::npos) << LastStdin();
  EXPECT_NE(LastStdin().find((stubs.home() / "cfg" / "work" / "data" / "t1" / "run").string()), std::string::npos);
}

TEST(FlowAITexts, Cleaning) {
  EXPECT_EQ(CleanFlowJSONResponse("  ```Json\n{\"a\":1}\n```  "), "{\"a\":1}");
  // CleanChat knows only the lower-case tag; with any other it removes the bare fence and the tag
  // stays in the text. CleanFlowJSONResponse above accepts any letter case.
  EXPECT_EQ(CleanChat("```JSON\n{}\n```"), "JSON\n{}");
  EXPECT_EQ(CleanChat("```json\n{}\n```"), "{}");
  // The two line-break characters become one space. In the next case the dots come on top of the
  // limit, so 3 gives 6 characters.
  EXPECT_EQ(TruncateForLog("a\r\nb", 10), "a b");
  EXPECT_EQ(TruncateForLog("abcdef", 3), "abc...");
}

}  // namespace
}  // namespace flowai
