/*
 * Replaces secrets in provider settings with a mask for display, and puts the stored ones back
 * when a masked copy is saved. Both directions cut an address with URLParts::Parse, change only
 * the secret pieces and join it again with Compose, so the rest of the text survives unchanged. A
 * mask is recognised by its prefix alone, so masking and restoring must agree on kSecretMask.
 */
#include "core/service/secret_mask.h"

#include <optional>
#include <utility>
#include <vector>

namespace service {

using utils::Json;

namespace {

constexpr const char* kAPIKey = "apiKey";
constexpr const char* kAddressKeys[] = {"baseUrl", "proxyUrl"};

// A prefix test, because MaskSecret may add the secret's last four characters after the mask.
bool IsMasked(std::string_view text) { return text.starts_with(kSecretMask); }

// The entry's text member `name`, or null when it has none.
Json* TextOf(Json& entry, const char* name) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? &*it : nullptr;
}

std::string StoredText(const Json& stored, const std::string& provider, const char* name) {
  if (!stored.is_object()) return "";
  auto entry = stored.find(provider);
  if (entry == stored.end() || !entry->is_object()) return "";
  auto it = entry->find(name);
  return it != entry->end() && it->is_string() ? it->get<std::string>() : "";
}

// An address cut where secrets sit; Compose gives back the same text.
struct URLParts {
  std::string head;  // the scheme and "://", when present
  std::optional<std::string> user_info;
  std::string rest;  // host, port and path
  bool has_query = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> query;  // a name without "=" has no value
  std::string fragment;                                                   // from "#"

  static URLParts Parse(std::string_view url) {
    URLParts p;
    size_t start = url.find("://");
    if (start == std::string_view::npos || url.substr(0, start).find_first_of("/?#@") != std::string_view::npos)
      start = 0;
    else
      start += 3;
    p.head = url.substr(0, start);
    url.remove_prefix(start);
    // The order of cuts matters: fragment first, then query, then user-info. A "?" after "#" stays
    // in the fragment, and an "@" in the query is not taken for the end of a user-info.
    if (size_t hash = url.find('#'); hash != std::string_view::npos) {
      p.fragment = url.substr(hash);
      url = url.substr(0, hash);
    }
    std::string_view query;
    if (size_t q = url.find('?'); q != std::string_view::npos) {
      p.has_query = true;
      query = url.substr(q + 1);
      url = url.substr(0, q);
    }
    std::string_view authority = url.substr(0, url.find('/'));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      p.user_info = std::string(url.substr(0, at));
      url.remove_prefix(at + 1);
    }
    p.rest = url;
    // Runs at least once when there is a "?", so "h?" yields one empty name without a value and
    // "a=1&" yields a second, empty item. Compose needs both to write the same text again.
    while (p.has_query) {
      std::string_view item = query.substr(0, query.find('&'));
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) p.query.emplace_back(std::string(item), std::nullopt);
      else p.query.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
      if (item.size() == query.size()) break;
      query.remove_prefix(item.size() + 1);
    }
    return p;
  }

  std::string Compose() const {
    std::string out = head;
    if (user_info) out += *user_info + "@";
    out += rest;
    if (has_query) {
      out += "?";
      for (size_t i = 0; i < query.size(); ++i) {
        if (i) out += "&";
        out += query[i].first;
        if (query[i].second) out += "=" + *query[i].second;
      }
    }
    return out + fragment;
  }

  // The value of the `nth` (from 0) query item called `name`.
  std::optional<std::string> Value(const std::string& name, size_t nth) const {
    // The count drops only on a matching name: in "k=a&x=b&k=c", asking for "k" with nth 1 passes
    // "a", skips "x" and returns "c".
    for (const auto& [n, v] : query)
      if (n == name && nth-- == 0) return v;
    return std::nullopt;
  }
};

}  // namespace

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return "";
  // Four characters of so short a secret would give away half of it or more. A twelve-character
  // "abcdefghijkl" shows the mask and "ijkl".
  if (secret.size() <= 8) return kSecretMask;
  return std::string(kSecretMask) + std::string(secret.substr(secret.size() - 4));
}

bool KeepsStoredSecret(std::string_view value) { return value.empty() || IsMasked(value); }

std::string MaskURL(std::string_view url, URLQuery query) {
  URLParts p = URLParts::Parse(url);
  // An empty user-info stays empty, so a mask always stands for some text.
  if (p.user_info && !p.user_info->empty()) p.user_info = kSecretMask;
  if (query == URLQuery::kMask)
    for (auto& [name, value] : p.query)
      if (value && !value->empty()) value = kSecretMask;
  return p.Compose();
}

std::string KeepStoredURLSecrets(std::string_view incoming, std::string_view stored) {
  if (incoming.find(kSecretMask) == std::string_view::npos) return std::string(incoming);
  URLParts in = URLParts::Parse(incoming);
  const URLParts old = URLParts::Parse(stored);
  // When the stored address has no user-info, this clears it and Compose leaves out the "@" as
  // well.
  if (in.user_info && IsMasked(*in.user_info)) in.user_info = old.user_info;
  for (size_t i = 0; i < in.query.size(); ++i) {
    auto& [name, value] = in.query[i];
    if (!value || !IsMasked(*value)) continue;
    // Repeated names are matched by their order: with "k=a&k=b" stored, a masked second "k" has
    // nth 1 and gets "b", even if the first "k" was given a new value.
    size_t nth = 0;
    for (size_t j = 0; j < i; ++j) nth += in.query[j].first == name;
    // With no stored counterpart the item stays as "k=" with an empty value, so the mask itself is
    // not saved as a secret.
    value = old.Value(name, nth).value_or("");
  }
  return in.Compose();
}

Json MaskAISecrets(Json config) {
  if (!config.is_object()) return config;
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (Json* key = TextOf(it.value(), kAPIKey)) *key = MaskSecret(key->get<std::string>());
    for (const char* name : kAddressKeys)
      if (Json* url = TextOf(it.value(), name)) *url = MaskURL(url->get<std::string>(), URLQuery::kKeep);
  }
  return config;
}

Json KeepStoredAISecrets(Json incoming, const Json& stored) {
  if (!incoming.is_object()) return incoming;
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    // An empty key is treated like a masked one and takes the stored key, or "" when none is
    // stored. A provider sent without a text key gets none added.
    if (Json* key = TextOf(it.value(), kAPIKey); key && KeepsStoredSecret(key->get<std::string>()))
      *key = StoredText(stored, it.key(), kAPIKey);
    for (const char* name : kAddressKeys)
      if (Json* url = TextOf(it.value(), name))
        *url = KeepStoredURLSecrets(url->get<std::string>(), StoredText(stored, it.key(), name));
  }
  return incoming;
}

}  // namespace service
