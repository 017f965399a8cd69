#include "utils/random.h"
#include "utils/text.h"

#include <openssl/rand.h>

#include <chrono>
#include <random>

namespace utils {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Fail("crypto/rand: random source failed");
  return out;
}

namespace {
std::string UuidFrom(std::string b) {
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}
}  // namespace

Result<std::string> NewUUID() {
  auto b = RandomBytes(16);
  if (!b) return std::unexpected(b.error());
  return UuidFrom(*b);
}

std::string MustUUID() {
  if (auto u = NewUUID()) return *u;
  std::mt19937_64 gen(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::string b(16, '\0');
  for (auto& c : b) c = static_cast<char>(gen());
  return UuidFrom(b);
}

}  // namespace utils
