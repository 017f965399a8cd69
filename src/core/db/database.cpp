#include "core/db/database.h"

#include <sqlite3.h>

#include <cerrno>
#include <mutex>

#include "core/db/schema.h"
#include "utils/format.h"
#include "utils/fs.h"

namespace db {

using utils::Result;

utils::Error ErrRecordNotFound() { return utils::Error("record not found", utils::ErrorKind::NotExist); }

bool IsNotFound(const utils::Error& err) { return err.Is(utils::ErrorKind::NotExist); }

utils::Error ErrNotInitialized() { return utils::Error("database not initialized"); }

std::string FormatTime(const utils::Time& t) {
  std::string s = t.Format();
  s[10] = ' ';
  if (s.back() == 'Z') {
    s.pop_back();
    s += "+00:00";
  }
  return s;
}

Result<utils::Time> ParseTime(std::string_view text) {
  std::string s(text);
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  return utils::Time::Parse(s);
}

std::string Text(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }
int64_t Int(const SQLite::Column& c) { return c.getInt64(); }
std::optional<int64_t> OptInt(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}
bool Bool(const SQLite::Column& c) { return c.getInt64() != 0; }

Result<utils::Time> TimeOf(const SQLite::Column& c) {
  if (c.isNull()) return utils::Time();
  std::string s = c.getString();
  if (s.empty()) return utils::Time();
  return ParseTime(s);
}

Result<std::optional<utils::Time>> OptTimeOf(const SQLite::Column& c) {
  if (c.isNull() || c.getString().empty()) return std::optional<utils::Time>();
  VELK_ASSIGN_OR_RETURN(utils::Time t, ParseTime(c.getString()));
  return std::optional<utils::Time>(t);
}

Stmt::Stmt(SQLite::Statement* s, bool* busy, std::unique_ptr<SQLite::Statement> owned)
    : s_(s), busy_(busy), owned_(std::move(owned)) {}

Stmt::Stmt(Stmt&& o) noexcept : s_(o.s_), busy_(o.busy_), owned_(std::move(o.owned_)) {
  o.s_ = nullptr;
  o.busy_ = nullptr;
}

Stmt::~Stmt() {
  if (!s_) return;
  s_->tryReset();
  // Drops bound copies of large values (task documents) right away.
  try {
    s_->clearBindings();
  } catch (const SQLite::Exception&) {
  }
  if (busy_) *busy_ = false;
}

void Stmt::CheckParamCount(size_t n) const {
  // Every statement is one of ours, so a mismatch is a programming error;
  // it fails the call rather than run with a missing value.
  if (static_cast<int>(n) != s_->getBindParameterCount())
    throw SQLite::Exception(
        utils::Format("statement takes %d parameters, got %d", s_->getBindParameterCount(), static_cast<int64_t>(n)));
}

Stmt Conn::Prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    // Our SQL texts are a fixed set; the bound keeps a mistake from
    // growing the cache without end.
    if (cache_.size() >= 256) {
      for (auto i = cache_.begin(); i != cache_.end();) i = i->second.busy ? std::next(i) : cache_.erase(i);
    }
    it = cache_.emplace(sql, Cached{std::make_unique<SQLite::Statement>(db_, sql), false}).first;
  }
  if (it->second.busy) {
    // The same text is already being stepped further up the stack.
    auto owned = std::make_unique<SQLite::Statement>(db_, sql);
    SQLite::Statement* raw = owned.get();
    return Stmt(raw, nullptr, std::move(owned));
  }
  it->second.busy = true;
  return Stmt(it->second.stmt.get(), &it->second.busy, nullptr);
}

bool Conn::HasColumn(const std::string& table, const std::string& column) {
  Stmt s = Prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  s.Bind(table, column);
  return s.Step();
}

utils::Error StoreError(const SQLite::Exception& e) {
  int ext = e.getExtendedErrorCode();
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY)
    return utils::Error(e.what(), utils::ErrorKind::Exist);
  if (e.getErrorCode() == SQLITE_BUSY) return utils::Error(e.what(), utils::ErrorKind::Timeout);
  // A full disk keeps SQLite's text and carries ENOSPC, as a full disk
  // does elsewhere, for callers that treat it apart.
  if (e.getErrorCode() == SQLITE_FULL)
    return utils::Error::WithCause(e.what(), utils::Error::FromErrno("write", ENOSPC));
  return utils::Error(e.what());
}

Result<std::shared_ptr<Database>> Database::Open(const std::filesystem::path& path) {
  try {
    SQLite::Database raw(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.setBusyTimeout(5000);
    raw.exec("PRAGMA journal_mode=WAL");
    // In WAL mode NORMAL still never corrupts the file and keeps every
    // commit across a crash of the process; only a power cut may take the
    // last few. FULL would flush the disk on every run-log row, which caps
    // the report intake at the disk's flush rate.
    raw.exec("PRAGMA synchronous=NORMAL");
    // Fewer, larger checkpoints: each one flushes the disk twice.
    raw.exec("PRAGMA wal_autocheckpoint=8192");
    // Relations are declared in the tables but not enforced (foreign_keys
    // stays off): a task may name category 0, and categories are removed
    // for good while deleted tasks still name them.
    return std::make_shared<Database>(std::move(raw));
  } catch (const SQLite::Exception& e) {
    return std::unexpected(StoreError(e));
  }
}

namespace {
std::mutex g_handle_mu;
std::shared_ptr<Database> g_handle;
}  // namespace

std::shared_ptr<Database> Handle() {
  std::lock_guard lock(g_handle_mu);
  return g_handle;
}

Result<void> InitDB(const std::filesystem::path& path) {
  if (path.has_parent_path()) VELK_TRY(utils::MakeDirs(path.parent_path(), 0755));
  VELK_ASSIGN_OR_RETURN(auto handle, Database::Open(path));
  VELK_TRY(handle->Transaction([](Conn& c) { return SyncSchema(c); }));
  {
    std::lock_guard lock(g_handle_mu);
    g_handle = handle;
  }
  RunLegacyConversions(*handle);
  return {};
}

}  // namespace db
