#include "utils/json_fields.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace utils::field;

struct Record {
  std::string name;
  int64_t count = 0;
  utils::Time at;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  utils::Json extra;
  std::optional<int64_t> limit;
};

// A table states whether it names every field: one that leaves a field
// out says no, so the static_assert beside a stored record's table fails
// the build when a field is added without its key.
TEST(JsonFields, ATableKnowsWhetherItNamesEveryField) {
  EXPECT_EQ(utils::FieldCount<Record>(), 7u);
  constexpr utils::JsonFields kAll{"Record",
                                   Put("name", &Record::name),
                                   Put("count", &Record::count),
                                   Omit("at", &Record::at),
                                   Put("tags", &Record::tags),
                                   Put("labels", &Record::labels),
                                   Any("extra", &Record::extra),
                                   Omit("limit", &Record::limit)};
  constexpr utils::JsonFields kMissingOne{"Record",
                                          Put("name", &Record::name),
                                          Put("count", &Record::count),
                                          Omit("at", &Record::at),
                                          Put("tags", &Record::tags),
                                          Put("labels", &Record::labels),
                                          Any("extra", &Record::extra)};
  EXPECT_TRUE(kAll.CoversEveryField());
  EXPECT_FALSE(kMissingOne.CoversEveryField());

  // The zero time is left out like any empty field; a set one goes both ways.
  Record r;
  r.name = "n";
  EXPECT_FALSE(kAll.Write(r).contains("at")) << kAll.Write(r);
  r.at = utils::Time::FromUnixMillis(1700000000123);
  Record back;
  ASSERT_TRUE(kAll.Read(kAll.Write(r), back));
  EXPECT_EQ(back.at.UnixMillis(), r.at.UnixMillis());
}

}  // namespace
