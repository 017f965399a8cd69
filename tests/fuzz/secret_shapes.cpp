// Log text as any part of the program may write it, masked on its way to
// every log file: the scan must stay inside the text and leave text without
// a secret as it is. Without quotes, which decide where a value ends (and
// a mask may take one away), nothing is left for a second pass to find.
#include <string>

#include "fuzz_util.h"
#include "utils/secret_shapes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const std::string once = utils::MaskSecrets(text);
  if (!utils::FindSecret(text).found()) FUZZ_CHECK(once == text, "text without a secret stays as it is");
  if (text.find_first_of("\"'\\") == std::string_view::npos)
    FUZZ_CHECK(utils::MaskSecrets(once) == once, "masked text holds nothing more to mask");
  return 0;
}
