/*
 * Makes identifiers by mapping random bytes, or a clock-seeded generator's numbers when
 * RandomBytes fails, onto 62 letters and digits.
 */
#include "utils/id_generator.h"

#include <chrono>
#include <random>

#include "utils/random.h"

namespace utils {

namespace {
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
}

std::string GenerateID(size_t n) {
  std::string out(n, 'a');
  if (auto bytes = RandomBytes(n)) {
    // The cast keeps the index from going negative; byte 200 gives 200 % 62 = 14, the letter "o".
    for (size_t i = 0; i < n; ++i) out[i] = kAlphabet[static_cast<unsigned char>((*bytes)[i]) % 62];
    return out;
  }
  std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  std::uniform_int_distribution<int> dist(0, 61);
  for (auto& c : out) c = kAlphabet[dist(gen)];
  return out;
}

}  // namespace utils
