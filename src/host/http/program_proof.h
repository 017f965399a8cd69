// How the program shows a client that it is the program before the client
// sends it anything secret or obeys it. A fixed port is anyone's while the
// program is down, so the client picks a fresh challenge and the program
// answers a keyed digest of it under a key only the program and its user
// hold. A stranger on the port can't answer, and an answer seen once is
// worth nothing for the next challenge.
//
// Two keys: the local token (the extension and a second launch read it
// from the program's files) and the page key derived from it, which the
// UI's pages keep instead of the token. A stranger who reads a page's
// storage therefore gets no proof towards the extension.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace host {

// Challenges and nonces: 32 random bytes as 64 lower-case hex digits.
inline constexpr std::size_t kChallengeLength = 64;
bool IsChallenge(std::string_view text);
utils::Result<std::string> NewChallenge();

// The program's answer to `challenge` under `key`.
std::string ProgramProof(std::string_view key, std::string_view challenge);
bool IsProgramProof(std::string_view key, std::string_view challenge, std::string_view proof);

// The key a UI page keeps, made from the local token.
std::string PageKey(std::string_view local_token);
// A page's answer to the program's nonce, under its page key.
std::string PageAnswer(std::string_view page_key, std::string_view nonce);

}  // namespace host
