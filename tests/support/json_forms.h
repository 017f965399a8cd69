// Pins a record's stored and sent JSON forms: a document with every key set
// and what it writes back, what an empty document writes, and per key which
// JSON kinds are read and which empty values are still written. A change to
// a key, its order or its rules for reading or writing shows up as a
// difference. Areas keep one table of JsonFormCase rows over their records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "utils/json.h"

namespace testsupport {

using JsonRoundTrip = std::string (*)(const utils::Json&);

// Reads a document into a fresh record and writes it back, or "error: ...".
template <class T>
std::string RoundTripJson(const utils::Json& in) {
  T t{};
  if (auto r = ReadJson(in, t); !r) return "error: " + r.error().What();
  return utils::DumpJson(ToJson(t));
}

// For a record that is only read: reads a document into a fresh record and
// shows it through the test's own `Show`, which writes each member under the
// key it is read from.
template <class T, utils::Json (*Show)(const T&)>
std::string ReadAndShow(const utils::Json& in) {
  T t{};
  if (auto r = ReadJson(in, t); !r) return "error: " + r.error().What();
  return utils::DumpJson(Show(t));
}

// For each key of `full`, alone in a document: the kinds of value it reads
// ("x", 2, 1.5, true, [], {}), then after "/" the empty values it still
// writes (null, "", 0, false, [], {}).
inline std::string JsonKinds(JsonRoundTrip round_trip, const utils::Json& full) {
  using utils::Json;
  const std::pair<char, Json> readable[] = {
      {'s', "x"}, {'i', 2}, {'f', 1.5}, {'b', true}, {'a', Json::array()}, {'o', Json::object()}};
  const std::pair<char, Json> empty[] = {{'n', nullptr},       {'s', ""}, {'i', 0}, {'b', false}, {'a', Json::array()},
                                         {'o', Json::object()}};
  std::string out;
  for (auto it = full.begin(); it != full.end(); ++it) {
    const std::string& key = it.key();
    if (!out.empty()) out += ' ';
    out += key + ':';
    for (const auto& [letter, value] : readable)
      if (!round_trip(Json{{key, value}}).starts_with("error: ")) out += letter;
    out += '/';
    for (const auto& [letter, value] : empty) {
      std::string written = round_trip(Json{{key, value}});
      if (written.starts_with("error: ")) continue;
      if (utils::ParseJson(written)->contains(key)) out += letter;
    }
  }
  return out;
}

struct JsonFormCase {
  const char* type;  // the record's name in reading errors
  JsonRoundTrip round_trip;
  const char* full;
  const char* full_out;
  const char* empty_out;
  const char* kinds;
};

inline void ExpectJsonForms(const JsonFormCase& c) {
  using utils::Json;
  SCOPED_TRACE(c.type);
  auto full = utils::ParseJson(c.full);
  ASSERT_TRUE(full) << full.error().What();
  EXPECT_EQ(c.round_trip(*full), c.full_out);
  if (auto written = utils::ParseJson(c.full_out); written)
    EXPECT_EQ(c.round_trip(*written), c.full_out) << "written form reads back unchanged";
  else
    ADD_FAILURE() << "full_out: " << written.error().What();
  EXPECT_EQ(c.round_trip(Json::object()), c.empty_out);

  Json nulls = Json::object();
  for (auto it = full->begin(); it != full->end(); ++it) nulls[it.key()] = nullptr;
  nulls["unknownKey"] = 1;
  EXPECT_EQ(c.round_trip(nulls), c.empty_out) << "null and unknown keys read as absent";

  EXPECT_EQ(c.round_trip(Json::array()), "error: " + std::string(c.type) + ": expected an object, found array");
  EXPECT_EQ(JsonKinds(c.round_trip, *full), c.kinds);
}

}  // namespace testsupport
