// The reader that keeps numbers' own text: what it reads writes back with
// each kept number byte for byte, and reading that again changes nothing.
#include <string>

#include "fuzz_util.h"
#include "utils/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  auto kept = utils::ParseJsonKeepNumberText(text);
  auto plain = utils::ParseJson(text);
  FUZZ_CHECK(kept.has_value() == plain.has_value(), "both readers accept the same texts");
  if (!kept) return 0;
  const std::string out = utils::DumpJson(*kept);
  auto again = utils::ParseJsonKeepNumberText(out);
  FUZZ_CHECK(again.has_value(), "written JSON reads back");
  FUZZ_CHECK(utils::DumpJson(*again) == out, "kept numbers survive a round trip");
  auto as_plain = utils::ParseJson(out);
  FUZZ_CHECK(as_plain && utils::DumpJson(*as_plain) == utils::DumpJson(*plain), "same values as the plain reader");
  (void)utils::ValueText(*kept);
  (void)utils::JsonKindName(*kept);
  (void)utils::DumpJson(utils::SortedKeys(*kept));
  return 0;
}
