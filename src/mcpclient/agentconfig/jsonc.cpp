#include "mcpclient/agentconfig/jsonc.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace agentconfig::jsonc {

using utils::Json;

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the comment at `p` ends, or `p` when none starts there.
size_t CommentEnd(std::string_view t, size_t p) {
  if (p + 1 >= t.size() || t[p] != '/') return p;
  if (t[p + 1] == '/') {
    size_t nl = t.find('\n', p);
    return nl == std::string_view::npos ? t.size() : nl;
  }
  if (t[p + 1] == '*') {
    size_t close = t.find("*/", p + 2);
    return close == std::string_view::npos ? t.size() : close + 2;
  }
  return p;
}

size_t SkipSpace(std::string_view t, size_t p) {
  while (p < t.size()) {
    if (IsSpace(t[p])) {
      ++p;
    } else if (size_t e = CommentEnd(t, p); e != p) {
      p = e;
    } else {
      break;
    }
  }
  return p;
}

// `p` at a '"': the offset after its closing quote.
size_t SkipString(std::string_view t, size_t p) {
  for (++p; p < t.size(); ++p) {
    if (t[p] == '\\') {
      ++p;
    } else if (t[p] == '"') {
      return p + 1;
    }
  }
  return t.size();
}

size_t SkipValue(std::string_view t, size_t p) {
  if (p >= t.size()) return p;
  if (t[p] == '"') return SkipString(t, p);
  if (t[p] == '{' || t[p] == '[') {
    int level = 0;
    while (p < t.size()) {
      const char c = t[p];
      if (c == '"') {
        p = SkipString(t, p);
        continue;
      }
      if (size_t e = CommentEnd(t, p); e != p) {
        p = e;
        continue;
      }
      ++p;
      if (c == '{' || c == '[') ++level;
      if ((c == '}' || c == ']') && --level == 0) return p;
    }
    return p;
  }
  while (p < t.size() && !IsSpace(t[p]) && t[p] != ',' && t[p] != '}' && t[p] != ']' && CommentEnd(t, p) == p) ++p;
  return p;
}

struct Member {
  std::string key;
  size_t key_begin = 0, value_begin = 0, value_end = 0;
};

struct Object {
  size_t open = 0, close = 0;  // the braces
  std::vector<Member> members;
};

// The object whose "{" is at `p`; nullopt when the text doesn't hold one.
std::optional<Object> ReadObject(std::string_view t, size_t p) {
  if (p >= t.size() || t[p] != '{') return std::nullopt;
  Object obj;
  obj.open = p;
  p = SkipSpace(t, p + 1);
  while (p < t.size() && t[p] != '}') {
    if (t[p] != '"') return std::nullopt;
    Member m;
    m.key_begin = p;
    const size_t key_end = SkipString(t, p);
    auto key = utils::ParseJson(t.substr(p, key_end - p));
    if (!key || !key->is_string()) return std::nullopt;
    m.key = key->get<std::string>();
    p = SkipSpace(t, key_end);
    if (p >= t.size() || t[p] != ':') return std::nullopt;
    m.value_begin = SkipSpace(t, p + 1);
    m.value_end = SkipValue(t, m.value_begin);
    obj.members.push_back(std::move(m));
    p = SkipSpace(t, obj.members.back().value_end);
    if (p < t.size() && t[p] == ',') p = SkipSpace(t, p + 1);
  }
  if (p >= t.size()) return std::nullopt;
  obj.close = p;
  return obj;
}

size_t LineStart(std::string_view t, size_t p) {
  size_t nl = p == 0 ? std::string_view::npos : t.rfind('\n', p - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// The blanks that begin the line of `p`, when only blanks precede `p` on it.
std::optional<std::string> IndentBefore(std::string_view t, size_t p) {
  const size_t start = LineStart(t, p);
  for (size_t i = start; i < p; ++i)
    if (t[i] != ' ' && t[i] != '\t') return std::nullopt;
  return std::string(t.substr(start, p - start));
}

struct Change {
  size_t begin, end;
  std::string text;
};

class Editor {
 public:
  explicit Editor(std::string_view t) : t_(t) {}

  // Edits of `obj` (which holds `before`) into `after`. Every comment
  // outside a changed value stays where the user put it: an end-of-line
  // comment goes only with the member whose line it ends, and new members
  // come after everything the object held.
  void EditObject(const Object& obj, const Json& before, const Json& after, int depth) {
    const bool multiline = t_.substr(obj.open, obj.close - obj.open).find('\n') != std::string_view::npos;
    std::string indent = LeadingBlanks(obj.open) + "  ";
    if (!obj.members.empty())
      if (auto in = IndentBefore(t_, obj.members.front().key_begin)) indent = *in;
    const std::optional<std::string> value_indent = multiline ? std::optional<std::string>(indent) : std::nullopt;

    std::vector<bool> gone(obj.members.size());
    const Member* last_kept = nullptr;
    for (size_t i = 0; i < obj.members.size(); ++i) {
      const Member& m = obj.members[i];
      auto a = after.find(m.key);
      gone[i] = a == after.end();
      if (gone[i]) continue;
      last_kept = &m;
      auto b = before.find(m.key);
      if (b != before.end() && *b == *a) continue;
      if (depth > 1 && b != before.end() && b->is_object() && a->is_object())
        if (auto inner = ReadObject(t_, m.value_begin)) {
          EditObject(*inner, *b, *a, depth - 1);
          continue;
        }
      changes_.push_back({m.value_begin, m.value_end, Dump(*a, value_indent)});
    }
    std::vector<std::string> added;
    for (auto it = after.begin(); it != after.end(); ++it) {
      bool present = false;
      for (const auto& m : obj.members) present = present || m.key == it.key();
      if (!present) added.push_back(utils::DumpJson(Json(it.key())) + ": " + Dump(*it, value_indent));
    }

    // A trailing comma after the last member stays the file's style.
    const bool trailing = !obj.members.empty() && CommaAfter(obj.members.back()) != std::string_view::npos;
    if (!last_kept && !HasComment(obj.open + 1, obj.close)) {
      // Nothing of the user's inside to keep: the inside is written anew.
      std::string inside;
      for (const auto& m : added) inside += (inside.empty() ? "" : ",") + (multiline ? "\n" + indent : " ") + m;
      if (!added.empty()) inside += multiline ? "\n" + LeadingBlanks(obj.close) : " ";
      if (!obj.members.empty() || !added.empty()) changes_.push_back({obj.open + 1, obj.close, inside});
      return;
    }
    for (size_t i = 0; i < obj.members.size(); ++i)
      if (gone[i]) DeleteMember(obj.members[i]);
    const size_t kept_comma = last_kept ? CommaAfter(*last_kept) : std::string_view::npos;
    if (added.empty()) {
      // The member that now ends the object loses the comma that led to
      // the gone ones, unless the file ends its members with one.
      if (kept_comma != std::string_view::npos && !trailing) changes_.push_back({kept_comma, kept_comma + 1, ""});
      return;
    }
    Append(obj, added, multiline, indent, trailing, last_kept, kept_comma);
  }

  std::string Apply() {
    // From the end, so that earlier offsets hold; of two changes at one
    // place the deletion goes first, so that an insertion there stays.
    std::sort(changes_.begin(), changes_.end(),
              [](const Change& a, const Change& b) { return a.begin != b.begin ? a.begin > b.begin : a.end > b.end; });
    std::string out(t_);
    // Two gone neighbours may both claim the blanks between them: each
    // byte goes once.
    size_t floor = std::string_view::npos;
    for (const auto& c : changes_) {
      const size_t end = std::max(c.begin, std::min(c.end, floor));
      out.replace(c.begin, end - c.begin, c.text);
      floor = c.begin;
    }
    return out;
  }

 private:
  std::string LeadingBlanks(size_t p) const {
    const size_t start = LineStart(t_, p);
    size_t e = start;
    while (e < p && (t_[e] == ' ' || t_[e] == '\t')) ++e;
    return std::string(t_.substr(start, e - start));
  }

  // `v` as the files are written, its later lines under `indent`; on one
  // line when no indent is given.
  static std::string Dump(const Json& v, const std::optional<std::string>& indent) {
    if (!indent) return utils::DumpJson(v, utils::DumpOptions{-1, true});
    std::string out;
    for (char c : utils::DumpJsonIndent(v, true)) {
      out += c;
      if (c == '\n') out += *indent;
    }
    return out;
  }

  size_t CommaAfter(const Member& m) const {
    const size_t p = SkipSpace(t_, m.value_end);
    return p < t_.size() && t_[p] == ',' ? p : std::string_view::npos;
  }

  bool HasComment(size_t begin, size_t end) const {
    for (size_t p = begin; p < end;) {
      if (t_[p] == '"') {
        p = SkipString(t_, p);
      } else if (CommentEnd(t_, p) != p) {
        return true;
      } else {
        ++p;
      }
    }
    return false;
  }

  // From `p`, past blanks and comments that end on the same line: the line
  // feed (or the text's end) that ends it, nullopt when something else
  // follows on the line.
  std::optional<size_t> LineEndAfter(size_t p) const {
    for (;;) {
      while (p < t_.size() && (t_[p] == ' ' || t_[p] == '\t' || t_[p] == '\r')) ++p;
      const size_t e = CommentEnd(t_, p);
      if (e == p) break;
      if (t_.substr(p, e - p).find('\n') != std::string_view::npos && t_[p + 1] == '*') return std::nullopt;
      p = e;
    }
    if (p < t_.size() && t_[p] != '\n') return std::nullopt;
    return p;
  }

  // A gone member: with its own lines (and the comment that ends its last
  // one) when it has them to itself, else with its comma; comments around
  // it stay.
  void DeleteMember(const Member& m) {
    const size_t comma = CommaAfter(m);
    const bool comma_on_line = comma == std::string_view::npos ||
                               t_.substr(m.value_end, comma - m.value_end).find('\n') == std::string_view::npos;
    const size_t tail = comma == std::string_view::npos ? m.value_end : comma + 1;
    if (IndentBefore(t_, m.key_begin) && comma_on_line)
      if (auto eol = LineEndAfter(tail)) {
        changes_.push_back({LineStart(t_, m.key_begin), std::min(*eol + 1, t_.size()), ""});
        return;
      }
    if (comma != std::string_view::npos) {
      size_t end = comma + 1;
      while (end < t_.size() && (t_[end] == ' ' || t_[end] == '\t')) ++end;
      changes_.push_back({m.key_begin, end, ""});
      return;
    }
    size_t begin = m.key_begin;
    while (begin > 0 && (t_[begin - 1] == ' ' || t_[begin - 1] == '\t')) --begin;
    changes_.push_back({begin, m.value_end, ""});
  }

  // New members after everything the object holds: on lines of their own
  // above a closing brace that has its own line, else just before it.
  void Append(const Object& obj, const std::vector<std::string>& added, bool multiline, const std::string& indent,
              bool trailing, const Member* last_kept, size_t kept_comma) {
    const bool own_close_line = multiline && IndentBefore(t_, obj.close).has_value();
    size_t at = obj.close;
    std::string text;
    if (own_close_line) {
      at = LineStart(t_, obj.close);
      for (size_t i = 0; i < added.size(); ++i)
        text += indent + added[i] + (i + 1 < added.size() || trailing ? "," : "") + "\n";
    } else {
      while (at > obj.open + 1 && IsSpace(t_[at - 1])) --at;
      for (size_t i = 0; i < added.size(); ++i) text += (i ? "," : "") + (multiline ? "\n" + indent : " ") + added[i];
      if (trailing) text += ",";
    }
    if (last_kept && kept_comma == std::string_view::npos) {
      if (last_kept->value_end == at) {
        text = "," + text;
      } else {
        changes_.push_back({last_kept->value_end, last_kept->value_end, ","});
      }
    }
    changes_.push_back({at, at, text});
  }

  std::string_view t_;
  std::vector<Change> changes_;
};

}  // namespace

utils::Result<Json> Parse(std::string_view text, Dialect dialect) {
  if (dialect == Dialect::kJson) return utils::ParseJsonKeepNumberText(text);
  // Comments (and trailing commas) become blanks, so that offsets, lines
  // and columns stay those of the user's text.
  std::string clean(text);
  for (size_t p = 0; p < clean.size();) {
    const char c = clean[p];
    if (c == '"') {
      p = SkipString(clean, p);
    } else if (size_t e = CommentEnd(clean, p); e != p) {
      for (size_t i = p; i < e; ++i)
        if (clean[i] != '\n') clean[i] = ' ';
      p = e;
    } else if (c == ',' && dialect == Dialect::kCommentsTrailingCommas) {
      size_t next = SkipSpace(clean, p + 1);
      if (next < clean.size() && (clean[next] == '}' || clean[next] == ']')) clean[p] = ' ';
      ++p;
    } else {
      ++p;
    }
  }
  return utils::ParseJsonKeepNumberText(clean);
}

std::string Edit(std::string_view text, Dialect, const Json& before, const Json& after, int depth) {
  const size_t start = SkipSpace(text, 0);
  auto root = before.is_object() && after.is_object() ? ReadObject(text, start) : std::nullopt;
  if (!root) return utils::DumpJsonIndent(after, true);
  Editor ed(text);
  ed.EditObject(*root, before, after, depth);
  return ed.Apply();
}

}  // namespace agentconfig::jsonc
