/*
 * Each function runs its statements on browser_configurations over the caller's connection and
 * takes no lock and opens no transaction itself. Deleting only stamps deleted_at, so the reads
 * skip stamped rows, and ensuring an id can bring such a row back.
 */
#include "core/db/browser_repository.h"

namespace db {

using utils::Result;

Result<void> EnsureBrowserConfiguration(Conn& c, int64_t id, const std::string& name, const utils::Time& now) {
  // A live row is left as it is, even when its stored name differs from `name`.
  if (c.QueryInt("SELECT COUNT(*) FROM browser_configurations WHERE id = ? AND deleted_at IS NULL", id).value_or(0) > 0)
    return {};
  // A row that an older version deleted comes back rather than blocking the id.
  if (c.QueryInt("SELECT COUNT(*) FROM browser_configurations WHERE id = ?", id).value_or(0) > 0) {
    c.Exec("UPDATE browser_configurations SET name = ?, exe_path = ?, updated_at = ?, deleted_at = NULL WHERE id = ?",
           name, "", now, id);
    return {};
  }
  BrowserConfiguration row;
  row.id = id;
  row.name = name;
  return Insert(c, row);
}

Result<std::vector<BrowserConfiguration>> ListLiveBrowsers(Conn& c) {
  return Select<BrowserConfiguration>(c, "WHERE deleted_at IS NULL ORDER BY id");
}

Result<bool> BrowserNameTaken(Conn& c, const std::string& name, int64_t own_id) {
  // Leaving out own_id lets a row keep its name or change only its casing. NOCASE folds ASCII
  // letters alone, so "Ä" and "ä" count as different names.
  VELK_ASSIGN_OR_RETURN(
      auto same, Select<BrowserConfiguration>(c, "WHERE name = ? COLLATE NOCASE AND id != ? AND deleted_at IS NULL",
                                              name, own_id));
  return !same.empty();
}

Result<BrowserConfiguration> FindLiveBrowser(Conn& c, int64_t id) {
  return First<BrowserConfiguration>(c, "WHERE id = ? AND deleted_at IS NULL", id);
}

// An exact match sorts first, then the lowest id: with rows 3 "Work" and 7 "work", asking for
// "work" gives 7, and "WORK" gives 3.
Result<BrowserConfiguration> FindLiveBrowserByName(Conn& c, const std::string& name) {
  // Names are unique regardless of case, but older rows may not be.
  return First<BrowserConfiguration>(
      c, "WHERE name = ? COLLATE NOCASE AND deleted_at IS NULL ORDER BY name = ? DESC, id", name, name);
}

void SoftDeleteBrowser(Conn& c, int64_t id, const utils::Time& now) {
  // A second call keeps the first deletion time, and an unknown id changes nothing without an
  // error.
  c.Exec("UPDATE browser_configurations SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL", now, id);
}

}  // namespace db
