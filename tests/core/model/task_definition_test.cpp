/*
 * These tests pin the JSON form of a task definition by parsing a document and writing it back.
 * They fix which fields are written when empty, which input is dropped, and that one wrong type
 * anywhere refuses the document. Large documents are compared with stored fixtures, small rules
 * with inline text. The comparisons are on exact text, so a change in key order or in what is
 * omitted fails them.
 */
#include "core/model/task_definition.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/fs.h"

#include "core/model/document_fixture.h"

namespace {

using modeltest::Fixture;

// A parse failure is returned as text, so the comparison in the caller fails and shows the message
// instead of reading a missing task.
std::string RoundTrip(std::string_view text) {
  auto task = model::ParseTaskDefinition(text);
  if (!task) return "error: " + task.error().What();
  return utils::DumpJson(model::ToJson(*task));
}

// Every key, each record type, keys in a shuffled order, unknown keys and
// integers inside values of type any: written back in declared order, with
// generic maps sorted and the unknown keys gone.
TEST(TaskDefinitionTest, FullDocumentRoundTrip) {
  auto task = model::ParseTaskDefinition(Fixture("task_full.json"));
  ASSERT_TRUE(task.has_value()) << task.error().What();
  std::string written = utils::DumpJsonIndent(model::ToJson(*task));
  EXPECT_EQ(written, Fixture("task_full.expected.json"));

  // Written text must be a fixed point: parsing and writing it once more changes nothing, so
  // repeated saves do not alter a document.
  auto again = model::ParseTaskDefinition(written);
  ASSERT_TRUE(again.has_value()) << again.error().What();
  EXPECT_EQ(utils::DumpJsonIndent(model::ToJson(*again)), written);
}

// A time that is missing or null is written as this zero time and not left out, so it appears in
// most of the wanted texts below.
constexpr const char* kZeroTimes = R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z")";

TEST(TaskDefinitionTest, WriteRules) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Two string literals cannot be joined with +, so the constant is turned into a std::string
  // first.
  const std::string z = kZeroTimes;
  // Absent and empty differ for some fields: missing steps are written as null and an empty list
  // as []. Settings given as {} are kept, while an empty initialState map is left out. In fields
  // that take any value, an empty string is kept and null is dropped. Times keep their offset and
  // lose just trailing zeros: .500 becomes .5, and .000 disappears.
  const Case cases[] = {
      {"empty document", "{}", R"({"schemaVersion":"","taskId":"","steps":null,)" + z + "}"},
      {"empty step list kept", R"({"steps":[]})", R"({"schemaVersion":"","taskId":"","steps":[],)" + z + "}"},
      {"nulls leave fields empty", R"({"title":null,"steps":null,"settings":null,"categoryId":null,"createdAt":null})",
       R"({"schemaVersion":"","taskId":"","steps":null,)" + z + "}"},
      {"category 0 omitted", R"({"categoryId":0})", R"({"schemaVersion":"","taskId":"","steps":null,)" + z + "}"},
      {"present empty records kept, empty maps omitted",
       R"({"settings":{},"onFinish":{},"initialState":{},"steps":[{"action":"ai","aiConfig":{},"schema":{},"modifiers":{}}]})",
       R"({"schemaVersion":"","taskId":"","settings":{},"steps":[{"action":"ai","aiConfig":{}}],"onFinish":{},)" + z +
           "}"},
      {"any values kept as given, null omitted",
       R"({"configSchema":[],"steps":[{"action":"x","iframeSelector":1.5,"items":"","downloadConfig":{"items":null}}]})",
       R"({"schemaVersion":"","taskId":"","steps":[{"action":"x","iframeSelector":1.5,"items":"","downloadConfig":{}}],)" +
           z + R"(,"configSchema":[]})"},
      {"unknown and storage-only keys dropped",
       R"({"taskId":"a","remoteTaskId":"r","config_schema":"[]","steps":[{"action":"click","label":"x"}]})",
       R"({"schemaVersion":"","taskId":"a","steps":[{"action":"click"}],)" + z + "}"},
      {"null list element is an empty step", R"({"steps":[null]})",
       R"({"schemaVersion":"","taskId":"","steps":[{"action":""}],)" + z + "}"},
      {"times keep their offset, fraction trimmed",
       R"({"createdAt":"2024-05-01T10:00:00.500+08:00","updatedAt":"2024-05-01T02:00:00.000Z"})",
       R"({"schemaVersion":"","taskId":"","steps":null,"createdAt":"2024-05-01T10:00:00.5+08:00","updatedAt":"2024-05-01T02:00:00Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.in), c.out) << c.name;
}

// No value is coerced: 1.5 is refused for an integer timeout and "3" for a retry count. An error
// deep inside counts as much as one at the top, as with the step nested in a loop whose x is true.
// The last two cases are a list in place of the document and text that is cut off.
TEST(TaskDefinitionTest, WrongTypesFailTheWholeDocument) {
  const char* cases[] = {
      R"({"steps":[{"action":"wait","timeout":1.5}]})",
      R"({"steps":[{"action":"click","retry":"3"}]})",
      R"({"steps":[{"action":"loop","steps":[{"action":"click","x":true}]}]})",
      R"({"createdAt":"yesterday"})",
      R"({"createdAt":1700000000})",
      R"({"categoryId":"3"})",
      R"({"initialState":[1,2]})",
      R"({"steps":{}})",
      R"({"settings":[]})",
      R"({"steps":[{"action":"click","modifiers":{"ctrl":1}}]})",
      R"({"steps":[{"action":"http","httpConfig":{"headers":{"a":1}}}]})",
      R"({"steps":[{"action":"ai","aiConfig":{"selectedMcps":{"s":"tool"}}}]})",
      R"({"steps":[{"action":"scrape","schema":"h1"}]})",
      R"({"onFinish":{"keepTabs":"yes"}})",
      R"([])",
      R"({"taskId":)",
  };
  for (const char* in : cases) EXPECT_FALSE(model::ParseTaskDefinition(in).has_value()) << in;
}

// Values of type any behave as they do after any trip through JSON: their
// numbers are floats, while typed integer fields stay integers.
TEST(TaskDefinitionTest, NumbersInsideAnyValuesAreFloats) {
  // The input uses whole numbers throughout, so the difference comes from the field and not from
  // how the number is written.
  auto task = model::ParseTaskDefinition(
      R"({"initialState":{"page":1,"list":[2]},"configSchema":[{"defaultValue":3}],
          "steps":[{"action":"loop","iframeSelector":0,"items":[4],"timeout":5}]})");
  ASSERT_TRUE(task.has_value()) << task.error().What();
  EXPECT_TRUE(task->initial_state["page"].is_number_float());
  EXPECT_TRUE(task->initial_state["list"][0].is_number_float());
  EXPECT_TRUE(task->config_schema[0]["defaultValue"].is_number_float());
  // Steps can be absent, so they are reached through a second arrow. The index is checked by at().
  const model::Step& step = task->steps->at(0);
  EXPECT_TRUE(step.iframe_selector.is_number_float());
  EXPECT_TRUE(step.items[0].is_number_float());
  EXPECT_EQ(step.timeout, 5);
}

}  // namespace
