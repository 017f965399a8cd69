#pragma once

namespace testsupport {

// The sanitizer build runs several times slower. A time bound that tells a
// hang from a quick path stretches by this much there; one that measures
// speed itself does not belong in that build.
inline constexpr int kSlowdown =
#ifdef __SANITIZE_ADDRESS__
    5;
#else
    1;
#endif

}  // namespace testsupport
