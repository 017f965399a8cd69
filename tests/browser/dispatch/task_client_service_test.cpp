/*
 * Drives TaskClientService, and in one test TaskDebugService, against in-memory fakes. The fixture
 * connects one service to a hub, a logger and a storage; tests fill their public containers
 * beforehand and read them afterwards. A task send gives the run an id, opens its record, reshapes
 * the message and chooses a client, and a refusal travels back to close the record as failed. The
 * service writes into the task it is given, so some checks look at the caller's own object and
 * others at the text the hub recorded.
 */
#include "browser/dispatch/task_client_service.h"

#include <gtest/gtest.h>

#include "browser/dispatch/fakes.h"
#include "browser/dispatch/task_debug_service.h"

namespace browsertest {
namespace {

using browser::RunMode;
using browser::TaskClientService;
using utils::Json;

// Takes the parsed value without looking for an error, so the text must be valid JSON.
Json Doc(std::string_view text) { return utils::ParseJson(text).value(); }

class DispatchTest : public ::testing::Test {
 protected:
  FakeHub hub;
  FakeTaskLogger runs;
  FakeStorage storage;
  // Holds pointers to the three fakes, which are declared above it so that they are built before
  // the service and destroyed after it.
  TaskClientService svc{&hub, &runs, &storage};
};

TEST_F(DispatchTest, GivesTheRunAnIdAndOpensItsRecord) {
  hub.clients = {{"c1", "work"}};
  struct Case {
    std::string name, doc;
    // Null, a JSON string and an array are the three forms tried. The string is stored as it is
    // and the array is written out as text, so both give the same record; null gives an empty one.
    Json schema;
    std::string want_params;
  } cases[] = {
      {"no schema", R"({"taskId":"T1"})", nullptr, ""},
      {"schema as text", R"({"taskId":"T1"})", "[{\"keyPath\":\"a\"}]", R"([{"keyPath":"a"}])"},
      {"schema as value", R"({"taskId":"T1"})", Json::array({{{"keyPath", "a"}}}), R"([{"keyPath":"a"}])"},
  };
  for (auto& c : cases) {
    // Only the records are cleared. The list of generated ids keeps growing, which is why the
    // check below uses back().
    runs.runs.clear();
    Json task = Doc(c.doc);
    auto r = svc.SendTaskData(task, RunMode::kNormal, c.schema);
    ASSERT_TRUE(r.status) << c.name;
    EXPECT_EQ(r.run_id, runs.generated.back()) << c.name;
    EXPECT_EQ(task["runId"], r.run_id) << c.name;
    ASSERT_TRUE(runs.runs.contains(r.run_id)) << c.name;
    EXPECT_EQ(runs.runs[r.run_id].config_schema, c.want_params) << c.name;
    EXPECT_EQ(runs.runs[r.run_id].status, "pending") << c.name;
  }

  // A caller's run id is kept; a non-string one is replaced.
  const size_t made = runs.generated.size();
  // The generator's count is noted just before, so an unchanged size proves that the given id was
  // used and no new one was made and dropped.
  Json given = Doc(R"({"taskId":"T1","runId":"given-run"})");
  EXPECT_EQ(svc.SendTaskData(given, RunMode::kNormal, nullptr).run_id, "given-run");
  EXPECT_EQ(runs.generated.size(), made);
  Json odd = Doc(R"({"taskId":"T1","runId":42})");
  auto r = svc.SendTaskData(odd, RunMode::kNormal, nullptr);
  EXPECT_EQ(r.run_id, runs.generated.back());
  // The number 42 is overwritten in the caller's task too, so the task and the result agree on the
  // id.
  EXPECT_EQ(odd["runId"], r.run_id);

  // Without a task id no record is opened, but the run still has an id.
  runs.runs.clear();
  Json anonymous = Doc(R"({"title":"x"})");
  EXPECT_FALSE(svc.SendTaskData(anonymous, RunMode::kNormal, nullptr).run_id.empty());
  EXPECT_TRUE(runs.runs.empty());
}

TEST_F(DispatchTest, NormalisesOnFinish) {
  hub.clients = {{"c1", "work"}};
  // An object with a kept key is cut down to the kept keys. In the second case "extra" and the
  // nested object are dropped, prompt and model stay, and the missing id becomes "finish". In the
  // first case the outer object has no prompt of its own, so the nested one supplies it. Without a
  // kept key on either level nothing changes, and no default id is added.
  struct Case {
    std::string name, on_finish, want;
  } cases[] = {
      {"wrapper takes the nested prompt and the outer id", R"({"id":"f1","onFinish":{"prompt":"sum up"}})",
       R"({"id":"f1","prompt":"sum up"})"},
      {"own prompt wins over a nested object; default id",
       R"({"prompt":"p","model":"m","extra":1,"onFinish":{"prompt":"inner"}})",
       R"({"prompt":"p","model":"m","id":"finish"})"},
      {"a null outer id gives the default", R"({"id":null,"onFinish":{"keepTabs":true}})",
       R"({"keepTabs":true,"id":"finish"})"},
      {"none of the kept keys: unchanged", R"({"foo":1,"onFinish":{"bar":2}})", R"({"foo":1,"onFinish":{"bar":2}})"},
      {"not an object: unchanged", R"("text")", R"("text")"},
  };
  for (const auto& c : cases) {
    Json task = Doc(R"({"taskId":"T1","onFinish":)" + c.on_finish + "}");
    ASSERT_TRUE(svc.SendTaskData(task, RunMode::kNormal, nullptr).status) << c.name;
    // Sorted on both sides because an added id may come after the other keys.
    EXPECT_EQ(utils::DumpJson(utils::SortedKeys(task["onFinish"])), utils::DumpJson(utils::SortedKeys(Doc(c.want))))
        << c.name;
  }
}

TEST_F(DispatchTest, ANamedProfilePicksTheLowestClientIdEveryTime) {
  // z-client is listed first and FakeHub keeps that order, so taking the first match would fail
  // the test.
  hub.clients = {{"z-client", "work"}, {"a-client", "work"}, {"m-client", "home"}};
  for (int i = 0; i < 3; ++i) {
    Json task = Doc(R"({"taskId":"T1","pluginName":" work\u3000"})");
    ASSERT_TRUE(svc.SendTaskData(task, RunMode::kNormal, nullptr).status);
    EXPECT_EQ(hub.sent.back().how, "to:a-client");
  }
  // A blank name means any client.
  Json task = Doc(R"({"taskId":"T1","pluginName":"  "})");
  ASSERT_TRUE(svc.SendTaskData(task, RunMode::kNormal, nullptr).status);
  EXPECT_EQ(hub.sent.back().how, "any");

  // Asking for a client by a blank name is an error, whereas a task with a blank name above went
  // to any client.
  auto required = svc.SelectPluginClientByName("\t ");
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().What(), "client name is required");
}

// A run that can't be handed to an extension is closed "failed" at once
// and its id still comes back.
TEST_F(DispatchTest, AFailedDispatchEndsTheRunFailed) {
  struct Case {
    std::string name, plugin;
    std::function<void(FakeHub&)> setup;
    std::string want;
  } cases[] = {
      {"named profile not connected", "work", [](FakeHub&) {}, "client work not found"},
      {"named client's queue full", "work",
       [](FakeHub& h) {
         // The client is listed and also full, so it is chosen and only the send fails. The
         // expected text shows the service putting the client's name and id in front of the hub's
         // own message.
         h.clients = {{"c1", "work"}};
         h.full["c1"] = "failed to send task to client c1: channel full";
       },
       "failed to send task to selected client work (c1): failed to send task to client c1: channel full"},
      {"no extension at all", "", [](FakeHub& h) { h.any_result = utils::Fail("no clients connected"); },
       "no clients connected"},
  };
  for (const auto& c : cases) {
    // Each case has a new hub, but the logger is shared; the run id keeps the records apart.
    FakeHub h;
    c.setup(h);
    TaskClientService s(&h, &runs, &storage);
    Json task = Doc(R"({"taskId":"T1"})");
    if (!c.plugin.empty()) task["pluginName"] = c.plugin;
    auto r = s.SendTaskData(task, RunMode::kNormal, nullptr);
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_EQ(r.status.error().What(), c.want) << c.name;
    ASSERT_FALSE(r.run_id.empty()) << c.name;
    EXPECT_EQ(runs.runs[r.run_id].status, "failed") << c.name;
  }

  // A missing hub is noticed only after the run has its id and record, so the caller still gets an
  // id to look up and the record ends as failed. Calls without a run just return the error, and
  // the connection count is 0.
  TaskClientService no_hub(nullptr, &runs, &storage);
  Json task = Doc(R"({"taskId":"T1"})");
  auto r = no_hub.SendTaskData(task, RunMode::kNormal, nullptr);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().What(), "WebSocket manager not initialized");
  EXPECT_EQ(runs.runs[r.run_id].status, "failed");
  EXPECT_EQ(no_hub.StopTask("T1").error().What(), "WebSocket manager not initialized");
  EXPECT_EQ(no_hub.GetPluginConnectionCount(), 0);
}

TEST_F(DispatchTest, ShapesTheTaskMessage) {
  hub.clients = {{"c1", "work"}};
  Json task = Doc(R"({"taskId":"T1","type":"task","config_schema":[],"remoteTaskId":"R9","initialState":{}})");
  ASSERT_TRUE(svc.SendTaskData(task, RunMode::kDebug, nullptr).status);
  // Checks the recorded text rather than the task object, since this is what an extension would
  // receive.
  auto sent = Doc(hub.sent.back().message);
  EXPECT_EQ(sent["debug"], true);
  EXPECT_FALSE(sent.contains("config_schema"));
  EXPECT_FALSE(sent.contains("remoteTaskId"));
  EXPECT_EQ(sent["type"], "task");
  // Debug mode empties the task's run folder. The normal run below leaves the list at one entry,
  // so it must not do the same.
  EXPECT_EQ(storage.cleaned, std::vector<std::string>{"run:T1"});

  Json normal = Doc(R"({"taskId":"T1"})");
  ASSERT_TRUE(svc.SendTaskData(normal, RunMode::kNormal, nullptr).status);
  EXPECT_FALSE(Doc(hub.sent.back().message).contains("debug"));
  EXPECT_EQ(storage.cleaned.size(), 1u);

  // Without a task logger the run has no id and no record.
  TaskClientService bare(&hub, nullptr, nullptr);
  // The empty run id must not reach the message as an empty "runId"; the key stays absent.
  Json plain = Doc(R"({"taskId":"T1"})");
  auto r = bare.SendTaskData(plain, RunMode::kNormal, nullptr);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.run_id, "");
  EXPECT_FALSE(plain.contains("runId"));
}

TEST_F(DispatchTest, VideoRecordingAddsTheVideoBlock) {
  hub.clients = {{"c1", "work"}};
  // settings is a string here and can't take new keys, so it has to be replaced by an object
  // rather than extended.
  Json task = Doc(R"({"taskId":"T1","settings":"broken","config_schema":[{"keyPath":"k"}]})");
  ASSERT_TRUE(svc.SendTaskDataToPlugin(task, RunMode::kNormal, browser::VideoRecording::kOn));
  // Compared without sorting, so this also fixes the order in which the keys are written.
  EXPECT_EQ(utils::DumpJson(task["settings"]),
            R"({"recordVideo":true,"videoConfig":{"videoBitsPerSecond":6000000,"mimeType":"video/webm;codecs=vp9",)"
            R"("activeFps":30,"idleFps":2,"externalVideoUrl":"http://127.0.0.1:9345/#/task/T1",)"
            R"("externalVideoWidth":450}})");
  // This entry point takes no schema argument; the schema in the record comes from the task's own
  // config_schema, read before that key is dropped from the message.
  EXPECT_EQ(runs.runs[task["runId"].get<std::string>()].config_schema, R"([{"keyPath":"k"}])");

  // No task id, no page.
  Json anonymous = Doc(R"({})");
  ASSERT_TRUE(svc.SendTaskDataToPlugin(anonymous, RunMode::kNormal, browser::VideoRecording::kOn));
  EXPECT_FALSE(anonymous["settings"]["videoConfig"].contains("externalVideoUrl"));
}

TEST_F(DispatchTest, ControlMessagesHaveTheirTypesAndRoutes) {
  hub.clients = {{"c1", "work"}};
  browser::TaskDebugService debug(&hub);
  // Stop and terminate differ in route and spelling: STOP_TASK is broadcast with a forced close,
  // while stop_task goes to a single client. The texts are compared exactly, so the case of the
  // type counts.
  struct Case {
    std::string name;
    std::function<utils::Result<void>()> call;
    std::string how, message;
  } cases[] = {
      {"resume", [&] { return svc.ResumeTask("T1"); }, "broadcast", R"({"taskId":"T1","type":"RESUME_TASK"})"},
      {"stop", [&] { return svc.StopTask("T1"); }, "force", R"({"taskId":"T1","type":"STOP_TASK"})"},
      {"terminate", [&] { return svc.TerminateTask("c1", "T1"); }, "to:c1", R"({"taskId":"T1","type":"stop_task"})"},
      {"delete queued", [&] { return svc.DeleteQueuedTask("c1", "T1"); }, "to:c1",
       R"({"taskId":"T1","type":"delete_queued_task"})"},
      {"breakpoints",
       [&] {
         // A list becomes a JSON array. In the next case std::nullopt becomes null, neither an
         // empty array nor a missing key.
         return debug.UpdateBreakpoints("T1", std::vector<std::string>{"s1", "s2"});
       },
       "any", R"({"breakpoints":["s1","s2"],"taskId":"T1","type":"UPDATE_BREAKPOINTS"})"},
      {"no breakpoints", [&] { return debug.UpdateBreakpoints("T1", std::nullopt); }, "any",
       R"({"breakpoints":null,"taskId":"T1","type":"UPDATE_BREAKPOINTS"})"},
      {"step", [&] { return debug.StepTask("T1"); }, "any", R"({"taskId":"T1","type":"STEP_TASK"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.call()) << c.name;
    EXPECT_EQ(hub.sent.back().how, c.how) << c.name;
    EXPECT_EQ(hub.sent.back().message, c.message) << c.name;
  }
  auto missing = svc.TerminateTask("gone", "T1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "client gone not found");
}

TEST_F(DispatchTest, StopRecordingFollowsTheClientThatStartedIt) {
  hub.clients = {{"r1", "rec"}, {"r2", "rec"}, {"o1", "other"}};
  ASSERT_TRUE(svc.StartRecording("T1", "rec"));
  const Sent start = hub.sent.back();
  // Two clients share the name "rec" and either may be chosen, so the test accepts both.
  ASSERT_TRUE(start.how == "to:r1" || start.how == "to:r2");
  auto msg = Doc(start.message);
  EXPECT_EQ(msg["type"], "start_recording");
  // A recording gets a generated run id like a task does, although it leaves no record behind.
  EXPECT_EQ(msg["runId"], runs.generated.back());
  EXPECT_TRUE(runs.runs.empty());  // a recording opens no run record
  EXPECT_EQ(storage.cleaned, std::vector<std::string>{"record:T1"});

  // Starting again may choose another client, so the stop is compared with the route of the start
  // just before it. Five rounds make it unlikely that a stop choosing afresh would hit the right
  // client each time.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(svc.StartRecording("T1", "rec"));
    const std::string bound = hub.sent.back().how;
    ASSERT_TRUE(svc.StopRecording("T1", "rec"));
    EXPECT_EQ(hub.sent.back().how, bound);
    EXPECT_EQ(hub.sent.back().message, R"({"taskId":"T1","type":"stop_recording"})");
  }

  // A bound client that went away: the name's clients, then any.
  ASSERT_TRUE(svc.StartRecording("T2", "other"));
  EXPECT_EQ(hub.sent.back().how, "to:o1");
  // o1 is gone and the stop below passes no name, so neither the binding nor a name leads to a
  // client and the message goes to any.
  hub.clients = {{"r1", "rec"}};
  ASSERT_TRUE(svc.StopRecording("T2", ""));
  EXPECT_EQ(hub.sent.back().how, "any");

  // Unknown profile: any client, nothing bound.
  ASSERT_TRUE(svc.StartRecording("T3", "nobody"));
  EXPECT_EQ(hub.sent.back().how, "any");
  // With sends to any client failing, the stop falls back to a broadcast, which FakeHub accepts.
  // The start of T4 has no such fallback and returns the failure.
  hub.any_result = utils::Fail("no clients connected");
  ASSERT_TRUE(svc.StopRecording("T3", ""));
  EXPECT_EQ(hub.sent.back().how, "broadcast");
  EXPECT_FALSE(svc.StartRecording("T4", ""));
}

TEST(TrimSpaceTest, TrimsAsciiAndUnicodeSpaceOnly) {
  EXPECT_EQ(browser::TrimSpace(" \t\n work \r"), "work");
  // An ideographic space, a no-break space and an em space are removed at the ends, while the
  // space inside the name stays.
  EXPECT_EQ(browser::TrimSpace("\u3000\u00a0work profile\u2003"), "work profile");
  // Each of these characters is three bytes in UTF-8, and none of those bytes may be mistaken for
  // space.
  EXPECT_EQ(browser::TrimSpace("\u4e2d\u6587"), "\u4e2d\u6587");
  EXPECT_EQ(browser::TrimSpace("\u2002"), "");
  EXPECT_EQ(browser::TrimSpace(""), "");
}

}  // namespace
}  // namespace browsertest
