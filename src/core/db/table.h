// How a record maps to its table: one description per record type gives the
// columns (for the schema sync) and how each member is bound and read (for
// the generic Insert, Update and Select below). Callers write the WHERE and
// ORDER BY part themselves, with ? for every value.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/database.h"
#include "core/model/workflow_graph.h"
#include "utils/error.h"
#include "utils/time.h"

namespace db {

enum ColumnFlag : unsigned {
  kPrimaryKey = 1u << 0,  // the row id (or the table's own key)
  kNotNull = 1u << 1,
  kUnique = 1u << 2,        // unique index idx_<table>_<column>
  kUniqueColumn = 1u << 3,  // UNIQUE written into the column itself
  kIndex = 1u << 4,         // index idx_<table>_<column>
  kNullIfEmpty = 1u << 5,   // empty text is stored as NULL
  kBlob = 1u << 6,          // text member stored as a BLOB
};

struct ColumnSpec {
  std::string name;
  std::string type;  // declared SQL type
  unsigned flags = 0;
  std::string default_sql;  // SQL literal, empty for none
  std::string references;   // "categories(id)", empty for none
};

struct IndexSpec {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  // Only for speed: without it answers are the same, only slower, so a file
  // that can't take it (a full disk) still opens.
  bool speed_only = false;
};

struct TableSchema {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::vector<IndexSpec> indexes;  // beyond the per-column ones
  bool HasAutoId() const;
};

// Member codecs, found by overload. Text honours kBlob and kNullIfEmpty;
// other members bind as plain parameters.
void BindField(SQLite::Statement& s, int i, const std::string& v, unsigned flags);
template <class V>
void BindField(SQLite::Statement& s, int i, const V& v, unsigned) {
  detail::BindValue(s, i, v);
}
utils::Result<void> ScanField(const SQLite::Column& c, std::string& out);
utils::Result<void> ScanField(const SQLite::Column& c, int64_t& out);
utils::Result<void> ScanField(const SQLite::Column& c, bool& out);
utils::Result<void> ScanField(const SQLite::Column& c, std::optional<int64_t>& out);
utils::Result<void> ScanField(const SQLite::Column& c, utils::Time& out);
utils::Result<void> ScanField(const SQLite::Column& c, std::optional<utils::Time>& out);
// A word that names no status is kept as read.
utils::Result<void> ScanField(const SQLite::Column& c, model::RecordedStatus& out);
// Node and edge lists: the JSON text of the list.
void BindField(SQLite::Statement& s, int i, const model::WorkflowNodes& v, unsigned flags);
void BindField(SQLite::Statement& s, int i, const model::WorkflowEdges& v, unsigned flags);
utils::Result<void> ScanField(const SQLite::Column& c, model::WorkflowNodes& out);
utils::Result<void> ScanField(const SQLite::Column& c, model::WorkflowEdges& out);

template <class R>
struct Field {
  void (*bind)(const R&, SQLite::Statement&, int, unsigned);
  utils::Result<void> (*scan)(R&, const SQLite::Column&);
};

template <class R>
struct Table {
  TableSchema schema;
  std::vector<Field<R>> fields;  // parallel to schema.columns

  template <auto M>
  Table& Col(std::string name, std::string type, unsigned flags = 0, std::string default_sql = {},
             std::string references = {}) {
    schema.columns.push_back({std::move(name), std::move(type), flags, std::move(default_sql), std::move(references)});
    fields.push_back({[](const R& r, SQLite::Statement& s, int i, unsigned f) { BindField(s, i, r.*M, f); },
                      [](R& r, const SQLite::Column& c) { return ScanField(c, r.*M); }});
    return *this;
  }
  Table& Index(std::string name, std::vector<std::string> columns, bool unique) {
    schema.indexes.push_back({std::move(name), std::move(columns), unique});
    return *this;
  }
  Table& SpeedIndex(std::string name, std::vector<std::string> columns) {
    schema.indexes.push_back({std::move(name), std::move(columns), false, true});
    return *this;
  }
};

// Each record type's description; defined beside the records.
template <class R>
const Table<R>& TableOf();

namespace detail {
std::string ColumnList(const TableSchema& t, const std::vector<std::string_view>& omit, std::vector<bool>* used);
// The INSERT text of a table, with or without its id column: made once,
// since the logger inserts a row per step report.
template <class R>
const std::string& InsertSQL(bool skip_id) {
  static const auto make = [](bool skip) {
    const TableSchema& t = TableOf<R>().schema;
    std::string cols, marks;
    for (const auto& col : t.columns) {
      if (skip && col.name == "id") continue;
      if (!cols.empty()) cols += ", ", marks += ", ";
      cols += "\"" + col.name + "\"";
      marks += "?";
    }
    return "INSERT INTO \"" + t.name + "\" (" + cols + ") VALUES (" + marks + ")";
  };
  static const std::string with_id = make(false), without_id = make(true);
  return skip_id ? without_id : with_id;
}
template <class R>
void StampTimes(R& rec, bool inserting) {
  utils::Time now = utils::Time::Now();
  if constexpr (requires { rec.created_at = now; }) {
    if (inserting && rec.created_at.IsZero()) rec.created_at = now;
  }
  if constexpr (requires { rec.updated_at = now; }) rec.updated_at = now;
}
}  // namespace detail

// Inserts the record; a zero id is left to the store and read back.
// created_at (when zero) and updated_at are set to now.
template <class R>
utils::Result<void> Insert(Conn& c, R& rec) {
  const Table<R>& t = TableOf<R>();
  detail::StampTimes(rec, true);
  bool skip_id = false;
  if constexpr (requires { rec.id; }) skip_id = rec.id == 0 && t.schema.HasAutoId();
  Stmt s = c.Prepare(detail::InsertSQL<R>(skip_id));
  int n = 0;
  for (size_t i = 0; i < t.fields.size(); ++i) {
    if (skip_id && t.schema.columns[i].name == "id") continue;
    t.fields[i].bind(rec, s.Raw(), ++n, t.schema.columns[i].flags);
  }
  s.Exec();
  if constexpr (requires { rec.id; }) {
    if (skip_id) rec.id = c.LastInsertId();
  }
  return {};
}

// Rewrites every column of the row with the record's id; updated_at = now.
template <class R>
utils::Result<void> Update(Conn& c, R& rec) {
  const Table<R>& t = TableOf<R>();
  detail::StampTimes(rec, false);
  std::string sets;
  for (const auto& col : t.schema.columns) {
    if (col.name == "id") continue;
    if (!sets.empty()) sets += ", ";
    sets += "\"" + col.name + "\" = ?";
  }
  Stmt s = c.Prepare("UPDATE \"" + t.schema.name + "\" SET " + sets + " WHERE id = ?");
  int n = 0;
  for (size_t i = 0; i < t.fields.size(); ++i) {
    if (t.schema.columns[i].name == "id") continue;
    t.fields[i].bind(rec, s.Raw(), ++n, t.schema.columns[i].flags);
  }
  s.Raw().bind(++n, static_cast<int64_t>(rec.id));
  s.Exec();
  return {};
}

// SELECT of every column but those in `omit` (left at their empty value),
// followed by `tail` ("WHERE ... ORDER BY ..."), one record per row,
// appended to `out`. A caller that reserves room first spares a long list
// its moves as it grows.
namespace detail {
// The SELECT's rows, each read into the record `place()` gives and then
// handed to `then` with it.
template <class R, class Place, class Then, class... A>
utils::Result<void> ScanRows(Conn& c, const std::vector<std::string_view>& omit, std::string_view tail, Place place,
                             Then then, const A&... args) {
  const Table<R>& t = TableOf<R>();
  std::vector<bool> used;
  std::string cols = ColumnList(t.schema, omit, &used);
  Stmt s = c.Prepare("SELECT " + cols + " FROM \"" + t.schema.name + "\" " + std::string(tail));
  s.Bind(args...);
  while (s.Step()) {
    R& rec = place();
    int col = 0;
    for (size_t i = 0; i < t.fields.size(); ++i) {
      if (!used[i]) continue;
      VELK_TRY(t.fields[i].scan(rec, s.Col(col++)));
    }
    VELK_TRY(then(rec));
  }
  return {};
}
}  // namespace detail

template <class R, class... A>
utils::Result<void> SelectInto(std::vector<R>& out, Conn& c, const std::vector<std::string_view>& omit,
                               std::string_view tail, const A&... args) {
  return detail::ScanRows<R>(
      c, omit, tail, [&]() -> R& { return out.emplace_back(); }, [](R&) -> utils::Result<void> { return {}; }, args...);
}

// As SelectInto, but each row is read into one record, used again for the
// next row, and handed to `each`: a long list is never held whole. A column
// that is NULL in a row leaves the field empty, whatever the row before held.
template <class R, class... A>
utils::Result<void> SelectEach(Conn& c, const std::vector<std::string_view>& omit, std::string_view tail,
                               const std::function<utils::Result<void>(R&)>& each, const A&... args) {
  R rec;
  return detail::ScanRows<R>(
      c, omit, tail, [&]() -> R& { return rec; }, each, args...);
}

template <class R, class... A>
utils::Result<std::vector<R>> SelectSome(Conn& c, const std::vector<std::string_view>& omit, std::string_view tail,
                                         const A&... args) {
  std::vector<R> out;
  VELK_TRY(SelectInto(out, c, omit, tail, args...));
  return out;
}

template <class R, class... A>
utils::Result<std::vector<R>> Select(Conn& c, std::string_view tail, const A&... args) {
  return SelectSome<R>(c, {}, tail, args...);
}

// The first row of Select, or the not-found error.
template <class R, class... A>
utils::Result<R> First(Conn& c, std::string_view tail, const A&... args) {
  VELK_ASSIGN_OR_RETURN(auto rows, Select<R>(c, std::string(tail) + " LIMIT 1", args...));
  if (rows.empty()) return std::unexpected(ErrRecordNotFound());
  return std::move(rows.front());
}

}  // namespace db
