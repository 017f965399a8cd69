// The process-wide handle on rpa.db. One SQLite connection in WAL mode,
// guarded by a mutex: every caller runs its statements through Run or
// Transaction, which hold the lock for the whole callback, so statements of
// different threads never interleave on the connection. The lock is also
// what serialises writers of this process; busy_timeout covers writers in
// other processes. The connection is closed once, on the way out, so that
// the file holds every row on its own.
#pragma once

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/model/run_status.h"
#include "utils/error.h"
#include "utils/time.h"

namespace db {

// Bytes bound as a BLOB rather than as text.
struct Blob {
  std::string_view bytes;
};

// The store's not-found error, which callers test for with IsNotFound.
utils::Error ErrRecordNotFound();
bool IsNotFound(const utils::Error& err);

// Times as the columns hold them: "2025-03-07 14:05:09.5+08:00" (a blank
// instead of "T", the offset always written out).
std::string FormatTime(const utils::Time& t);
utils::Result<utils::Time> ParseTime(std::string_view text);

// Column readers: NULL reads as the empty value.
std::string Text(const SQLite::Column& c);
int64_t Int(const SQLite::Column& c);
std::optional<int64_t> OptInt(const SQLite::Column& c);
bool Bool(const SQLite::Column& c);
utils::Result<utils::Time> TimeOf(const SQLite::Column& c);
utils::Result<std::optional<utils::Time>> OptTimeOf(const SQLite::Column& c);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void BindValue(SQLite::Statement& s, int i, const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    s.bind(i);
  } else if constexpr (std::is_same_v<T, bool>) {
    s.bind(i, static_cast<int32_t>(v ? 1 : 0));
  } else if constexpr (std::is_integral_v<T>) {
    s.bind(i, static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    s.bind(i, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, utils::Time>) {
    s.bind(i, FormatTime(v));
  } else if constexpr (std::is_same_v<T, model::RunStatus>) {
    s.bind(i, std::string(model::Format(v)));
  } else if constexpr (std::is_same_v<T, model::RecordedStatus>) {
    s.bind(i, std::string(v.Word()));
  } else if constexpr (std::is_same_v<T, Blob>) {
    s.bind(i, static_cast<const void*>(v.bytes.data()), static_cast<int>(v.bytes.size()));
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      BindValue(s, i, *v);
    else
      s.bind(i);
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "unsupported SQL parameter type");
    s.bind(i, std::string(std::string_view(v)));
  }
}
}  // namespace detail

// A prepared statement borrowed from the connection's cache; it is reset
// when the Stmt goes, so no read stays open behind a caller's back.
class Stmt {
 public:
  Stmt(SQLite::Statement* s, bool* busy, std::unique_ptr<SQLite::Statement> owned);
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  template <class... A>
  Stmt& Bind(const A&... args) {
    CheckParamCount(sizeof...(args));
    int i = 0;
    (detail::BindValue(*s_, ++i, args), ...);
    return *this;
  }
  bool Step() { return s_->executeStep(); }
  int Exec() { return s_->exec(); }
  SQLite::Column Col(int i) const { return s_->getColumn(i); }
  SQLite::Statement& Raw() { return *s_; }

 private:
  void CheckParamCount(size_t n) const;
  SQLite::Statement* s_;
  bool* busy_;
  std::unique_ptr<SQLite::Statement> owned_;
};

// The connection as callers of Run see it.
class Conn {
 public:
  explicit Conn(SQLite::Database& db) : db_(db) {}

  // A cached prepared statement for this SQL text. The text is always a
  // constant of ours; values go in through Bind.
  Stmt Prepare(const std::string& sql);
  // Runs one statement with its parameters; returns the rows it changed.
  template <class... A>
  int Exec(const std::string& sql, const A&... args) {
    return Prepare(sql).Bind(args...).Exec();
  }
  // The first column of the first row, or nothing when there is no row.
  template <class... A>
  std::optional<int64_t> QueryInt(const std::string& sql, const A&... args) {
    Stmt s = Prepare(sql);
    s.Bind(args...);
    if (!s.Step() || s.Col(0).isNull()) return std::nullopt;
    return s.Col(0).getInt64();
  }
  // Whether the table has this column (for columns of older databases).
  bool HasColumn(const std::string& table, const std::string& column);
  int64_t LastInsertId() const { return db_.getLastInsertRowid(); }
  SQLite::Database& Raw() { return db_; }
  // Finalizes every cached statement; none may be in use.
  void DropStatements() { cache_.clear(); }

 private:
  struct Cached {
    std::unique_ptr<SQLite::Statement> stmt;
    bool busy = false;
  };
  SQLite::Database& db_;
  std::map<std::string, Cached, std::less<>> cache_;
};

// A table, column or index name as SQL text, in double quotes, its own
// double quotes doubled.
std::string QuoteIdentifier(std::string_view name);

// The store error for a SQLite failure ("UNIQUE constraint failed: ...");
// unique and primary-key conflicts are of kind Exist.
utils::Error StoreError(const SQLite::Exception& e);

// f() -> utils::Result<T>, with the exceptions SQLiteCpp throws turned into
// the store's error.
template <class F>
auto Catching(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const SQLite::Exception& e) {
    return std::unexpected(StoreError(e));
  } catch (const std::exception& e) {
    return std::unexpected(utils::Error(e.what()));
  }
}

class Database {
 public:
  // Opens (creating it) the file at `path` with WAL and busy_timeout set.
  static utils::Result<std::shared_ptr<Database>> Open(const std::filesystem::path& path);

  explicit Database(SQLite::Database db) : db_(std::move(db)), conn_(*db_) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Calls f(Conn&) -> utils::Result<T> with the connection to itself.
  // SQLite exceptions become the store's error.
  template <class F>
  auto Run(F&& f) -> std::invoke_result_t<F, Conn&> {
    std::lock_guard lock(mu_);
    if (!db_) return std::unexpected(ErrClosed());
    return Catching([&] { return f(conn_); });
  }

  // Like Run inside BEGIN IMMEDIATE ... COMMIT; an error result or an
  // exception rolls everything back.
  template <class F>
  auto Transaction(F&& f) -> std::invoke_result_t<F, Conn&> {
    std::lock_guard lock(mu_);
    if (!db_) return std::unexpected(ErrClosed());
    auto r = Catching([&]() -> std::invoke_result_t<F, Conn&> {
      conn_.Raw().exec("BEGIN IMMEDIATE");
      auto r = f(conn_);
      if (r) conn_.Raw().exec("COMMIT");
      return r;
    });
    if (!r) conn_.Raw().tryExec("ROLLBACK");
    return r;
  }

  // Moves every committed row into the file itself (an empty write-ahead
  // log is left, or none) and closes the connection; later calls fail with
  // ErrClosed. Waits at most `limit` for callers in flight and for other
  // connections. An error says why the file may still need its log; the
  // connection is closed all the same unless it was still in use.
  utils::Result<void> Close(std::chrono::milliseconds limit);

  static utils::Error ErrClosed();

 private:
  std::timed_mutex mu_;
  std::optional<SQLite::Database> db_;  // none once closed
  Conn conn_;
};

// How long the start may spend checking an existing file before it opens
// it; what is left unchecked is found when it is read.
inline constexpr std::chrono::milliseconds kStartCheckBudget{500};

// Opens the database at `path` (creating its folder), brings the schema up
// to date, makes it the process-wide handle and runs the one-time
// conversions of older data (their failures are only logged). A later call
// replaces the handle (tests do). An existing file is checked first, read
// only, for `check_budget` at most: a damaged one is refused untouched, and
// so is one that another program holds, each error saying what to do.
utils::Result<void> InitDB(const std::filesystem::path& path,
                           std::chrono::milliseconds check_budget = kStartCheckBudget);

// Closes the process-wide handle (Database::Close); nothing to do without
// one.
utils::Result<void> CloseDB(std::chrono::milliseconds limit);

// The process-wide handle, null before InitDB.
std::shared_ptr<Database> Handle();

utils::Error ErrNotInitialized();

// Run and Transaction on the process-wide handle.
template <class F>
auto Run(F&& f) -> std::invoke_result_t<F, Conn&> {
  auto h = Handle();
  if (!h) return std::unexpected(ErrNotInitialized());
  return h->Run(std::forward<F>(f));
}
template <class F>
auto Transaction(F&& f) -> std::invoke_result_t<F, Conn&> {
  auto h = Handle();
  if (!h) return std::unexpected(ErrNotInitialized());
  return h->Transaction(std::forward<F>(f));
}

}  // namespace db
