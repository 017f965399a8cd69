#include "core/secrets/secret_mask.h"

#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "utils/text.h"

namespace secrets {

using utils::Json;

namespace {

constexpr const char* kAPIKey = "apiKey";
constexpr const char* kBaseURL = "baseUrl";
constexpr const char* kAddressKeys[] = {kBaseURL, "proxyUrl"};

bool IsMasked(std::string_view text) { return text.starts_with(kSecretMask); }

utils::Error Moved() { return utils::Error(kMaskMovedError, utils::ErrorKind::Invalid); }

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

  // Scheme, host and port, and with the path where the value goes: what a
  // kept secret may not be moved away from.
  std::string Origin() const { return utils::Lower(head) + utils::Lower(rest.substr(0, rest.find('/'))); }
  std::string Address() const {
    size_t slash = rest.find('/');
    return Origin() + (slash == std::string::npos ? "" : rest.substr(slash));
  }

  // The value of the `nth` (from 0) query item called `name`.
  std::optional<std::string> Value(const std::string& name, size_t nth) const {
    for (const auto& [n, v] : query)
      if (n == name && nth-- == 0) return v;
    return std::nullopt;
  }
};

}  // namespace

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return "";
  if (secret.size() <= 8) return kSecretMask;
  return std::string(kSecretMask) + std::string(secret.substr(secret.size() - 4));
}

bool KeepsStoredSecret(std::string_view value) { return value.empty() || IsMasked(value); }

std::string MaskURL(std::string_view url, URLQuery query) {
  URLParts p = URLParts::Parse(url);
  if (p.user_info && !p.user_info->empty()) p.user_info = kSecretMask;
  if (query == URLQuery::kMask)
    for (auto& [name, value] : p.query)
      if (value && !value->empty()) value = kSecretMask;
  return p.Compose();
}

bool SameOrigin(std::string_view a, std::string_view b) {
  return URLParts::Parse(a).Origin() == URLParts::Parse(b).Origin();
}

utils::Result<std::string> KeepStoredURLSecrets(std::string_view incoming, std::string_view stored) {
  if (incoming.find(kSecretMask) == std::string_view::npos) return std::string(incoming);
  URLParts in = URLParts::Parse(incoming);
  const URLParts old = URLParts::Parse(stored);
  const bool same = in.Address() == old.Address();
  if (in.user_info && IsMasked(*in.user_info)) {
    if (old.user_info && !old.user_info->empty() && !same) return utils::Fail(Moved());
    in.user_info = old.user_info;
  }
  for (size_t i = 0; i < in.query.size(); ++i) {
    auto& [name, value] = in.query[i];
    if (!value || !IsMasked(*value)) continue;
    size_t nth = 0;
    for (size_t j = 0; j < i; ++j) nth += in.query[j].first == name;
    value = old.Value(name, nth).value_or("");
    if (!value->empty() && !same) return utils::Fail(Moved());
  }
  return in.Compose();
}

namespace {

bool NamesSecret(std::string_view name) {
  const std::string lower = utils::Lower(name);
  for (const char* word : {"key", "token", "secret", "password"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// "name=value" with a name that says it holds a secret: the length of
// "name=", else 0.
size_t SecretAssignment(std::string_view arg) {
  size_t eq = arg.find('=');
  return eq != std::string_view::npos && eq > 0 && NamesSecret(arg.substr(0, eq)) ? eq + 1 : 0;
}

// A flag whose value follows as the next argument.
bool SecretFlag(std::string_view arg) {
  return arg.starts_with('-') && arg.find('=') == std::string_view::npos && NamesSecret(arg);
}

// The argument after `args[i]` is the flag's value unless it is a flag itself.
bool ValueFollows(const std::vector<std::string>& args, size_t i) {
  return SecretFlag(args[i]) && i + 1 < args.size() && !args[i + 1].empty() && !args[i + 1].starts_with('-');
}

// The value of the `nth` (from 0) "name=" among `args`, or after the `nth`
// flag `name`.
std::optional<std::string> StoredArg(const std::vector<std::string>& args, std::string_view name, bool assignment,
                                     size_t nth) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (assignment ? !args[i].starts_with(name) || SecretAssignment(args[i]) != name.size()
                   : args[i] != name || !ValueFollows(args, i))
      continue;
    if (nth-- == 0) return assignment ? args[i].substr(name.size()) : args[i + 1];
  }
  return std::nullopt;
}

// Stored arguments back in place of masked ones, matched by flag or name
// and order; `same` says the command is the same.
utils::Result<std::vector<std::string>> KeepStoredArgs(std::vector<std::string> args,
                                                        const std::vector<std::string>& stored, bool same) {
  for (size_t i = 0; i < args.size(); ++i) {
    const bool flag = i > 0 && SecretFlag(args[i - 1]) && IsMasked(args[i]);
    const size_t prefix = flag ? 0 : SecretAssignment(args[i]);
    if (!flag && (prefix == 0 || !IsMasked(std::string_view(args[i]).substr(prefix)))) continue;
    const std::string name = flag ? args[i - 1] : args[i].substr(0, prefix);
    size_t nth = 0;
    for (size_t j = 0; j + (flag ? 1 : 0) < i; ++j)
      nth += flag ? args[j] == name && ValueFollows(args, j) : args[j].starts_with(name) && SecretAssignment(args[j]) == name.size();
    std::string value = StoredArg(stored, name, !flag, nth).value_or("");
    if (!value.empty() && !same) return utils::Fail(Moved());
    args[i] = flag ? value : name + value;
  }
  return args;
}

bool Remote(const config::MCPConfig& c) { return c.type == "sse" || c.type == "http"; }

}  // namespace

std::vector<std::string> MaskArgs(std::vector<std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (ValueFollows(args, i)) {
      args[++i] = kSecretMask;
    } else if (size_t prefix = SecretAssignment(args[i]); prefix && prefix < args[i].size()) {
      args[i] = args[i].substr(0, prefix) + kSecretMask;
    }
  }
  return args;
}

config::MCPConfig MaskMCPEntry(config::MCPConfig c) {
  if (c.env)
    for (auto& [name, value] : *c.env) value = kSecretMask;
  c.url = MaskURL(c.url, URLQuery::kMask);
  if (c.args) c.args = MaskArgs(std::move(*c.args));
  return c;
}

utils::Result<config::MCPConfig> KeepStoredMCPSecrets(config::MCPConfig in, const config::MCPConfig* stored) {
  const config::MCPConfig none;
  const config::MCPConfig& old = stored ? *stored : none;
  // Where the headers or the environment go: the remote entry's server, or
  // the program the local entry starts.
  const bool same = Remote(in) ? Remote(old) && SameOrigin(in.url, old.url)
                               : !Remote(old) && in.command == old.command;
  VELK_ASSIGN_OR_RETURN(in.url, KeepStoredURLSecrets(in.url, old.url));
  if (in.args) {
    VELK_ASSIGN_OR_RETURN(in.args, KeepStoredArgs(std::move(*in.args), old.args.value_or(std::vector<std::string>{}),
                                                  !Remote(old) && in.command == old.command));
  }
  if (!in.env) return in;
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : *in.env) {
    if (value != kSecretMask) {
      env[name] = value;
      continue;
    }
    auto kept = old.env ? old.env->find(name) : std::map<std::string, std::string>::const_iterator{};
    if (!old.env || kept == old.env->end()) continue;
    if (!same) return utils::Fail(Moved());
    env[name] = kept->second;
  }
  in.env = std::move(env);
  return in;
}

Json MaskAISecrets(Json config) {
  if (!config.is_object()) return config;
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (Json* key = TextOf(it.value(), kAPIKey)) *key = MaskSecret(key->get<std::string>());
    for (const char* name : kAddressKeys)
      if (Json* url = TextOf(it.value(), name))
        *url = MaskURL(url->get<std::string>(), std::string_view(name) == kBaseURL ? URLQuery::kMask : URLQuery::kKeep);
  }
  return config;
}

utils::Result<Json> KeepStoredAISecrets(Json incoming, const Json& stored) {
  if (!incoming.is_object()) return incoming;
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    // The key goes to the provider's endpoint: compared before the
    // endpoint's own masked parts are filled in.
    const std::string stored_base = StoredText(stored, it.key(), kBaseURL);
    const Json* base = it.value().is_object() && it.value().contains(kBaseURL) ? &it.value()[kBaseURL] : nullptr;
    const std::string new_base = base && base->is_string() ? base->get<std::string>() : "";
    if (Json* key = TextOf(it.value(), kAPIKey); key && KeepsStoredSecret(key->get<std::string>())) {
      const std::string kept = StoredText(stored, it.key(), kAPIKey);
      if (kept.empty() || SameOrigin(new_base, stored_base)) *key = kept;
      else if (IsMasked(key->get<std::string>())) return utils::Fail(Moved());
      // An empty key for a new endpoint asks for none.
    }
    for (const char* name : kAddressKeys)
      if (Json* url = TextOf(it.value(), name)) {
        VELK_ASSIGN_OR_RETURN(std::string kept,
                              KeepStoredURLSecrets(url->get<std::string>(), StoredText(stored, it.key(), name)));
        *url = std::move(kept);
      }
  }
  return incoming;
}

}  // namespace secrets
