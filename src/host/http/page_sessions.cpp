/*
 * Runs the exchange that gives a page its session key: Prove answers a challenge and stores a
 * fresh nonce, Open trades that nonce and the right answer for a key, and Holds checks the key
 * afterwards. Nonces and sessions sit in two bounded queues under one mutex, which is not held
 * while the page key and the digests are computed.
 */
#include "host/http/page_sessions.h"

#include <algorithm>

#include "core/config/config.h"
#include "host/http/program_proof.h"
#include "utils/text.h"

namespace host {

PageSessions::PageSessions() : PageSessions(Options{}) {}

PageSessions::PageSessions(Options options) : options_(std::move(options)) {}

// The token is asked for at each use. An empty one gives an empty page key, which both Prove and
// Open refuse.
std::string PageSessions::PageKeyNow() const {
  return PageKey(options_.local_token ? options_.local_token() : config::GetPluginToken());
}

utils::Result<PageSessions::Proof> PageSessions::Prove(std::string_view challenge) {
  if (!IsChallenge(challenge))
    return utils::Fail("challenge must be 64 lower-case hex digits", utils::ErrorKind::kInvalid);
  const std::string key = PageKeyNow();
  if (key.empty()) return utils::Fail("no local token to prove the program with", utils::ErrorKind::kInvalid);
  VELK_ASSIGN_OR_RETURN(std::string nonce, NewChallenge());
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    // Expired nonces go first, so a live one is dropped only if the queue is still full. The
    // minimum of 1 below keeps a limit of 0 from popping an empty queue.
    std::erase_if(nonces_, [&](const Nonce& n) { return n.expires <= now; });
    while (nonces_.size() >= std::max<std::size_t>(1, options_.max_nonces)) nonces_.pop_front();
    nonces_.push_back({nonce, now + options_.nonce_life});
  }
  return Proof{ProgramProof(key, challenge), nonce};
}

utils::Result<std::string> PageSessions::Open(std::string_view nonce, std::string_view answer) {
  bool known = false;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    auto it = std::find_if(nonces_.begin(), nonces_.end(), [&](const Nonce& n) { return n.value == nonce; });
    if (it != nonces_.end()) {
      known = it->expires > now;
      // Erased under the same lock as the lookup and before the answer is checked, so a nonce
      // allows one try even when two calls arrive together.
      nonces_.erase(it);
    }
  }
  if (!known) return utils::Fail("unknown or expired nonce", utils::ErrorKind::kNotExist);
  const std::string key = PageKeyNow();
  if (key.empty() || !utils::ConstantTimeEquals(PageAnswer(key, nonce), answer))
    return utils::Fail("wrong answer to the nonce", utils::ErrorKind::kInvalid);
  VELK_ASSIGN_OR_RETURN(std::string session, NewChallenge());
  std::lock_guard lock(mu_);
  while (sessions_.size() >= std::max<std::size_t>(1, options_.max_sessions)) sessions_.pop_front();
  sessions_.push_back(session);
  return session;
}

bool PageSessions::Holds(std::string_view key) const {
  if (key.size() != kChallengeLength) return false;
  std::lock_guard lock(mu_);
  bool found = false;
  // Every entry is compared, so the time taken tells nothing of which.
  for (const auto& s : sessions_) found |= utils::ConstantTimeEquals(s, key);
  return found;
}

}  // namespace host
