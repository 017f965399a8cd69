/*
 * Checks JSON on its way from text to value, back to text, and into and out of structs. Most tests
 * run a table of inputs against exact output or error text, so a change in key order, number
 * format, escaping or wording shows up. Rec is read and written by a pair of functions, ReadJson
 * and ToJson, while ListRow is described by one constexpr key table that serves for writing both
 * values and text. Parsers and readers report bad input through the result they return, which each
 * test checks before it uses the value.
 */
#include "utils/json.h"

#include <gtest/gtest.h>

#include "utils/json_codec.h"
#include "utils/json_fields.h"

using utils::Json;

TEST(Json, DumpMatchesPeers) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},  // declared order kept
      {R"([1.0, 2.5, 1e6, 1e21, 0.0000001])", "[1,2.5,1000000,1e+21,1e-7]"},
      {R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {R"("line\nbreak\u0001")", R"("line\nbreak\u0001")"},
      {R"({})", "{}"},
      {R"([])", "[]"},
      {R"(-9223372036854775808)", "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto j = utils::ParseJson(c.in);
    ASSERT_TRUE(j) << c.in;
    EXPECT_EQ(utils::DumpJson(*j), c.want) << c.in;
  }
  EXPECT_EQ(utils::DumpJson(Json("<"), {-1, false}), R"("<")");
}

TEST(Json, IndentAndSortedKeys) {
  auto j = utils::ParseJson(R"({"z":{"b":1,"a":[]},"y":null})");
  ASSERT_TRUE(j);
  // Sorting reaches nested objects: the b and a inside z change places too. An empty list stays on
  // one line as [] even when indenting.
  EXPECT_EQ(utils::DumpJsonIndent(utils::SortedKeys(*j)),
            "{\n  \"y\": null,\n  \"z\": {\n    \"a\": [],\n    \"b\": 1\n  }\n}");
}

TEST(Json, InvalidInputNeverThrows) {
  EXPECT_FALSE(utils::ParseJson("{"));
  EXPECT_FALSE(utils::ParseJson(""));
  // Invalid UTF-8 is replaced, not rejected.
  auto j = utils::ParseJson(std::string("\"a\xff\""));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->get<std::string>(), "a\xEF\xBF\xBD");
  EXPECT_EQ(utils::DumpJson(Json(std::string("x\xc3"))), R"("x\ufffd")");
}

// The word-at-a-time ASCII scan must still see a bad byte anywhere: at
// either end of a word, after a long ASCII run, or cut off at the end.
TEST(Json, Utf8CheckFindsBadBytesWherever) {
  // With 8-byte words, 37 letters are four words and five bytes over, so a bad byte after the run
  // falls into the tail. Cutting the run at 7 and at 8 puts the bad byte last in the first word
  // and first in the second.
  const std::string ascii(37, 'a');
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {ascii, true},
      {ascii + "\xc3\xa9" + ascii + "\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xff" + ascii, false},
      {ascii.substr(0, 7) + "\xff" + ascii, false},
      {ascii.substr(0, 8) + "\x80" + ascii, false},
      {ascii + "\xc3", false},
      {ascii + "\xed\xa0\x80", false},  // a surrogate
      {ascii + "\xc0\xaf", false},      // an overlong form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::IsValidUtf8(c.text), c.valid) << c.text;
    // ValidUtf8 must hand valid text back unchanged and must change invalid text, so equality with
    // the input has to agree with the valid column.
    EXPECT_EQ(utils::ValidUtf8(c.text) == c.text, c.valid) << c.text;
    auto parsed = utils::ParseJson("\"" + c.text + "\"");
    // Bad bytes inside a string never fail the parse; the parsed string only has to come out
    // valid.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_TRUE(utils::IsValidUtf8(parsed->get<std::string>())) << c.text;
  }
}

// A double holds every integer up to 2^53, which is 9007199254740992; the next one, ending in 3,
// would be rounded. The check goes through lists and objects and minds the sign, but 1e300 is a
// float and digits inside a string are no number, so neither counts.
TEST(Json, InexactIntegersAreThoseBeyondTwoToThe53) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":[1,-2,9007199254740992]})", false},
      {R"({"a":{"b":9007199254740993}})", true},
      {R"([-9007199254740993])", true},
      {R"([18446744073709551615])", true},
      {R"({"f":1e300,"s":"9007199254740993"})", false},
  };
  for (const auto& [text, inexact] : cases)
    EXPECT_EQ(utils::HasInexactIntegers(utils::ParseJson(text).value()), inexact) << text;
}

// Outside input must not choose how deep our copies and writers recurse.
TEST(Json, NestingIsLimited) {
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"lists at the limit", nested(utils::kMaxJsonDepth, "[", "]"), true},
      {"lists past the limit", nested(utils::kMaxJsonDepth + 1, "[", "]"), false},
      {"objects past the limit", nested(utils::kMaxJsonDepth + 1, "{\"a\":", "}"), false},
      {"a hundred thousand deep", nested(100000, "[", "]"), false},
      {"unterminated and deep", std::string(100000, '['), false},
      {"brackets inside strings", "[\"" + std::string(5000, '[') + "\\\"{\"]", true},
      {"a scalar first", "7", true},
  };
  // All four parsers get the same rows, since a limit kept by only some of them would leave a way
  // to build a deeper value. The row with 5000 brackets in a string makes sure that only real
  // nesting counts, even past an escaped quote.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = utils::ParseJson(c.text);
    // ParseFirstJson takes the value at the front of a longer text, so the extra word must not
    // fail a row that is ok.
    auto first = utils::ParseFirstJson(c.text + " trailing");
    auto any = utils::ParseJsonAny(c.text);
    auto kept = utils::ParseJsonKeepNumberText(c.text);
    EXPECT_EQ(kept.has_value(), c.ok);
    EXPECT_EQ(whole.has_value(), c.ok);
    EXPECT_EQ(first.has_value(), c.ok);
    EXPECT_EQ(any.has_value(), c.ok);
    // This picks the list a hundred thousand deep. The unterminated text ends in [ and is left
    // out: it is both too deep and incomplete, and which error it gets isn't pinned.
    if (!c.ok && c.text.size() > 2000 && c.text.back() == ']') {
      EXPECT_NE(whole.error().What().find("maximum depth of 512"), std::string::npos) << whole.error().What();
    }
  }
}

// What a text would build, counted without building it: every list,
// object, key, string, number and literal is one value.
TEST(Json, ShapeIsCheckedWithoutParsing) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: passes depth 3 and 8 values
  } cases[] = {
      {"an object of scalars", R"({"a":1,"b":-2.5e3,"c":true})", ""},
      {"at the depth", "[[[]]]", ""},
      {"past the depth", "[[[[]]]]", "JSON nested more than 3 deep"},
      {"past the depth in objects", R"({"a":{"b":{"c":{}}}})", "JSON nested more than 3 deep"},
      {"at the count", "[[],[],[],[],[],[],[]]", ""},
      {"past the count", "[[],[],[],[],[],[],[],[]]", "more than 8 JSON values"},
      {"brackets and quotes inside strings", R"(["[[[[\"{{{{", "]]]]"])", ""},
      {"long numbers count once", "[123456789012345678901234567890,1]", ""},
      {"not JSON at all", "hello there", ""},
      {"a hundred thousand deep", std::string(100000, '[') + std::string(100000, ']'), "JSON nested more than 3 deep"},
  };
  for (const auto& c : cases) {
    // The limits are depth 3 and 8 values. The object of scalars counts 7: itself, three keys and
    // three values. Seven empty lists in a list make 8 and pass, an eighth makes 9. Text that
    // isn't JSON passes, since syntax is left to the parsers.
    auto r = utils::CheckJsonShape(c.text, 3, 8);
    EXPECT_EQ(r ? "" : r.error().What(), c.error) << c.name;
  }
}

TEST(Json, NumbersKeepTheirNatureUnlessAny) {
  auto j = utils::ParseJson("[1, 1.0]");
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)[0].is_number_integer());
  EXPECT_TRUE((*j)[1].is_number_float());
  // ParseJsonAny turns integers into floats at every level. The dump below still reads 1 and 2,
  // because whole floats are written without a fraction.
  auto any = utils::ParseJsonAny(R"({"n":[1,{"m":2}]})");
  ASSERT_TRUE(any);
  EXPECT_TRUE((*any)["n"][0].is_number_float());
  EXPECT_TRUE((*any)["n"][1]["m"].is_number_float());
  EXPECT_EQ(utils::DumpJson(*any), R"({"n":[1,{"m":2}]})");
}

namespace {
struct Rec {
  std::string name;
  int64_t count = 0;
  bool flag = false;
  // The optional keeps an empty list apart from no list: [] is written back as [], while an absent
  // or null list is written as null.
  std::optional<std::vector<std::string>> list;
  Json extra;
  utils::Time at;
};
// The name given to JsonReader starts the path in each error, so a bad count is reported at
// "Rec.count". Done ends the chain and yields its result.
utils::Result<void> ReadJson(const Json& v, Rec& r) {
  return utils::JsonReader(v, "Rec")
      .Field("name", r.name)
      .Field("count", r.count)
      .Field("flag", r.flag)
      .Field("list", r.list)
      .Field("extra", r.extra)
      .Field("at", r.at)
      .Done();
}
// Put writes its key whatever the value is, Omit drops a count of 0 and a flag of false, and
// OmitAny drops a null value. A default Rec therefore still writes name, list and at.
Json ToJson(const Rec& r) {
  return utils::JsonWriter()
      .Put("name", r.name)
      .Omit("count", r.count)
      .Omit("flag", r.flag)
      .Put("list", r.list)
      .OmitAny("extra", r.extra)
      .Put("at", r.at)
      .Take();
}
}  // namespace

// A null leaves the field at its default and an unknown key is skipped, but no type is converted:
// "1" is no integer and 1 is no boolean. The keys inside extra come out sorted, and a time keeps
// its fraction and offset.
TEST(JsonCodec, StrictTypesAndOmitRules) {
  struct Case {
    const char* in;
    bool ok;
    // The JSON written back when ok is true, otherwise the whole error message.
    const char* out;
  } cases[] = {
      {R"({"name":"a","count":2,"list":[],"unknown":1,"at":"2024-05-01T10:00:00.5+08:00"})", true,
       R"({"name":"a","count":2,"list":[],"at":"2024-05-01T10:00:00.5+08:00"})"},
      {R"({"name":null,"count":null})", true, R"({"name":"","list":null,"at":"0001-01-01T00:00:00Z"})"},
      {R"({"count":1.5})", false, "Rec.count: expected an integer, found number 1.5"},
      {R"({"count":"1"})", false, "Rec.count: expected an integer, found string"},
      {R"({"flag":1})", false, "Rec.flag: expected a boolean, found number 1"},
      {R"({"name":["a"]})", false, "Rec.name: expected a string, found array"},
      {R"({"list":{"a":1}})", false, "Rec.list: expected an array, found object"},
      {R"({"list":["a",true]})", false, "Rec.list: expected a string, found boolean"},
      {R"({"extra":{"b":1,"a":2}})", true,
       R"({"name":"","list":null,"extra":{"a":2,"b":1},"at":"0001-01-01T00:00:00Z"})"},
      {R"([1])", false, "Rec: expected an object, found array"},
  };
  for (const auto& c : cases) {
    auto r = utils::DecodeJson<Rec>(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(utils::DumpJson(ToJson(*r)), c.out) << c.in;
    } else {
      EXPECT_EQ(r.error().What(), c.out) << c.in;
    }
  }
  EXPECT_FALSE(utils::DecodeJson<Rec>(R"({"at":"yesterday"})"));
}

// Every reader of outside JSON names a kind with one word and fails with one
// sentence, whatever read the value.
TEST(JsonCodec, OneWordPerKindInOneSentence) {
  const struct {
    Json value;
    const char* kind;
    const char* sentence;  // expecting an object at "cfg.mcps"
  } cases[] = {
      {nullptr, "null", "cfg.mcps: expected an object, found null"},
      {true, "boolean", "cfg.mcps: expected an object, found boolean"},
      {7, "number", "cfg.mcps: expected an object, found number 7"},
      {-2.5, "number", "cfg.mcps: expected an object, found number -2.5"},
      {"x", "string", "cfg.mcps: expected an object, found string"},
      {Json::array(), "array", "cfg.mcps: expected an object, found array"},
      {Json::object(), "object", "cfg.mcps: expected an object, found object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(utils::JsonKindName(c.value), c.kind);
    // TypeMismatch only words the error and doesn't judge the value, so the last row reads
    // "expected an object, found object". Numbers are quoted with their digits, other kinds by
    // name alone.
    EXPECT_EQ(utils::TypeMismatch("cfg.mcps", c.value, "an object").What(), c.sentence);
  }
  // These 23 digits fit no 64-bit integer, and a double would round them. Keeping the source text
  // lets the message quote the number exactly. Without a path the sentence begins at "expected".
  auto kept = utils::ParseJsonKeepNumberText(R"({"n":12345678901234567890123})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(utils::TypeMismatch((*kept)["n"], "a string").What(),
            "expected a string, found number 12345678901234567890123");
}

namespace {
struct ListRow {
  std::string text;
  int64_t n = 0;
  int small = 0;
  std::optional<int64_t> maybe;
  bool flag = false;
  Json any;
  Json object;
  std::optional<std::vector<std::string>> list;
  utils::Time at;
};
namespace jf = utils::field;
constexpr utils::JsonFields kListRow{"ListRow",
                                     jf::Put("text", &ListRow::text),
                                     jf::Put("n", &ListRow::n),
                                     jf::Put("small", &ListRow::small),
                                     jf::Put("maybe", &ListRow::maybe),
                                     jf::Omit("flag", &ListRow::flag),
                                     jf::OmitNull("any", &ListRow::any),
                                     jf::Object("object", &ListRow::object),
                                     jf::Put("list", &ListRow::list),
                                     jf::Put("at", &ListRow::at)};
static_assert(kListRow.CoversEveryField());
constexpr utils::JsonFields kListFlagOnly{"ListRow", jf::Omit("flag", &ListRow::flag)};
static_assert(!kListFlagOnly.CoversEveryField());
}  // namespace

// A list's rows are appended as text straight from the key table: the
// bytes must be those of the table's JSON value, whatever the row holds.
TEST(JsonFields, AppendedTextIsTheWrittenValue) {
  // Every field differs from its default here, with the values that are hardest to write:
  // characters to escape, an invalid byte, the smallest integer, and an optional that is set but
  // 0, which must not be taken for null.
  ListRow full;
  full.text = "quote \" <b> \n \xff";
  full.n = INT64_MIN;
  full.small = -7;
  full.maybe = 0;
  full.flag = true;
  full.any = Json::parse(R"({"z":[1.5,null],"a":"x"})");
  // A list in a field declared with Object: both ways of writing must treat the mismatch alike.
  full.object = Json::array({1});
  full.list = std::vector<std::string>{"a", ""};
  full.at = utils::Time::FromUnix(1700000000, 120000000, 3600);
  for (const ListRow& r : {ListRow{}, full}) {
    // The text starts with a bracket to show that Append adds to what is there and doesn't replace
    // it.
    std::string text = "[";
    kListRow.Append(text, r);
    EXPECT_EQ(text, "[" + utils::DumpJson(kListRow.Write(r)));
  }
  std::string empty;
  // The only key is left out because flag is false, so the braces must still be written, with
  // nothing between them.
  kListFlagOnly.Append(empty, ListRow{});
  EXPECT_EQ(empty, "{}");
}
