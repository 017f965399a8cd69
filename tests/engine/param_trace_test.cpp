/*
 * Checks the text forms of trace values and the log files that engine::ParamTrace writes, one per
 * workflow and root run. The text tests are pure calls; the file tests each work in a temporary
 * folder of their own, where Init creates the file and returns its path, or an empty path when it
 * makes none, and Append adds a line to it. They also hold the class to private modes, to names
 * that stay inside the folder, to not following links, and to a limit on the traces kept per
 * workflow.
 */
#include "engine/param_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

using utils::Json;

TEST(ParamTrace, SanitizeFilenamePart) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"wf-1.a_b", "wf-1.a_b"},
      {"a b", "a_b"},
      {"\xc3\xa9", "_"},       // one character of two bytes
      {"x\xff\xfey", "x__y"},  // each invalid byte
      {"\xe4\xb8\xad\xe6\x96\x87", "__"},
      {"", "unknown"},
  };
  // A replaced character gives one underscore however many bytes it has, so the six bytes of the
  // two Chinese characters give "__", while bytes that are not valid UTF-8 count one by one.
  for (const auto& c : cases) EXPECT_EQ(engine::SanitizeFilenamePart(c.in), c.want) << c.in;
}

TEST(ParamTrace, TextForms) {
  EXPECT_EQ(engine::FormatStateForLog(nullptr), "null");
  EXPECT_EQ(engine::FormatStateForLog(Json{{"b", 1}, {"a", "<&>"}}), R"({"a":"\u003c\u0026\u003e","b":1})");
  // A value JSON can't carry falls back to the generic text form.
  EXPECT_EQ(engine::FormatStateForLog(Json{{"x", std::nan("")}}), "map[x:NaN]");

  std::string exact(1998, 'a');  // with its quotes: exactly 2000 bytes
  EXPECT_EQ(engine::FormatStateForLog(Json(exact)), "\"" + exact + "\"");
  // 3000 bytes with its quotes, so the cut keeps the opening quote and 1999 letters and loses the
  // closing quote. The marker comes on top of the 2000 bytes.
  std::string longer(2998, 'a');
  EXPECT_EQ(engine::FormatStateForLog(Json(longer)), ("\"" + longer).substr(0, 2000) + "...(truncated)");
  // The limit for a single value is 240 bytes: the opening quote and all 239 letters stay, and
  // just the closing quote is cut.
  std::string value(239, 'v');  // 241 bytes with quotes
  EXPECT_EQ(engine::FormatValueForLog(Json(value)), "\"" + value + "...(truncated)");

  EXPECT_EQ(engine::SortedStateKeys(Json{{"b", 1}, {"a", 2}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(engine::SortedStateKeys(nullptr).empty());
  EXPECT_EQ(engine::SortedMappingPairs({{"b", "x.y"}, {"a", "z"}}), (std::vector<std::string>{"a<=z", "b<=x.y"}));
}

TEST(ParamTrace, PrivateFilesAndSanitisedNames) {
  testsupport::TempDir tmp;
  engine::ParamTrace trace(tmp.path() / "traces");

  auto path = trace.Init("wf 1", "r00t");
  ASSERT_EQ(path, tmp.path() / "traces" / "wf_1__r00t.log");
  trace.Append("wf 1", "r00t", "line one");
  auto text = utils::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("# Workflow Parameter Transfer Trace\nworkflowId=wf 1\nrootRunId=r00t\nstartedAt="));
  EXPECT_TRUE(text->ends_with(" line one\n"));

  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "traces").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Any id gives one file inside the folder; blank ids give none.
  struct Case {
    // A null name means that no file is expected. Blank ids are turned away before the names are
    // made, or the empty workflow id would end up as "unknown".
    const char *wf, *root, *name;
  } cases[] = {
      {"a/b c", "r00t", "a_b_c__r00t.log"}, {"../x", "r", ".._x__r.log"}, {"..", "r", "..__r.log"},
      {"wf", "a\\b", "wf__a_b.log"},        {"wf", "   ", nullptr},       {"", "r", nullptr},
  };
  for (const auto& c : cases) {
    auto made = trace.Init(c.wf, c.root);
    trace.Append(c.wf, c.root, "kept");
    if (!c.name) {
      EXPECT_TRUE(made.empty()) << c.wf << "|" << c.root;
      continue;
    }
    EXPECT_EQ(made, tmp.path() / "traces" / c.name) << c.wf << "|" << c.root;
    auto lines = utils::ReadFile(made);
    ASSERT_TRUE(lines) << c.name;
    EXPECT_TRUE(lines->ends_with(" kept\n")) << c.name;
  }
  // Where "../x" would have landed, one level above the trace folder, had its slash been kept.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "x__r.log"));

  // A link planted in place of the file is not followed.
  std::filesystem::create_symlink(tmp.path() / "victim", tmp.path() / "traces" / "wf__link.log");
  // The target doesn't exist yet, so a write that followed the link would create it.
  trace.Append("wf", "link", "x");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "victim"));
}

// A new run's trace leaves a workflow the traces of its newest runs; those
// of other workflows, one whose id begins alike included, stay.
TEST(ParamTrace, EachWorkflowKeepsTheTracesOfItsNewestRuns) {
  testsupport::TempDir tmp;
  const auto dir = tmp.path() / "traces";
  // The callback gives the number of runs to keep per workflow, here 2: starting r3 drops r1, and
  // starting r4 drops r2.
  engine::ParamTrace trace(dir, [] { return int64_t{2}; });
  ASSERT_FALSE(trace.Init("wf__x", "r1").empty());
  ASSERT_FALSE(trace.Init("wf2", "r1").empty());
  // Counts down so that later runs look newer: r1 is set back 10 minutes, r4 only 7.
  int age = 10;
  for (const char* root : {"r1", "r2", "r3", "r4"}) {
    auto made = trace.Init("wf", root);
    ASSERT_FALSE(made.empty());
    // Older by the order they came, whatever the clock's grain.
    std::filesystem::last_write_time(made, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(age--));
  }
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"wf__x__r1.log", "wf2__r1.log", "wf__r3.log", "wf__r4.log"}));
}

TEST(ParamTrace, RefusesAFolderThatIsALink) {
  testsupport::TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "elsewhere");
  std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "traces");
  engine::ParamTrace trace(tmp.path() / "traces");
  // The empty path alone would not show that nothing was written through the link, so the linked
  // folder is checked too.
  EXPECT_TRUE(trace.Init("wf", "root").empty());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "elsewhere"));
}

}  // namespace
