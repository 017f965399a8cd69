/*
 * These tests pin the JSON form of a schema entry: the keys come out in a fixed order whatever the
 * input order, and a value of the wrong type is refused.
 */
#include "core/model/variable_config.h"

#include <gtest/gtest.h>

#include <vector>

#include "utils/json_codec.h"

// A null description or default is left out, but a default of false is a real value and stays.
// Label, type and required are written even when unset. Keys inside a default are sorted, so z and
// a come out as a, z.
TEST(VariableConfig, WritesInKeyOrderAndOmitsEmpty) {
  auto read = utils::DecodeJson<std::vector<model::VariableConfig>>(
      R"([{"type":"json","defaultValue":{"z":1,"a":[2]},"label":"L","keyPath":"k","unknown":1,"description":"d"},
          {"keyPath":"p","description":null,"defaultValue":null},
          {"keyPath":"q","defaultValue":false}])");
  ASSERT_TRUE(read) << read.error().What();
  utils::Json out = utils::Json::array();
  // ToJson needs no prefix here, because it is found through the namespace of its argument.
  for (const auto& v : *read) out.push_back(ToJson(v));
  EXPECT_EQ(
      utils::DumpJson(out),
      R"([{"keyPath":"k","label":"L","description":"d","type":"json","required":false,"defaultValue":{"a":[2],"z":1}},)"
      R"({"keyPath":"p","label":"","type":"","required":false},)"
      R"({"keyPath":"q","label":"","type":"","required":false,"defaultValue":false}])");
}

TEST(VariableConfig, RejectsWrongTypes) {
  for (const char* text : {R"({"keyPath":1})", R"({"required":"true"})", R"({"label":[]})", R"("x")"}) {
    EXPECT_FALSE(utils::DecodeJson<model::VariableConfig>(text)) << text;
  }
}
