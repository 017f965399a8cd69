/*
 * Converts task documents between JSON and database rows. SaveTask lifts certain keys into plain
 * columns, where they can be searched and updated singly, and encrypts the rest as one body;
 * GetTask decrypts that body and lays the columns back over it. Listing and searching leave the
 * encrypted body out. Deletion just stamps deleted_at, so most reads filter on it, while id checks
 * and SaveTask deliberately see deleted rows as well.
 */
#include <array>

#include "core/db/repository.h"
#include "core/db/repository_detail.h"
#include "core/model/variable_config.h"
#include "utils/crypto.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/id_generator.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/numeric.h"

namespace db {

using utils::Json;
using utils::Result;

namespace {

// Document keys that live in columns and so never reach the encrypted body.
constexpr std::array<const char*, 9> kColumnKeys = {"taskId",        "title",         "remoteTaskId",
                                                    "schemaVersion", "description",   "cronExpression",
                                                    "configSchema",  "config_schema", "categoryId"};

// A value of another type reads as empty, just like a missing key: a document with "title": 5 is
// saved with an empty title.
std::string StringKey(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A schema list when `value` reads as one.
std::optional<std::vector<model::VariableConfig>> ReadSchemaList(const Json& value) {
  std::vector<model::VariableConfig> list;
  if (!utils::ReadJson(value, list)) return std::nullopt;
  return list;
}

std::string SchemaText(const Json& parsed, const std::vector<model::VariableConfig>& list) {
  // A literal null reads as a list of nothing; it is kept as null.
  if (parsed.is_null()) return "null";
  // Encoding from the typed list, not from the input, gives schemas that differ only in spacing
  // the same stored text.
  return utils::DumpJson(utils::EncodeJson(list));
}

// A document whose writer recorded no time (a new task's document holds
// none) shows the row's own instead of the zero time.
void FillUnsetTime(Json& doc, const char* key, const utils::Time& row_time) {
  // A missing key, a null and a zero time count as unset. A real time, a string that doesn't parse
  // and a value that isn't a string are left as they are.
  auto it = doc.find(key);
  if (it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return;
    auto t = utils::Time::Parse(it->get_ref<const std::string&>());
    if (!t || !t->IsZero()) return;
  }
  if (!row_time.IsZero()) doc[key] = row_time.Format();
}

}  // namespace

// Accepts a schema either as JSON or as a string that holds JSON. A null gives empty text, and the
// string "null" gives the text null, which GetTask turns back into a JSON null. A string that
// doesn't parse or isn't a schema list is kept word for word; any other value that isn't a list
// gives empty text.
std::string NormalizeConfigSchema(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string() && !value.get<std::string>().empty()) {
    const std::string& text = value.get_ref<const std::string&>();
    auto parsed = utils::ParseJson(text);
    if (!parsed) return text;
    auto list = ReadSchemaList(*parsed);
    return list ? SchemaText(*parsed, *list) : text;
  }
  auto list = ReadSchemaList(value);
  return list ? SchemaText(value, *list) : std::string();
}

Result<void> SaveTask(std::string_view json) {
  VELK_ASSIGN_OR_RETURN(Json doc, utils::ParseJson(json));
  if (!doc.is_object()) return std::unexpected(utils::TypeMismatch(doc, "an object"));

  Task row;
  row.task_id = StringKey(doc, "taskId");
  row.title = StringKey(doc, "title");
  row.remote_task_id = StringKey(doc, "remoteTaskId");
  row.schema_version = StringKey(doc, "schemaVersion");
  row.description = StringKey(doc, "description");
  row.cron_expression = StringKey(doc, "cronExpression");
  // When both spellings are present, configSchema wins, even if it is null.
  if (doc.contains("configSchema"))
    row.config_schema = NormalizeConfigSchema(doc["configSchema"]);
  else if (doc.contains("config_schema"))
    row.config_schema = NormalizeConfigSchema(doc["config_schema"]);
  // Casting a double outside the int64 range is undefined behaviour in C++, so floating-point
  // numbers go through SaturatingInt64. A category that isn't a number leaves the field unset.
  if (auto it = doc.find("categoryId"); it != doc.end() && it->is_number()) {
    row.category_id = it->is_number_float() ? utils::SaturatingInt64(it->get<double>()) : it->get<int64_t>();
  }
  if (row.task_id.empty()) return utils::Fail("taskId is required", utils::ErrorKind::kInvalid);
  // The id names the task's work folder: refuse it here rather than fail
  // every later run.
  VELK_TRY(utils::CheckPathElement("task id", row.task_id));

  // This must come after the row has taken its values. A copy left in the body would outlive the
  // column: once the stored schema is cleared, GetTask would show the old one again. For a
  // document from CreateTask, what remains to encrypt is {"steps":[]}.
  for (const char* key : kColumnKeys) doc.erase(key);
  VELK_ASSIGN_OR_RETURN(row.encrypted_data, utils::Encrypt(utils::DumpJson(doc)));

  // Lookup and write share a transaction, so the values carried over below can't go stale before
  // the update.
  return Transaction([&](Conn& c) -> Result<void> {
    // Deleted rows count too: saving a deleted task's id brings it back.
    Stmt s = c.Prepare("SELECT id, created_at, remote_task_id FROM tasks WHERE task_id = ? LIMIT 1");
    s.Bind(row.task_id);
    if (!s.Step()) return Insert(c, row);
    row.id = Int(s.Col(0));
    // The row was built from the document alone, so the creation time has to be carried over. The
    // remote id is carried over when the document gives none, so a save can replace it but not
    // clear it: saving "" over "r1" keeps "r1".
    VELK_ASSIGN_OR_RETURN(row.created_at, TimeOf(s.Col(1)));
    if (row.remote_task_id.empty()) row.remote_task_id = Text(s.Col(2));
    return Update(c, row);
  });
}

Result<std::string> GetTask(std::string_view task_id) {
  VELK_ASSIGN_OR_RETURN(
      Task row, Run([&](Conn& c) { return First<Task>(c, "WHERE task_id = ? AND deleted_at IS NULL", task_id); }));
  VELK_ASSIGN_OR_RETURN(std::string plain, utils::Decrypt(row.encrypted_data));
  VELK_ASSIGN_OR_RETURN(Json doc, utils::ParseJson(plain));
  if (!doc.is_object()) return std::unexpected(utils::TypeMismatch(doc, "an object"));

  // Columns win over the same keys in the body, because the setters below change columns without
  // encrypting the body again. Schema version and description are written even when empty; the
  // other optional keys are left out.
  doc["taskId"] = row.task_id;
  if (!row.title.empty())
    doc["title"] = row.title;
  else
    utils::Logf("[GetTask] DB 中 title 为空 (taskID: %s)", row.task_id);
  doc["schemaVersion"] = row.schema_version;
  doc["description"] = row.description;
  if (row.category_id) {
    if (*row.category_id >= 0)
      doc["categoryId"] = static_cast<uint64_t>(*row.category_id);
    else
      doc["categoryId"] = *row.category_id;
  }
  if (!row.remote_task_id.empty()) doc["remoteTaskId"] = row.remote_task_id;
  if (!row.share_link.empty()) doc["shareLink"] = row.share_link;
  if (!row.cron_expression.empty()) doc["cronExpression"] = row.cron_expression;
  FillUnsetTime(doc, "createdAt", row.created_at);
  FillUnsetTime(doc, "updatedAt", row.updated_at);
  // The stored schema list keeps its entries' own key order; only the
  // document's maps are written sorted.
  std::optional<Json> schema;
  // Text that doesn't read as a schema list is returned as a JSON string, so the caller still sees
  // what was stored.
  if (!row.config_schema.empty()) {
    auto parsed = utils::ParseJson(row.config_schema);
    auto list = parsed ? ReadSchemaList(*parsed) : std::nullopt;
    if (!list)
      schema = Json(row.config_schema);
    else
      schema = parsed->is_null() ? Json(nullptr) : utils::EncodeJson(*list);
    // Holds the key's place while the document is sorted. The real value goes in afterwards, which
    // keeps the sort away from the key order inside its entries.
    doc["configSchema"] = nullptr;
  }
  Json sorted = utils::SortedKeys(doc);
  if (schema) sorted["configSchema"] = std::move(*schema);
  return utils::DumpJsonIndent(sorted);
}

Result<std::vector<Task>> GetAllTasks() {
  std::vector<Task> rows;
  VELK_TRY(ForEachTask([&](const Task& t) -> Result<void> {
    rows.push_back(t);
    return {};
  }));
  return rows;
}

// Categories are loaded once, before the rows, to avoid a lookup for each task. The callback runs
// while the connection is held and gets a reference, so it must copy what it wants to keep, as
// GetAllTasks does.
Result<void> ForEachTask(const std::function<Result<void>(const Task&)>& each) {
  return Run([&](Conn& c) -> Result<void> {
    VELK_ASSIGN_OR_RETURN(auto categories, detail::LiveCategories(c));
    return SelectEach<Task>(c, {"encrypted_data"}, std::string("WHERE deleted_at IS NULL") + detail::kNewestFirst,
                            [&](Task& t) -> Result<void> {
                              detail::AttachCategory(categories, t);
                              return each(t);
                            });
  });
}

// Empty text lists every live task. Otherwise "ab" becomes the bound pattern "%ab%", tried on
// title and description; by default SQLite's LIKE ignores case for ASCII letters only.
Result<std::vector<Task>> SearchTasks(std::string_view text) {
  return Run([&](Conn& c) -> Result<std::vector<Task>> {
    const std::vector<std::string_view> omit = {"encrypted_data", "share_link"};
    Result<std::vector<Task>> rows;
    if (text.empty()) {
      rows = SelectSome<Task>(c, omit, std::string("WHERE deleted_at IS NULL") + detail::kNewestFirst);
    } else {
      // % and _ in the text stay wildcards: searching for "50%" is meant to
      // find every title holding "50".
      std::string pattern = "%" + std::string(text) + "%";
      rows = SelectSome<Task>(
          c, omit,
          std::string("WHERE deleted_at IS NULL AND (title LIKE ? OR description LIKE ?)") + detail::kNewestFirst,
          pattern, pattern);
    }
    if (!rows) return rows;
    VELK_TRY(detail::AttachCategories(c, *rows));
    return rows;
  });
}

Result<std::string> CreateTask(std::string_view title) {
  std::string id;
  // A taken id costs one of the three attempts. A database error returns at once instead of using
  // up an attempt.
  for (int attempt = 0; attempt < 3 && id.empty(); ++attempt) {
    std::string candidate = utils::GenerateID(6);
    VELK_ASSIGN_OR_RETURN(bool taken, Run([&](Conn& c) -> Result<bool> {
                            // Deleted rows count too: their ids still occupy the unique column.
                            return c.QueryInt("SELECT 1 FROM tasks WHERE task_id = ?", candidate).has_value();
                          }));
    if (!taken) id = candidate;
  }
  if (id.empty()) return utils::Fail("failed to generate unique task ID after 3 attempts");
  Json doc = Json::object();
  doc["taskId"] = id;
  doc["schemaVersion"] = "1.0.0";
  doc["title"] = std::string(title);
  doc["steps"] = Json::array();
  // Going through SaveTask gives a new task the same id check, column split and encryption as any
  // other save.
  VELK_TRY(SaveTask(utils::DumpJson(doc)));
  return id;
}

// Deleted tasks count, so this can be true for an id that GetTask doesn't find.
Result<bool> CheckTaskExistsUnscoped(std::string_view task_id) {
  return Run([&](Conn& c) -> Result<bool> {
    return c.QueryInt("SELECT 1 FROM tasks WHERE task_id = ? LIMIT 1", task_id).has_value();
  });
}

Result<bool> CheckRemoteTaskExists(std::string_view remote_id) {
  if (remote_id.empty()) return false;
  return Run([&](Conn& c) -> Result<bool> {
    return c.QueryInt("SELECT 1 FROM tasks WHERE remote_task_id = ? AND deleted_at IS NULL LIMIT 1", remote_id)
        .has_value();
  });
}

Result<std::string> GetLocalTaskIDByRemote(std::string_view remote_id) {
  if (remote_id.empty()) return utils::Fail("remoteTaskID is required", utils::ErrorKind::kInvalid);
  return Run([&](Conn& c) -> Result<std::string> {
    // Several live tasks may share a remote id; the lowest row id is chosen so that the answer
    // stays the same between calls.
    Stmt s = c.Prepare("SELECT task_id FROM tasks WHERE remote_task_id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1");
    s.Bind(remote_id);
    if (!s.Step()) return std::unexpected(ErrRecordNotFound());
    return Text(s.Col(0));
  });
}

// Deleting twice keeps the first deletion time, and an unknown id still counts as success. The row
// stays, so its id remains taken until SaveTask revives it.
Result<void> DeleteTask(std::string_view task_id) {
  return Run([&](Conn& c) -> Result<void> {
    c.Exec("UPDATE tasks SET deleted_at = ? WHERE task_id = ? AND deleted_at IS NULL", utils::Time::Now(), task_id);
    return {};
  });
}

namespace {
// The column name is spliced into the SQL, so it must be a fixed name from this file; the values
// are bound. An unknown or deleted task changes nothing and still returns success.
template <class V>
Result<void> SetTaskColumn(const std::string& column, std::string_view task_id, const V& value) {
  return Run([&](Conn& c) -> Result<void> {
    c.Exec("UPDATE tasks SET " + column + " = ?, updated_at = ? WHERE task_id = ? AND deleted_at IS NULL", value,
           utils::Time::Now(), task_id);
    return {};
  });
}
}  // namespace

Result<void> UpdateTaskCategory(std::string_view task_id, std::optional<int64_t> category_id) {
  return SetTaskColumn("category_id", task_id, category_id);
}

// Stores the text as given, without NormalizeConfigSchema, which is one way a schema that isn't a
// list can reach GetTask.
Result<void> UpdateTaskConfigSchema(std::string_view task_id, std::string_view schema) {
  return SetTaskColumn("config_schema", task_id, detail::NullIfEmpty(schema));
}

Result<void> UpdateTaskShareLink(std::string_view task_id, std::string_view link) {
  return SetTaskColumn("share_link", task_id, detail::NullIfEmpty(link));
}

}  // namespace db
