// Both JSON readers with their depth limit, and the writers over what they
// read: whatever was accepted must write out and read back to the same text.
#include <algorithm>
#include <string>

#include "fuzz_util.h"
#include "utils/json.h"

namespace {

int Depth(const utils::Json& v) {
  int d = 0;
  if (v.is_structured())
    for (const auto& e : v) d = std::max(d, Depth(e));
  return v.is_structured() ? d + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  auto whole = utils::ParseJson(text);
  auto first = utils::ParseFirstJson(text);
  if (whole) {
    FUZZ_CHECK(Depth(*whole) <= utils::kMaxJsonDepth, "depth limit");
    FUZZ_CHECK(first && *first == *whole, "the first value of a whole document is that document");
    const std::string out = utils::DumpJson(*whole);
    auto again = utils::ParseJson(out);
    FUZZ_CHECK(again.has_value(), "written JSON reads back");
    FUZZ_CHECK(utils::DumpJson(*again) == out, "writing is stable");
    auto pretty = utils::ParseJson(utils::DumpJson(*whole, {2, false}));
    FUZZ_CHECK(pretty && utils::DumpJson(*pretty) == out, "indented text reads back the same");
    (void)utils::DumpJson(utils::SortedKeys(*whole));
    (void)utils::ValueText(*whole);
    (void)utils::TypeMismatch(*whole, "an object");
    utils::Json floats = *whole;
    utils::NumbersToFloat(floats);
    (void)utils::DumpJson(floats);
  }
  if (first) (void)utils::DumpJson(*first);
  (void)utils::ParseJsonAny(text);
  (void)utils::ValidUtf8(text);
  return 0;
}
