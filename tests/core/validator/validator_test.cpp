/*
 * Runs the document checks on whole tasks and workflows and on single values. Step and workflow
 * cases come from JSON fixtures that hold each input beside the messages it must give, while URLs,
 * key names and CSS texts are tabled here. Apart from the CSS check, which returns an optional
 * text, the checkers yield a list of messages, and an empty list means the input passed.
 */
#include "core/validator/validator.h"

#include <gtest/gtest.h>

#include <string>

#include "core/model/task_definition.h"
#include "core/model/workflow_graph.h"
#include "utils/fs.h"
#include "utils/json_codec.h"

namespace {

using validator::Messages;

// A file that is missing or doesn't parse fails the test here but still yields an empty array,
// because a fatal ASSERT can't be used in a function that returns a value. Callers therefore
// assert that the cases aren't empty before looping.
utils::Json LoadFixture(const std::string& name) {
  auto text = utils::ReadFile(std::string(VELK_TEST_DATA) + "/documents/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  auto json = utils::ParseJson(text.value_or("[]"));
  EXPECT_TRUE(json.has_value()) << name;
  return json.value_or(utils::Json::array());
}

// The order of the messages is kept, so callers compare both wording and sequence. A case that
// should pass still needs an empty "messages" list.
Messages ExpectedMessages(const utils::Json& c) {
  Messages out;
  for (const auto& m : c.at("messages")) out.push_back(m.get<std::string>());
  return out;
}

// Steps are read from the fixture with the document's own typed reader, as
// every caller does before validating.
TEST(ValidateStepTest, FixtureCases) {
  utils::Json cases = LoadFixture("step_checks.json");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    model::Step step;
    ASSERT_TRUE(model::ReadJson(c.at("step"), step).has_value()) << c.at("name");
    EXPECT_EQ(validator::ValidateStep(step), ExpectedMessages(c)) << c.at("name");
  }
}

TEST(ValidateTaskTest, PrefixesStepsAndChecksTopLevelInOrder) {
  auto task = model::ParseTaskDefinition(R"({
    "taskId": "x", "categoryId": -1,
    "settings": {"defaultTimeout": -2, "waitAfter": -3},
    "steps": [{"action": "openTab", "url": "https://a"}, {"action": "sleep"}, {"action": "click"}]
  })");
  ASSERT_TRUE(task.has_value()) << task.error().What();
  // The expected order is categoryId, then the steps, then the settings. Step numbers count from
  // zero, so "click", the third step, is reported as [2].
  EXPECT_EQ(validator::ValidateTask(*task),
            (Messages{
                "Field \"categoryId\" must be non-negative (>= 0), got: -1",
                "Step [2]: Action \"click\" requires \"selector\" (string)",
                "Field \"settings.defaultTimeout\" must be non-negative (>= 0), got: -2",
                "Field \"settings.waitAfter\" must be non-negative (>= 0), got: -3",
            }));
}

TEST(ValidateTaskTest, TopLevelKeysAreNotRequired) {
  model::TaskDefinition empty;
  EXPECT_TRUE(validator::ValidateTask(empty).empty());
}

TEST(ValidateWorkflowTest, FixtureCases) {
  utils::Json cases = LoadFixture("workflow_checks.json");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    model::WorkflowNodes nodes;
    model::WorkflowEdges edges;
    ASSERT_TRUE(utils::ReadJson(c.at("nodes"), nodes).has_value()) << c.at("name");
    ASSERT_TRUE(utils::ReadJson(c.at("edges"), edges).has_value()) << c.at("name");
    // A case without "entryTaskId" is validated with an empty entry.
    std::string entry = c.value("entryTaskId", "");
    EXPECT_EQ(validator::ValidateWorkflow(nodes, edges, entry), ExpectedMessages(c)) << c.at("name");
  }
}

TEST(ValidateUrlTest, AcceptedAndRefusedForms) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {" \t\u00a0", true},  // blank after trimming, Unicode space included
      {"{{state.baseUrl}}/login", true},
      {"http://", true},
      {"https://example.com/a?b=c", true},
      {"file:///home/u/a.html", true},
      {"chrome-extension://abcdef/popup.html", true},
      {"/relative/to/root", true},
      {"mailto:someone@example.com", true},
      {"ftp://user:pw@host:21/a%20b", true},
      {"ws://[::1]:8080/socket", true},
      {"about:blank", true},
      {"example.com", false},
      {"www.example.com/path", false},
      {"relative/path", false},
      {" https://leading.space", false},
      {"1http://x", false},
      {":8080/x", false},
      {"ftp://host:port/", false},
      {"ftp://bad host/", false},
      {"ftp://host/%zz", false},
      {"ftp://[::1/", false},
      {"https\x01://x", false},
  };
  for (const auto& c : cases) {
    Messages out;
    validator::ValidateUrl(c.url, "url", out);
    EXPECT_EQ(out.empty(), c.ok) << "\"" << c.url << "\"";
  }
}

TEST(ValidateKeyNameTest, SingleBytesAndNamedKeys) {
  struct Case {
    std::string key;
    bool ok;
  };
  // Names are case-sensitive: "Enter" passes and "enter" doesn't. A one-character key passes only
  // when it is one byte long.
  const Case cases[] = {
      {"a", true},      {"7", true},     {" ", true},    {"", true},
      {"Enter", true},  {"F12", true},   {"Meta", true}, {"PageDown", true},
      {"enter", false}, {"Ctrl", false}, {"F13", false}, {"\u00e9", false},  // two bytes
  };
  for (const auto& c : cases) {
    Messages out;
    validator::ValidateKeyName(c.key, out);
    EXPECT_EQ(out.empty(), c.ok) << c.key;
  }
}

TEST(ValidateCssStringTest, BracesOnlyInNonBlankText) {
  EXPECT_EQ(validator::ValidateCssString("color: red"), std::nullopt);
  EXPECT_EQ(validator::ValidateCssString("   "), std::nullopt);
  EXPECT_EQ(validator::ValidateCssString("}"), "CSS must not contain braces ({})");
}

}  // namespace
