/*
 * Wraps SQLite connections and statements so that failures come back as values and handles are
 * freed by their owners. A Db opens the connection and prepares statements; a Stmt binds, steps
 * and reads columns with strict type checks. Statements from cached are lent out: each goes back
 * to its Db when the Stmt is destroyed, and a later request for the same SQL can take it up again.
 * Errors are read from the connection right after the call that failed, since a later call may
 * replace them.
 */
#include "core/db/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

namespace paperloom_core::db {

// With a connection, its own last error is used and rc is ignored; rc serves when there is no
// handle to ask, as when an open ran out of memory.
Error sqlite_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  return Error::sqlite(code, msg ? msg : sqlite3_errstr(rc));
}

namespace {

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// ---- Stmt ----

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    this->~Stmt();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
  }
  return *this;
}

// cache_ decides who ends the statement: when it is set the Db takes it back for reuse, otherwise
// it is finalised here. A Stmt whose statement was moved away holds null and does nothing.
Stmt::~Stmt() {
  if (!stmt_) return;
  if (cache_) {
    cache_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_ = nullptr;
}

Status Stmt::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(sqlite_error(sqlite3_db_handle(stmt_), rc));
}

Status Stmt::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }
Status Stmt::bind_int64(int index, std::int64_t v) { return check_bind(sqlite3_bind_int64(stmt_, index, v)); }
Status Stmt::bind_double(int index, double v) { return check_bind(sqlite3_bind_double(stmt_, index, v)); }
// SQLITE_TRANSIENT has SQLite copy the bytes, so v needn't outlive the call.
Status Stmt::bind_text(int index, std::string_view v) {
  return check_bind(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Stmt::bind_texts(const std::vector<std::string>& values) {
  // A wrong count is refused before anything is bound.
  if (static_cast<int>(values.size()) != parameter_count()) return std::unexpected(wrong_parameter_count(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto b = bind_text(static_cast<int>(i + 1), values[i]); !b) return b;
  }
  return {};
}

Error Stmt::wrong_parameter_count(std::size_t given) const {
  return Error::sqlite(SQLITE_RANGE, fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given,
                                                 parameter_count()));
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto err = sqlite_error(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

// Runs to the end and drops any rows on the way. The count is that of the connection's latest
// INSERT, UPDATE or DELETE, so it tells something only after one of those. The bindings stay in
// place.
Result<int> Stmt::execute() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) break;
  }
  int n = sqlite3_changes(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return n;
}

// Both calls are needed: a reset alone keeps the old bindings, which the next run would use for
// parameters left unbound.
void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }
int Stmt::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

ColumnType Stmt::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::string Stmt::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

Error Stmt::column_type_error(int col) const {
  return Error::sqlite(SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                                    type_name(sqlite3_column_type(stmt_, col)), col, column_name(col)));
}

Result<std::string> Stmt::text(int col) const {
  // No conversion takes place: an integer 42 in this column is an error, not the text 42.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(column_type_error(col));
  // The text is fetched before its length, so that the length is that of the UTF-8 form. Building
  // the string from the length also keeps zero bytes inside the text.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Stmt::opt_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = text(col);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> Stmt::i64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(column_type_error(col));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::int64_t>> Stmt::opt_i64(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto v = i64(col);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

Result<std::int32_t> Stmt::i32(int col) const {
  auto v = i64(col);
  if (!v) return std::unexpected(std::move(v.error()));
  // 2147483647 passes and 2147483648 is an error, where a bare cast would silently change the
  // value.
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(
        Error::sqlite(SQLITE_RANGE, fmt::format("Integer {} out of range at index {}", *v, col)));
  }
  return static_cast<std::int32_t>(*v);
}

Result<std::optional<std::int32_t>> Stmt::opt_i32(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int32_t>{};
  auto v = i32(col);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::int32_t>(*v);
}

Result<bool> Stmt::boolean(int col) const {
  auto v = i64(col);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v != 0;
}

// ---- Db ----

Result<Db> Db::open(const std::filesystem::path& path) {
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use a Db at
  // the same time.
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

Result<Db> Db::open_existing(const std::filesystem::path& path) {
  // Without the CREATE flag a missing file is an error instead of a new empty database.
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
}

Result<Db> Db::open_with(const std::filesystem::path& path, int flags) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and has to be closed, so the
    // error is read first.
    auto err = sqlite_error(h, rc);
    sqlite3_close_v2(h);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(h, 1);
  Db db;
  db.handle_ = h;
  // On the heap because the hook keeps this address: it must stay the same when the Db is moved.
  db.rollbacks_ = std::make_unique<std::uint64_t>(0);
  sqlite3_rollback_hook(h, [](void* n) { ++*static_cast<std::uint64_t*>(n); }, db.rollbacks_.get());
  return db;
}

Result<Db> Db::open_memory() { return open(":memory:"); }

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    this->~Db();
    handle_ = std::exchange(other.handle_, nullptr);
    rollbacks_ = std::move(other.rollbacks_);
    cache_ = std::move(other.cache_);
    checked_out_ = std::move(other.checked_out_);
    state_ = std::move(other.state_);
    other.cache_.clear();
    other.checked_out_.clear();
    other.state_.clear();
  }
  return *this;
}

Db::~Db() {
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  // Statements still checked out belong to Stmt objects that outlive the
  // connection only by mistake; finalising here keeps the close clean.
  for (auto& [st, sql] : checked_out_) sqlite3_finalize(st);
  checked_out_.clear();
  state_.clear();
  if (handle_) sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

Status Db::exec(std::string_view sql) {
  std::string text(sql);
  char* errmsg = nullptr;
  int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &errmsg);
  if (rc == SQLITE_OK) return {};
  std::string msg = errmsg ? errmsg : sqlite3_errstr(rc);
  sqlite3_free(errmsg);
  return std::unexpected(Error::sqlite(sqlite3_extended_errcode(handle_), std::move(msg)));
}

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(handle_, rc));
  if (!st) return std::unexpected(Error::sqlite(SQLITE_MISUSE, "Query is empty"));
  return Stmt(st, nullptr);
}

Result<Stmt> Db::cached(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it != cache_.end()) {
    sqlite3_stmt* st = it->second;
    // Taken out of the cache while in use, so a nested call with the same SQL gets a statement of
    // its own and doesn't disturb the rows of the outer one.
    cache_.erase(it);
    checked_out_.emplace(st, std::move(key));
    return Stmt(st, this);
  }
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  // The pointer is taken out of fresh, whose destructor would otherwise finalise it, and wrapped
  // again with this as the place to return to.
  sqlite3_stmt* st = std::exchange(fresh->stmt_, nullptr);
  checked_out_.emplace(st, std::move(key));
  return Stmt(st, this);
}

void Db::give_back(sqlite3_stmt* st) {
  auto it = checked_out_.find(st);
  if (it == checked_out_.end()) {
    sqlite3_finalize(st);
    return;
  }
  std::string key = std::move(it->second);
  checked_out_.erase(it);
  // The reset keeps an unfinished read from holding its transaction open while the statement lies
  // in the cache; clearing keeps one user's values from the next.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  // The same text checked out twice at once (a nested use): keep one copy.
  // Texts built per call (IN lists of every length) must not grow it forever.
  if (cache_.size() >= kMaxCached || !cache_.emplace(std::move(key), st).second) sqlite3_finalize(st);
}

bool Db::in_transaction() const { return handle_ && sqlite3_get_autocommit(handle_) == 0; }

void Db::rollback_quietly() {
  // Some errors make SQLite roll back on its own, and a second ROLLBACK would then fail. The
  // result is dropped, so the caller can still report the error that led here.
  if (in_transaction()) (void)exec("ROLLBACK");
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }
int Db::changes() const { return sqlite3_changes(handle_); }

Status Db::set_busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(handle_, ms);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(handle_, rc));
  return {};
}

Status Db::close() {
  if (!handle_) return {};
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  state_.clear();
  // Unlike the close in the destructor, this one is refused while a statement is still checked
  // out. The handle is then kept, so the call can be repeated once that statement has been
  // returned.
  int rc = sqlite3_close(handle_);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(handle_, rc));
  handle_ = nullptr;
  return {};
}

Error Db::last_error() const { return sqlite_error(handle_, sqlite3_errcode(handle_)); }

}  // namespace paperloom_core::db
