#include "core/secrets/secret_mask.h"

#include <cctype>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "utils/secret_shapes.h"
#include "utils/text.h"

namespace secrets {

using utils::Json;

namespace {

constexpr const char* kAPIKey = "apiKey";
constexpr const char* kBaseURL = "baseUrl";
constexpr const char* kAddressKeys[] = {kBaseURL, "proxyUrl"};

bool IsMasked(std::string_view text) { return text.starts_with(kSecretMask); }

utils::Error Moved() { return utils::Error(kMaskMovedError, utils::ErrorKind::kInvalid); }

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

// The name's words, lower-cased: split at every character that is neither
// letter nor digit, and where a lower-case letter meets an upper-case one.
std::vector<std::string> Words(std::string_view name) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool camel = i > 0 && std::isupper(c) && std::islower(static_cast<unsigned char>(name[i - 1]));
    if (!std::isalnum(c) || camel) {
      if (!out.back().empty()) out.emplace_back();
      if (!std::isalnum(c)) continue;
    }
    out.back() += static_cast<char>(std::tolower(c));
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

bool NamesSecret(std::string_view name) {
  const std::string lower = utils::Lower(name);
  for (const char* part : {"key", "token", "secret", "password"})
    if (lower.find(part) != std::string::npos) return true;
  // Short words only as whole words: "pat" is no secret in "path". A
  // cookie, a session or a JWT signs a caller in as surely as a key.
  for (const std::string& word : Words(name))
    for (const char* secret : {"pat", "bearer", "auth", "authorization", "credential", "credentials", "passwd", "pwd",
                               "cookie", "cookies", "session", "jwt"})
      if (word == secret) return true;
  return false;
}

// An address cut where secrets sit; Compose gives back the same text.
struct URLParts {
  std::string head;  // the scheme and "://", when present
  std::optional<std::string> user_info;
  std::string rest;  // host, port and path
  bool has_query = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> query;  // a name without "=" has no value
  std::string fragment;                                                   // from "#"
  // A fragment of "name=value" items ("#access_token=..."), as the query's.
  std::vector<std::pair<std::string, std::optional<std::string>>> fragment_items;

  using Items = std::vector<std::pair<std::string, std::optional<std::string>>>;

  static Items ParseItems(std::string_view text) {
    Items out;
    for (;;) {
      std::string_view item = text.substr(0, text.find('&'));
      size_t eq = item.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(std::string(item), std::nullopt);
      else
        out.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
      if (item.size() == text.size()) break;
      text.remove_prefix(item.size() + 1);
    }
    return out;
  }

  static std::string ComposeItems(const Items& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += "&";
      out += items[i].first;
      if (items[i].second) out += "=" + *items[i].second;
    }
    return out;
  }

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
    if (p.has_query) p.query = ParseItems(query);
    if (p.fragment.find('=') != std::string::npos) {
      p.fragment_items = ParseItems(std::string_view(p.fragment).substr(1));
      p.fragment = "#";
    }
    return p;
  }

  std::string Compose() const {
    std::string out = head;
    if (user_info) out += *user_info + "@";
    out += rest;
    if (has_query) out += "?" + ComposeItems(query);
    return out + fragment + (fragment_items.empty() ? "" : ComposeItems(fragment_items));
  }

  // Scheme, host and port, and with the path where the value goes: what a
  // kept secret may not be moved away from.
  std::string Origin() const { return utils::Lower(head) + utils::Lower(rest.substr(0, rest.find('/'))); }
  std::string Address() const {
    size_t slash = rest.find('/');
    return Origin() + (slash == std::string::npos ? "" : rest.substr(slash));
  }

  // The value of the `nth` (from 0) item called `name`.
  static std::optional<std::string> Value(const Items& items, const std::string& name, size_t nth) {
    for (const auto& [n, v] : items)
      if (n == name && nth-- == 0) return v;
    return std::nullopt;
  }

  // A fragment's items that hold a secret: their name says so. The rest
  // of a fragment is the page's own business (a route, a heading).
  bool FragmentSecret() const {
    for (const auto& [name, value] : fragment_items)
      if (value && !value->empty() && NamesSecret(name)) return true;
    return false;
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
  for (auto& [name, value] : p.fragment_items)
    if (value && !value->empty() && NamesSecret(name)) value = kSecretMask;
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
  for (auto [items, stored_items] :
       {std::pair{&in.query, &old.query}, std::pair{&in.fragment_items, &old.fragment_items}})
    for (size_t i = 0; i < items->size(); ++i) {
      auto& [name, value] = (*items)[i];
      if (!value || !IsMasked(*value)) continue;
      size_t nth = 0;
      for (size_t j = 0; j < i; ++j) nth += (*items)[j].first == name;
      value = URLParts::Value(*stored_items, name, nth).value_or("");
      if (!value->empty() && !same) return utils::Fail(Moved());
    }
  return in.Compose();
}

namespace {

// Where an address with a user-info or a query value begins in `arg`
// ("postgresql://u:p@db/x", "--url=https://h/?access_token=t"), else npos.
size_t SecretURLStart(std::string_view arg) {
  const size_t sep = arg.find("://");
  if (sep == std::string_view::npos) return std::string_view::npos;
  size_t start = sep;
  while (start > 0) {
    const auto c = static_cast<unsigned char>(arg[start - 1]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') break;
    --start;
  }
  if (start == sep) return std::string_view::npos;
  const URLParts p = URLParts::Parse(arg.substr(start));
  bool secret = (p.user_info && !p.user_info->empty()) || p.FragmentSecret();
  for (const auto& [name, value] : p.query) secret = secret || (value && !value->empty());
  return secret ? start : std::string_view::npos;
}

// A secret of a known shape anywhere in the argument (utils' table).
bool HoldsSecretShape(std::string_view s) { return utils::FindSecret(s).found(); }

std::string MaskSecretShapes(std::string_view s) { return utils::MaskSecrets(s, kSecretMask); }

// "name=value" with a name that says it holds a secret: the length of
// "name=", else 0.
size_t SecretAssignment(std::string_view arg) {
  size_t eq = arg.find('=');
  // An "=" inside an address is its query's: the address's own rule holds.
  if (eq == std::string_view::npos || eq == 0 || arg.substr(0, eq).find("://") != std::string_view::npos) return 0;
  return NamesSecret(arg.substr(0, eq)) ? eq + 1 : 0;
}

// A flag whose value follows as the next argument: one named for a secret,
// a bare "Bearer" before its token, or curl's "-b" before a cookie
// ("name=value").
bool SecretFlag(std::string_view arg, std::string_view next) {
  if (utils::Lower(arg) == "bearer") return true;
  if (arg == "-b") return next.find('=') != std::string_view::npos;
  return arg.starts_with('-') && arg.find('=') == std::string_view::npos && NamesSecret(arg);
}

bool HeaderFlag(std::string_view arg) { return arg == "--header" || arg == "-H"; }

// "Name: value" where the name is a header name (and, unless `any_name`,
// Authorization or one that says it holds a secret): where the value
// begins, else 0.
size_t HeaderValue(std::string_view arg, bool any_name) {
  const size_t colon = arg.find(':');
  if (colon == std::string_view::npos || colon == 0) return 0;
  const std::string_view name = arg.substr(0, colon);
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '_') return 0;
  if (!any_name && utils::Lower(name) != "authorization" && !NamesSecret(name)) return 0;
  size_t value = colon + 1;
  while (value < arg.size() && arg[value] == ' ') ++value;
  return value < arg.size() ? value : 0;
}

constexpr size_t kNoSecret = std::string::npos;

// Where an argument's secret begins (0: the whole argument; kNoSecret: it
// holds none) and what from there on is secret: all of it, an address's
// user-info, query values and secret fragment items, or each value of a
// known shape.
struct Spot {
  enum class Part { kRest, kURL, kShapes };
  size_t at = kNoSecret;
  Part part = Part::kRest;

  bool Holds() const { return at != kNoSecret; }
  std::string Mask(const std::string& arg) const {
    switch (part) {
      case Part::kURL:
        return arg.substr(0, at) + MaskURL(std::string_view(arg).substr(at), URLQuery::kMask);
      case Part::kShapes:
        return MaskSecretShapes(arg);
      case Part::kRest:
        break;
    }
    return arg.substr(0, at) + kSecretMask;
  }
  bool Masked(std::string_view arg) const {
    return part == Part::kRest ? IsMasked(arg.substr(at)) : arg.substr(at).find(kSecretMask) != std::string_view::npos;
  }
  // Without the masked parts: a mask that stands for no stored secret.
  std::string Unmasked(const std::string& arg) const {
    switch (part) {
      case Part::kURL:
        return arg.substr(0, at) + KeepStoredURLSecrets(std::string_view(arg).substr(at), "").value_or("");
      case Part::kShapes: {
        std::string out = arg;
        for (size_t m; (m = out.find(kSecretMask)) != std::string::npos;) out.erase(m, std::strlen(kSecretMask));
        return out;
      }
      case Part::kRest:
        break;
    }
    return arg.substr(0, at);
  }
};

// Each argument's secret: the value after a flag named for a secret, of
// such a "name=value", of a header given as an argument, and an address's
// user-info and query values.
std::vector<Spot> SecretSpots(const std::vector<std::string>& args) {
  std::vector<Spot> out(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool has_next = i + 1 < args.size() && !args[i + 1].empty();
    if (has_next && SecretFlag(arg, args[i + 1]) && !args[i + 1].starts_with('-')) {
      out[++i].at = 0;
    } else if (HeaderFlag(arg) && has_next && HeaderValue(args[i + 1], true)) {
      ++i;
      out[i].at = HeaderValue(args[i], true);
    } else if (constexpr std::string_view kLong = "--header=";
               arg.starts_with(kLong) && HeaderValue(arg.substr(kLong.size()), true)) {
      out[i].at = kLong.size() + HeaderValue(arg.substr(kLong.size()), true);
    } else if (size_t v = HeaderValue(arg, false)) {
      out[i].at = v;
    } else if (size_t prefix = SecretAssignment(arg); prefix && prefix < arg.size()) {
      out[i].at = prefix;
    } else if (size_t url = SecretURLStart(arg); url != std::string_view::npos) {
      out[i] = {url, Spot::Part::kURL};
    } else if (HoldsSecretShape(arg) || arg.find(kSecretMask) != std::string_view::npos) {
      // A mask where a shaped secret stood is one shown earlier.
      out[i] = {0, Spot::Part::kShapes};
    }
  }
  return out;
}

// Stored arguments back in place of masked ones. Only for the same
// invocation: the same command with every other argument as it was, so
// that a kept secret never reaches a new script or a new flag; otherwise
// a mask that stands for a stored secret is refused, and one for none is
// dropped.
utils::Result<std::vector<std::string>> KeepStoredArgs(std::vector<std::string> args,
                                                       const std::vector<std::string>& stored, bool same_command) {
  const auto spots = SecretSpots(args);
  std::vector<bool> masked(args.size());
  bool any = false;
  for (size_t i = 0; i < args.size(); ++i) {
    masked[i] = spots[i].Holds() && spots[i].Masked(args[i]);
    any = any || masked[i];
  }
  if (!any) return args;
  const auto shown = MaskArgs(stored);
  if (same_command && MaskArgs(args) == shown) {
    for (size_t i = 0; i < args.size(); ++i)
      if (masked[i]) args[i] = stored[i];
    return args;
  }
  if (shown != stored) return utils::Fail(Moved());
  for (size_t i = 0; i < args.size(); ++i)
    if (masked[i]) args[i] = spots[i].Unmasked(args[i]);
  return args;
}

bool Remote(const config::MCPConfig& c) { return c.type == "sse" || c.type == "http"; }

}  // namespace

std::vector<std::string> MaskArgs(std::vector<std::string> args) {
  const auto spots = SecretSpots(args);
  for (size_t i = 0; i < args.size(); ++i)
    if (spots[i].Holds()) args[i] = spots[i].Mask(args[i]);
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
  const auto old_args = old.args.value_or(std::vector<std::string>{});
  const bool same_command = !Remote(in) && !Remote(old) && in.command == old.command;
  // A command's environment stays only with the same invocation: the
  // same program, and every argument but the secrets as it was.
  const bool same = Remote(in)
                        ? Remote(old) && SameOrigin(in.url, old.url)
                        : same_command && MaskArgs(in.args.value_or(std::vector<std::string>{})) == MaskArgs(old_args);
  VELK_ASSIGN_OR_RETURN(in.url, KeepStoredURLSecrets(in.url, old.url));
  if (in.args) {
    VELK_ASSIGN_OR_RETURN(in.args, KeepStoredArgs(std::move(*in.args), old_args, same_command));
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
      if (kept.empty() || SameOrigin(new_base, stored_base))
        *key = kept;
      else if (IsMasked(key->get<std::string>()))
        return utils::Fail(Moved());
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
