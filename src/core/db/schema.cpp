/*
 * Brings a database file up to the table descriptions and converts data kept in older forms.
 * SyncSchema adds what is missing table by table and stops at the first error, while
 * SyncSpeedIndexes treats each speed index in its own transaction and only logs failures. The
 * legacy conversions write to tables and columns that the sync creates, so they must come after
 * it. Each conversion is one transaction and finds nothing left to do once it has fully succeeded.
 */
#include "core/db/schema.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "core/db/records.h"
#include "core/secrets/sealed_json.h"
#include "utils/format.h"
#include "utils/json_codec.h"
#include "utils/log.h"

namespace db {

using utils::Json;
using utils::Result;

namespace {

// An index term: a column name is quoted, an expression ("julianday(x) DESC")
// is taken as written.
std::string IndexTerm(const std::string& term) {
  // A single character outside letters, digits and underscore makes the term an expression:
  // updated_at is quoted, while "name DESC" is not, because of its space. The unsigned char
  // matters, since isalnum is undefined for negative values.
  bool plain = !term.empty() &&
               std::all_of(term.begin(), term.end(), [](unsigned char ch) { return std::isalnum(ch) || ch == '_'; });
  return plain ? QuoteIdentifier(term) : term;
}

// Column definition for CREATE TABLE, or for ALTER TABLE ADD COLUMN, which
// takes neither keys nor UNIQUE and needs a default for NOT NULL.
std::string ColumnDef(const ColumnSpec& c, bool adding) {
  std::string d = QuoteIdentifier(c.name) + " " + c.type;
  if ((c.flags & kPrimaryKey) && !adding) d += c.type == "integer" ? " PRIMARY KEY AUTOINCREMENT" : " PRIMARY KEY";
  if (c.flags & kNotNull) {
    d += " NOT NULL";
    // Rows already in the table need a value for the new column, so a NOT NULL integer without a
    // default becomes NOT NULL DEFAULT 0, and other types get the empty string.
    if (adding && c.default_sql.empty()) d += c.type == "integer" ? " DEFAULT 0" : " DEFAULT ''";
  }
  // When a column is added, its uniqueness is left to the index that SyncTable makes afterwards.
  if ((c.flags & kUniqueColumn) && !adding) d += " UNIQUE";
  if (!c.default_sql.empty()) d += " DEFAULT " + c.default_sql;
  if (!c.references.empty()) d += " REFERENCES " + c.references;
  return d;
}

// The statement that makes the index. SQLite keeps its text, without "IF
// NOT EXISTS", as the index's own, which tells whether a stored index has
// the columns asked for.
std::string CreateIndex(const TableSchema& t, const IndexSpec& ix, bool if_not_exists = true) {
  // Columns a and b of table t give CREATE INDEX IF NOT EXISTS "i" ON "t" ("a", "b").
  // SyncSpeedIndexes compares this text exactly, so changing even its spacing makes every stored
  // speed index be rebuilt once.
  std::string cols;
  for (const auto& col : ix.columns) cols += (cols.empty() ? "" : ", ") + IndexTerm(col);
  return std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX " + (if_not_exists ? "IF NOT EXISTS " : "") +
         QuoteIdentifier(ix.name) + " ON " + QuoteIdentifier(t.name) + " (" + cols + ")";
}

// A flagged column key of table t yields idx_t_key. A column with both kUnique and kIndex gets one
// index, the unique one. With unique_columns_as_index set, kUniqueColumn columns are included too.
std::vector<IndexSpec> IndexesOf(const TableSchema& t, bool unique_columns_as_index) {
  std::vector<IndexSpec> out;
  for (const auto& c : t.columns) {
    bool unique = (c.flags & kUnique) || (unique_columns_as_index && (c.flags & kUniqueColumn));
    if (unique || (c.flags & kIndex)) out.push_back({"idx_" + t.name + "_" + c.name, {c.name}, unique});
  }
  out.insert(out.end(), t.indexes.begin(), t.indexes.end());
  return out;
}

}  // namespace

Result<void> SyncTable(Conn& c, const TableSchema& t) {
  bool exists = c.QueryInt("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", t.name).has_value();
  bool added_unique_column = false;
  if (!exists) {
    std::string defs;
    for (const auto& col : t.columns) defs += (defs.empty() ? "" : ", ") + ColumnDef(col, false);
    c.Raw().exec("CREATE TABLE " + QuoteIdentifier(t.name) + " (" + defs + ")");
  } else {
    std::set<std::string> have;
    {
      // The statement has its own block so that it is gone before ALTER TABLE changes the table it
      // describes.
      Stmt s = c.Prepare("SELECT name FROM pragma_table_info(?)");
      s.Bind(t.name);
      while (s.Step()) have.insert(s.Col(0).getString());
    }
    for (const auto& col : t.columns) {
      if (have.contains(col.name)) continue;
      c.Raw().exec("ALTER TABLE " + QuoteIdentifier(t.name) + " ADD COLUMN " + ColumnDef(col, true));
      added_unique_column = added_unique_column || (col.flags & kUniqueColumn);
    }
  }
  // Indexes come after the columns, since they may name one that was just added. Speed-only ones
  // are left to SyncSpeedIndexes, so that failing to make one can't fail the sync.
  for (const auto& ix : IndexesOf(t, added_unique_column))
    if (!ix.speed_only) c.Raw().exec(CreateIndex(t, ix));
  return {};
}

Result<void> SyncSchema(Conn& c) {
  for (const TableSchema* t : AllTables()) VELK_TRY(SyncTable(c, *t));
  return {};
}

void SyncSpeedIndexes(Database& d) {
  for (const TableSchema* t : AllTables()) {
    for (const auto& ix : t->indexes) {
      if (!ix.speed_only) continue;
      const std::string wanted = CreateIndex(*t, ix, false);
      // Dropped and made again in one go: an index that can't be made again
      // (a full disk) stays as it was, which is still better than none.
      auto r = d.Transaction([&](Conn& c) -> Result<void> {
        std::optional<std::string> stored;
        {
          Stmt st = c.Prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?");
          st.Bind(ix.name);
          if (st.Step()) stored = Text(st.Col(0));
        }
        // A missing index leaves stored empty, which never equals the wanted text, so it goes on
        // to be created without a drop.
        if (stored == wanted) return {};
        if (stored) {
          utils::Logf("[DB] index %s does not cover the columns asked of it; it is made again", ix.name);
          c.Raw().exec("DROP INDEX " + QuoteIdentifier(ix.name));
        }
        c.Raw().exec(CreateIndex(*t, ix));
        return {};
      });
      // The loop carries on after a failure, so one index can't keep the others from being made.
      if (!r) utils::Logf("[DB] index %s was not made, so some lists read slower: %v", ix.name, r.error());
    }
  }
}

namespace {

// args and env are optional so that an absent value stays distinct from an empty one: JsonOrNull
// writes the first as null and the second as an empty list or object.
struct OldMCPConfig {
  std::string name, type, command, url;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  bool enabled = false;
};

Result<void> ReadJson(const Json& v, OldMCPConfig& out) {
  // Older versions' reader matched keys without regard to case.
  utils::JsonReader r(v, "OldMCPConfig", true);
  r.Field("name", out.name)
      .Field("type", out.type)
      .Field("command", out.command)
      .Field("url", out.url)
      .Field("args", out.args)
      .Field("env", out.env)
      .Field("enabled", out.enabled);
  return r.Done();
}

template <class T>
std::string JsonOrNull(const std::optional<T>& v) {
  return v ? utils::DumpJson(Json(*v)) : "null";
}

}  // namespace

Result<void> MigrateMCPConfig(Database& d) {
  return d.Transaction([](Conn& c) -> Result<void> {
    auto row = First<Config>(c, "WHERE \"key\" = ?", "mcp_config");
    if (!row) {
      // No settings row is the normal case: there was never one, or an earlier start has converted
      // it.
      if (IsNotFound(row.error())) return {};
      return std::unexpected(row.error());
    }
    // Text that doesn't parse ends the conversion with an error before anything is written, and
    // the old row stays.
    VELK_ASSIGN_OR_RETURN(Json j, utils::ParseJson(row->value));
    std::map<std::string, OldMCPConfig> entries;
    VELK_TRY(utils::ReadJson(j, entries));
    // The old row goes only when every entry made it across; otherwise a
    // failed entry would be lost for good.
    bool all_moved = true;
    for (const auto& [key, e] : entries) {
      // A server already in the table is kept as it is. This also lets the conversion run again
      // after a partial pass without duplicating rows.
      if (c.QueryInt("SELECT 1 FROM mcp_servers WHERE \"key\" = ?", key)) continue;
      MCPServer s;
      s.key = key;
      s.name = e.name;
      s.type = e.type;
      s.command = e.command;
      s.url = e.url;
      s.args = JsonOrNull(e.args);
      s.env = JsonOrNull(e.env);
      s.enabled = e.enabled;
      // Environment and header values are secrets: never moved in clear.
      if (e.env && !e.env->empty()) {
        auto sealed = secrets::SealJson(Json(*e.env));
        if (!sealed) {
          utils::Logf("Failed to migrate MCP server %s: %v", key, sealed.error());
          all_moved = false;
          // Only this entry is skipped; the others still move.
          continue;
        }
        s.env = std::move(*sealed);
      }
      // Exceptions are caught per entry, because one escaping the lambda would end the transaction
      // for the entries already inserted as well.
      try {
        if (auto r = Insert(c, s); !r) {
          utils::Logf("Failed to migrate MCP server %s: %v", key, r.error());
          all_moved = false;
        }
      } catch (const SQLite::Exception& ex) {
        utils::Logf("Failed to migrate MCP server %s: %v", key, StoreError(ex));
        all_moved = false;
      }
    }
    // Returning success commits the entries that did move. The old row remains, so the next run
    // tries the missing ones again.
    if (!all_moved) return {};
    try {
      // If the delete fails, the moved rows are still kept; the next run skips them all and tries
      // the delete again.
      c.Exec("DELETE FROM configs WHERE \"key\" = ?", "mcp_config");
    } catch (const SQLite::Exception& ex) {
      utils::Logf("Failed to delete old MCP config: %v", StoreError(ex));
    }
    utils::Logf("Successfully migrated %d MCP servers", entries.size());
    return {};
  });
}

Result<void> MigrateWorkflowData(Database& d) {
  return d.Transaction([](Conn& c) -> Result<void> {
    // Both old columns must be present, as the statements below name them.
    if (!c.HasColumn("workflows", "nodes_json") || !c.HasColumn("workflows", "edges_json")) return {};
    // Turns an exception into an error that names the failed step; returning it undoes the earlier
    // steps too.
    auto step = [&](const char* sql, const char* what) -> Result<void> {
      try {
        c.Exec(sql);
        return {};
      } catch (const SQLite::Exception& ex) {
        return std::unexpected(utils::Errorf(what, StoreError(ex)));
      }
    };
    // Only an empty target is filled: nodes of '[]' takes over a non-empty nodes_json, while a row
    // that already has nodes keeps them.
    VELK_TRY(
        step("UPDATE workflows SET nodes = nodes_json WHERE (nodes IS NULL OR nodes = '' OR nodes = '[]') "
             "AND nodes_json IS NOT NULL AND nodes_json <> '' AND nodes_json <> '[]'",
             "failed to migrate nodes: %v"));
    VELK_TRY(
        step("UPDATE workflows SET edges = edges_json WHERE (edges IS NULL OR edges = '' OR edges = '[]') "
             "AND edges_json IS NOT NULL AND edges_json <> '' AND edges_json <> '[]'",
             "failed to migrate edges: %v"));
    // Clearing must follow both copies, since it wipes the old text of every row. Afterwards the
    // copy statements match nothing.
    return step(
        "UPDATE workflows SET nodes_json = NULL, edges_json = NULL "
        "WHERE nodes_json IS NOT NULL OR edges_json IS NOT NULL",
        "failed to clear old json columns: %v");
  });
}

// The two conversions are independent, so a failure in the first doesn't hold back the second.
void RunLegacyConversions(Database& d) {
  if (auto r = MigrateMCPConfig(d); !r) utils::Logf("Failed to migrate MCP config: %v", r.error());
  if (auto r = MigrateWorkflowData(d); !r) utils::Logf("[DB] Failed to migrate workflow data: %v", r.error());
}

}  // namespace db
