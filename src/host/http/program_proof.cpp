#include "host/http/program_proof.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "utils/random.h"
#include "utils/text.h"

namespace host {

namespace {

// Each use has a label of its own, so a digest the program gives one
// caller can never serve as another kind: no answer to a challenge is a
// page's answer to a nonce, and none is the page key.
constexpr std::string_view kProofLabel = "velk-agent program proof\n";
constexpr std::string_view kAnswerLabel = "velk-agent page answer\n";
constexpr std::string_view kPageKeyLabel = "velk-agent page key";

std::string LabelledDigest(std::string_view key, std::string_view label, std::string_view text) {
  std::string message;
  message.reserve(label.size() + text.size());
  message.append(label).append(text);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len))
    return "";
  return utils::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

bool IsChallenge(std::string_view text) {
  if (text.size() != kChallengeLength) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

utils::Result<std::string> NewChallenge() {
  VELK_ASSIGN_OR_RETURN(std::string bytes, utils::RandomBytes(kChallengeLength / 2));
  return utils::HexEncode(bytes);
}

std::string ProgramProof(std::string_view key, std::string_view challenge) {
  return LabelledDigest(key, kProofLabel, challenge);
}

bool IsProgramProof(std::string_view key, std::string_view challenge, std::string_view proof) {
  if (key.empty() || !IsChallenge(challenge)) return false;
  const std::string want = ProgramProof(key, challenge);
  return !want.empty() && utils::ConstantTimeEquals(want, proof);
}

std::string PageKey(std::string_view local_token) {
  if (local_token.empty()) return "";
  return LabelledDigest(local_token, kPageKeyLabel, "");
}

std::string PageAnswer(std::string_view page_key, std::string_view nonce) {
  return LabelledDigest(page_key, kAnswerLabel, nonce);
}

}  // namespace host
