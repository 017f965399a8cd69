#include "core/db/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/db/schema.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/thread_start.h"

namespace db {

using utils::Result;

utils::Error ErrRecordNotFound() { return utils::Error("record not found", utils::ErrorKind::kNotExist); }

bool IsNotFound(const utils::Error& err) { return err.Is(utils::ErrorKind::kNotExist); }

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

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

utils::Error StoreError(const SQLite::Exception& e) {
  int ext = e.getExtendedErrorCode();
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY)
    return utils::Error(e.what(), utils::ErrorKind::kExist);
  if (e.getErrorCode() == SQLITE_BUSY) return utils::Error(e.what(), utils::ErrorKind::kTimeout);
  // A full disk keeps SQLite's text and carries ENOSPC, as a full disk
  // does elsewhere, for callers that treat it apart.
  if (e.getErrorCode() == SQLITE_FULL)
    return utils::Error::WithCause(e.what(), utils::Error::FromErrno("write", ENOSPC));
  return utils::Error(e.what());
}

Result<std::shared_ptr<Database>> Database::Open(const std::filesystem::path& path) {
  try {
    // Every use of the connection is under the handle's own lock, so
    // SQLite's lock around each call would only be taken again: a tenth of
    // a long list's time went to it.
    SQLite::Database raw(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
    raw.setBusyTimeout(5000);
    raw.exec("PRAGMA journal_mode=WAL");
    // In WAL mode NORMAL still never corrupts the file and keeps every
    // commit across a crash of the process; only a power cut may take the
    // last few. FULL would flush the disk on every run-log row, which caps
    // the report intake at the disk's flush rate.
    raw.exec("PRAGMA synchronous=NORMAL");
    // Relations are declared in the tables but not enforced (foreign_keys
    // stays off): a task may name category 0, and categories are removed
    // for good while deleted tasks still name them.
    return std::make_shared<Database>(std::move(raw));
  } catch (const SQLite::Exception& e) {
    return std::unexpected(StoreError(e));
  }
}

utils::Error Database::ErrClosed() { return utils::Error("database is closed"); }

Result<void> Database::Close(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_, std::defer_lock);
  if (!lock.try_lock_for(limit)) return utils::Fail("close database: still in use");
  if (!db_) return {};
  std::string incomplete;
  try {
    db_->setBusyTimeout(static_cast<int>(limit.count()));
    // Closing alone moves the log into the file only when no other
    // connection is open; the checkpoint does it regardless.
    SQLite::Statement checkpoint(*db_, "PRAGMA wal_checkpoint(TRUNCATE)");
    if (checkpoint.executeStep() && checkpoint.getColumn(0).getInt() != 0)
      incomplete = "another connection is still reading";
  } catch (const SQLite::Exception& e) {
    incomplete = StoreError(e).What();
  }
  conn_.DropStatements();
  db_.reset();
  if (!incomplete.empty()) return utils::Fail("checkpoint database: " + incomplete);
  return {};
}

namespace {

std::mutex g_handle_mu;
std::shared_ptr<Database> g_handle;

// The user's own work first, the run histories (which grow with every
// run) last, so a check cut short by its budget has covered what matters
// most.
int CheckOrder(const std::string& table) {
  static constexpr const char* kHistories[] = {
      "market_test_logs",    "task_run_logs",   "workflow_run_logs", "workflow_node_executions",
      "workflow_executions", "task_executions", "task_logs"};
  for (size_t i = 0; i < std::size(kHistories); ++i)
    if (table == kHistories[i]) return static_cast<int>(i) + 1;
  return 0;
}

// Ends a check at its deadline. SQLite's check runs as one step, which only
// an interrupt stops.
class CheckDeadline {
 public:
  CheckDeadline(sqlite3* db, std::chrono::milliseconds budget) {
    auto started = utils::StartThread("db-check", [this, db, budget] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, budget, [this] { return done_; })) {
        sqlite3_interrupt(db);
        expired_ = true;
      }
    });
    // Without the thread the check runs to its end.
    if (started) thread_ = std::move(*started);
  }
  // Before the connection goes: the interrupt must not outlive it.
  ~CheckDeadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool Expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;
};

utils::Error Damaged(const std::filesystem::path& path, const std::string& table, std::string what) {
  utils::ReplaceAll(what, "\n", "; ");
  if (!table.empty()) what = table + ": " + what;
  return utils::Error(utils::Format("the database %s is damaged (%s): move it aside to start empty", path.string(),
                                    std::string(utils::CutUTF8(what, 300))));
}

utils::Error Locked(const std::filesystem::path& path, const utils::Error& cause) {
  return utils::Error::WithCause(
      utils::Format("the database %s is locked by another program (%v): close the other program and start again",
                    path.string(), cause),
      cause);
}

// Reads an existing file table by table, read only, so that a damaged one
// is refused before anything is written to it.
Result<void> CheckExistingFile(const std::filesystem::path& path, std::chrono::milliseconds budget) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  std::optional<SQLite::Database> ro;
  try {
    ro.emplace(path, SQLite::OPEN_READONLY);
    ro->setBusyTimeout(5000);
  } catch (const SQLite::Exception&) {
    // Opening it for writing says what is wrong.
    return {};
  }
  size_t checked = 0, total = 0;
  std::string where;
  try {
    CheckDeadline deadline(ro->getHandle(), budget);
    try {
      std::vector<std::string> tables;
      SQLite::Statement list(*ro, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
      while (list.executeStep()) tables.push_back(list.getColumn(0).getString());
      std::stable_sort(tables.begin(), tables.end(),
                       [](const std::string& a, const std::string& b) { return CheckOrder(a) < CheckOrder(b); });
      total = tables.size();
      for (const auto& table : tables) {
        where = table;
        SQLite::Statement check(*ro, "PRAGMA quick_check(" + QuoteIdentifier(table) + ")");
        while (check.executeStep()) {
          const std::string row = check.getColumn(0).getString();
          if (row != "ok") return std::unexpected(Damaged(path, table, row));
        }
        ++checked;
      }
    } catch (const SQLite::Exception& e) {
      if (e.getErrorCode() != SQLITE_INTERRUPT || !deadline.Expired()) throw;
      utils::Logf("[DB] %s: checked %d of %d tables in %v; the rest are checked as they are read", path.string(),
                  checked, total, utils::DurationText(budget));
    }
  } catch (const SQLite::Exception& e) {
    switch (e.getErrorCode()) {
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
        return std::unexpected(Damaged(path, where, e.what()));
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return std::unexpected(Locked(path, StoreError(e)));
      default:
        // Not a verdict on the file (no room for the shared-memory file, a
        // journal only a writer may roll back): opening it for writing
        // says more.
        utils::Logf("[DB] %s was not checked: %v", path.string(), StoreError(e));
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<Database> Handle() {
  std::lock_guard lock(g_handle_mu);
  return g_handle;
}

Result<void> CloseDB(std::chrono::milliseconds limit) {
  auto h = Handle();
  if (!h) return {};
  return h->Close(limit);
}

Result<void> InitDB(const std::filesystem::path& path, std::chrono::milliseconds check_budget) {
  if (path.has_parent_path()) VELK_TRY(utils::MakeDirs(path.parent_path(), 0755));
  VELK_TRY(CheckExistingFile(path, check_budget));
  auto locked = [&](const utils::Error& e) {
    return std::unexpected(e.Is(utils::ErrorKind::kTimeout) ? Locked(path, e) : e);
  };
  auto opened = Database::Open(path);
  if (!opened) return locked(opened.error());
  auto handle = std::move(*opened);
  if (auto r = handle->Transaction([](Conn& c) { return SyncSchema(c); }); !r) return locked(r.error());
  {
    std::lock_guard lock(g_handle_mu);
    g_handle = handle;
  }
  SyncSpeedIndexes(*handle);
  RunLegacyConversions(*handle);
  return {};
}

}  // namespace db
