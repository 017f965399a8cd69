// Deep links as the desktop hands them over: parsing, masking for logs,
// and the token hand-over. Whenever a link's token reaches the verifier,
// the masked form for logs must keep nothing after the link's host; and
// however its escapes nest, a link is done with in bounded time.
#include <time.h>

#include <chrono>

#include "desktop/deeplink/deep_link.h"
#include "fuzz_util.h"

namespace {

// The thread's processor time: the work done, whatever else the machine
// is busy with.
std::chrono::nanoseconds WorkTime() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto started = WorkTime();
  const std::string url(fuzz::Text(data, size));
  (void)desktop::ParseDeepLink(url);
  const std::string masked = desktop::MaskDeepLink(url);
  bool verified = false;
  auto [link, accepted] = desktop::HandleDeepLinkToken(url, [&](const std::string&) -> utils::Result<void> {
    verified = true;
    return {};
  });
  // A refused token link comes back masked, any other link unchanged.
  FUZZ_CHECK(link == url || (!accepted && link == masked), "the link comes back unchanged or masked");
  FUZZ_CHECK(accepted == verified, "a token is accepted only through the verifier");
  if (verified) {
    const size_t host = url.find("://") + 3;
    const size_t slash = url.find('/', host);
    FUZZ_CHECK(slash != std::string::npos, "a token link has a path");
    FUZZ_CHECK(masked.ends_with("***") && masked.size() <= slash + 1 + 3, "the mask hides the token");
  }
  FUZZ_CHECK(utils::LoggedDeepLink(url).size() <= 4 * 256 + 5, "a logged link is short");
  // Generous for a sanitized build on a busy machine: decoding in time
  // square to the nesting took many seconds for the 64 KiB seed.
  FUZZ_CHECK(WorkTime() - started < std::chrono::seconds(1), "a link is handled in bounded time");
  return 0;
}
