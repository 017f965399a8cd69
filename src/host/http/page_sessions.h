// The UI page's sessions with the running program. HTTP calls can't be
// pinned to the connection that proved the program, so a page never sends
// its page key, nor the local token, on a call: it proves the program (a
// challenge answered under the page key), proves itself in turn (the
// program's nonce answered under the same key), and gets a session key
// that lives only in this process's memory. Whatever a stranger on the port
// receives from a page later is worth nothing: the process that issued the
// key is gone while the stranger holds the port.
//
// Callers without a token reach Prove and Open, so both are bounded: the
// oldest nonce and the oldest session give way when full.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace host {

class PageSessions {
 public:
  struct Options {
    // The local token, read at each use; unset reads the configuration's.
    std::function<std::string()> local_token;
    std::size_t max_nonces = 64;
    std::chrono::milliseconds nonce_life{30'000};
    std::size_t max_sessions = 256;
  };

  struct Proof {
    std::string proof;  // the program's answer to the page's challenge
    std::string nonce;  // the page answers it to open a session
  };

  PageSessions();
  explicit PageSessions(Options options);

  // Fails (Invalid) for a challenge that is not one, or when the program
  // has no local token to prove anything with.
  utils::Result<Proof> Prove(std::string_view challenge);
  // A new session key for the right answer to a nonce Prove gave out; the
  // nonce is spent either way. NotExist: no such nonce (or it expired);
  // Invalid: the answer is wrong.
  utils::Result<std::string> Open(std::string_view nonce, std::string_view answer);
  // Whether `key` is a live session key, in constant time per session.
  bool Holds(std::string_view key) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Nonce {
    std::string value;
    Clock::time_point expires;
  };
  std::string PageKeyNow() const;

  const Options options_;
  mutable std::mutex mu_;  // over the two queues
  std::deque<Nonce> nonces_;
  std::deque<std::string> sessions_;  // oldest first
};

}  // namespace host
