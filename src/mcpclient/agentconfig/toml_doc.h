// Just enough TOML to edit Codex's config.toml without a full parser: the
// text is cut into statements (table headers, key/value pairs, comments and
// blank lines) over its physical lines, so that whole statements can be
// dropped and everything else copied through byte for byte. Values are
// read only as far as strings, arrays and inline tables go; a multi-line
// value is one statement, never mistaken for a header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace agentconfig::toml {

struct Statement {
  enum class Kind { kTrivia, kTable, kArrayTable, kKeyValue };
  Kind kind = Kind::kTrivia;
  bool comment = false;                  // a trivia line holding a comment
  size_t first_line = 0, last_line = 0;  // physical lines, inclusive
  // A header's key path, or a key/value pair's full path (its table's path
  // followed by its own dotted key).
  std::vector<std::string> path;
  // Strings, arrays and inline tables as JSON; other values as null.
  utils::Json value;
};

struct Document {
  std::vector<std::string> lines;  // without their "\n"; a "\r" stays
  bool final_newline = false;
  std::vector<Statement> statements;
};

utils::Result<Document> Parse(std::string_view text);

// The lines not dropped, joined; `drop` has one flag per physical line.
// A text that ended with a line feed still does, unless nothing is left.
std::string Join(const Document& doc, const std::vector<bool>& drop);

// A key as TOML writes it: bare when it can be, else a quoted string.
std::string Key(std::string_view key);
// A basic string with the escapes TOML requires.
std::string String(std::string_view s);

}  // namespace agentconfig::toml
