/*
 * Reads a Zotero library from its SQLite database without opening the original through SQLite. The
 * data folder is first checked against the places the program may read, then zotero.sqlite and its
 * side files are copied into a private temporary folder, checked for integrity and queried there;
 * the folder goes when the read ends. The full read loads tables into maps keyed by item id, joins
 * attachments, annotations and notes to their parents, and then builds the items and collections
 * from those maps. The order matters: the attachment pass needs the fields, annotations and
 * library names loaded before it. A sweep removes copies left behind by processes that have ended.
 */
#include "core/fetch/zotero/local_sqlite.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/db/sqlite.h"
#include "core/fetch/zotero/linked.h"
#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/runtime.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace paperloom_core::fetch::zotero::local_sqlite {

namespace {

namespace uni = text::unicode;
using db::Db;
using db::Stmt;
using paperloom_core::error::Kind;

// Shared by the maker of copies and the sweep, which recognises stale folders by this prefix; both
// must use the same one.
constexpr std::string_view kCopyPrefix = "paperloom-zotero-";

// Paths on this platform are plain bytes, so they are made valid UTF-8 before they go into an
// error message.
std::string shown(const fs::path& p) { return text::to_valid_utf8(p.string()); }

// The private folder of one read; removed with its copy when dropped.
class PrivateCopy {
 public:
  PrivateCopy() = default;
  // The source is left with an empty path, which clear() takes as nothing to remove. Without that,
  // the moved-from object would delete the folder its new owner is using.
  PrivateCopy(PrivateCopy&& o) noexcept : dir_(std::exchange(o.dir_, fs::path())) {}
  PrivateCopy& operator=(PrivateCopy&& o) noexcept {
    if (this != &o) {
      // The folder held so far is removed first, or its path would be overwritten and the folder
      // would stay on disk.
      clear();
      dir_ = std::exchange(o.dir_, fs::path());
    }
    return *this;
  }
  ~PrivateCopy() { clear(); }

  Status make() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    // The process id goes into the name so that the sweep can tell whether the owner still runs:
    // process 4242 gets "paperloom-zotero-4242-" and six characters chosen by mkdtemp.
    std::string templ = (tmp / (std::string(kCopyPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp fills in the X characters inside the string itself, hence the mutable data(), and
    // creates the folder with access for its owner alone.
    if (::mkdtemp(templ.data()) == nullptr) {
      return std::unexpected(Error::context("copy zotero.sqlite", Error::io(std::error_code(errno, std::generic_category()))));
    }
    dir_ = templ;
    return {};
  }
  void clear() {
    if (dir_.empty()) return;
    std::error_code ec;
    // Removal errors go into a local code and are dropped, because this also runs from the
    // destructor and from a noexcept move.
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// An open copy: the connection goes before its folder.
struct OpenCopy {
  // Members are destroyed in reverse order of declaration, so `db` must stay below `copy` for the
  // connection to close while its files are still there.
  PrivateCopy copy;
  Db db;
};

// A file the data folder holds, opened once and judged where its descriptor
// leads: a link in the folder that leads out of the allowed places is refused
// as a typed place outside them is. Nothing when it is not there.
Result<std::optional<paperloom_core::files::GuardedFile>> open_in_data_folder(const fs::path& file, const fs::path& data_dir) {
  auto in = paperloom_core::files::open_front_file(file);
  if (in) return std::optional<paperloom_core::files::GuardedFile>(std::move(*in));
  // Absence is a plain answer here, and the caller decides whether it matters. Other I/O errors
  // keep their cause, and what remains is reported as a place that is not allowed.
  if (in.error().is_not_found()) return std::optional<paperloom_core::files::GuardedFile>();
  if (in.error().kind() == Kind::Io) return std::unexpected(Error::context("copy zotero.sqlite", std::move(in.error())));
  return std::unexpected(Error::msg(std::string(kNotAllowedMark) + shown(data_dir)));
}

Status copy_files(const fs::path& dir, const fs::path& data_dir, const fs::path& to) {
  // The empty suffix is the database itself and must exist. The side files hold changes that may
  // not yet be in the main file, or what is needed to roll back an unfinished one, so they have to
  // keep their matching names beside the copy.
  for (const char* suffix : {"", "-wal", "-journal"}) {
    const std::string name = std::string("zotero.sqlite") + suffix;
    PL_ASSIGN_OR_RETURN(auto in, open_in_data_folder(dir / name, data_dir));
    if (!in) {
      // A -wal or -journal that Zotero removed between two reads is no fault.
      if (*suffix) continue;
      return std::unexpected(Error::msg("zotero.sqlite not found at " + shown(data_dir / "zotero.sqlite")));
    }
    // Copied from the descriptor judged, whatever the name leads to by now.
    std::error_code ec;
    // The /proc entry leads to the file already open under that descriptor, so `in` has to stay
    // alive until the copy is done.
    fs::copy_file("/proc/self/fd/" + std::to_string(in->fd()), to / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(Error::context("copy zotero.sqlite", Error::io(ec)));
  }
  return {};
}

// Three outcomes: an error when the check cannot run, false when it reports a problem, true when
// its first row is "ok". SQLite gives that single row for a sound database and descriptions of the
// problems otherwise, so one row is enough.
Result<bool> quick_check(Db& db) {
  auto st = db.prepare("PRAGMA quick_check");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  auto v = st->opt_text(0);
  return v && *v && **v == "ok";
}

// One full attempt: new folder, copy, open, check. On an early return `out` is destroyed and takes
// its folder with it, so a second attempt starts from an empty one.
Result<OpenCopy> open_copy_once(const fs::path& dir, const fs::path& data_dir, Error* check_failure) {
  OpenCopy out;
  PL_TRY(out.copy.make());
  PL_TRY(copy_files(dir, data_dir, out.copy.dir()));
  auto db = Db::open(out.copy.dir() / "zotero.sqlite");
  if (!db) return std::unexpected(Error::context("open zotero.sqlite", std::move(db.error())));
  out.db = std::move(*db);
  // The copy is ours, so SQLite may replay its journal or WAL into it; past
  // that nothing writes.
  auto ok = quick_check(out.db);
  if (!ok || !*ok) {
    *check_failure = ok ? Error::msg("zotero.sqlite failed its integrity check") : ok.error();
    return std::unexpected(Error::context("open zotero.sqlite", *check_failure));
  }
  // Set after the check, once the journal or WAL has been dealt with; from here on SQLite refuses
  // statements that would change the copy.
  PL_TRY(out.db.exec("PRAGMA query_only = 1"));
  return out;
}

Result<OpenCopy> open_db(const fs::path& data_dir) {
  // Permission and existence are settled once, before the first attempt; a refusal here is not
  // retried. `dir` is the resolved folder that is read, while `data_dir` keeps the caller's
  // spelling for messages.
  PL_ASSIGN_OR_RETURN(fs::path dir, data_folder(data_dir));
  Error failure = Error::msg("");
  auto first = open_copy_once(dir, data_dir, &failure);
  if (first) return first;
  // A copy taken while Zotero was writing can catch the files out of step: once more.
  return open_copy_once(dir, data_dir, &failure);
}

// A value of itemDataValues as text: Zotero stores numbers typed into fields as integers.
Result<std::optional<std::string>> value_text(const Stmt& st, int col) {
  switch (st.column_type(col)) {
    // A year stored as the integer 2019 becomes "2019", so fields reach the caller as text
    // whichever way they were stored.
    case db::ColumnType::Integer: {
      auto v = st.i64(col);
      if (!v) return std::unexpected(std::move(v.error()));
      return std::optional<std::string>(std::to_string(*v));
    }
    case db::ColumnType::Float: {
      auto v = st.opt_text(col);
      if (v) return v;
      return std::optional<std::string>();
    }
    default:
      return st.opt_text(col);
  }
}

// Runs `f` on each result row until the rows end, a step fails or `f` returns an error, which is
// passed on. The statement shows one row at a time, so `f` must copy out what it wants to keep.
// Returning an empty Status from `f` moves on to the next row, which is how callbacks skip one.
template <class F>
Status each_row(Db& db, std::string_view sql, F&& f) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    PL_TRY(f(*st));
  }
}

// Absent and blank text both give nothing, so callers need one test: "  x " gives "x", "   " gives
// no value.
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = uni::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Item rows are kept in a list because the output is built only after the attachments, notes and
// other tables have been read.
struct ItemRow {
  std::int64_t id;
  std::string key;
  std::int64_t type_id;
  std::int64_t library_id;
  std::uint64_t version;
};

using FieldMap = std::unordered_map<std::string, std::string>;

// Maps a library id to the text used for its items: "users/<id>" or "local" for the user's own
// library, "groups/<id>" for a group. Unlike the main queries, a failure here does not stop the
// read; the entries found so far are kept, and an item whose library has no entry is given "local"
// later.
std::unordered_map<std::int64_t, std::string> load_library_ids(Db& db) {
  std::unordered_map<std::int64_t, std::string> out;
  std::optional<std::string> user_id;
  if (auto st = db.prepare("SELECT value FROM settings WHERE setting = 'account' AND key = 'userID'")) {
    if (auto row = st->step(); row && *row) {
      // The account id is accepted as an integer or as nonblank text; with neither, the user's
      // library is called "local".
      if (st->column_type(0) == db::ColumnType::Integer) {
        if (auto v = st->i64(0)) user_id = std::to_string(*v);
      } else if (st->column_type(0) == db::ColumnType::Text) {
        if (auto v = st->text(0); v && !uni::trim(*v).empty()) user_id = *v;
      }
    }
  }
  if (auto st = db.prepare("SELECT libraryID, type FROM libraries")) {
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      auto id = st->i64(0);
      auto type = st->text(1);
      // Libraries of another type are passed over here; groups get their entry from the next
      // query, which knows the group id.
      if (!id || !type || *type != "user") continue;
      out[*id] = user_id ? "users/" + *user_id : "local";
    }
  }
  if (auto st = db.prepare("SELECT libraryID, groupID FROM groups")) {
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      auto id = st->i64(0);
      auto group = st->i64(1);
      if (!id || !group) continue;
      out[*id] = "groups/" + std::to_string(*group);
    }
  }
  return out;
}

// A failed query counts as no table, so the caller skips the optional part instead of failing the
// whole read.
bool has_table(Db& db, std::string_view name) {
  auto v = db.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                        std::string(name));
  return v && *v && **v > 0;
}

}  // namespace

// Picks the readable part of a date stored as "YYYY-MM-DD text". "2019-03-00 March 2019" gives
// "March 2019"; a bare "2019-03-00" gives "2019-03" and "2019-00-00" gives "2019", since a part of
// 00 is cut off the end. Text that does not open with such a date comes back unchanged.
std::string zotero_date(std::string_view v) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (v.size() >= 10 && digit(v[0]) && digit(v[1]) && digit(v[2]) && digit(v[3]) && v[4] == '-' && digit(v[5]) &&
      digit(v[6]) && v[7] == '-' && digit(v[8]) && digit(v[9])) {
    if (v.size() > 10 && v[10] == ' ') {
      auto rest = uni::trim(v.substr(11));
      if (!rest.empty()) return std::string(rest);
    }
    std::string head(v.substr(0, 10));
    while (head.ends_with("-00")) head.resize(head.size() - 3);
    return head;
  }
  return std::string(v);
}

// Removes copies whose process is gone, for instance after a crash in which no destructor ran.
// Names that do not have the expected form are left alone, and errors are not reported.
void sweep_stale_copies() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kCopyPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kCopyPrefix.size());
    // The process id lies between the prefix and the next dash: "4242-ab12cd" gives 4242.
    auto dash = rest.find('-');
    if (dash == std::string_view::npos) continue;
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
    } catch (...) {
      continue;
    }
    // Zero and negative numbers would make kill address process groups instead of one process. Our
    // own id is skipped because a read may be using its copy right now.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 delivers nothing and just tests for the process. ESRCH alone proves that it is
    // gone; a refusal for lack of permission means it is alive under another user, so its copy
    // stays.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    // A separate error code: the loop condition reads `ec`, so a failed removal stored there would
    // end the sweep early.
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

// Grants access to the data folder found through the profile, and tells whether `asked` is that
// same folder. The grant is made before the comparison, so it stands even when the answer is
// false, including for an empty `asked`.
bool grant_detected_data_dir(const fs::path& asked) {
  const std::string dir = linked::default_data_dir();
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec) || !paperloom_core::files::guard_library_root(dir)) return false;
  paperloom_core::files::grant_place(dir);
  if (asked.empty()) return false;
  // The same folder however it is spelt: a pane shown before the folder existed
  // still names what the detection now finds.
  auto a = fs::weakly_canonical(asked, ec);
  if (ec) return false;
  auto d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  // A trailing separator leaves an empty last part, which would make equal folders compare as
  // different: "/home/u/Zotero/" is cut to "/home/u/Zotero".
  if (!a.has_filename()) a = a.parent_path();
  if (!d.has_filename()) d = d.parent_path();
  return a == d;
}

// Returns the resolved folder to read from, or an error that fits the reason. The order of the
// checks decides what a caller can learn, so a test of existence must not move above the
// permission checks.
Result<fs::path> data_folder(const fs::path& data_dir) {
  if (data_dir.empty()) return std::unexpected(Error::msg("data dir does not exist: "));
  // The credential guard's own answer says why a protected folder is refused.
  PL_TRY(paperloom_core::files::guard_path(data_dir));
  // Judged before anything is looked at, so that nothing says whether a place
  // outside exists.
  if (!paperloom_core::files::guard_front_read(data_dir) && !grant_detected_data_dir(data_dir)) {
    return std::unexpected(Error::msg(std::string(kNotAllowedMark) + shown(data_dir)));
  }
  // Reached once the place is allowed, so saying that it does not exist gives away nothing about
  // other places.
  std::error_code ec;
  if (!fs::exists(data_dir, ec)) return std::unexpected(Error::msg("data dir does not exist: " + shown(data_dir)));
  auto real = paperloom_core::files::resolve_front_folder(data_dir);
  if (real) return *real;
  // The path exists but is a file, so the message says that no database was found there rather
  // than that the folder is missing.
  if (real.error().kind() == Kind::Io && real.error().io_code() == std::errc::not_a_directory) {
    return std::unexpected(Error::msg("zotero.sqlite not found at " + shown(data_dir / "zotero.sqlite")));
  }
  if (real.error().is_not_found()) return std::unexpected(Error::msg("data dir does not exist: " + shown(data_dir)));
  if (real.error().kind() == Kind::Io) return std::unexpected(Error::context("open the Zotero data folder", std::move(real.error())));
  return std::unexpected(Error::msg(std::string(kNotAllowedMark) + shown(data_dir)));
}

// Returns items first, then attachments, both without deleted ones. The first number counts rows
// of `items` whatever their type, so it can be larger than the number of items a full read
// returns.
Result<std::pair<std::uint64_t, std::uint64_t>> count_blocking(const fs::path& data_dir) {
  PL_ASSIGN_OR_RETURN(auto open, open_db(data_dir));
  auto items = open.db.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM items WHERE itemID NOT IN (SELECT itemID FROM deletedItems)");
  if (!items) return std::unexpected(Error::context("count items", std::move(items.error())));
  auto atts = open.db.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM itemAttachments WHERE itemID NOT IN (SELECT itemID FROM deletedItems)");
  if (!atts) return std::unexpected(Error::context("count attachments", std::move(atts.error())));
  // A missing or negative count becomes 0; converting -1 to unsigned directly would give a huge
  // number.
  auto n = [](const std::optional<std::int64_t>& v) { return static_cast<std::uint64_t>(v && *v > 0 ? *v : 0); };
  return std::make_pair(n(*items), n(*atts));
}

Result<ZoteroLibrary> read_all_blocking(const fs::path& data_dir) {
  std::optional<fs::path> base;
  // With no known home folder the base stays empty, and linked files stored relative to it are
  // then reported as missing instead of failing the read.
  if (auto root = linked::profile_root()) base = linked::base_dir_in(*root, data_dir);
  return read_all_with(data_dir, base);
}

Result<ZoteroLibrary> read_all(const std::string& data_dir) {
  // The lambda owns its own path, so it does not depend on the caller's string. There are two
  // layers of result: an error of the runner gets the context below, while the reader's own result
  // is passed on as it is.
  auto r = runtime::run_blocking([dir = fs::path(data_dir)] { return read_all_blocking(dir); });
  if (!r) return std::unexpected(Error::context("zotero local reader join", std::move(r.error())));
  return std::move(*r);
}

// Builds the whole library from one copy, so the queries below see the same state. `open` has to
// live to the end of the function, because dropping it removes the database they read. A failing
// row ends the read with an error; a partial library is not returned.
Result<ZoteroLibrary> read_all_with(const fs::path& data_dir, const std::optional<fs::path>& base_dir) {
  PL_ASSIGN_OR_RETURN(auto open, open_db(data_dir));
  Db& db = open.db;
  // Attachment files stay where they are, since only the database was copied, so their paths start
  // from the caller's data folder and not from the private copy.
  const fs::path storage = data_dir / "storage";

  std::unordered_map<std::int64_t, std::string> field_names, type_names, creator_types;
  PL_TRY(each_row(db, "SELECT fieldID, fieldName FROM fields", [&](const Stmt& st) -> Status {
    PL_ASSIGN_OR_RETURN(auto id, st.i64(0));
    PL_ASSIGN_OR_RETURN(field_names[id], st.text(1));
    return {};
  }));
  PL_TRY(each_row(db, "SELECT itemTypeID, typeName FROM itemTypes", [&](const Stmt& st) -> Status {
    PL_ASSIGN_OR_RETURN(auto id, st.i64(0));
    PL_ASSIGN_OR_RETURN(type_names[id], st.text(1));
    return {};
  }));
  std::vector<ItemRow> rows;
  PL_TRY(each_row(db,
                  "SELECT itemID, key, itemTypeID, libraryID, version FROM items WHERE itemID NOT IN (SELECT itemID "
                  "FROM deletedItems)",
                  [&](const Stmt& st) -> Status {
                    ItemRow r;
                    PL_ASSIGN_OR_RETURN(r.id, st.i64(0));
                    PL_ASSIGN_OR_RETURN(r.key, st.text(1));
                    PL_ASSIGN_OR_RETURN(r.type_id, st.i64(2));
                    PL_ASSIGN_OR_RETURN(r.library_id, st.i64(3));
                    PL_ASSIGN_OR_RETURN(auto v, st.opt_i64(4));
                    // Stored as signed and possibly null: both null and a negative version become
                    // 0.
                    r.version = v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
                    rows.push_back(std::move(r));
                    return {};
                  }));
  std::unordered_map<std::int64_t, FieldMap> fields;
  PL_TRY(each_row(db,
                  "SELECT id.itemID, id.fieldID, idv.value FROM itemData id JOIN itemDataValues idv ON id.valueID = "
                  "idv.valueID",
                  [&](const Stmt& st) -> Status {
                    PL_ASSIGN_OR_RETURN(auto item, st.i64(0));
                    PL_ASSIGN_OR_RETURN(auto field, st.i64(1));
                    PL_ASSIGN_OR_RETURN(auto value, value_text(st, 2));
                    auto name = field_names.find(field);
                    // A value whose field id has no name, or that is null, is left out, so a later
                    // lookup finds nothing rather than an empty text.
                    if (name == field_names.end() || !value) return {};
                    fields[item][name->second] = name->second == "date" ? zotero_date(*value) : *value;
                    return {};
                  }));
  PL_TRY(each_row(db, "SELECT creatorTypeID, creatorType FROM creatorTypes", [&](const Stmt& st) -> Status {
    PL_ASSIGN_OR_RETURN(auto id, st.i64(0));
    PL_ASSIGN_OR_RETURN(creator_types[id], st.text(1));
    return {};
  }));
  // The query sorts by orderIndex within an item, and push_back keeps that order, so the creators
  // come out in the order the library gives them.
  std::unordered_map<std::int64_t, std::vector<ZoteroCreator>> creators;
  PL_TRY(each_row(db,
                  "SELECT ic.itemID, ic.creatorTypeID, c.firstName, c.lastName, c.fieldMode FROM itemCreators ic JOIN "
                  "creators c ON ic.creatorID = c.creatorID ORDER BY ic.itemID, ic.orderIndex",
                  [&](const Stmt& st) -> Status {
                    PL_ASSIGN_OR_RETURN(auto item, st.i64(0));
                    PL_ASSIGN_OR_RETURN(auto type, st.i64(1));
                    PL_ASSIGN_OR_RETURN(auto first, st.opt_text(2));
                    PL_ASSIGN_OR_RETURN(auto last, st.opt_text(3));
                    PL_ASSIGN_OR_RETURN(auto mode, st.opt_i64(4));
                    ZoteroCreator c;
                    auto t = creator_types.find(type);
                    c.creator_type = t == creator_types.end() ? "author" : t->second;
                    // In mode 1 the whole name sits in the lastName column, as for an institution,
                    // and goes into `name`; otherwise the two parts stay apart.
                    if (mode && *mode == 1) {
                      c.name = last;
                    } else {
                      c.first_name = first;
                      c.last_name = last;
                    }
                    creators[item].push_back(std::move(c));
                    return {};
                  }));
  std::unordered_map<std::int64_t, std::vector<std::string>> tags;
  PL_TRY(each_row(db, "SELECT it.itemID, t.name FROM itemTags it JOIN tags t ON it.tagID = t.tagID",
                  [&](const Stmt& st) -> Status {
                    PL_ASSIGN_OR_RETURN(auto item, st.i64(0));
                    PL_ASSIGN_OR_RETURN(auto name, st.text(1));
                    tags[item].push_back(std::move(name));
                    return {};
                  }));
  // A database from before annotations existed has no such table: no annotations.
  std::unordered_map<std::int64_t, std::vector<ZoteroAnnotation>> annots;
  if (has_table(db, "itemAnnotations")) {
    PL_TRY(each_row(
        db,
        "SELECT ia.parentItemID, i.key, ia.type, ia.text, ia.comment, ia.color, ia.pageLabel, ia.sortIndex, "
        "ia.position, i.dateAdded FROM itemAnnotations ia JOIN items i ON i.itemID = ia.itemID WHERE ia.isExternal = "
        "0 AND ia.itemID NOT IN (SELECT itemID FROM deletedItems)",
        [&](const Stmt& st) -> Status {
          // The parent of an annotation is an attachment, not the paper, so this map is keyed by
          // attachment id and emptied by the attachment pass below.
          PL_ASSIGN_OR_RETURN(auto parent, st.i64(0));
          ZoteroAnnotation a;
          PL_ASSIGN_OR_RETURN(a.key, st.text(1));
          PL_ASSIGN_OR_RETURN(auto type, st.i64(2));
          a.kind = annotations::kind_from_number(type);
          PL_ASSIGN_OR_RETURN(a.text, st.opt_text(3));
          PL_ASSIGN_OR_RETURN(a.comment, st.opt_text(4));
          PL_ASSIGN_OR_RETURN(a.color, st.opt_text(5));
          PL_ASSIGN_OR_RETURN(a.page_label, st.opt_text(6));
          PL_ASSIGN_OR_RETURN(a.sort_index, st.text(7));
          PL_ASSIGN_OR_RETURN(auto pos, st.text(8));
          a.position = std::move(pos);
          PL_ASSIGN_OR_RETURN(a.date_added, st.opt_text(9));
          annots[parent].push_back(std::move(a));
          return {};
        }));
  }

  const auto libraries = load_library_ids(db);

  // Attachments.
  std::unordered_map<std::int64_t, std::string> keys;
  // Filled from the rows that are not deleted; an attachment without a key here gets no record in
  // the pass below.
  std::unordered_map<std::int64_t, std::int64_t> library_of;
  for (const auto& r : rows) {
    keys[r.id] = r.key;
    library_of[r.id] = r.library_id;
  }
  // An absolute linked path names a file of this machine's user: a group library's
  // items come from other people, so only relative ("attachments:") paths count there.
  auto in_group_library = [&](std::int64_t id) {
    auto lib = library_of.find(id);
    if (lib == library_of.end()) return false;
    auto text = libraries.find(lib->second);
    return text != libraries.end() && text->second.starts_with("groups/");
  };
  // Three destinations: attachments grouped under their parent item, attachments without a parent
  // under their own id, and annotations whose attachment gave no record under the parent item.
  std::unordered_map<std::int64_t, std::vector<ZoteroAttachment>> by_parent;
  std::unordered_map<std::int64_t, ZoteroAttachment> standalone;
  std::unordered_map<std::int64_t, std::vector<ZoteroAnnotation>> left_over;
  PL_TRY(each_row(
      db,
      "SELECT ia.itemID, ia.parentItemID, ia.contentType, ia.path, ia.linkMode FROM itemAttachments ia WHERE "
      "ia.itemID NOT IN (SELECT itemID FROM deletedItems)",
      [&](const Stmt& st) -> Status {
        PL_ASSIGN_OR_RETURN(auto id, st.i64(0));
        PL_ASSIGN_OR_RETURN(auto parent, st.opt_i64(1));
        PL_ASSIGN_OR_RETURN(auto content_type, st.opt_text(2));
        PL_ASSIGN_OR_RETURN(auto stored_path, st.opt_text(3));
        PL_ASSIGN_OR_RETURN(auto mode, st.opt_i64(4));
        std::vector<ZoteroAnnotation> mine;
        if (auto a = annots.find(id); a != annots.end()) {
          // Taken out of the map before it is known whether a record can be made; they end up in
          // that record or, failing that, with the parent item.
          mine = std::move(a->second);
          annots.erase(a);
        }
        std::optional<ZoteroAttachment> rec;
        auto key = keys.find(id);
        // The range is checked before the number is cast to the enum below; a null or unknown mode
        // gives no record.
        if (key != keys.end() && mode && *mode >= 0 && *mode <= 3) {
          const FieldMap* f = nullptr;
          if (auto it = fields.find(id); it != fields.end()) f = &it->second;
          auto field = [&](const char* name) -> std::optional<std::string> {
            if (!f) return std::nullopt;
            auto it = f->find(name);
            if (it == f->end()) return std::nullopt;
            return it->second;
          };
          std::optional<std::string> path;
          if (stored_path) path = std::string(uni::trim(*stored_path));
          auto url = trimmed_nonblank(field("url"));
          ZoteroAttachment a;
          a.key = key->second;
          a.link_mode = static_cast<ZoteroLinkMode>(*mode);
          bool made = false;
          if (*mode == 0 || *mode == 1) {
            // "storage:a.pdf" on the attachment with key ABCD2345 becomes storage/ABCD2345/a.pdf.
            // Whether the file exists is not checked here, unlike for linked files.
            if (path && path->size() >= 8 && path->starts_with("storage:")) {
              std::string name = path->substr(8);
              a.source = SourceLocal{storage / a.key / name};
              a.filename = name;
              made = true;
            }
          } else if (*mode == 2) {
            if (path && !path->empty()) {
              // The name comes from the stored text alone, so it is known even when the file
              // cannot be found on this machine.
              a.filename = linked::file_name(*path);
              auto resolved = linked::resolve(*path, base_dir);
              // The path is dropped, not the attachment: it is still recorded, as a missing linked
              // file with its stored path.
              if (resolved && !path->starts_with("attachments:") && in_group_library(id)) resolved.reset();
              std::error_code ec;
              if (resolved && fs::is_regular_file(*resolved, ec)) a.source = SourceLocal{*resolved};
              else a.source = SourceMissingLinked{*path};
              made = true;
            }
          } else if (url) {
            // Mode 3 is what is left after the branches above; it needs a nonblank URL and no
            // path.
            a.source = SourceWebUrl{*url};
            made = true;
          }
          if (made) {
            if (content_type && !uni::trim(*content_type).empty()) a.content_type = content_type;
            a.title = trimmed_nonblank(field("title"));
            a.url = url;
            a.annotations = std::move(mine);
            rec = std::move(a);
          }
        }
        // `mine` still holds annotations only if no record took them. They then go to the parent
        // item so that they are not lost; with no parent there is nothing to attach them to.
        if (rec) {
          if (parent) by_parent[*parent].push_back(std::move(*rec));
          else standalone[id] = std::move(*rec);
        } else if (parent && !mine.empty()) {
          auto& list = left_over[*parent];
          for (auto& a : mine) list.push_back(std::move(a));
        }
        return {};
      }));

  // Notes are collected for their parent item, blank ones left out. Notes without a parent are
  // excluded by the query.
  std::unordered_map<std::int64_t, std::vector<std::string>> notes;
  PL_TRY(each_row(db,
                  "SELECT itemID, parentItemID, note FROM itemNotes WHERE parentItemID IS NOT NULL AND itemID NOT IN "
                  "(SELECT itemID FROM deletedItems)",
                  [&](const Stmt& st) -> Status {
                    PL_ASSIGN_OR_RETURN(auto parent, st.i64(1));
                    PL_ASSIGN_OR_RETURN(auto note, st.opt_text(2));
                    if (note && !uni::trim(*note).empty()) notes[parent].push_back(std::move(*note));
                    return {};
                  }));
  std::unordered_map<std::int64_t, std::vector<std::string>> membership;
  PL_TRY(each_row(db,
                  "SELECT ci.itemID, c.key FROM collectionItems ci JOIN collections c ON ci.collectionID = "
                  "c.collectionID",
                  [&](const Stmt& st) -> Status {
                    PL_ASSIGN_OR_RETURN(auto item, st.i64(0));
                    PL_ASSIGN_OR_RETURN(auto key, st.text(1));
                    membership[item].push_back(std::move(key));
                    return {};
                  }));
  ZoteroLibrary out;
  // Joins the maps by item id. Their lists are moved out rather than copied, since these maps are
  // not read again after the loop.
  for (auto& r : rows) {
    auto tn = type_names.find(r.type_id);
    std::string type = tn == type_names.end() ? "unknown" : tn->second;
    // Notes and annotations have rows in `items` too, but are delivered inside their parent and
    // not as items of their own.
    if (type == "note" || type == "annotation") continue;
    ZoteroItem item;
    if (type == "attachment") {
      auto s = standalone.find(r.id);
      // A child attachment is already in its parent's list, and one without a record has nothing
      // to show. One that stands alone becomes an item holding itself as its single attachment.
      if (s == standalone.end()) continue;
      item.attachments.push_back(std::move(s->second));
    } else if (auto a = by_parent.find(r.id); a != by_parent.end()) {
      item.attachments = std::move(a->second);
    }
    item.key = r.key;
    item.version = r.version;
    item.item_type = type;
    auto lib = libraries.find(r.library_id);
    item.library = lib == libraries.end() ? "local" : lib->second;
    if (auto f = fields.find(r.id); f != fields.end()) {
      auto get = [&](const char* name) -> std::optional<std::string> {
        auto it = f->second.find(name);
        if (it == f->second.end()) return std::nullopt;
        return it->second;
      };
      item.title = get("title");
      item.doi = get("DOI");
      item.url = get("url");
      item.abstract_note = get("abstractNote");
      item.date = get("date");
      item.publication_title = get("publicationTitle");
      item.conference_name = get("conferenceName");
      item.proceedings_title = get("proceedingsTitle");
      item.extra = get("extra");
    }
    if (auto c = creators.find(r.id); c != creators.end()) item.creators = std::move(c->second);
    if (auto t = tags.find(r.id); t != tags.end()) item.tags = std::move(t->second);
    if (auto m = membership.find(r.id); m != membership.end()) item.collections = std::move(m->second);
    if (auto n = notes.find(r.id); n != notes.end()) item.notes = std::move(n->second);
    if (auto l = left_over.find(r.id); l != left_over.end()) item.annotations = std::move(l->second);
    out.items.push_back(std::move(item));
  }

  // Collections.
  struct Pending {
    // Kept beside the output because a child can be read before its parent: entry i here belongs
    // to out.collections[i], so both lists must grow together.
    std::int64_t id;
    std::optional<std::int64_t> parent;
  };
  std::vector<Pending> order;
  std::unordered_map<std::int64_t, std::size_t> index_of;
  PL_TRY(each_row(db, "SELECT collectionID, key, collectionName, parentCollectionID FROM collections",
                  [&](const Stmt& st) -> Status {
                    PL_ASSIGN_OR_RETURN(auto id, st.i64(0));
                    ZoteroCollection c;
                    PL_ASSIGN_OR_RETURN(c.key, st.text(1));
                    PL_ASSIGN_OR_RETURN(c.name, st.text(2));
                    PL_ASSIGN_OR_RETURN(auto parent, st.opt_i64(3));
                    // Taken before the push, so it is the position the collection is about to get:
                    // the first one gets 0.
                    index_of[id] = out.collections.size();
                    out.collections.push_back(std::move(c));
                    order.push_back({id, parent});
                    return {};
                  }));
  // Parent ids turn into keys once all collections are known. If id 7 at position 0 has parent 3
  // at position 1, collections[0] gets the key of collections[1]; a parent id that was not found
  // leaves the key unset.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!order[i].parent) continue;
    if (auto p = index_of.find(*order[i].parent); p != index_of.end()) {
      out.collections[i].parent_key = out.collections[p->second].key;
    }
  }
  // Lists the keys of the collection's items that are not deleted. There is no filter by type, so
  // a key can belong to a row the item loop passed over, such as a note.
  PL_TRY(each_row(db,
                  "SELECT ci.collectionID, i.key FROM collectionItems ci JOIN items i ON ci.itemID = i.itemID WHERE "
                  "i.itemID NOT IN (SELECT itemID FROM deletedItems)",
                  [&](const Stmt& st) -> Status {
                    PL_ASSIGN_OR_RETURN(auto id, st.i64(0));
                    PL_ASSIGN_OR_RETURN(auto key, st.text(1));
                    if (auto c = index_of.find(id); c != index_of.end()) out.collections[c->second].items.push_back(key);
                    return {};
                  }));
  return out;
}

}  // namespace paperloom_core::fetch::zotero::local_sqlite
