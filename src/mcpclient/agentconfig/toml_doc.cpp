/*
 * Cuts TOML text into statements that know which physical lines they cover, and writes back the
 * lines a caller keeps. Parse splits the text at line feeds and hands the same text to a Parser,
 * whose Run reads one statement per round, so the statements' line numbers index the document's
 * lines directly. The reading methods share one cursor, i_, and leave it just past what they read;
 * a failure in one ends the whole parse. Join works on lines alone, while Key and String turn
 * names and text into TOML syntax.
 */
#include "mcpclient/agentconfig/toml_doc.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "utils/format.h"

namespace agentconfig::toml {

using utils::AppendUtf8;
using utils::Json;

namespace {

bool IsBareKeyChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Good for one Run over one text: the cursor isn't reset, and t_ is only a view, so the text must
// outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {
    line_starts_.push_back(0);
    for (size_t k = 0; k < t.size(); ++k)
      if (t[k] == '\n') line_starts_.push_back(k + 1);
  }

  utils::Result<std::vector<Statement>> Run() {
    std::vector<Statement> out;
    // The path of the last header, put in front of the keys that follow it: after [a.b], the pair
    // c.d = 1 gets the path a, b, c, d. Keys before the first header get only their own path.
    std::vector<std::string> table;
    while (!AtEnd()) {
      size_t start = i_;
      SkipWs();
      Statement st;
      st.first_line = LineOf(start);
      if (AtEnd() || AtNewline() || Peek() == '#') {
        st.comment = !AtEnd() && Peek() == '#';
        VELK_TRY(EndOfStatement());
      } else if (Peek() == '[') {
        ++i_;
        bool array = Peek() == '[';
        if (array) ++i_;
        SkipWs();
        VELK_ASSIGN_OR_RETURN(st.path, ParseKey());
        SkipWs();
        VELK_TRY(Expect(']'));
        if (array) VELK_TRY(Expect(']'));
        VELK_TRY(EndOfStatement());
        st.kind = array ? Statement::Kind::kArrayTable : Statement::Kind::kTable;
        table = st.path;
      } else {
        VELK_ASSIGN_OR_RETURN(auto key, ParseKey());
        SkipWs();
        VELK_TRY(Expect('='));
        SkipWs();
        VELK_ASSIGN_OR_RETURN(st.value, ParseValue());
        VELK_TRY(EndOfStatement());
        st.kind = Statement::Kind::kKeyValue;
        st.path = table;
        st.path.insert(st.path.end(), key.begin(), key.end());
      }
      st.last_line = LineOf(std::max(start, stmt_end_ > 0 ? stmt_end_ - 1 : 0));
      if (st.last_line < st.first_line) st.last_line = st.first_line;
      out.push_back(std::move(st));
    }
    return out;
  }

 private:
  bool AtEnd() const { return i_ >= t_.size(); }
  char Peek(size_t k = 0) const { return i_ + k < t_.size() ? t_[i_ + k] : '\0'; }
  bool AtNewline() const { return Peek() == '\n' || (Peek() == '\r' && Peek(1) == '\n'); }
  size_t LineOf(size_t pos) const {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), pos);
    return static_cast<size_t>(it - line_starts_.begin()) - 1;
  }
  // The cursor can stand past the end, as after a backslash that is the last character, so it is
  // cut back to the text's size first.
  utils::Error Err(std::string_view what) const {
    return utils::Error(utils::Format("line %d: %s", LineOf(std::min(i_, t_.size())) + 1, what));
  }

  void SkipWs() {
    while (Peek() == ' ' || Peek() == '\t') ++i_;
  }
  void SkipComment() {
    while (!AtEnd() && t_[i_] != '\n') ++i_;
  }
  // Blank space, line ends and comments, as arrays and inline tables allow.
  void SkipWsNlComments() {
    for (;;) {
      SkipWs();
      if (Peek() == '#') SkipComment();
      if (AtNewline()) {
        i_ += Peek() == '\r' ? 2 : 1;
        continue;
      }
      return;
    }
  }
  utils::Result<void> Expect(char c) {
    if (Peek() != c) return utils::Fail(Err(utils::Format("expected %q", std::string(1, c))));
    ++i_;
    return {};
  }
  // Trailing blanks, an optional comment, then the line end or the end.
  utils::Result<void> EndOfStatement() {
    SkipWs();
    if (Peek() == '#') {
      // A comment runs to the line feed; a CR just before it is the line end.
      SkipComment();
      // The CR of a CRLF is left out of the statement's end; a CR that ends the text with no line
      // feed after it counts as part of the comment.
      stmt_end_ = i_ > 0 && t_[i_ - 1] == '\r' && i_ < t_.size() ? i_ - 1 : i_;
      if (!AtEnd()) ++i_;
      return {};
    }
    stmt_end_ = i_;
    if (AtEnd()) return {};
    if (!AtNewline()) return utils::Fail(Err("unexpected text after a value"));
    i_ += Peek() == '\r' ? 2 : 1;
    return {};
  }

  utils::Result<std::vector<std::string>> ParseKey() {
    std::vector<std::string> parts;
    for (;;) {
      SkipWs();
      VELK_ASSIGN_OR_RETURN(std::string part, ParseSimpleKey());
      parts.push_back(std::move(part));
      SkipWs();
      if (Peek() != '.') return parts;
      ++i_;
    }
  }

  utils::Result<std::string> ParseSimpleKey() {
    if (Peek() == '"') return ParseBasic();
    if (Peek() == '\'') return ParseLiteral();
    size_t start = i_;
    // Bytes from 0x80 up are taken as part of a bare key, so UTF-8 names pass unquoted; Key is
    // stricter and quotes them on the way out.
    while (!AtEnd() &&
           (IsBareKeyChar(static_cast<unsigned char>(t_[i_])) || static_cast<unsigned char>(t_[i_]) >= 0x80))
      ++i_;
    if (i_ == start) return utils::Fail(Err("expected a key"));
    return std::string(t_.substr(start, i_ - start));
  }

  // Reads exactly `digits` digits, four bits each: 41 gives 0x41. Eight digits fill the 32 bits,
  // so nothing overflows, and the cursor moves only when all were good.
  utils::Result<uint32_t> Hex(size_t digits) {
    if (i_ + digits > t_.size()) return utils::Fail(Err("short escape"));
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      char c = t_[i_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return utils::Fail(Err("bad escape"));
    }
    i_ += digits;
    return v;
  }

  // After the backslash.
  utils::Result<void> Escape(std::string& out) {
    char c = Peek();
    ++i_;
    switch (c) {
      case 'b':
        out += '\b';
        return {};
      case 't':
        out += '\t';
        return {};
      case 'n':
        out += '\n';
        return {};
      case 'f':
        out += '\f';
        return {};
      case 'r':
        out += '\r';
        return {};
      case 'e':
        out += '\x1b';
        return {};
      case '"':
        out += '"';
        return {};
      case '\\':
        out += '\\';
        return {};
      case 'x':
      case 'u':
      case 'U': {
        VELK_ASSIGN_OR_RETURN(uint32_t cp, Hex(c == 'x' ? 2 : c == 'u' ? 4 : 8));
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return utils::Fail(Err("bad escape"));
        AppendUtf8(out, cp);
        return {};
      }
      default:
        return utils::Fail(Err("bad escape"));
    }
  }

  utils::Result<std::string> ParseBasic() {
    ++i_;
    std::string out;
    for (;;) {
      if (AtEnd() || Peek() == '\n' || Peek() == '\r') return utils::Fail(Err("unterminated string"));
      char c = t_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        ++i_;
        VELK_TRY(Escape(out));
        continue;
      }
      out += c;
      ++i_;
    }
  }

  utils::Result<std::string> ParseLiteral() {
    ++i_;
    size_t start = i_;
    while (!AtEnd() && t_[i_] != '\'' && t_[i_] != '\n' && t_[i_] != '\r') ++i_;
    if (Peek() != '\'') return utils::Fail(Err("unterminated string"));
    std::string out(t_.substr(start, i_ - start));
    ++i_;
    return out;
  }

  // Multi-line strings: `quote` is '"' (escapes apply) or '\''.
  utils::Result<std::string> ParseMultiLine(char quote) {
    i_ += 3;
    if (AtNewline()) i_ += Peek() == '\r' ? 2 : 1;
    std::string out;
    for (;;) {
      if (AtEnd()) return utils::Fail(Err("unterminated string"));
      char c = t_[i_];
      // Up to two quotes may stand right before the closing three: a run of five closes the string
      // and adds two of them to it, a run of four adds one.
      if (c == quote && Peek(1) == quote && Peek(2) == quote) {
        size_t run = 3;
        while (run < 5 && Peek(run) == quote) ++run;
        out.append(run - 3, quote);
        i_ += run;
        return out;
      }
      if (quote == '"' && c == '\\') {
        // Looks ahead without moving the cursor, since a backslash before blanks is a line
        // continuation only when a line end follows them; otherwise Escape takes it and refuses
        // the blank.
        size_t k = i_ + 1;
        while (k < t_.size() && (t_[k] == ' ' || t_[k] == '\t')) ++k;
        if (k < t_.size() && (t_[k] == '\n' || t_[k] == '\r')) {
          // A line-ending backslash swallows the line end and the blanks after.
          i_ = k;
          while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++i_;
          continue;
        }
        ++i_;
        VELK_TRY(Escape(out));
        continue;
      }
      out += c;
      ++i_;
    }
  }

  static bool IsDate(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (size_t k : {0, 1, 2, 3, 5, 6, 8, 9})
      if (s[k] < '0' || s[k] > '9') return false;
    return true;
  }

  utils::Result<Json> ParseValue() {
    char c = Peek();
    if (c == '"' || c == '\'') {
      bool multi = Peek(1) == c && Peek(2) == c;
      utils::Result<std::string> s = multi ? ParseMultiLine(c) : c == '"' ? ParseBasic() : ParseLiteral();
      if (!s) return utils::Fail(s.error());
      return Json(std::move(*s));
    }
    if (c == '[') {
      ++i_;
      Json arr = Json::array();
      // The check for the closing bracket comes at the top of each round, so an empty array and a
      // trailing comma both end here.
      for (;;) {
        SkipWsNlComments();
        if (Peek() == ']') {
          ++i_;
          return arr;
        }
        VELK_ASSIGN_OR_RETURN(Json v, ParseValue());
        arr.push_back(std::move(v));
        SkipWsNlComments();
        if (Peek() == ',') {
          ++i_;
          continue;
        }
        VELK_TRY(Expect(']'));
        return arr;
      }
    }
    if (c == '{') {
      ++i_;
      Json obj = Json::object();
      SkipWsNlComments();
      if (Peek() == '}') {
        ++i_;
        return obj;
      }
      for (;;) {
        VELK_ASSIGN_OR_RETURN(auto key, ParseKey());
        SkipWs();
        VELK_TRY(Expect('='));
        SkipWs();
        VELK_ASSIGN_OR_RETURN(Json v, ParseValue());
        Json* cur = &obj;
        // A dotted key opens nested objects: { a.b = "x" } gives {"a": {"b": "x"}}. A member just
        // made by the lookup is null, so it is turned into an object before going deeper.
        for (size_t k = 0; k + 1 < key.size(); ++k) {
          Json& next = (*cur)[key[k]];
          if (!next.is_object()) next = Json::object();
          cur = &next;
        }
        (*cur)[key.back()] = std::move(v);
        SkipWsNlComments();
        if (Peek() == ',') {
          ++i_;
          SkipWsNlComments();
          if (Peek() == '}') {
            ++i_;
            return obj;
          }
          continue;
        }
        VELK_TRY(Expect('}'));
        return obj;
      }
    }
    // Numbers, booleans, dates: only skipped over.
    size_t start = i_;
    for (;;) {
      while (!AtEnd() && std::string_view(" \t\r\n,]}#").find(t_[i_]) == std::string_view::npos) ++i_;
      // "1979-05-27 07:32:00Z" holds one blank.
      if (IsDate(t_.substr(start, i_ - start)) && Peek() == ' ' && Peek(1) >= '0' && Peek(1) <= '9') {
        // The next round reads the time; by then the token is longer than a date, so the loop
        // ends.
        ++i_;
        continue;
      }
      break;
    }
    if (i_ == start) return utils::Fail(Err("expected a value"));
    // The token isn't checked: any run up to a delimiter passes and gives null, and text after a
    // blank is left for the caller to refuse.
    return Json();
  }

  std::string_view t_;
  size_t i_ = 0;
  size_t stmt_end_ = 0;
  std::vector<size_t> line_starts_;
};

}  // namespace

// An ending line feed adds no empty line: "a\nb\n" gives two lines with final_newline set, and
// "a\nb" the same two without it. An empty text gives no lines and no statements.
utils::Result<Document> Parse(std::string_view text) {
  Document doc;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      doc.lines.emplace_back(text.substr(start));
      break;
    }
    doc.lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  doc.final_newline = !text.empty() && text.back() == '\n';
  VELK_ASSIGN_OR_RETURN(doc.statements, Parser(text).Run());
  return doc;
}

// Flags missing at the end of `drop` mean keep. Line feeds go before each kept line but the first,
// so dropping b from a, b, c gives "a\nc".
std::string Join(const Document& doc, const std::vector<bool>& drop) {
  std::string out;
  // Not the same as `out` being non-empty: a kept blank first line leaves `out` empty but still
  // needs a line feed after it.
  bool any = false;
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    if (i < drop.size() && drop[i]) continue;
    if (any) out += '\n';
    out += doc.lines[i];
    any = true;
  }
  if (any && doc.final_newline) out += '\n';
  return out;
}

std::string Key(std::string_view key) {
  bool bare = !key.empty() &&
              std::all_of(key.begin(), key.end(), [](char c) { return IsBareKeyChar(static_cast<unsigned char>(c)); });
  return bare ? std::string(key) : String(key);
}

std::string String(std::string_view s) {
  std::string valid = utils::ValidUtf8(s);
  std::string out = "\"";
  // As unsigned bytes, UTF-8 bytes from 0x80 up don't look negative, so the control test below
  // lets them through unchanged.
  for (unsigned char c : valid) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace agentconfig::toml
