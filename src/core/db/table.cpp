/*
 * Translates between record members and SQLite values for the generic Insert, Update and Select.
 * Overloads chosen by the member's type bind it on writing and read it back on selecting, and a
 * failed read ends the whole select. ColumnList decides which columns a SELECT names and tells the
 * row reader which members to fill.
 */
#include "core/db/table.h"

namespace db {

using utils::Result;

// A table keyed by some other column gives false, and Insert then writes any id member as it
// stands.
bool TableSchema::HasAutoId() const {
  for (const auto& c : columns)
    if (c.name == "id" && (c.flags & kPrimaryKey)) return true;
  return false;
}

// kBlob is tested first, so empty text in a blob column is stored as a zero-length blob even if
// kNullIfEmpty is set. Without either flag, empty text stays an empty string.
void BindField(SQLite::Statement& s, int i, const std::string& v, unsigned flags) {
  if (flags & kBlob)
    s.bind(i, static_cast<const void*>(v.data()), static_cast<int>(v.size()));
  else if (v.empty() && (flags & kNullIfEmpty))
    s.bind(i);
  else
    s.bind(i, v);
}

Result<void> ScanField(const SQLite::Column& c, std::string& out) {
  // Into the string's own room, as Text(c) would read it: a record read
  // again for each row allocates nothing.
  if (c.isNull())
    out.clear();
  else
    out.assign(static_cast<const char*>(c.getBlob()), static_cast<size_t>(c.getBytes()));
  return {};
}
Result<void> ScanField(const SQLite::Column& c, int64_t& out) {
  out = Int(c);
  return {};
}
Result<void> ScanField(const SQLite::Column& c, bool& out) {
  out = Bool(c);
  return {};
}
Result<void> ScanField(const SQLite::Column& c, std::optional<int64_t>& out) {
  out = OptInt(c);
  return {};
}
Result<void> ScanField(const SQLite::Column& c, utils::Time& out) {
  // A time that can't be read is returned as an error rather than replaced by a zero time.
  VELK_ASSIGN_OR_RETURN(out, TimeOf(c));
  return {};
}
Result<void> ScanField(const SQLite::Column& c, std::optional<utils::Time>& out) {
  VELK_ASSIGN_OR_RETURN(out, OptTimeOf(c));
  return {};
}
Result<void> ScanField(const SQLite::Column& c, model::RecordedStatus& out) {
  out = model::RecordedStatus::Parse(Text(c));
  return {};
}

namespace {
// SQLite types each value, not the column, so every storage class is handled; what remains after
// the four tests is a blob.
model::ColumnValue ValueOf(const SQLite::Column& c) {
  if (c.isNull()) return std::monostate{};
  if (c.isInteger()) return c.getInt64();
  if (c.isFloat()) return c.getDouble();
  if (c.isText()) return c.getString();
  const auto* p = static_cast<const unsigned char*>(c.getBlob());
  return model::ColumnBytes{std::vector<unsigned char>(p, p + c.getBytes())};
}
}  // namespace

void BindField(SQLite::Statement& s, int i, const model::WorkflowNodes& v, unsigned) { s.bind(i, model::Value(v)); }
void BindField(SQLite::Statement& s, int i, const model::WorkflowEdges& v, unsigned) { s.bind(i, model::Value(v)); }
Result<void> ScanField(const SQLite::Column& c, model::WorkflowNodes& out) { return model::Scan(ValueOf(c), out); }
Result<void> ScanField(const SQLite::Column& c, model::WorkflowEdges& out) { return model::Scan(ValueOf(c), out); }

namespace detail {
// With columns id, a, b and a omitted, the text is "id", "b" and used is true, false, true.
// ScanRows steps to the next result column only where used is true, so the two must agree. An
// omitted name that matches no column has no effect.
std::string ColumnList(const TableSchema& t, const std::vector<std::string_view>& omit, std::vector<bool>* used) {
  std::string cols;
  used->assign(t.columns.size(), false);
  for (size_t i = 0; i < t.columns.size(); ++i) {
    bool skip = false;
    for (auto o : omit) skip = skip || o == t.columns[i].name;
    if (skip) continue;
    (*used)[i] = true;
    if (!cols.empty()) cols += ", ";
    cols += "\"" + t.columns[i].name + "\"";
  }
  return cols;
}
}  // namespace detail

}  // namespace db
