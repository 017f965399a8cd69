/*
 * These tests pin how dotted key paths read and write JSON values, how schema defaults are
 * converted to their declared type, and how a schema is applied to a state. Most are tables of
 * cases whose result is turned into one string, either the JSON text or the error text, so that
 * success and failure are compared the same way. The later tests build on the earlier behavior:
 * merging and extracting defaults convert a value first and then write it at its path, so a
 * changed conversion or write rule shows up there too.
 */
#include "core/model/jsonpath.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using utils::Json;

// Bad text is recorded as a failure but yields null instead of stopping, so the caller goes on and
// may report further mismatches that stem from it.
Json Any(const char* text) {
  auto j = utils::ParseJsonAny(text);
  EXPECT_TRUE(j) << text;
  return j.value_or(Json());
}

// The value's JSON text, or "error: <text>".
template <class R>
std::string Outcome(const R& r) {
  // A string value is dumped with its quotes, so a successful result that happens to read "error:
  // ..." still differs from a real error.
  if (!r) return "error: " + r.error().What();
  return utils::DumpJson(*r);
}

// Exact, except that a wanted text ending in ": " only fixes the beginning
// (the rest is a parser's own message).
void ExpectOutcome(const std::string& got, const std::string& want, const std::string& what) {
  // For the wanted text "error: cannot parse JSON: " only the first 26 characters are compared. A
  // shorter result is compared whole and fails, since substr stops at the end of the string.
  if (want.ends_with(": "))
    EXPECT_EQ(got.substr(0, want.size()), want) << what;
  else
    EXPECT_EQ(got, want) << what;
}

}  // namespace

// For "a.1.b" the walk takes key a, element 1 of the list, then key b, giving 2. An index may
// carry a sign: "+1" reads as 1, and "-1" is a valid number that fails on range, unlike "x", which
// is no index. Null and scalars have separate messages, and the one for scalars names just the
// segment that could not be applied: "a.0.b.c" complains about c.
TEST(JsonPath, GetValueByPath) {
  const Json data = Any(R"({"a":[{"b":1},{"b":2}],"m":{"x":{"y":true}},"n":null,"s":"str"})");
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"a.1.b", "2"},
      {"a.+1.b", "2"},
      {"m.x.y", "true"},
      {"n", "null"},
      {"a.2.b", "error: index out of range: 2"},
      {"a.-1.b", "error: index out of range: -1"},
      {"a.x", "error: invalid array index: x"},
      {"m.z", "error: key z not found in map"},
      {"n.k", "error: path n.k not found (nil at k)"},
      {"s.k", "error: cannot verify path k on type string"},
      {"a.0.b.c", "error: cannot verify path c on type number"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(model::GetValueByPath(data, c.path)), c.want) << c.path;
  // An empty path reads the whole document, though SetValueByPath refuses it.
  EXPECT_EQ(Outcome(model::GetValueByPath(data, "")), utils::DumpJson(data));
}

// Missing keys are created as objects on the way down, also inside a list element, while existing
// keys and elements are replaced in place. Siblings must survive: writing "l.1" turns [1,2,3] into
// [1,7,3].
TEST(JsonPath, SetValueByPathWrites) {
  struct Case {
    const char* start;
    const char* path;
    const char* want;
  } cases[] = {
      {"{}", "x.y.z", R"({"x":{"y":{"z":7}}})"},
      {R"({"m":{"k":1}})", "m.k", R"({"m":{"k":7}})"},
      {R"({"l":[1,2,3]})", "l.1", R"({"l":[1,7,3]})"},
      {R"({"l":[{"k":1}]})", "l.0.k", R"({"l":[{"k":7}]})"},
      {R"({"l":[{}]})", "l.0.new.deep", R"({"l":[{"new":{"deep":7}}]})"},
  };
  for (const auto& c : cases) {
    Json m = Any(c.start);
    auto r = model::SetValueByPath(m, c.path, 7);
    ASSERT_TRUE(r) << c.path << ": " << r.error().What();
    EXPECT_EQ(utils::DumpJson(m), c.want) << c.path;
  }
}

// A list is not grown by a write, so index 5 fails at length 3. An existing null is not treated
// like a missing key: "n.k" fails, where an absent n would have been created as an object.
TEST(JsonPath, SetValueByPathFailsWithoutChanging) {
  const char* start = R"({"a":"str","l":[1,2,3],"n":null})";
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"", "path cannot be empty"},
      {"a.b", "cannot continue path a.b (at a, type is string)"},
      {"a.b.c", "cannot continue path a.b.c (at a, type is string)"},
      {"n.k", "cannot continue path n.k (at n, type is null)"},
      {"l.5", "array index 5 out of range (length 3)"},
      {"l.-1", "array index -1 out of range (length 3)"},
      {"l.x", "invalid array index x"},
      {"l.0.k", "cannot continue path l.0.k (at 0, type is number)"},
  };
  for (const auto& c : cases) {
    Json m = Any(start);
    auto r = model::SetValueByPath(m, c.path, "v");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().What(), c.want);
    // Comparing the whole document catches a write that was partly done before the error was
    // found.
    EXPECT_EQ(m, Any(start)) << c.path;
  }
  // The root has to be an object. Even index 0, which exists in this list, cannot be set on it.
  Json list = Any("[1]");
  auto r = model::SetValueByPath(list, "0", 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "cannot set value on type array");
}

// Each segment can become one level of nesting; paths past the limit are
// refused before anything is built, by readers and writers alike.
TEST(JsonPath, KeyPathsHaveAtMost128Segments) {
  // The string starts with one segment, so the loop begins at 1: path(3) gives "k.k.k".
  auto path = [](size_t segments) {
    std::string p = "k";
    for (size_t i = 1; i < segments; ++i) p += ".k";
    return p;
  };
  // The limit is inclusive: 128 segments can be written and read back. The nested document stays
  // in m for the refusals below.
  Json m = Json::object();
  ASSERT_TRUE(model::SetValueByPath(m, path(128), 1));
  EXPECT_EQ(Outcome(model::GetValueByPath(m, path(128))), "1");

  // Empty segments count as well: 200000 dots separate 200001 of them.
  const std::pair<std::string, std::string> refused[] = {
      {path(129), "key path has 129 segments, more than the 128 allowed"},
      {std::string(200000, '.'), "key path has 200001 segments, more than the 128 allowed"},
  };
  for (const auto& [p, want] : refused) {
    // In m the 128th k holds the number 1, so walking the 129-segment path would end in an error
    // about that number's type. Getting the segment message instead shows that the count is
    // checked before the walk.
    Json before = m;
    auto set = model::SetValueByPath(m, p, 1);
    // An unexpected success becomes an empty string and fails the comparison, without calling
    // error() on a result that has none.
    EXPECT_EQ(set ? "" : set.error().What(), want);
    EXPECT_EQ(m, before);
    EXPECT_EQ(Outcome(model::GetValueByPath(m, p)), "error: " + want);
  }
  // While extracting defaults, a path that is too long costs just its own entry: the call still
  // returns an object, here an empty one.
  model::VariableConfig deep;
  deep.key_path = path(129);
  deep.type = "string";
  deep.default_value = "x";
  EXPECT_EQ(model::ExtractDefaultValuesFromSchema({deep}), Json::object());
}

// The C++ literal picks the JSON type under test: "1" is a string, 2.0 a float, 1 an integer. As
// booleans, the strings "1" and "true" give true, and other spellings give false without an error.
// Number text must be used up entirely and stay finite, so " 1", "inf" and "1e999" fail. A type
// name without a conversion, such as "date", returns the value as it is, and null stays null for
// number and boolean.
TEST(JsonPath, ConvertValue) {
  struct Case {
    Json value;
    const char* type;
    const char* want;
  } cases[] = {
      {"1", "boolean", "true"},
      {"true", "boolean", "true"},
      {"TRUE", "boolean", "false"},
      {"yes", "boolean", "false"},
      {2.0, "boolean", "true"},
      {0.0, "boolean", "false"},
      {1, "boolean", "false"},  // an integer is not a JSON number here
      {Json::array(), "boolean", "false"},
      {"12.5", "number", "12.5"},
      {"-1e3", "number", "-1000"},
      {3, "number", "3"},
      {"abc", "number", "error: cannot convert abc to number"},
      {" 1", "number", "error: cannot convert  1 to number"},
      {"inf", "number", "error: cannot convert inf to number"},
      {"1e999", "number", "error: cannot convert 1e999 to number"},
      {"", "number", "error: cannot convert  to number"},
      {true, "number", "error: cannot convert boolean to number"},
      {1000000.0, "string", "\"1e+06\""},
      {123456.0, "string", "\"123456\""},
      {0.00001, "string", "\"1e-05\""},
      {0.5, "string", "\"0.5\""},
      {false, "string", "\"false\""},
      {"x", "string", "\"x\""},
      {R"({"a":1,"b":[true]})", "json", R"({"a":1,"b":[true]})"},
      {"{bad", "json", "error: cannot parse JSON: "},
      {5.0, "json", "5"},
      {"x", "date", "\"x\""},
      {nullptr, "number", "null"},
      {nullptr, "boolean", "null"},
  };
  for (const auto& c : cases) {
    ExpectOutcome(Outcome(model::ConvertValue(c.value, c.type)), c.want, utils::DumpJson(c.value) + " as " + c.type);
  }
  // Numbers come out as floats, including those parsed from JSON text.
  EXPECT_TRUE(model::ConvertValue(3, "number")->is_number_float());
  // The dumped text cannot show this, because a float 3.0 is written as 3 just like an integer.
  // The type has to be checked on the value itself.
  EXPECT_TRUE((*model::ConvertValue(R"({"a":1})", "json"))["a"].is_number_float());
}

// Integers are widened and decimal text is parsed, even without a leading digit. Text that is not
// a finite decimal number gives no value, and neither do booleans, null or lists.
TEST(JsonPath, ToFloat64) {
  EXPECT_EQ(model::ToFloat64(3), 3.0);
  EXPECT_EQ(model::ToFloat64(2.5), 2.5);
  EXPECT_EQ(model::ToFloat64("12.5"), 12.5);
  EXPECT_EQ(model::ToFloat64(".5"), 0.5);
  for (const Json& v :
       {Json("abc"), Json(""), Json("1e999"), Json("0x10"), Json("NaN"), Json(true), Json(nullptr), Json::array()}) {
    EXPECT_FALSE(model::ToFloat64(v)) << utils::DumpJson(v);
  }
}

TEST(JsonPath, DeepCopyMap) {
  // Plain parse keeps 1 and 2 as integers, so a float found in the copy was made by the copying.
  Json source = utils::Json::parse(R"({"a":{"b":[1,2]}})");
  auto copy = model::DeepCopyMap(source);
  ASSERT_TRUE(copy);
  (*copy)["a"]["b"][0] = 9;
  // The write to the copy must not reach the source, or a caller that edits its copy would change
  // the original state.
  EXPECT_EQ(source["a"]["b"][0], 1);
  EXPECT_TRUE((*copy)["a"]["b"][1].is_number_float());

  // Null and lists are refused, since the copy is meant for objects.
  EXPECT_FALSE(model::DeepCopyMap(Json()));
  EXPECT_FALSE(model::DeepCopyMap(Json::array()));
  // NaN has no JSON form, so one such value makes the whole copy fail.
  Json bad = Json::object();
  bad["x"] = std::nan("");
  EXPECT_FALSE(model::DeepCopyMap(bad));
}

TEST(JsonPath, ParseConfigSchema) {
  const char* entry = R"({"keyPath":"initialState.n","label":"N","type":"number","required":true,"defaultValue":5})";
  const std::string list = std::string("[") + entry + "]";
  // The nested braces in the table, a string followed by a value, are read by the JSON type as an
  // object with one member.
  struct Case {
    Json m;
    const char* want;  // count of entries, or the error's beginning
  } cases[] = {
      {Json::object(), "0"},
      {Json{{"config_schema", Json::parse(list)}}, "1"},
      {Json{{"config_schema", list}}, "1"},
      {Json{{"config_schema", ""}}, "0"},
      {Json{{"config_schema", Json::array()}}, "0"},
      {Json{{"config_schema", Json::parse(R"([{"required":"yes"}])")}}, "error: failed to parse configSchema: "},
      {Json{{"config_schema", Json::parse(R"([{"keyPath":1.5}])")}}, "error: failed to parse configSchema: "},
      {Json{{"config_schema", "[{"}}, "error: failed to parse configSchema JSON string: "},
      {Json{{"config_schema", "{}"}}, "error: failed to parse configSchema JSON string: "},
      {Json{{"config_schema", nullptr}}, "error: unsupported configSchema type: null"},
      {Json{{"config_schema", 5.0}}, "error: unsupported configSchema type: number"},
      {Json{{"config_schema", Json::object()}}, "error: unsupported configSchema type: object"},
  };
  // The schema may be a list or the JSON text of a list, and each form has its own error prefix. A
  // missing key and an empty text both mean no entries, while an explicit null is an error. The
  // text "{}" is valid JSON but still fails, as it holds no list.
  for (const auto& c : cases) {
    auto r = model::ParseConfigSchema(c.m);
    std::string got = r ? std::to_string(r->size()) : "error: " + r.error().What();
    ExpectOutcome(got, c.want, utils::DumpJson(c.m));
  }
  auto r = model::ParseConfigSchema(Json{{"config_schema", list}});
  ASSERT_TRUE(r && r->size() == 1);
  const auto& v = (*r)[0];
  EXPECT_EQ(v.key_path, "initialState.n");
  EXPECT_EQ(v.label, "N");
  EXPECT_EQ(v.type, "number");
  EXPECT_TRUE(v.required);
  // The comparison with 5.0 would also hold for an integer 5, so the float type is checked
  // separately.
  EXPECT_TRUE(v.default_value.is_number_float());
  EXPECT_EQ(v.default_value, 5.0);
}

namespace {

// Label, description and required keep their initial values. A null default stands for an entry
// that has none.
model::VariableConfig Entry(const char* path, const char* type, Json def) {
  model::VariableConfig v;
  v.key_path = path;
  v.type = type;
  v.default_value = std::move(def);
  return v;
}

}  // namespace

// The default wins over a value already in the state: "over" changes from "old" to 42 and keeps
// its position, while new keys are appended in schema order. The null default of "none" writes no
// key.
TEST(JsonPath, MergeConfigSchema) {
  const Json state = Any(R"({"keep":1,"over":"old","s":"str"})");
  const std::vector<model::VariableConfig> schema = {
      Entry("over", "number", "42"),    Entry("obj.inner", "json", R"({"k":[1]})"),
      Entry("raw", "number", "abc"),                                       // unconvertible: the default as given
      Entry("none", "string", nullptr), Entry("s.deeper", "string", "x"),  // can't be written: warned, skipped
      Entry("flag", "boolean", "1"),
  };
  // The warning goes to standard output, so capturing starts just before the call and ends right
  // after it.
  testing::internal::CaptureStdout();
  Json merged = model::MergeConfigSchema(state, schema);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(utils::DumpJson(merged),
            R"({"keep":1,"over":42,"s":"str","obj":{"inner":{"k":[1]}},"raw":"abc","flag":true})");
  EXPECT_EQ(out, "Warning: Failed to set path s.deeper: cannot continue path s.deeper (at s, type is string)\n");
  // The merge works on its own copy and leaves the given state as it was.
  EXPECT_EQ(state, Any(R"({"keep":1,"over":"old","s":"str"})"));

  // No state at all: the defaults alone.
  EXPECT_EQ(utils::DumpJson(model::MergeConfigSchema(Json(), {Entry("a.b", "string", 5.0)})), R"({"a":{"b":"5"}})");
}

// Extraction starts from an empty object and skips entries with an empty path or a null default.
// Order matters: a.n is written as 2.5 first, so a.n.x then meets a number and cannot be written.
TEST(JsonPath, ExtractDefaultValuesFromSchema) {
  const std::vector<model::VariableConfig> schema = {
      Entry("a.n", "number", "2.5"), Entry("", "string", "no path"),
      Entry("b", "string", nullptr), Entry("a.n.x", "string", "y"),  // a.n is a number now: skipped quietly
      Entry("c", "json", "[1,2]"),
  };
  testing::internal::CaptureStdout();
  Json got = model::ExtractDefaultValuesFromSchema(schema);
  // Unlike the merge above, a failed write prints no warning here.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(utils::DumpJson(got), R"({"a":{"n":2.5},"c":[1,2]})");
}
