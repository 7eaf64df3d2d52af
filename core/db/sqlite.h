// A small RAII layer over SQLite's C API: the connection an index worker owns
// (`Db`), prepared statements (`Stmt`, optionally cached per connection) and a
// transaction helper with the index's rollback rule.
//
// Every failure is an `Error` of kind Sqlite carrying SQLite's own message, so
// a job's database failure reads the same whoever ran the statement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace paperloom_core::db {

// Binds SQL NULL.
struct Null {};
inline constexpr Null null{};

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Db;

namespace detail {
template <class T>
struct is_opt : std::false_type {};
template <class T>
struct is_opt<std::optional<T>> : std::true_type {};
}  // namespace detail

class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& other) noexcept { *this = std::move(other); }
  Stmt& operator=(Stmt&& other) noexcept;
  ~Stmt();

  // Parameters count from 1. Texts are copied by SQLite.
  template <class T>
  Status bind(int index, const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, Null> || std::is_same_v<U, std::nullopt_t>) {
      return bind_null(index);
    } else if constexpr (detail::is_opt<U>::value) {
      return v ? bind(index, *v) : bind_null(index);
    } else if constexpr (std::is_same_v<U, bool>) {
      return bind_int64(index, v ? 1 : 0);
    } else if constexpr (std::is_integral_v<U>) {
      return bind_int64(index, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_floating_point_v<U>) {
      return bind_double(index, static_cast<double>(v));
    } else {
      return bind_text(index, std::string_view(v));
    }
  }

  // Binds every argument in order; a count that differs from the statement's
  // parameter count is an error.
  template <class... A>
  Status bind_all(const A&... args) {
    if (static_cast<int>(sizeof...(A)) != parameter_count()) return std::unexpected(wrong_parameter_count(sizeof...(A)));
    int i = 0;
    Status st;
    ((st = st ? bind(++i, args) : st), ...);
    return st;
  }

  // Binds a list of texts to parameters 1..n.
  Status bind_texts(const std::vector<std::string>& values);

  // One step: true when a row is available, false when the statement is done.
  Result<bool> step();
  // Steps to the end; gives the number of rows changed.
  Result<int> execute();
  // Ready for new bindings and another run.
  void reset();

  int column_count() const;
  int parameter_count() const;
  ColumnType column_type(int col) const;
  std::string column_name(int col) const;

  // Typed column reads (columns count from 0). A required text takes only TEXT;
  // an optional one also NULL; integers take INTEGER (and NULL when optional);
  // the 32-bit reads refuse values out of range.
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<std::int64_t> i64(int col) const;
  Result<std::optional<std::int64_t>> opt_i64(int col) const;
  Result<std::int32_t> i32(int col) const;
  Result<std::optional<std::int32_t>> opt_i32(int col) const;
  Result<bool> boolean(int col) const;

  // Steps to the end, reading column `col` of every row with the rule that fits `T`.
  template <class T>
  Result<std::vector<T>> column(int col = 0) {
    std::vector<T> out;
    for (;;) {
      auto row = step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return out;
      auto v = read_as<T>(col);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
  }

  // Reads column `col` into `out` with the typed rule that fits `T`.
  template <class T>
  Status get(int col, T& out) const {
    auto r = read_as<T>(col);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  }

  template <class T>
  Result<T> read_as(int col) const {
    if constexpr (std::is_same_v<T, std::string>) return text(col);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return opt_text(col);
    else if constexpr (std::is_same_v<T, std::int64_t>) return i64(col);
    else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) return opt_i64(col);
    else if constexpr (std::is_same_v<T, std::int32_t>) return i32(col);
    else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) return opt_i32(col);
    else if constexpr (std::is_same_v<T, bool>) return boolean(col);
    else static_assert(sizeof(T) == 0, "no column reader for this type");
  }

  sqlite3_stmt* raw() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Db;
  Stmt(sqlite3_stmt* stmt, Db* cache) : stmt_(stmt), cache_(cache) {}

  Status bind_null(int index);
  Status bind_int64(int index, std::int64_t v);
  Status bind_double(int index, double v);
  Status bind_text(int index, std::string_view v);
  Status check_bind(int rc) const;
  Error wrong_parameter_count(std::size_t given) const;
  Error column_type_error(int col) const;

  sqlite3_stmt* stmt_ = nullptr;
  Db* cache_ = nullptr;  // set when the statement goes back to this connection's cache
};

class Db {
 public:
  // Opens (creating when absent) the file for reading and writing with SQLite's
  // per-connection mutex off: one thread owns the connection for its whole life.
  static Result<Db> open(const std::filesystem::path& path);
  // Opens a file that must already exist, never creating one: for a second
  // look at a database another connection owns.
  static Result<Db> open_existing(const std::filesystem::path& path);
  // A private in-memory database, for tools and tests.
  static Result<Db> open_memory();

  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  Db(Db&& other) noexcept { *this = std::move(other); }
  Db& operator=(Db&& other) noexcept;
  ~Db();

  // Runs a batch of statements separated by semicolons.
  Status exec(std::string_view sql);
  // A new statement that the caller owns.
  Result<Stmt> prepare(std::string_view sql);
  // A statement from this connection's cache (prepared on first use); it returns
  // to the cache, reset and unbound, when the `Stmt` is destroyed.
  Result<Stmt> cached(std::string_view sql);

  // Cached prepare, bind every argument, run to the end; gives the rows changed.
  template <class... A>
  Result<int> execute(std::string_view sql, const A&... args) {
    auto st = cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
    return st->execute();
  }

  // Cached prepare and bind; the caller steps through the rows.
  template <class... A>
  Result<Stmt> query(std::string_view sql, const A&... args) {
    auto st = cached(sql);
    if (!st) return st;
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
    return st;
  }

  // The first column of the first row, or nothing when there is no row.
  template <class T, class... A>
  Result<std::optional<T>> query_value(std::string_view sql, const A&... args) {
    auto st = query(sql, args...);
    if (!st) return std::unexpected(std::move(st.error()));
    auto has = st->step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) return std::optional<T>{};
    auto v = st->template read_as<T>(0);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }

  bool in_transaction() const;
  // How many transactions this connection has rolled back (SQLite's rollback
  // hook; a ROLLBACK TO a savepoint is not counted). Lets state kept beside
  // the connection notice that changes it recorded were undone.
  std::uint64_t rollback_count() const { return rollbacks_ ? *rollbacks_ : 0; }
  // "ROLLBACK" when a transaction is open; a failure of the rollback is ignored.
  void rollback_quietly();
  std::int64_t last_insert_rowid() const;
  int changes() const;
  Status set_busy_timeout(int ms);

  // Closes the connection; on failure the connection stays open and usable.
  Status close();
  bool is_open() const { return handle_ != nullptr; }

  // The current error of the connection as an Error of kind Sqlite.
  Error last_error() const;
  sqlite3* raw() const { return handle_; }

  // Per-connection state that a module keeps beside the connection (created on
  // first use, dropped with the connection).
  template <class T>
  T& state() {
    auto& slot = state_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }
  template <class T>
  void drop_state() {
    state_.erase(std::type_index(typeid(T)));
  }

 private:
  static Result<Db> open_with(const std::filesystem::path& path, int flags);
  friend class Stmt;
  static constexpr std::size_t kMaxCached = 256;
  void give_back(sqlite3_stmt* stmt);

  sqlite3* handle_ = nullptr;
  std::unique_ptr<std::uint64_t> rollbacks_;  // on the heap: the hook keeps its address across moves
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::unordered_map<sqlite3_stmt*, std::string> checked_out_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

// Error of kind Sqlite for a connection, with SQLite's message.
Error sqlite_error(sqlite3* db, int rc);

// Runs `body` inside "BEGIN DEFERRED" … "COMMIT". At the first failure the
// transaction is rolled back (a failure of the rollback itself is ignored) and
// that first failure is returned; the index is then as it was.
template <class F>
auto transaction(Db& db, F&& body) -> decltype(body()) {
  using R = decltype(body());
  if (auto b = db.exec("BEGIN DEFERRED"); !b) return R(std::unexpected(std::move(b.error())));
  auto r = body();
  if (!r) {
    db.rollback_quietly();
    return r;
  }
  if (auto c = db.exec("COMMIT"); !c) {
    db.rollback_quietly();
    return R(std::unexpected(std::move(c.error())));
  }
  return r;
}

}  // namespace paperloom_core::db
