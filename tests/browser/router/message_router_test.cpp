/*
 * Feeds raw message texts into a MessageRouter built over fakes and checks which calls come out at
 * the other end. The fakes write their calls as lines into one shared trace, which the table test
 * compares as a whole and later tests search for single lines; the emitter, the logger and the
 * recorder also keep what they were given. Much of the work runs on background threads, so a test
 * either waits with WaitIdle or polls the trace before it reads results. Each test declares its
 * fakes before the router, so the router is destroyed first, while the objects it points to still
 * exist.
 */
#include "browser/router/message_router.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <future>
#include <regex>
#include <thread>
#include <utility>
#include <set>

#include "browser/router/router_fakes.h"
#include "support/eventually.h"

namespace routertest {
namespace {

using browser::MessageRouter;

// One message from client c1, the collaborators left out, and every call it
// leads to (in any order: much of it runs on background threads).
struct Case {
  // Shown through SCOPED_TRACE when a check fails, which is how a failing row is found in the long
  // table.
  std::string name;
  // Handed to the router byte for byte. It is text rather than a Json value so that rows can hold
  // input that doesn't parse, such as "hello {".
  std::string message;
  // Compared as a complete list after sorting, so a surplus call fails the row just as a missing
  // one does. A call made twice has to be listed twice, as kEmit is in the row "completed
  // unreadable".
  std::vector<std::string> expected;
  // Keys the test below looks up: files, api, approvals, engine, debug and finisher. A key outside
  // that list has no effect, so a misspelled one leaves the row running with every collaborator in
  // place.
  std::set<std::string> without = {};
  // Changes the row's own fakes before the router is built, for instance to make one of them fail.
  // Empty for rows that need nothing special.
  std::function<void(Fakes&)> setup = nullptr;
};

// The trace line for a window event carries the event's name but not its payload. The payload is
// checked separately in StepUpdatesReachTheWindowAsTextAndTheUIAsObject.
const std::string kEmit = "emit step-update";
// Names the UI client and the update it was sent; as with kEmit, the content isn't part of the
// line.
const std::string kUi = "ui ui1 step-update";

// Builds the trace line of an answer to c1. The body is given without outer braces and is spliced
// in after the type: "messageId":"m1" becomes reply c1 {"type":"response","messageId":"m1"}. The
// comparison is by text, so the fields must stand in the order in which the router writes them.
std::string Reply(const std::string& body) { return "reply c1 {\"type\":\"response\"," + body + "}"; }

// A row is written as name, message, expected calls, left-out collaborators, setup. The last two
// may be dropped, but a row that has a setup and leaves nothing out still needs the empty {} in
// fourth place, as in "finisher fails".
const std::vector<Case>& Cases() {
  // Built on the first call, from inside a test, when kEmit and kUi already exist. Expected texts
  // show the result of the handling, not a copy of the input: state {"a":1,"b":2} with output
  // {"b":3} reaches the engine as {"a":1,"b":3}, and the path /work/./a.txt reaches the clipboard
  // as /work/a.txt.
  static const std::vector<Case> cases = {
      // Messages the router can't classify: the window and the task logger
      // get them, nobody is answered.
      {"not json", "hello {", {kEmit, "log c1"}},
      {"type too short", R"({"type":"abc"})", {kEmit, "log c1 abc"}},
      {"type too long", R"({"type":")" + std::string(32, 'a') + R"("})", {kEmit, "log c1 " + std::string(32, 'a')}},
      {"no type", R"({"taskId":"t1"})", {kEmit, "log c1"}},
      {"type not a string", R"({"type":5})", {kEmit, "log c1"}},
      {"type in other letter case",
       R"({"type":"TASK_STATUS","taskId":"t1","status":"terminated"})",
       {kEmit, "log c1 TASK_STATUS"}},
      {"heartbeat", R"({"type":"task_heartbeat"})", {kEmit, "log c1 task_heartbeat"}},
      {"queue answer", R"({"type":"response","data":{"running":[]}})", {kEmit, "log c1 response"}},
      {"ping", R"({"type":"ping"})", {}},

      // Status reports.
      {"terminated",
       R"({"type":"task_status","taskId":"t1","runId":"r1","status":"terminated","error":"stopped"})",
       {kEmit, kUi,
        R"(debug notify t1 {"type":"task_status","source":"ws/plugin","taskId":"t1","runId":"r1","status":"terminated","error":"stopped"})",
        "debug unregister t1", "engine terminated t1 r1", "files prune t1", "log c1 task_status"}},
      {"terminated without task id",
       R"({"type":"task_status","runId":"r1","status":"terminated"})",
       {kEmit, kUi, "log c1 task_status"}},
      {"terminated without debugger",
       R"({"type":"task_status","taskId":"t1","runId":"r1","status":"terminated"})",
       {kEmit, kUi, "engine terminated t1 r1", "files prune t1", "log c1 task_status"},
       {"debug"}},
      {"terminated without engine",
       R"({"type":"task_status","taskId":"t1","runId":"r1","status":"terminated"})",
       {kEmit, kUi,
        R"(debug notify t1 {"type":"task_status","source":"ws/plugin","taskId":"t1","runId":"r1","status":"terminated"})",
        "debug unregister t1", "files prune t1", "log c1 task_status"},
       {"engine"}},
      {"queued is not for the debugger",
       R"({"type":"task_status","taskId":"t1","runId":"r1","status":"queued"})",
       {kEmit, kUi, "log c1 task_status"}},
      {"running",
       R"({"type":"task_status","taskId":"t1","runId":"r1","status":"running","timestamp":1700000000000})",
       {kEmit, kUi, "debug start t1 r1",
        R"(debug notify t1 {"type":"task_status","source":"ws/plugin","taskId":"t1","runId":"r1","status":"running","ts":1700000000000})",
        "log c1 task_status"}},
      {"unreadable status", R"({"type":"task_status","taskId":"t1","status":7})", {kEmit, kUi, "log c1 task_status"}},

      // Step reports.
      {"step start is running whatever it says",
       R"({"type":"task_step_start","taskId":"t1","runId":"r1","stepId":"s1","status":"completed"})",
       {kEmit, kUi, "debug start t1 r1",
        R"(debug notify t1 {"type":"task_step_start","source":"ws/plugin","taskId":"t1","runId":"r1","stepId":"s1","status":"running"})",
        "log c1 task_step_start"}},
      {"step complete with output",
       R"({"type":"task_step_complete","taskId":"t1","runId":"r1","stepId":"s1","status":"completed","outputVar":"result","outputValue":{"x":1}})",
       {kEmit, kUi, "debug start t1 r1",
        R"(debug notify t1 {"type":"task_step_complete","source":"ws/plugin","taskId":"t1","runId":"r1","stepId":"s1","status":"completed","outputVar":"result","value":{"x":1}})",
        "log c1 task_step_complete", "files outputVar result"}},
      {"unreadable step report keeps the log",
       R"({"type":"task_step_complete","taskId":"t1","stepId":["s1"]})",
       {kEmit, kUi, "log c1 task_step_complete"}},
      {"progress goes to the debugger only",
       R"({"type":"task_step_progress","taskId":"t1","runId":"r1","stepId":"s1","completedCount":2,"totalCount":4,"percent":50})",
       {R"(debug notify t1 {"type":"task_step_progress","source":"ws/plugin","taskId":"t1","runId":"r1","stepId":"s1","counts":[2,4,0,50]})"}},
      {"unreadable progress is dropped", R"({"type":"task_step_progress","taskId":"t1","percent":50.5})", {}},
      {"debug pause",
       R"({"type":"task_debug_paused","taskId":"t1","runId":"r1","pausedNodeId":"n3"})",
       {kEmit, kUi, "debug start t1 r1",
        R"(debug notify t1 {"type":"task_debug_paused","source":"ws/plugin","taskId":"t1","runId":"r1","stepId":"n3","status":"paused"})"}},

      // The finisher's report.
      {"finish without state",
       R"({"type":"task_finish","messageId":"m1","taskId":"t1","runId":"r1"})",
       {kEmit, kUi, "finisher t1 r1 state=absent data={} ai= out= mcps={} err_ai=",
        Reply(R"("messageId":"m1","status":"success","data":null)")}},
      {"finish without message id",
       R"({"type":"task_finish","taskId":"t1","runId":"r1","state":{"a":1},"data":{"aiProvider":"p","outputVar":"o","data":{"k":"v"},"selectedMcps":{"fs":["read"]},"errorAiProvider":"q"}})",
       {kEmit, kUi, R"(finisher t1 r1 state={"a":1} data={"k":"v"} ai=p out=o mcps={"fs":["read"]} err_ai=q)",
        R"(engine finished t1 r1 {"a":1})"}},
      {"finish of a failed run tells the engine why",
       R"({"type":"task_finish","taskId":"t1","runId":"r1","status":"failed","state":{"_error":"click failed: #x"}})",
       {kEmit, kUi,
        R"(finisher t1 r1 state={"_error":"click failed: #x"} data={} ai= out= mcps={} err_ai= status=failed)",
        R"(engine finished t1 r1 {"_error":"click failed: #x"} failed: click failed: #x)"}},
      {"a failure left in the state by an earlier node is not this run's",
       R"({"type":"task_finish","taskId":"t1","runId":"r1","status":"completed","state":{"_error":"earlier"}})",
       {kEmit, kUi, R"(finisher t1 r1 state={"_error":"earlier"} data={} ai= out= mcps={} err_ai= status=completed)",
        R"(engine finished t1 r1 {"_error":"earlier"})"}},
      {"finish unreadable",
       R"({"type":"task_finish","messageId":"m1","taskId":"t1","state":5})",
       {kEmit, kUi,
        Reply(
            R"("messageId":"m1","status":"error","error":"Failed to parse task_finish message: task_finish.state: expected an object, found number 5")")}},
      {"finish unreadable without message id", R"({"type":"task_finish","taskId":"t1","data":[]})", {kEmit, kUi}},
      {"finisher fails",
       R"({"type":"task_finish","messageId":"m1","taskId":"t1","runId":"r1","state":{}})",
       {kEmit, kUi, "finisher t1 r1 state={} data={} ai= out= mcps={} err_ai=",
        R"(debug notify t1 {"type":"task_status","taskId":"t1","runId":"r1","status":"failed","error":"AI processing failed: boom"})",
        "debug unregister t1", Reply(R"("messageId":"m1","status":"error","error":"AI processing failed: boom")")},
       {},
       [](Fakes& f) { f.finisher.answer = [](auto&) { return utils::Fail("AI processing failed: boom"); }; }},
      {"finish of a run the debugger saw end",
       R"({"type":"task_finish","messageId":"m1","taskId":"t1","runId":"r1","state":{"b":true}})",
       {kEmit, kUi, R"(finisher t1 r1 state={"b":true} data={} ai= out= mcps={} err_ai=)", "debug unregister t1",
        Reply(R"("messageId":"m1","status":"success","data":{"b":true})"), R"(engine finished t1 r1 {"b":true})"},
       {},
       [](Fakes& f) {
         // With a completed status already held by the debugger, the row expects "debug unregister
         // t1", which "finish without state" doesn't have. No notify line is listed, so telling
         // the debugger of the end a second time would fail the row.
         f.debug.status = browser::DebugTaskStatus{model::RunStatus::kCompleted, "", ""};
       }},
      {"finish without finisher",
       R"({"type":"task_finish","messageId":"m1","taskId":"t1","runId":"r1"})",
       {kEmit, kUi,
        R"(debug notify t1 {"type":"task_status","taskId":"t1","runId":"r1","status":"failed","error":"finisher not initialized"})",
        "debug unregister t1", Reply(R"("messageId":"m1","status":"error","error":"finisher not initialized")")},
       {"finisher"}},

      // The extension's own end of a run.
      {"completed merges output over state",
       R"({"type":"task_completed","taskId":"t1","runId":"r1","state":{"a":1,"b":2},"output":{"b":3}})",
       {kEmit, kUi, R"(debug notify t1 {"type":"task_status","taskId":"t1","status":"completed"})",
        R"(engine finished t1 r1 {"a":1,"b":3})"}},
      {"completed of a failed run tells the engine its error",
       R"({"type":"task_completed","taskId":"t1","runId":"r1","status":"failed","error":"step 2 timed out","state":{"_error":"x"}})",
       {kEmit, kUi,
        R"(debug notify t1 {"type":"task_status","taskId":"t1","status":"failed","error":"step 2 timed out"})",
        R"(engine finished t1 r1 {"_error":"x"} failed: step 2 timed out)"}},
      {"completed of a failed run without its text tells the debugger the state's error",
       R"({"type":"task_completed","taskId":"t1","runId":"r1","status":"failed","state":{"_error":"click failed"}})",
       {kEmit, kUi, R"(debug notify t1 {"type":"task_status","taskId":"t1","status":"failed","error":"click failed"})",
        R"(engine finished t1 r1 {"_error":"click failed"} failed: click failed)"}},
      {"completed run carrying an earlier task's error still reads completed",
       R"({"type":"task_completed","taskId":"t1","runId":"r1","status":"completed","state":{"_error":"old"}})",
       {kEmit, kUi, R"(debug notify t1 {"type":"task_status","taskId":"t1","status":"completed"})",
        R"(engine finished t1 r1 {"_error":"old"})"}},
      {"completed without run id",
       R"({"type":"task_completed","taskId":"t1","state":{"a":1}})",
       {kEmit, kUi, R"(debug notify t1 {"type":"task_status","taskId":"t1","status":"completed"})"}},
      {"completed unreadable",
       R"({"type":"task_completed","taskId":"t1","output":[1]})",
       {kEmit, kUi, kEmit, "log c1 task_completed"}},

      // Recording control.
      {"stop recording without task", R"({"type":"stop_record_request"})", {"emit stop-recording-requested"}},
      {"stop recording",
       R"({"type":"stop_record_request","taskId":"t1"})",
       {"stop_recording t1 []", "emit stop-recording-requested"}},
      {"stop recording unreadable", R"({"type":"stop_record_request","taskId":1})", {"emit stop-recording-requested"}},

      // Files.
      {"save file",
       R"({"type":"save_file","messageId":"m1","taskId":"t1","data":"aGk=","fileName":"a.png"})",
       {"files save a.png", Reply(R"("messageId":"m1","status":"success","data":{"path":"/run/a.png"})")}},
      // Requests whose message id reads but another field doesn't: answered,
      // so the extension doesn't wait for an answer that never comes.
      {"save file unreadable",
       R"({"type":"save_file","messageId":"m1","taskId":"t1","data":1})",
       {kEmit, "log c1 save_file",
        Reply(
            R"("messageId":"m1","status":"error","error":"Failed to parse save_file message: save_file.data: expected a string, found number 1")")}},
      {"migrate download unreadable",
       R"({"type":"save_downloaded_file","messageId":"m1","subdir":5})",
       {kEmit, "log c1 save_downloaded_file",
        Reply(
            R"("messageId":"m1","status":"error","error":"Failed to parse save_downloaded_file message: save_downloaded_file.subdir: expected a string, found number 5")")}},
      {"copy file unreadable",
       R"({"type":"copy_file_to_system","messageId":"m1","filePaths":"x"})",
       {Reply(
           R"("messageId":"m1","status":"error","error":"Failed to parse copy_file_to_system message: copy_file_to_system.filePaths: expected an array, found string")")}},
      {"approval unreadable",
       R"({"type":"request_local_resource_approval","messageId":"m1","stepId":5})",
       {Reply(
           R"("messageId":"m1","status":"error","error":"Failed to parse request_local_resource_approval message: request_local_resource_approval.stepId: expected a string, found number 5")")}},
      {"AI step with a timeout that is text",
       R"({"type":"EXECUTE_AI_STEP","messageId":"m1","aiConfig":{"prompt":"p","timeout":"x"}})",
       {Reply(
           R"("messageId":"m1","status":"error","error":"Failed to parse EXECUTE_AI_STEP message: aiConfig.timeout: expected an integer, found string")")}},
      {"AI step unreadable without message id", R"({"type":"EXECUTE_AI_STEP","aiConfig":"x"})", {}},
      {"save file without file service",
       R"({"type":"save_file","messageId":"m1","taskId":"t1","data":"aGk="})",
       {Reply(R"("messageId":"m1","status":"error","error":"file service not initialized")")},
       {"files"}},
      {"migrate download fails",
       R"({"type":"save_downloaded_file","messageId":"m2","taskId":"t1","sourcePath":"/tmp/x.zip"})",
       {"files migrate /tmp/x.zip",
        Reply(R"("messageId":"m2","status":"error","error":"Source file not found: /tmp/x.zip")")}},

      // Clipboard.
      {"get clipboard",
       R"({"type":"get_clipboard","messageId":"m1"})",
       {Reply(R"("messageId":"m1","status":"success","data":{"content":"hello"})")}},
      {"clipboard without text",
       R"({"type":"get_clipboard","messageId":"m1"})",
       {Reply(R"("messageId":"m1","status":"error","error":"Failed to get clipboard: 剪切板当前没有文本内容")")},
       {},
       [](Fakes& f) { f.clipboard.content = utils::Fail("no text", utils::ErrorKind::kNotExist); }},
      {"clipboard busy",
       R"({"type":"get_clipboard","messageId":"m1"})",
       {Reply(R"("messageId":"m1","status":"error","error":"Failed to get clipboard: 获取剪切板失败: busy")")},
       {},
       [](Fakes& f) { f.clipboard.content = utils::Fail("busy"); }},
      {"get clipboard unreadable", R"({"type":"get_clipboard","messageId":3})", {}},
      {"copy text", R"({"type":"copy_text_to_system","text":"hi"})", {"clipboard text hi"}},
      {"copy file: the list wins",
       R"({"type":"copy_file_to_system","messageId":"m1","filePath":"/work/a","filePaths":["/work/a","/work/b"]})",
       {Reply(
           R"("messageId":"m1","status":"error","error":"clipboard file copy currently supports one approved path at a time")")}},
      {"copy file in the work folder needs no grant",
       R"({"type":"copy_file_to_system","messageId":"m1","filePath":"/work/./a.txt"})",
       {R"(clipboard files ["/work/a.txt"])", Reply(R"("messageId":"m1","status":"success","data":{"count":1})")}},
      {"copy file outside with a wrong grant",
       R"({"type":"copy_file_to_system","messageId":"m1","filePaths":["/home/a.txt"],"approvalToken":"other"})",
       {Reply(R"("messageId":"m1","status":"error","error":"local resource approval token operation mismatch")")}},
      {"copy file outside with its grant: the approved path is copied",
       R"({"type":"copy_file_to_system","messageId":"m1","filePath":"/home/x/../a.txt","approvalToken":"good"})",
       {R"(clipboard files ["/home/a.txt"])", Reply(R"("messageId":"m1","status":"success","data":{"count":1})")}},
      {"copy file without a path",
       R"({"type":"copy_file_to_system","messageId":"m1"})",
       {Reply(R"("messageId":"m1","status":"error","error":"no file path provided for clipboard copy")")}},
      {"copy file without approvals",
       R"({"type":"copy_file_to_system","messageId":"m1","filePath":"/work/a"})",
       {Reply(R"("messageId":"m1","status":"error","error":"local resource approval service is not initialized")")},
       {"approvals"}},

      // Cloud and client list.
      {"blacklist",
       R"({"type":"get_blacklist","messageId":"m1"})",
       {"cloud GET /blacklist",
        Reply(R"("messageId":"m1","status":"success","data":[{"domain":"bad.example","reason":"spam"}])")}},
      {"blacklist without cloud client",
       R"({"type":"get_blacklist","messageId":"m1"})",
       {Reply(R"("messageId":"m1","status":"error","error":"API Client not initialized")")},
       {"api"}},
      {"blacklist request fails",
       R"({"type":"get_blacklist","messageId":"m1"})",
       {"cloud GET /blacklist",
        Reply(R"("messageId":"m1","status":"error","error":"failed to retrieve blacklist: request failed: boom")")},
       {},
       [](Fakes& f) { f.cloud.data = utils::Fail("request failed: boom"); }},
      {"blacklist unreadable", R"({"type":"get_blacklist","messageId":{}})", {kEmit, "log c1 get_blacklist"}},
      {"connected clients are the extensions",
       R"({"type":"get_connected_clients","messageId":"m1"})",
       {Reply(R"("messageId":"m1","status":"success","data":[{"id":"c1","name":"work"},{"id":"c2","name":"home"}])")}},
      {"connected clients answered also when unreadable",
       R"({"type":"get_connected_clients","messageId":5})",
       {Reply(R"("messageId":"","status":"success","data":[{"id":"c1","name":"work"},{"id":"c2","name":"home"}])")}},

      // Local-file approvals.
      {"approval granted",
       R"({"type":"request_local_resource_approval","messageId":"m1","operation":"clipboard.copy_file","filePath":"/home/a","taskId":"t1","runId":"r1","stepId":"s1","stepAction":"copy"})",
       {"approval request clipboard.copy_file|/home/a|t1|r1|s1|copy|c1",
        Reply(R"("messageId":"m1","status":"success","data":{"approvalToken":"tok-1","normalizedPath":"/home/a"})")}},
      {"approval refused",
       R"({"type":"request_local_resource_approval","messageId":"m1","operation":"x"})",
       {"approval request x||||||c1", Reply(R"("messageId":"m1","status":"error","error":"file path is required")")}},
      {"approval without the service",
       R"({"type":"request_local_resource_approval","messageId":"m1"})",
       {Reply(R"("messageId":"m1","status":"error","error":"local resource approval service is not initialized")")},
       {"approvals"}},
      {"approval cancelled",
       R"({"type":"cancel_local_resource_approval","operation":"upload.local_file","filePath":"/home/a","taskId":"t1"})",
       {"approval cancel upload.local_file|/home/a|t1||||c1"}},

      // AI steps without an AI service.
      {"AI step without AI service",
       R"({"type":"EXECUTE_AI_STEP","messageId":"m1","aiConfig":{"prompt":"p"}})",
       {Reply(R"("messageId":"m1","status":"error","error":"AI service not initialized")")}},
      {"AI step unreadable",
       R"({"type":"EXECUTE_AI_STEP","messageId":"m1","aiConfig":"x"})",
       {Reply(
           R"("messageId":"m1","status":"error","error":"Failed to parse EXECUTE_AI_STEP message: EXECUTE_AI_STEP.aiConfig: expected an object, found string")")}},
  };
  return cases;
}

// Every row gets new fakes and a new router and sends a single message, so nothing carries over
// from one row to the next and rows can be added or moved freely.
TEST(MessageRouterTest, EachMessageLeadsToItsCalls) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    Fakes f;
    // The check is needed because calling an empty std::function throws. The setup comes before
    // the services are collected, so the router never sees the fakes in their unchanged state.
    if (c.setup) c.setup(f);
    auto s = f.Services();
    // The keys are the words used in the table, not the field names: "api" clears cloud, "engine"
    // clears run_ends and "debug" clears debug_coordinator. This has to happen before the router
    // is built from s.
    if (c.without.contains("files")) s.files = nullptr;
    if (c.without.contains("api")) s.cloud = nullptr;
    if (c.without.contains("approvals")) s.approvals = nullptr;
    if (c.without.contains("engine")) s.run_ends = nullptr;
    if (c.without.contains("debug")) s.debug_coordinator = nullptr;
    if (c.without.contains("finisher")) s.finisher = nullptr;
    MessageRouter router(s, &f.emitter);
    router.RouteClientMessage("c1", c.message);
    // Without this wait the trace could be read while background work is still adding lines, and
    // rows would fail now and then with calls missing.
    router.WaitIdle();
    // The table is const, so a copy is sorted. Sorting both sides removes the order in which
    // threads happened to run but keeps duplicates. A row with an empty list, such as "ping",
    // demands an empty trace.
    auto expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(f.trace.Sorted(), expected);
  }
}

// A row that no message can reach (a second row of a type, a type of a
// length the dispatcher drops) or that has no handler is a fault of the
// table, not of a message.
TEST(MessageRouterTest, EveryTypeInTheTableHasOneRowAndAHandler) {
  // Holds views rather than copies, so the type names must stay alive until the loop ends.
  // Inserting a name that is already there returns false as second, which is what exposes a
  // repeated row.
  std::set<std::string_view> seen;
  for (const auto& route : MessageRouter::Routes()) {
    SCOPED_TRACE(std::string(route.type));
    EXPECT_TRUE(seen.insert(route.type).second) << "registered twice";
    EXPECT_NE(route.handler, nullptr);
    // The two bounds match the rows "type too short" and "type too long" in Cases(): a type of 3
    // characters and one of 32 both fall through to the default handling, so a table entry needs 4
    // to 31.
    EXPECT_GE(route.type.size(), 4u);
    EXPECT_LE(route.type.size(), 31u);
  }
}

// The window gets the report's text, UI clients the parsed object (its
// numbers as doubles: an integer beyond 2^53 is rounded), the logger the
// text as sent and the debug coordinator the step's details.
TEST(MessageRouterTest, StepUpdatesReachTheWindowAsTextAndTheUIAsObject) {
  // An empty to_ui means the UI clients should get exactly the text that was sent; an empty debug
  // means the debugger's lines aren't checked for that row.
  struct Case {
    std::string text, to_ui, debug;
  } cases[] = {
      {R"({"type":"task_status","taskId":"t1","runId":"r1","status":"queued","timestamp":17})", "", ""},
      {R"({"type":"task_step_complete","taskId":"t1","runId":"r1","stepId":"s1","status":"success","debugInfo":{"currentUrl":"u"}})",
       "", R"("debugInfo":{"currentUrl":"u"})"},
      {R"({"type":"task_step_start","taskId":"t1","runId":"r1","stepId":"s2","n":9007199254740993})",
       R"({"type":"task_step_start","taskId":"t1","runId":"r1","stepId":"s2","n":9007199254740992})", ""},
  };
  for (const auto& c : cases) {
    Fakes f;
    // Keeps the whole object sent to each UI client, which the trace line leaves out, and then
    // passes the call on so that the trace and the result stay those of FakeHub. The list is read
    // only after WaitIdle.
    struct RecordingHub : FakeHub {
      using FakeHub::FakeHub;
      std::vector<Json> toUi;
      utils::Result<void> SendToFrontendClient(const std::string& id, const Json& m) override {
        toUi.push_back(m);
        return FakeHub::SendToFrontendClient(id, m);
      }
    } hub(f.trace);
    // Two UI clients, so that an update delivered to just the first one is noticed by the size
    // check below.
    hub.frontends = {{"ui1", "BrowserFrontend"}, {"ui2", "BrowserFrontend"}};
    auto s = f.Services();
    // Replaces the hub before the router is built. The hub is declared ahead of the router and so
    // outlives it.
    s.hub = &hub;
    MessageRouter router(s, &f.emitter);
    router.RouteClientMessage("c1", c.text);
    router.WaitIdle();

    // Stops the test here if the count is wrong, because the next lines index into the list.
    ASSERT_EQ(f.emitter.events.size(), 1u) << c.text;
    EXPECT_EQ(f.emitter.events[0].first, "step-update");
    // Json(c.text) is a JSON string that holds the text, not the parsed object. The window
    // therefore gets 9007199254740993 with its last digit intact, while the UI object in the same
    // row doesn't.
    EXPECT_EQ(f.emitter.events[0].second, Json(c.text));
    ASSERT_EQ(hub.toUi.size(), 2u);
    // 2^53 is 9007199254740992 and the next integer has no exact double, so the third row's ...993
    // comes out as ...992 and needs its own to_ui. The comparison is on dumped text, so it also
    // requires the fields to keep the order in which they were sent.
    const std::string want = R"({"type":"step-update","payload":)" + (c.to_ui.empty() ? c.text : c.to_ui) + "}";
    EXPECT_EQ(utils::DumpJson(hub.toUi[0]), want);
    EXPECT_EQ(utils::DumpJson(hub.toUi[1]), want);
    // Comparing the full list proves that there was one report, that it was filed under c1 and
    // that its text was not rewritten on the way.
    EXPECT_EQ(f.logger.Reports(), (std::vector<std::pair<std::string, std::string>>{{"c1", c.text}}));
    if (!c.debug.empty()) {
      const auto trace = f.trace.Sorted();
      // Searches for a fragment, because the notification also carries fields such as source and
      // runId that this test doesn't care about.
      EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [&](const std::string& t) {
        return t.find(c.debug) != std::string::npos;
      })) << c.text;
    }
  }
}

// Reports of one client reach the task logger in arrival order even when
// each takes a while, so a step report never precedes its run's start.
TEST(MessageRouterTest, AClientsReportsReachTheLoggerInOrder) {
  Fakes f;
  // Slows every report so that new ones arrive while earlier ones are still being written. With an
  // instant logger a wrong order would rarely show.
  f.logger.delay = std::chrono::microseconds(300);
  MessageRouter router(f.Services(), nullptr);
  std::vector<std::string> sent;
  // Each round sends two reports for c1 and one for c2, so 120 in all, 80 of them from c1. The
  // second client gives the router other work to run in between.
  for (int i = 0; i < 40; ++i) {
    for (const char* client : {"c1", "c2"}) {
      // The type changes with the round (0, 3, 6 and so on are task_status), so the order has to
      // hold across message types and not just within one. The round number in runId and stepId
      // makes each of these texts different, so a swap can't go unseen.
      std::string m = utils::Format(R"({"type":"%s","taskId":"t","runId":"r%d","stepId":"s%d","status":"running"})",
                                    i % 3 == 0 ? "task_status" : "task_step_complete", i, i);
      router.RouteClientMessage(client, m);
      if (std::string(client) == "c1") sent.push_back(m);
    }
    router.RouteClientMessage("c1", R"({"type":"log","message":"x"})");
    sent.push_back(R"({"type":"log","message":"x"})");
  }
  router.WaitIdle();
  std::vector<std::string> got;
  // Order is promised per client only, so c2's reports, which may fall anywhere between, are
  // filtered out before the comparison.
  for (const auto& [client, m] : f.logger.Reports())
    if (client == "c1") got.push_back(m);
  EXPECT_EQ(got, sent);
}

// The first message carries no session id and must be given one; the second brings "s-9" and must
// keep it.
TEST(MessageRouterTest, RecordingsGetASessionAndReachTheRecorder) {
  Fakes f;
  MessageRouter router(f.Services(), &f.emitter);
  router.RouteClientMessage("c1", R"({"type":"record","taskId":"t1","n":2,"actions":[]})");
  router.RouteClientMessage("c1", R"({"type":"batch_record","taskId":"t1","sessionId":"s-9"})");
  router.WaitIdle();

  ASSERT_EQ(f.recorder.messages.size(), 2u);
  // The two recordings may reach the recorder in either order, so they are looked up by content.
  // The one that isn't the known "s-9" text must be the one with the generated id.
  std::set<std::string> stored(f.recorder.messages.begin(), f.recorder.messages.end());
  EXPECT_TRUE(stored.contains(R"({"sessionId":"s-9","taskId":"t1","type":"batch_record"})"));
  std::string generated;
  for (const auto& m : stored)
    if (m != R"({"sessionId":"s-9","taskId":"t1","type":"batch_record"})") generated = m;
  std::smatch id;
  // The pattern includes the closing quote, so an id with more than 19 digits doesn't match
  // either. Group 1 holds the id without its quotes.
  ASSERT_TRUE(std::regex_search(generated, id, std::regex(R"re("sessionId":"(sess-[0-9]{19})")re"))) << generated;
  // The generated id can't be known beforehand, so it is put into the expected text, and
  // everything else must match exactly: the sent fields survive, n stays the integer 2, and
  // nothing but sessionId is added. Here the keys come out in alphabetical order, unlike in the
  // objects sent to UI clients.
  EXPECT_EQ(generated, R"({"actions":[],"n":2,"sessionId":")" + id[1].str() + R"(","taskId":"t1","type":"record"})");

  // The window is told of each, under the same session id.
  std::vector<std::string> sessions;
  for (const auto& [name, payload] : f.emitter.events) {
    // Any other event fails the test, so a recording that was accepted must not also produce
    // "record-processed".
    ASSERT_EQ(name, "record-processing");
    auto p = utils::ParseJson(payload.get<std::string>()).value();
    EXPECT_EQ(p["message"], "Recording step received, processing...");
    sessions.push_back(p["sessionId"]);
  }
  std::sort(sessions.begin(), sessions.end());
  // Both lists are sorted, since the events may come in either order. "s-9" sorts before
  // "sess-...", because '-' is less than 'e', but the test doesn't depend on that.
  std::vector<std::string> want{id[1].str(), "s-9"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sessions, want);
}

TEST(MessageRouterTest, ARefusedRecordingIsReportedToTheWindow) {
  Fakes f;
  // The recorder refuses what it is given, which stands for a full queue; its error text must turn
  // up again as details in the window's event.
  f.recorder.result = utils::Fail("Recording service task queue is full, discarding task");
  MessageRouter router(f.Services(), &f.emitter);
  router.RouteClientMessage("c1", R"({"type":"record","sessionId":"s1"})");
  router.RouteClientMessage("c1", R"({"type":"record","sessionId":"s2"},)");  // not JSON: default handling
  router.WaitIdle();
  std::vector<std::string> names;
  Json processed;
  // The refused s1 accounts for "record-processing" and "record-processed", the broken s2 for
  // "step-update" alone. Three events in all also shows that s2 was never taken for a recording.
  for (const auto& [name, payload] : f.emitter.events) {
    names.push_back(name);
    if (name == "record-processed") processed = utils::ParseJson(payload.get<std::string>()).value();
  }
  std::sort(names.begin(), names.end());  // the refusal is reported from a background thread
  EXPECT_EQ(names, (std::vector<std::string>{"record-processed", "record-processing", "step-update"}));
  // Both sides are parsed, so the order of keys in the payload doesn't matter here.
  EXPECT_EQ(processed, utils::ParseJson(R"({"status":"error","message":"Recording step processing failed",
      "sessionId":"s1","details":"Recording service task queue is full, discarding task"})")
                           .value());
}

// A run the reconciler gives up on ends through the status path, and the
// logger has the report by the time the call returns. The engine hears of
// a lost run as lost, with its reason, and of a stop as a stop.
TEST(MessageRouterTest, LostRunsEndThroughTheStatusPath) {
  struct Case {
    model::RunStatus status;
    std::vector<std::string> engine;
  };
  // A failed run must reach the engine as one "lost" line with the reason and its structured form,
  // and a completed one must not reach it at all. For a stop the same line is listed twice, and
  // both count, because the lists are compared including their length.
  for (const auto& c :
       std::vector<Case>{{model::RunStatus::kFailed,
                          {"engine lost t1 r1: browser extension disconnected and did not come back "
                           R"([{"key":"extensionGone","values":{}}])"}},
                         {model::RunStatus::kTerminated, {"engine terminated t1 r1", "engine terminated t1 r1"}},
                         {model::RunStatus::kCompleted, {}}}) {
    SCOPED_TRACE(model::Format(c.status));
    Fakes f;
    // Makes the check on the returned call meaningful: if the report were merely queued, the
    // logger would still be busy, or not yet started, when Reports() is read.
    f.logger.delay = std::chrono::milliseconds(20);
    MessageRouter router(f.Services(), &f.emitter);
    // Only the ids are filled in. The client is c9, so the check below shows that the report is
    // filed under the client named in the execution.
    db::TaskExecution exec;
    exec.run_id = "r1";
    exec.task_id = "t1";
    exec.client_id = "c9";
    router.FailLostExecution(exec, c.status,
                             model::Said("browser extension disconnected and did not come back", "extensionGone"));
    // Read on purpose before WaitIdle, since waiting first would hide a report that was written
    // too late.
    auto reports = f.logger.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, "c9");
    auto m = utils::ParseJson(reports[0].second).value();
    EXPECT_EQ(m["status"], model::Format(c.status));
    EXPECT_EQ(m["error"], "browser extension disconnected and did not come back");
    EXPECT_EQ(m["errorSentences"][0]["key"], "extensionGone");
    EXPECT_EQ(m["synthetic"], true);
    // The engine's lines may still be on their way at this point, unlike the logger's report, so
    // the trace is read only after the wait.
    router.WaitIdle();
    std::vector<std::string> engine;
    // rfind with position 0 can match only at the very start, so this is a prefix test; lines that
    // merely contain the word are left out.
    for (const auto& l : f.trace.Lines())
      if (l.rfind("engine", 0) == 0) engine.push_back(l);
    EXPECT_EQ(engine, c.engine);
  }
}

// Requests that wait on a person take a bounded pool of their own; one that
// finds it full is answered at once instead of lost, and the reports of the
// same client still flow meanwhile.
TEST(MessageRouterTest, ARequestNoWorkerCanTakeIsAnsweredWithAnError) {
  Fakes f;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Each approval blocks in the fake until the gate opens. The lambda holds its own copy of the
  // shared future, and several workers may wait on it at once.
  f.approvals.hold = [gate](const auto&) { gate.wait(); };
  // With one approval thread and room for one waiting request, three requests are enough to cover
  // each outcome: m1 runs, m2 waits, m3 is turned away.
  MessageRouter router(f.Services(), nullptr,
                       {.threads = 1, .approval_threads = 1, .max_queued = 1, .lane_capacity = 1});
  // The id goes into both the message id and the path, so a test can find the request's line in
  // the trace as well as its answer.
  auto ask = [&](const std::string& id) {
    router.RouteClientMessage("c1", R"({"type":"request_local_resource_approval","messageId":")" + id +
                                        R"(","operation":"read","filePath":"/x/)" + id + R"("})");
  };
  // Polls for at least two seconds before giving up. WaitIdle can't be used while the gate is
  // closed, because m1 would keep the router busy forever.
  auto seen = [&](const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& l : f.trace.Lines())
        if (l.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  ask("m1");
  // Waiting here matters: if m2 were sent while m1 was still in the queue, m2 could be the one
  // refused and the rest of the test would check the wrong request.
  ASSERT_TRUE(seen("/x/m1"));  // m1 holds the only waiting worker
  ask("m2");                   // queued
  ask("m3");                   // refused
  ASSERT_TRUE(seen(R"("messageId":"m3","status":"error")"));
  // Sent while m1 still blocks its worker, so seeing it logged proves that reports don't queue up
  // behind approvals.
  router.RouteClientMessage("c1", R"({"type":"task_step_start","taskId":"t","runId":"r","stepId":"s"})");
  ASSERT_TRUE(seen("log c1 task_step_start"));
  // Must come before WaitIdle, which would otherwise never return.
  release.set_value();
  router.WaitIdle();
  int answered = 0;
  for (const auto& l : f.trace.Lines()) {
    if (l.find(R"("messageId":"m1","status":"success")") != std::string::npos) ++answered;
    if (l.find(R"("messageId":"m2","status":"success")") != std::string::npos) ++answered;
    // Applies to every answer for m3, so a late success following the refusal would fail as well.
    if (l.find(R"("messageId":"m3")") != std::string::npos) {
      EXPECT_NE(l.find("server busy"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(answered, 2);
}

// Four busy clients fill the waiting pools with requests that hang (files
// on a stuck disk, approvals nobody answers); a fifth client's run end, file
// and approval are answered all the same, while the four still wait.
TEST(MessageRouterTest, BusyClientsLeaveAFifthItsRunEndFileAndApproval) {
  Fakes f;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Only names that start with "busy" wait, so the fifth client's "mine.txt" goes straight through
  // the same fake. A message without a fileName passes too.
  f.files.hold = [gate](const Json& m) {
    if (m.value("fileName", "").starts_with("busy")) gate.wait();
  };
  f.approvals.hold = [gate](const browser::LocalResourceApprovalRequestInput& in) {
    if (in.file_path.starts_with("/busy")) gate.wait();
  };
  // Takes the default options, so the numbers of hanging calls awaited below, 32 and 64, rest on
  // the default pool sizes and must change along with them.
  MessageRouter router(f.Services(), nullptr);
  struct Release {  // a failed check must not leave the router waiting on the gate
    std::promise<void>& p;
    bool done = false;
    void Now() {
      // The exchange lets the gate open once, whether Now is called by the test or by the
      // destructor. A second set_value on the same promise would throw.
      if (!std::exchange(done, true)) p.set_value();
    }
    // Locals are destroyed in reverse order, so this has to stay declared after the router: the
    // gate then opens before the router's destructor runs.
    ~Release() { Now(); }
  } opened{release};
  // Counts lines that contain the text, not occurrences within a line; each comparison adds 0 or
  // 1.
  auto count = [&](const std::string& text) {
    int n = 0;
    for (const auto& l : f.trace.Lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  const std::vector<std::string> busy = {"b1", "b2", "b3", "b4"};
  // The four clients send 160 saves and 320 approvals, well above the 32 and 64 that are awaited
  // as hanging, so plenty is still queued when the fifth client arrives.
  for (const auto& c : busy) {
    for (int i = 0; i < 40; ++i)
      router.RouteClientMessage(c, utils::Format(R"({"type":"save_file","messageId":"s%d","taskId":"t","stepId":"s",)"
                                                 R"("fileName":"busy-%d.txt","data":"x"})",
                                                 i, i));
    for (int i = 0; i < 80; ++i)
      router.RouteClientMessage(c, utils::Format(R"({"type":"request_local_resource_approval","messageId":"a%d",)"
                                                 R"("operation":"read","filePath":"/busy/%d"})",
                                                 i, i));
  }
  // Every thread of both pools hangs.
  ASSERT_TRUE(testsupport::Eventually([&] { return count("files save busy") >= 32; }));
  ASSERT_TRUE(testsupport::Eventually([&] { return count("approval request read|/busy") >= 64; }));

  router.RouteClientMessage("c5", R"({"type":"task_finish","messageId":"f1","taskId":"t5","runId":"r5",)"
                                  R"("state":{"done":true},"data":{}})");
  router.RouteClientMessage("c5", R"({"type":"save_file","messageId":"s1","taskId":"t5","stepId":"s",)"
                                  R"("fileName":"mine.txt","data":"x"})");
  router.RouteClientMessage("c5", R"({"type":"request_local_resource_approval","messageId":"a1",)"
                                  R"("operation":"read","filePath":"/mine"})");
  // The prefix is essential: the busy clients use the ids s1 and a1 too, so without "reply c5 "
  // their answers could be mistaken for the fifth client's.
  auto answered = [&](const std::string& id) {
    for (const auto& l : f.trace.Lines())
      if (l.starts_with("reply c5 ") &&
          l.find(R"("messageId":")" + id + R"(","status":"success")") != std::string::npos)
        return true;
    return false;
  };
  // Polls for each answer, because WaitIdle would block on the requests still held at the gate.
  for (const char* id : {"f1", "s1", "a1"}) EXPECT_TRUE(testsupport::Eventually([&] { return answered(id); })) << id;
  // Matches replies to b1 through b4. It has to run before the gate opens, as afterwards such
  // replies are expected.
  EXPECT_EQ(count("reply b"), 0) << "a busy client's request was answered before its gate opened";

  opened.Now();
  router.WaitIdle();
  // 4 * 120 + 3 = 483 successes: the held requests are answered too once the gate opens, so none
  // was refused or dropped while the pools were full.
  EXPECT_EQ(count(R"("status":"success")"), 4 * (40 + 80) + 3);
}

}  // namespace
}  // namespace routertest
