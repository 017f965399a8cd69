/*
 * These tests pin two forms of a workflow: the full JSON document, and the node and edge lists
 * stored as single database columns. Documents are parsed and written back, then compared as exact
 * text. For columns, Value turns a list into JSON text and Scan reads a column value back into a
 * list, so the two must agree on the format.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/model/workflow_data.h"
#include "core/model/workflow_graph.h"
#include "utils/fs.h"

#include "core/model/document_fixture.h"

namespace {

using modeltest::Fixture;

TEST(WorkflowDataTest, FullDocumentRoundTrip) {
  auto wf = model::ParseWorkflowData(Fixture("workflow_full.json"));
  ASSERT_TRUE(wf.has_value()) << wf.error().What();
  std::string written = utils::DumpJsonIndent(model::ToJson(*wf));
  EXPECT_EQ(written, Fixture("workflow_full.expected.json"));

  // The second pass shows that the written form is stable: reading it and writing it again gives
  // the same text.
  auto again = model::ParseWorkflowData(written);
  ASSERT_TRUE(again.has_value()) << again.error().What();
  EXPECT_EQ(utils::DumpJsonIndent(model::ToJson(*again)), written);
  // Numbers inside values of type any come back as floats.
  EXPECT_TRUE(again->nodes->at(2).data.count.is_number_float());
}

TEST(WorkflowDataTest, WriteRules) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // A missing category is written as null and 0 stays 0, so the two remain distinct. Edge data
  // given as null and node data that is missing both come out as {}, while a missing position is
  // written as null.
  const Case cases[] = {
      {"empty document: lists and category null", "{}",
       R"({"workflowId":"","name":"","description":"","remoteWorkflowId":"","shareLink":"","cronExpression":"","nodes":null,"edges":null,"entryTaskId":"","categoryId":null})"},
      {"edge data always an object, node position null",
       R"({"nodes":[{"id":"a","type":"start"}],"edges":[{"id":"e","source":"a","target":"a","data":null}],"categoryId":0})",
       R"({"workflowId":"","name":"","description":"","remoteWorkflowId":"","shareLink":"","cronExpression":"","nodes":[{"id":"a","type":"start","position":null,"data":{}}],"edges":[{"id":"e","source":"a","target":"a","data":{}}],"entryTaskId":"","categoryId":0})"},
  };
  for (const auto& c : cases) {
    auto wf = model::ParseWorkflowData(c.in);
    ASSERT_TRUE(wf.has_value()) << c.name << ": " << wf.error().What();
    EXPECT_EQ(utils::DumpJson(model::ToJson(*wf)), c.out) << c.name;
  }
}

// A category must be a whole number that is not negative, so -1 and 1.5 both fail. Values inside
// mappings are checked as well: a plain string or number there refuses the whole document.
TEST(WorkflowDataTest, WrongTypesFailTheWholeDocument) {
  const char* cases[] = {
      R"({"nodes":[{"id":"f","type":"finish","data":{"outputMapping":{"rows":"x"}}}]})",
      R"({"nodes":[{"id":"a","position":{"x":"1","y":0}}]})",
      R"({"edges":[{"id":"e","data":{"stateMapping":{"a":1}}}]})",
      R"({"edges":[{"id":"e","animated":"yes"}]})",
      R"({"categoryId":-1})",
      R"({"categoryId":1.5})",
      R"({"nodes":{}})",
  };
  for (const char* in : cases) EXPECT_FALSE(model::ParseWorkflowData(in).has_value()) << in;
}

// An empty list is stored as [], not as null or empty text, though Scan accepts those too.
TEST(WorkflowColumnTest, ListsAreStoredAsArrays) {
  EXPECT_EQ(model::Value(model::WorkflowNodes{}), "[]");
  EXPECT_EQ(model::Value(model::WorkflowEdges{}), "[]");
  model::WorkflowNodes nodes(1);
  nodes[0].id = "a";
  nodes[0].type = "start";
  EXPECT_EQ(model::Value(nodes), R"([{"id":"a","type":"start","position":null,"data":{}}])");

  // The stored text goes back through Scan to show that it can read what Value writes.
  model::WorkflowNodes back;
  ASSERT_TRUE(model::Scan(model::ColumnValue(model::Value(nodes)), back).has_value());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].id, "a");
}

TEST(WorkflowColumnTest, ScanAcceptsTextAndBytesAndReadsMissingAsEmpty) {
  const std::string edges_text = R"([{"id":"e","source":"a","target":"b"}])";
  // The outer braces build the bytes type and the inner ones fill the container it holds.
  model::ColumnBytes bytes{{edges_text.begin(), edges_text.end()}};
  for (const model::ColumnValue& v : {model::ColumnValue(edges_text), model::ColumnValue(bytes)}) {
    model::WorkflowEdges edges;
    ASSERT_TRUE(model::Scan(v, edges).has_value());
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].target, "b");
  }
  for (const model::ColumnValue& v : {model::ColumnValue(), model::ColumnValue(std::string()),
                                      model::ColumnValue(std::string("null")), model::ColumnValue(std::string("[]"))}) {
    // The list starts with two nodes, so finding it empty proves that Scan replaces old content
    // even when the column holds nothing.
    model::WorkflowNodes nodes(2);
    ASSERT_TRUE(model::Scan(v, nodes).has_value());
    EXPECT_TRUE(nodes.empty());
  }
}

// The error names both the list type and the kind of value found, so each list type is tried with
// a different kind.
TEST(WorkflowColumnTest, ScanRefusesOtherKindsAndBadLists) {
  model::WorkflowNodes nodes;
  auto r = model::Scan(model::ColumnValue(int64_t{42}), nodes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "failed to scan WorkflowNodes: expected bytes or string, got integer");

  model::WorkflowEdges edges;
  r = model::Scan(model::ColumnValue(1.5), edges);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "failed to scan WorkflowEdges: expected bytes or string, got real");

  EXPECT_FALSE(model::Scan(model::ColumnValue(std::string("{oops")), nodes).has_value());
  EXPECT_FALSE(model::Scan(model::ColumnValue(std::string(R"([{"id":5}])")), nodes).has_value());
  // The last input is a proper list with a bad id in its element. No half-read node may be left
  // behind after such a failure.
  EXPECT_TRUE(nodes.empty());
}

}  // namespace
