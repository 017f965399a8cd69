/*
 * Covers how state travels through a workflow: along an edge into a task or a condition, into the
 * defaults of a task's schema, and out through the output mapping at the end. The edge builders
 * return the new state together with details, one text per mapped key, and both are compared. The
 * schema test is a chain: the defaults that OverrideSchemaDefaults rewrites are the ones
 * ApplyDeliveryDefaults later puts into the state.
 */
#include "engine/state_passing.h"

#include <gtest/gtest.h>

#include "utils/json_codec.h"

namespace {

using utils::Json;

// Text that doesn't parse is reported as a failure and becomes null, so the calling test still
// runs on.
Json Any(const char* text) {
  auto j = utils::ParseJsonAny(text);
  EXPECT_TRUE(j) << text;
  return j.value_or(Json());
}

// The mapping goes from target key to source path: {"n", "count"} reads count and stores it as n.
model::WorkflowEdge Edge(std::map<std::string, std::string> mapping) {
  model::WorkflowEdge e;
  e.source = "A";
  e.target = "B";
  e.data.state_mapping = std::move(mapping);
  return e;
}

// Sorts the keys first, so the expected texts don't depend on the order in which a state was
// filled.
std::string Dump(const Json& j) { return utils::DumpJson(utils::SortedKeys(j)); }

TEST(StatePassing, TaskInput) {
  const Json final_state = Any(R"({"result":{"id":7},"a.b":"direct","x":1})");
  const Json global = Any(R"({"init":true})");
  struct Case {
    const char* what;
    std::map<std::string, std::string> mapping;
    bool has_global;
    const char* want_state;
    const char* want_details;
  } cases[] = {
      {"no mapping passes the initial state", {}, true, R"({"init":true})", "passthrough(globalState)"},
      {"no stats: the finished state",
       {},
       false,
       R"({"a.b":"direct","result":{"id":7},"x":1})",
       "passthrough(finalState-fallback)"},
      {"dotted target key stays one key",
       {{"order.id", "result.id"}},
       true,
       R"({"order.id":7})",
       "order.id<=result.id=7"},
      {"direct key", {{"v", "a.b"}}, true, R"({"v":"direct"})", "v<=a.b(direct)=\"direct\""},
      {"miss leaves the key out", {{"v", "nope.x"}}, true, "{}", "v<=nope.x(MISS)"},
      {"empty target key is kept", {{"", "x"}}, true, R"({"":1})", "<=x=1"},
  };
  for (const auto& c : cases) {
    // The global state matters only for an edge without a mapping. With a mapping the values come
    // from the finished state, and if every path misses, the task gets {} and not a fallback.
    auto got =
        engine::BuildTaskInput(Edge(c.mapping), final_state, c.has_global ? std::optional(global) : std::nullopt);
    EXPECT_EQ(Dump(got.state), c.want_state) << c.what;
    std::string details;
    for (const auto& d : got.details) details += (details.empty() ? "" : "; ") + d;
    EXPECT_EQ(details, c.want_details) << c.what;
  }
}

TEST(StatePassing, ConditionInput) {
  const Json final_state = Any(R"({"count":3,"s":"x"})");
  EXPECT_EQ(Dump(engine::BuildConditionInput(Edge({}), final_state).state), R"({"count":3,"s":"x"})");
  EXPECT_EQ(Dump(engine::BuildConditionInput(Edge({{"n", "count"}}), final_state).state), R"({"n":3})");
  // Only blank targets, or only misses: the whole finished state.
  auto blank = engine::BuildConditionInput(Edge({{"  ", "count"}}), final_state);
  // A blank target is skipped here, whereas BuildTaskInput stores a value under an empty key.
  EXPECT_EQ(Dump(blank.state), R"({"count":3,"s":"x"})");
  EXPECT_EQ(blank.details, std::vector<std::string>{"(skip-empty-target)<=count"});
  EXPECT_EQ(Dump(engine::BuildConditionInput(Edge({{"n", "missing"}}), final_state).state), R"({"count":3,"s":"x"})");
}

TEST(StatePassing, SchemaOverridesAndDefaults) {
  std::string err;
  // A JSON string is parsed as the text of a list, so this one fails in the parser, while the
  // object below fails for not being a list. The error pointer may be null.
  EXPECT_FALSE(engine::SchemaList(Json("not json"), &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(engine::SchemaList(Json{{"k", 1}}, nullptr));
  auto parsed = engine::SchemaList(Json(R"([{"keyPath":"a","defaultValue":1}])"), nullptr);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Dump(*parsed), R"([{"defaultValue":1,"keyPath":"a"}])");

  Json schema = Any(R"([
    {"keyPath":"user.name","type":"string","defaultValue":"anon"},
    {"keyPath":"limit","type":"number","defaultValue":"10"},
    {"keyPath":"other","type":"string","defaultValue":"keep"},
    "not an entry"])");
  const Json merged = Any(R"({"name":"bob","limit":3,"other":"passed"})");
  // An entry can be matched by the last part of its keyPath: user.name takes "bob" from the merged
  // key "name". The third argument limits which keys may override, which is why "passed" never
  // reaches "other".
  auto details = engine::OverrideSchemaDefaults(schema, merged, {"name", "limit"});
  EXPECT_EQ(details,
            (std::vector<std::string>{R"(user.name(explicit): "anon" -> "bob")", R"(limit(explicit): "10" -> 3)"}));
  EXPECT_EQ(schema[0]["defaultValue"], "bob");
  EXPECT_EQ(schema[2]["defaultValue"], "keep");  // "other" was not mapped explicitly

  // Defaults replace whole top-level keys, converted to their type; a list
  // with anything but entries writes nothing.
  Json state = Any(R"({"user":{"name":"x","age":3},"limit":"1","kept":true})");
  // The schema still holds the string "not an entry", so the first call must leave the state equal
  // to this copy. Erasing index 3 removes that string and lets the second call write.
  Json before = state;
  engine::ApplyDeliveryDefaults(state, schema);
  EXPECT_EQ(state, before);
  schema.erase(3);
  engine::ApplyDeliveryDefaults(state, schema);
  // The age is gone because user is replaced as a whole by {"name":"bob"}, and "kept" stays
  // because no entry names it.
  EXPECT_EQ(Dump(state), R"({"kept":true,"limit":3,"other":"keep","user":{"name":"bob"}})");
  Json untouched = Any(R"({"a":1})");
  engine::ApplyDeliveryDefaults(untouched, Json{{"not", "a list"}});
  EXPECT_EQ(Dump(untouched), R"({"a":1})");
}

TEST(StatePassing, FinishOutput) {
  const Json state = Any(R"({"sum":5,"done":"yes","r":{"v":1}})");
  // For a finish node, "${state.sum}" finds no key "state" and is read again as sum, giving 5, and
  // the bare word "done" is looked up as a key, giving "yes". "plain" matches no key and stays
  // text, a missing path gives null, and the item with an empty key is dropped in both modes.
  std::vector<model::OutputMappingItem> items = {{"a", "${r.v}"}, {"b", "${state.sum}"}, {"c", "done"},
                                                 {"d", "plain"},  {"e", "${missing}"},   {"", "${sum}"}};
  EXPECT_EQ(Dump(engine::BuildFinishOutput(items, state, engine::OutputRead::kFinishNode)),
            R"({"a":1,"b":5,"c":"yes","d":"plain","e":null})");
  // At a path end only templates are read, without the "state." retry.
  EXPECT_EQ(Dump(engine::BuildFinishOutput(items, state, engine::OutputRead::kPathEnd)),
            R"({"a":1,"b":null,"c":"done","d":"plain","e":null})");
}

}  // namespace
