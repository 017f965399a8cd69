#include "utils/secret_shapes.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace utils {
namespace {

constexpr size_t kNpos = std::string_view::npos;

// Character classes by table: every log line is scanned, so a class costs
// one load, not a call into the C library's locale.
enum : unsigned char { kUpper = 1, kLowerCase = 2, kDigit = 4, kUnderscore = 8, kDash = 16 };
constexpr std::array<unsigned char, 256> kClasses = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpper;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLowerCase;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t['_'] = kUnderscore;
  t['-'] = kDash;
  return t;
}();
constexpr unsigned char kAlnum = kUpper | kLowerCase | kDigit;
bool Alnum(unsigned char c) { return kClasses[c] & kAlnum; }
bool WordChar(unsigned char c) { return kClasses[c] & (kAlnum | kUnderscore); }
bool TokenChar(unsigned char c) { return kClasses[c] != 0; }
bool AlnumOrDash(unsigned char c) { return kClasses[c] & (kAlnum | kDash); }
bool UpperOrDigit(unsigned char c) { return kClasses[c] & (kUpper | kDigit); }
char TableLower(char c) {
  return kClasses[static_cast<unsigned char>(c)] & kUpper ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool StartsWithNoCase(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k)
    if (TableLower(s[at + k]) != prefix[k]) return false;
  return true;
}

// Keys and tokens whose own form says what they are, the prefix being part
// of the secret: GitHub, OpenAI-style (sk-proj-, sk-ant-api03-...), Slack,
// AWS key ids, GitLab, Google, Hugging Face and npm.
struct Shape {
  std::string_view prefix;
  bool (*body)(unsigned char);
  size_t min, max;  // the body's length after the prefix
};
constexpr std::array kShapes = {
    Shape{"github_pat_", WordChar, 20, kNpos}, Shape{"ghp_", Alnum, 20, kNpos},
    Shape{"gho_", Alnum, 20, kNpos},           Shape{"ghu_", Alnum, 20, kNpos},
    Shape{"ghs_", Alnum, 20, kNpos},           Shape{"ghr_", Alnum, 20, kNpos},
    Shape{"glpat-", TokenChar, 20, kNpos},     Shape{"sk-", TokenChar, 20, kNpos},
    Shape{"xoxa-", AlnumOrDash, 10, kNpos},    Shape{"xoxb-", AlnumOrDash, 10, kNpos},
    Shape{"xoxp-", AlnumOrDash, 10, kNpos},    Shape{"xoxr-", AlnumOrDash, 10, kNpos},
    Shape{"xoxs-", AlnumOrDash, 10, kNpos},    Shape{"xapp-", AlnumOrDash, 10, kNpos},
    Shape{"AKIA", UpperOrDigit, 16, 16},      Shape{"ASIA", UpperOrDigit, 16, 16},
    Shape{"AIza", TokenChar, 30, kNpos},       Shape{"hf_", Alnum, 30, kNpos},
    Shape{"npm_", Alnum, 30, kNpos},
};

size_t ShapeAt(std::string_view s, size_t at) {
  for (const Shape& shape : kShapes) {
    if (s.compare(at, shape.prefix.size(), shape.prefix) != 0) continue;
    size_t end = at + shape.prefix.size();
    while (end < s.size() && shape.body(static_cast<unsigned char>(s[end]))) ++end;
    const size_t body = end - at - shape.prefix.size();
    if (body < shape.min || body > shape.max) continue;
    // The rest of the word goes with it ("ghp_...-x"): what follows the
    // mask then starts a word as it did before.
    while (end < s.size() && TokenChar(static_cast<unsigned char>(s[end]))) ++end;
    return end;
  }
  return kNpos;
}

// A JSON web token: two base64url parts that begin "eyJ" ('{"' encoded)
// and a signature, joined by dots. The end, else kNpos.
size_t JwtAt(std::string_view s, size_t at) {
  size_t p = at;
  for (int part = 0; part < 3; ++part) {
    if (part < 2 && s.compare(p, 3, "eyJ") != 0) return kNpos;
    const size_t begin = p;
    while (p < s.size() && TokenChar(static_cast<unsigned char>(s[p]))) ++p;
    if (part < 2 && (p - begin < 10 || p >= s.size() || s[p] != '.')) return kNpos;
    if (part < 2) ++p;
  }
  return p;
}

// A value after its clear part: a quoted text (the quotes stay, also
// escaped ones inside a JSON string) or a bare word up to one of `stops`.
SecretSpan ValueAt(std::string_view s, size_t at, const char* stops) {
  if (at >= s.size()) return {};
  if (s[at] == '"' || s[at] == '\'' || (s[at] == '\\' && at + 1 < s.size() && s[at + 1] == '"')) {
    const bool escaped = s[at] == '\\';
    const std::string_view close = escaped ? "\\\"" : s.substr(at, 1);
    const size_t begin = at + close.size();
    size_t end = begin;
    while (end < s.size() && s.compare(end, close.size(), close) != 0) end += !escaped && s[end] == '\\' ? 2 : 1;
    end = std::min(end, s.size());
    return end > begin ? SecretSpan{begin, end} : SecretSpan{};
  }
  size_t end = at;
  while (end < s.size() && !std::strchr(stops, s[end])) ++end;
  return end > at ? SecretSpan{at, end} : SecretSpan{};
}

constexpr const char* kWordStops = " \t\r\n\"',;&)]}<>\\";
constexpr const char* kFieldStops = " \t\r\n,;&}])\"'\\";
constexpr const char* kLineStops = "\r\n\"'\\";

// Names whose values never reach a log, compared without case and with "_"
// and "-" left out: these, and names that end in one of the endings
// ("clientSecret", "AWS_SECRET_ACCESS_KEY", "x-api-key").
constexpr std::array<std::string_view, 7> kSecretNames = {"authorization", "pwd",         "cookie",    "setcookie",
                                                          "credential",    "credentials", "privatekey"};
constexpr std::array<std::string_view, 9> kSecretEndings = {"token",     "secret",    "password", "passwd",    "apikey",
                                                            "secretkey", "accesskey", "sharekey", "privatekey"};

// Without case, "_" and "-", built from the end: only a name's last 32
// letters decide.
bool IsSecretName(std::string_view name, bool* cookie) {
  char buf[32];
  size_t n = 0;
  for (size_t k = name.size(); k > 0 && n < sizeof buf; --k)
    if (name[k - 1] != '_' && name[k - 1] != '-') buf[sizeof buf - ++n] = TableLower(name[k - 1]);
  const std::string_view squashed(buf + sizeof buf - n, n);
  *cookie = squashed == "cookie" || squashed == "setcookie";
  for (std::string_view secret : kSecretNames)
    if (squashed == secret) return true;
  for (std::string_view ending : kSecretEndings)
    if (squashed.ends_with(ending)) return true;
  return false;
}

// `name` [quote] [blanks] ":" or "=" [blanks] value, where the name (the
// word [at, word_end)) holds a secret.
SecretSpan NamedValueAt(std::string_view s, size_t at, size_t word_end) {
  size_t p = word_end;
  if (p < s.size() && s[p] == '\\') ++p;
  if (p < s.size() && (s[p] == '"' || s[p] == '\'')) ++p;
  while (p < s.size() && s[p] == ' ') ++p;
  if (p >= s.size() || (s[p] != ':' && s[p] != '=')) return {};
  bool cookie = false;
  if (!IsSecretName(s.substr(at, word_end - at), &cookie)) return {};
  ++p;
  while (p < s.size() && s[p] == ' ') ++p;
  SecretSpan v = ValueAt(s, p, cookie ? kLineStops : kFieldStops);
  // "Authorization: Bearer <token>": the scheme and the token both go.
  if (v.found() && v.end < s.size() && s[v.end] == ' ' &&
      (StartsWithNoCase(s, v.begin, "bearer") || StartsWithNoCase(s, v.begin, "basic")) && v.end - v.begin <= 6)
    if (SecretSpan token = ValueAt(s, v.end + 1, kFieldStops); token.found()) v.end = token.end;
  return v;
}

// Values that a clear prefix announces: "Bearer <token>", a sign-in link,
// curl's cookie flags ("-b name=value", "--cookie ...").
SecretSpan AnnouncedAt(std::string_view s, size_t at) {
  const char c = s[at];
  if ((c == 'B' || c == 'b') && StartsWithNoCase(s, at, "bearer ")) {
    size_t p = at + 7;
    while (p < s.size() && s[p] == ' ') ++p;
    return ValueAt(s, p, kWordStops);
  }
  if ((c == 'v' || c == 'V') && StartsWithNoCase(s, at, "velkhub://token/")) return ValueAt(s, at + 16, kWordStops);
  if (c != '-') return {};
  size_t p;
  bool needs_pair;
  if (s.compare(at, 3, "-b ") == 0) {
    p = at + 3;
    needs_pair = true;
  } else if (s.compare(at, 8, "--cookie") == 0 && at + 8 < s.size() && (s[at + 8] == ' ' || s[at + 8] == '=')) {
    p = at + 9;
    needs_pair = false;
  } else {
    return {};
  }
  while (p < s.size() && s[p] == ' ') ++p;
  SecretSpan v = ValueAt(s, p, " \t\r\n\"'");
  if (needs_pair && v.found() && s.substr(v.begin, v.end - v.begin).find('=') == std::string_view::npos) return {};
  return v;
}

// Whether a secret can begin at `at`: the start of a word (or of a flag).
bool WordStart(std::string_view s, size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (!TokenChar(c)) return false;
  return at == 0 || !TokenChar(static_cast<unsigned char>(s[at - 1]));
}

}  // namespace

SecretSpan FindSecret(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (!WordStart(s, i)) continue;
    // Only a word's first letter says which shapes may begin there.
    switch (s[i]) {
      case 'g':
      case 's':
      case 'x':
      case 'A':
      case 'h':
      case 'n':
        if (const size_t end = ShapeAt(s, i); end != kNpos) return {i, end};
        break;
      case 'e':
        if (const size_t end = JwtAt(s, i); end != kNpos) return {i, end};
        break;
      case 'B':
      case 'b':
      case 'V':
      case 'v':
      case '-':
        if (SecretSpan v = AnnouncedAt(s, i); v.found()) return v;
        break;
      default:
        break;
    }
    size_t word_end = i;
    while (word_end < s.size() && TokenChar(static_cast<unsigned char>(s[word_end]))) ++word_end;
    if (word_end < s.size() && std::strchr("\\\"' :=", s[word_end]))
      if (SecretSpan v = NamedValueAt(s, i, word_end); v.found()) return v;
    i = word_end - 1;
  }
  return {};
}

std::string MaskSecrets(std::string_view text, std::string_view mask) {
  std::string out;
  size_t done = 0;
  for (SecretSpan span = FindSecret(text); span.found(); span = FindSecret(text, span.end)) {
    if (text.substr(span.begin, span.end - span.begin) == mask) continue;
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(done, span.begin - done));
    out.append(mask);
    done = span.end;
  }
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

}  // namespace utils
