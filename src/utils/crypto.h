// The per-installation secret key (secret.key in the configuration folder)
// and AES-256-GCM sealing with it. Stored task documents, the ai_config
// setting and the SMTP password are encrypted with this key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

// Sets the key file to <dir>/secret.key. Only the first call counts. Until
// it runs, key operations fail instead of touching a path relative to the
// working folder.
void InitKeyFile(const std::filesystem::path& config_dir);
// The key file path, empty before InitKeyFile.
std::filesystem::path KeyFilePath();
// Lets a test process point the key at a fresh folder; never used otherwise.
void ResetKeyFileForTesting();

// The 32-byte key, created on first use (mode 0600, atomically: when two
// processes race, both end up with the winner's key). Read anew each call.
Result<std::string> GetKey();

// Readies the crypto library (its configuration, the digests and ciphers
// used here, the random source) ahead of the first use that would wait.
void PrepareCrypto();

// 12-byte nonce followed by the sealed bytes and their 16-byte tag.
Result<std::string> Encrypt(std::string_view plain);
Result<std::string> Decrypt(std::string_view sealed);

}  // namespace utils
