/*
 * Seals and opens data with AES-256-GCM under a 32-byte key kept in a file. Encrypt and Decrypt
 * both get the key from GetKey, which reads the file and turns to CreateKey when there is none.
 * InitKeyFile has to run first, because GetKey fails while the path is empty. The path and its
 * flag are shared between threads under g_key_mu.
 */
#include "utils/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "utils/fs.h"
#include "utils/random.h"
#include "utils/text.h"

namespace utils {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

std::mutex g_key_mu;
bool g_key_set = false;
std::filesystem::path g_key_path;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Creates the key file without ever replacing one: write a private temporary
// file, then link() it into place, which fails if another process won.
Result<std::string> CreateKey(const std::filesystem::path& path) {
  VELK_ASSIGN_OR_RETURN(std::string key, RandomBytes(kKeySize));
  std::filesystem::path tmp = path;
  // Unique per caller, so threads of one process racing here don't collide.
  auto suffix = RandomBytes(6);
  if (!suffix) return std::unexpected(suffix.error());
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + HexEncode(*suffix);
  ::unlink(tmp.c_str());
  // The mode is given at creation, so the key is at no moment readable by other users, and O_EXCL
  // refuses a name that already exists.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + tmp.string(), errno));
  // A short write counts as failure, and the data is synced before link() so the final name never
  // refers to a partly written key.
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  // Saved at once, since close and unlink may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("write " + tmp.string(), err));
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) {
    VELK_TRY(SyncDir(path.parent_path()));
    return key;
  }
  if (err != EEXIST) return Fail(Error::FromErrno("link " + path.string(), err));
  // Someone else created it first: use theirs.
  auto data = ReadFile(path);
  if (!data) return std::unexpected(data.error());
  if (data->size() != kKeySize) return Fail("invalid key size in key file");
  return *data;
}

}  // namespace

void InitKeyFile(const std::filesystem::path& config_dir) {
  std::lock_guard lock(g_key_mu);
  if (g_key_set) return;
  g_key_set = true;
  g_key_path = config_dir / "secret.key";
}

std::filesystem::path KeyFilePath() {
  std::lock_guard lock(g_key_mu);
  return g_key_path;
}

void ResetKeyFileForTesting() {
  std::lock_guard lock(g_key_mu);
  g_key_set = false;
  g_key_path.clear();
}

Result<std::string> GetKey() {
  std::filesystem::path path = KeyFilePath();
  if (path.empty()) return Fail("key file not initialized");
  VELK_TRY(MakeDirs(path.parent_path(), 0755));
  auto data = ReadFile(path);
  if (!data) {
    // Only a missing file leads to a new key. Other read errors are returned, as data sealed under
    // an existing key could not be opened with a fresh one.
    if (!data.error().Is(ErrorKind::kNotExist)) return std::unexpected(data.error());
    return CreateKey(path);
  }
  if (data->size() != kKeySize) return Fail("invalid key size in key file");
  return *data;
}

Result<std::string> Encrypt(std::string_view plain) {
  VELK_ASSIGN_OR_RETURN(std::string key, GetKey());
  // GCM must not reuse a nonce under the same key, so each call draws its own, and equal texts
  // seal to different bytes.
  VELK_ASSIGN_OR_RETURN(std::string nonce, RandomBytes(kNonceSize));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("cipher: out of memory");
  std::string out = nonce;
  // Five bytes of text give 12 + 5 + 16 = 33; empty text gives 28, just nonce and tag.
  out.resize(kNonceSize + plain.size() + kTagSize);
  auto* o = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int len = 0, total = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return Fail("cipher: init failed");
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1)
    return Fail("cipher: encrypt failed");
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1) return Fail("cipher: encrypt failed");
  total += len;
  // The tag exists only once the final step has run, and goes right behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + total) != 1) return Fail("cipher: tag failed");
  return out;
}

Result<std::string> Decrypt(std::string_view sealed) {
  VELK_ASSIGN_OR_RETURN(std::string key, GetKey());
  if (sealed.size() < kNonceSize) return Fail("malformed ciphertext");
  // These size checks keep the subtraction below from wrapping; exactly 28 bytes is valid and
  // means an empty body.
  if (sealed.size() < kNonceSize + kTagSize) return Fail("cipher: message authentication failed");
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("cipher: out of memory");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return Fail("cipher: init failed");
  std::string out(body.size(), '\0');
  int len = 0, total = 0;
  if (!body.empty() &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) != 1)
    return Fail("cipher: message authentication failed");
  total = len;
  // The expected tag has to be set before the final step, which compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return Fail("cipher: tag failed");
  // Until this succeeds, `out` holds unverified bytes, so every failure returns an error and none
  // of the text.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) != 1)
    return Fail("cipher: message authentication failed");
  out.resize(static_cast<size_t>(total + len));
  return out;
}

void PrepareCrypto() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  // The byte is thrown away; drawing it makes the random source seed itself now.
  unsigned char byte = 0;
  (void)RAND_bytes(&byte, 1);
  // Fetching is what makes the library look up the algorithm, so the results can be freed at once.
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
}

}  // namespace utils
