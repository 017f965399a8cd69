/*
 * Pins down how one line of an agent's streamed output becomes text, a tool report or an error.
 * Line parsers return a result that holds either a value or an error whose text starts with a
 * prefix naming the agent. Claude and Qwen share a parser and differ in the prefix passed in,
 * while Codex parses to an event first and has its text extracted in a second step. Separate
 * readers take system lines, errors the agent reports about itself, and standard error. The tests
 * share no state, so they can run in any order.
 */
#include "agents/aicmd/stream_parsers.h"

#include <gtest/gtest.h>

#include <optional>

namespace aicmd {
namespace {

TEST(StreamParsers, ClaudeAndQwenLines) {
  struct Case {
    const char* line;
    const char* text;
  };
  // Text blocks join in order with no separator, and other block types add nothing, so "a", a
  // tool_use, "" and "b" give "ab". Keys match whatever their case, as the "TYPE" and "Result" row
  // shows. Blank lines, system lines and an assistant line without a message are successes with
  // empty text, not errors.
  const Case cases[] = {
      {"   ", ""},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":""},{"type":"text","text":"b"}]}})",
       "ab"},
      {R"({"type":"result","result":""})", ""},
      {R"({"type":"result","result":"done"})", "done"},
      {R"({"TYPE":"result","Result":"upper"})", "upper"},
      {R"({"type":"assistant"})", ""},
      {R"({"type":"system","tools":["a"]})", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseClaudeLine(c.line, "Failed to parse Claude response");
    // ASSERT leaves the test on failure, which guards the dereference below. The streamed message
    // is evaluated on failure alone, so error() isn't asked of a successful result.
    ASSERT_TRUE(r) << c.line << ": " << r.error().What();
    EXPECT_EQ(*r, c.text) << c.line;
  }
  // A missing message is accepted as empty text above, but one of the wrong kind fails the whole
  // line.
  auto bad = ParseClaudeLine(R"({"type":"assistant","message":"text"})", "Failed to parse Claude response");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("Failed to parse Claude response: ")) << bad.error().What();
  auto qwen = ParseClaudeLine("not json", "Failed to parse Qwen response");
  ASSERT_FALSE(qwen);
  EXPECT_TRUE(qwen.error().What().starts_with("Failed to parse Qwen response: "));
}

// A value of the wrong kind is named by its path from the line's top, so
// the turn's error says which part of the agent's output was off.
TEST(StreamParsers, WrongKindsNameTheirPath) {
  // Array positions in a path count from 0. In the [null,"x"] row the error names content[1], so
  // the null at content[0] is passed over. A number is quoted with its value, other kinds by kind
  // alone, and a line that isn't an object has no path and is called "stream record".
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"[1]", "Failed to parse Claude response: stream record: expected an object, found array"},
      {R"({"type":"assistant","message":"text"})",
       "Failed to parse Claude response: message: expected an object, found string"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":5}]}})",
       "Failed to parse Claude response: message.content[0].text: expected a string, found number 5"},
      {R"({"type":"assistant","message":{"content":[null,"x"]}})",
       "Failed to parse Claude response: message.content[1]: expected an object, found string"},
      {R"({"type":"result","is_error":"yes"})",
       "Failed to parse Claude response: is_error: expected a boolean, found string"},
      {R"({"type":"system","tools":["a",true]})",
       "Failed to parse Claude response: tools[1]: expected a string, found boolean"},
  };
  for (const auto& c : cases) {
    auto r = ParseClaudeLine(c.line, "Failed to parse Claude response");
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().What(), c.error);
  }
  // The other two parsers report paths in the same form, each behind its own fixed prefix.
  auto gemini = ParseGeminiLine(R"({"type":1})");
  ASSERT_FALSE(gemini);
  EXPECT_EQ(gemini.error().What(), "failed to unmarshal gemini response: type: expected a string, found number 1");
  auto codex = ParseCodexEvent(R"({"type":"error","error":{"message":[]}})");
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error().What(), "failed to parse Codex event: error.message: expected a string, found array");
}

TEST(StreamParsers, GeminiLines) {
  // The user's own message, echoed in the stream, must not show up as agent output, so it parses
  // to empty text.
  EXPECT_EQ(*ParseGeminiLine(R"({"type":"message","role":"user","content":"x"})"), "");
  EXPECT_EQ(*ParseGeminiLine(R"({"type":"message","role":"model","content":"x"})"), "x");
  EXPECT_EQ(*ParseGeminiLine(R"({"type":"message","role":"assistant","content":"y","delta":true})"), "y");
  auto bad = ParseGeminiLine(R"({"type":1})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("failed to unmarshal gemini response: "));
}

TEST(StreamParsers, CodexEvents) {
  // The result has two layers: the outer one says whether parsing worked, the inner one whether
  // the line held an event. A blank line succeeds with no event.
  auto empty = ParseCodexEvent("  ");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  struct Case {
    const char* line;
    const char* text;
  };
  // An empty field falls through to the next candidate: item text "" gives way to content "c", and
  // an item with neither gives way to the message "m". An error event yields no text, and an
  // unlisted type such as "other" yields none even with a message.
  const Case cases[] = {
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"","content":"c"}})", "c"},
      {R"({"type":"final","message":"m","item":{"type":"agent_message"}})", "m"},
      {R"({"type":"error","error":{"message":"bad"}})", ""},
      {R"({"type":"message","message":"hello"})", "hello"},
      {R"({"type":"other","message":"no"})", ""},
  };
  for (const auto& c : cases) {
    auto ev = ParseCodexEvent(c.line);
    ASSERT_TRUE(ev) << c.line;
    EXPECT_EQ(ExtractCodexContent(*ev), c.text) << c.line;
  }
  // An error the agent reports is still a parsed event, so both layers must hold before its fields
  // are read.
  auto err = ParseCodexEvent(R"({"type":"error","thread_id":"t1","error":{"message":"please login"}})");
  ASSERT_TRUE(err && *err);
  EXPECT_EQ((*err)->thread_id, "t1");
  EXPECT_EQ((*err)->error_message, "please login");
  auto bad = ParseCodexEvent("{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("failed to parse Codex event: "));
}

TEST(StreamParsers, SystemLinesReportToolsAndServers) {
  auto report = ReadSystemLine(R"({"type":"system","tools":["mcp__x__a"],"mcp_servers":[]})", RecordFormat::kClaude);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->tools, (std::vector<std::string>{"mcp__x__a"}));
  // The server list is optional in its own right: present but empty differs from absent, and here
  // the key was given as [].
  ASSERT_TRUE(report->mcp_servers);
  EXPECT_TRUE(report->mcp_servers->empty());
  // An empty tool list and no server key report nothing.
  EXPECT_FALSE(ReadSystemLine(R"({"type":"system","tools":[]})", RecordFormat::kClaude));
  // White space around the colon is no system marker.
  EXPECT_FALSE(ReadSystemLine(R"({"type": "system","tools":["a"]})", RecordFormat::kGemini));
  // A line the record can't hold changes nothing.
  EXPECT_FALSE(ReadSystemLine(R"({"type":"system","message":"x","tools":["a"]})", RecordFormat::kClaude));
  // The same line is read here because the format decides the kind of "message": Claude's record
  // wants an object there, Gemini's takes a string.
  EXPECT_TRUE(ReadSystemLine(R"({"type":"system","message":"x","tools":["a"]})", RecordFormat::kGemini));
}

// What each command line says went wrong, as the real releases write it:
// an error on a line of its output, or the line of its standard error
// that says so among warnings and stack frames.
TEST(StreamParsers, TheAgentsOwnReasons) {
  // A retry with a status reads "API error 401: ..."; with a null status that prefix is dropped. A
  // result line counts when is_error is true, whatever its subtype says, and its text alone, even
  // "[API Error: 401 bad key]", reports nothing. The R"j( delimiter is needed where the JSON
  // contains )" and would end a plain raw string early.
  struct Case {
    const char* line;
    std::optional<std::string> reported;
    bool failed_result;
  } cases[] = {
      {R"({"type":"system","subtype":"api_retry","attempt":3,"max_retries":10,"error_status":401,"error":"authentication_failed"})",
       "API error 401: authentication_failed (attempt 3 of 10)", false},
      {R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,"error_status":null,"error":"unknown"})",
       "unknown (attempt 1 of 10)", false},
      {R"({"type":"result","subtype":"success","is_error":true,"result":"Not logged in · Please run /login"})",
       "Not logged in · Please run /login", true},
      {R"j({"type":"error","message":"Reconnecting... 1/5 (unexpected status 401 Unauthorized)"})j",
       "Reconnecting... 1/5 (unexpected status 401 Unauthorized)", false},
      {R"({"type":"turn.failed","error":{"message":"unexpected status 401 Unauthorized"}})",
       "unexpected status 401 Unauthorized", false},
      {R"({"type":"result","is_error":false,"result":"[API Error: 401 bad key]"})", std::nullopt, false},
      {R"({"type":"system","subtype":"init","tools":["a"]})", std::nullopt, false},
      {"Attempt 1 failed with status 500", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = ReportedError(c.line);
    // Comparing presence first makes both dereferences below valid once the rows expecting nothing
    // are skipped.
    ASSERT_EQ(r.has_value(), c.reported.has_value()) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->message, *c.reported) << c.line;
    EXPECT_EQ(r->failed_result, c.failed_result) << c.line;
  }

  // The chosen line need not be the last: stack frames, closing braces and backtrace entries after
  // it are passed over, as are warnings before it. Text with no evident error still gives its
  // line, without the trailing "\r\n", and empty input gives an empty string.
  const struct {
    const char* stderr_text;
    const char* line;
  } errs[] = {
      {"Warning: 256-color support not detected.\nAttempt 2 failed with status 500. Retrying with backoff... "
       "_ApiError: {\"error\":{\"code\":500}}\n    at throwErrorIfNotOK (file:///x.js:1:2)\n  status: 500\n}\n",
       "Attempt 2 failed with status 500. Retrying with backoff... _ApiError: {\"error\":{\"code\":500}}"},
      {"Error: Not logged in. Run `codex login` or set CODEX_API_KEY.\n\nStack backtrace:\n   0: <unknown>\n   1: "
       "<unknown>\n",
       "Error: Not logged in. Run `codex login` or set CODEX_API_KEY."},
      {"--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons\n",
       "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons"},
      {"just a note\r\n", "just a note"},
      {"", ""},
  };
  for (const auto& e : errs) EXPECT_EQ(LastErrorLine(e.stderr_text), e.line) << e.stderr_text;
}

}  // namespace
}  // namespace aicmd
