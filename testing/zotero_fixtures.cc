/*
 * Builds a Zotero data folder row by row through SQLite. The constructor makes the folders and
 * tables, and the add_ methods then insert rows and mostly hand back ids for later calls, so a
 * parent has to be added before what hangs on it. Attachments, notes and annotations all start as
 * a plain item from add_item and get a second row under the same id in their own table. A database
 * error reaches the test as an exception through must.
 */
#include "testing/zotero_fixtures.h"


#include <stdexcept>

#include "core/fs/scope.h"
#include "testing/fixtures.h"

namespace paperloom_testing::zotero {

namespace {

// Library 1 exists from the start because the add_ methods file their rows there by default.
// Creator types are fixed at author 1 and editor 2, while itemTypes and fields start empty and
// fill as type_id and field_id meet new names. Few constraints are declared: items.key, for
// instance, is not unique, so a repeated key is accepted.
constexpr const char* kSchema = R"(
CREATE TABLE libraries (libraryID INTEGER PRIMARY KEY, type TEXT NOT NULL, editable INT NOT NULL DEFAULT 1);
CREATE TABLE groups (groupID INTEGER PRIMARY KEY, libraryID INT NOT NULL UNIQUE, name TEXT);
CREATE TABLE settings (setting TEXT, key TEXT, value, PRIMARY KEY (setting, key));
CREATE TABLE itemTypes (itemTypeID INTEGER PRIMARY KEY, typeName TEXT);
CREATE TABLE fields (fieldID INTEGER PRIMARY KEY, fieldName TEXT);
CREATE TABLE items (itemID INTEGER PRIMARY KEY, itemTypeID INT NOT NULL, dateAdded TEXT, libraryID INT NOT NULL,
                    key TEXT NOT NULL, version INT);
CREATE TABLE deletedItems (itemID INTEGER PRIMARY KEY, dateDeleted TEXT);
CREATE TABLE itemDataValues (valueID INTEGER PRIMARY KEY, value UNIQUE);
CREATE TABLE itemData (itemID INT, fieldID INT, valueID INT, PRIMARY KEY (itemID, fieldID));
CREATE TABLE creatorTypes (creatorTypeID INTEGER PRIMARY KEY, creatorType TEXT);
CREATE TABLE creators (creatorID INTEGER PRIMARY KEY, firstName TEXT, lastName TEXT, fieldMode INT);
CREATE TABLE itemCreators (itemID INT, creatorID INT, creatorTypeID INT, orderIndex INT);
CREATE TABLE tags (tagID INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE itemTags (itemID INT, tagID INT, type INT);
CREATE TABLE itemAttachments (itemID INTEGER PRIMARY KEY, parentItemID INT, linkMode INT, contentType TEXT, path TEXT);
CREATE TABLE itemNotes (itemID INTEGER PRIMARY KEY, parentItemID INT, note TEXT, title TEXT);
CREATE TABLE collections (collectionID INTEGER PRIMARY KEY, collectionName TEXT NOT NULL, parentCollectionID INT,
                          libraryID INT, key TEXT NOT NULL);
CREATE TABLE collectionItems (collectionID INT, itemID INT, orderIndex INT DEFAULT 0);
INSERT INTO libraries (libraryID, type) VALUES (1, 'user');
INSERT INTO creatorTypes VALUES (1, 'author'), (2, 'editor');
)";

// Kept apart from the main schema so that the constructor can leave the table out.
constexpr const char* kAnnotations = R"(
CREATE TABLE itemAnnotations (itemID INTEGER PRIMARY KEY, parentItemID INT NOT NULL, type INTEGER NOT NULL,
                              authorName TEXT, text TEXT, comment TEXT, color TEXT, pageLabel TEXT,
                              sortIndex TEXT NOT NULL, position TEXT NOT NULL, isExternal INT NOT NULL);
)";

// Unwraps a result: the value is moved out, or the error's text is thrown as a runtime_error. The
// `if constexpr` lets the same helper serve results without a value, for which it returns void.
template <class R>
auto must(R r) {
  if (!r) throw std::runtime_error(r.error().display());
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

}  // namespace

ZoteroDataDir::ZoteroDataDir(fs::path dir, bool with_annotations) : dir_(std::move(dir)) {
  // SQLite creates a missing database file but not its folder, so the directories come before the
  // open.
  fs::create_directories(dir_ / "storage");
  // The researcher's Zotero folder, as picked in the folder dialog.
  paperloom_core::files::note_picked(dir_);
  db_ = must(paperloom_core::db::Db::open(db_path()));
  // Tests write many rows one at a time: no flush to disk after each.
  exec("PRAGMA synchronous = OFF");
  // The tables are created without IF NOT EXISTS, so `dir` must not already hold a database with
  // this schema.
  exec(kSchema);
  if (with_annotations) exec(kAnnotations);
}

void ZoteroDataDir::exec(const std::string& sql) { must(db_.exec(sql)); }

// SQLite picks the library id. With the user library at 1, the first group gets 2, so
// add_group(500) stores (500, 2) in groups and returns 2. That return value, not the group id, is
// what add_item takes as `library`.
std::int64_t ZoteroDataDir::add_group(std::int64_t group_id) {
  must(db_.execute("INSERT INTO libraries (type) VALUES ('group')"));
  // Read before the next insert, which would replace the last rowid with the group's own.
  std::int64_t lib = db_.last_insert_rowid();
  must(db_.execute("INSERT INTO groups (groupID, libraryID) VALUES (?1, ?2)", group_id, lib));
  return lib;
}

// The `value` column has no declared type, so SQLite keeps text as text here and an integer as an
// integer in set_user_id_int. Both write the same (account, userID) row, so the later call wins.
void ZoteroDataDir::set_user_id_text(const std::string& id) {
  must(db_.execute("INSERT OR REPLACE INTO settings VALUES ('account', 'userID', ?1)", id));
}

void ZoteroDataDir::set_user_id_int(std::int64_t id) {
  must(db_.execute("INSERT OR REPLACE INTO settings VALUES ('account', 'userID', ?1)", id));
}

// Finds the field's id or creates the field on first use, so ids follow the order in which names
// first appear and differ from one test to another.
std::int64_t ZoteroDataDir::field_id(const std::string& name) {
  auto v = must(db_.query_value<std::int64_t>("SELECT fieldID FROM fields WHERE fieldName = ?1", name));
  if (v) return *v;
  must(db_.execute("INSERT INTO fields (fieldName) VALUES (?1)", name));
  return db_.last_insert_rowid();
}

// The same find-or-create as field_id, for item types.
std::int64_t ZoteroDataDir::type_id(const std::string& name) {
  auto v = must(db_.query_value<std::int64_t>("SELECT itemTypeID FROM itemTypes WHERE typeName = ?1", name));
  if (v) return *v;
  must(db_.execute("INSERT INTO itemTypes (typeName) VALUES (?1)", name));
  return db_.last_insert_rowid();
}

// Inserts the item and then one itemData row per field, each pointing to a shared value row. The
// date added is a fixed one, which add_annotation overwrites afterwards.
std::int64_t ZoteroDataDir::add_item(const std::string& type, const std::string& key,
                                     const std::map<std::string, std::string>& fields, std::int64_t library,
                                     std::optional<std::int64_t> version) {
  // Ids come from a counter, not from the last rowid, because the type, field and value inserts
  // made along the way would change that rowid.
  std::int64_t id = next_item_++;
  must(db_.execute("INSERT INTO items (itemID, itemTypeID, dateAdded, libraryID, key, version) VALUES (?1, ?2, "
                   "'2023-05-01 12:00:00', ?3, ?4, ?5)",
                   id, type_id(type), library, key, version));
  for (const auto& [name, value] : fields) {
    // Values are unique, so two items with the date "2020" share one row. The id is looked up
    // afterwards because an ignored insert leaves the last rowid at some earlier row.
    must(db_.execute("INSERT OR IGNORE INTO itemDataValues (value) VALUES (?1)", value));
    auto vid = must(db_.query_value<std::int64_t>("SELECT valueID FROM itemDataValues WHERE value = ?1", value));
    must(db_.execute("INSERT INTO itemData VALUES (?1, ?2, ?3)", id, field_id(name), *vid));
  }
  return id;
}

// Each call makes a new creators row, even for a name used before.
void ZoteroDataDir::add_creator(std::int64_t item, std::optional<std::string> first, std::optional<std::string> last,
                                int field_mode, const std::string& type) {
  must(db_.execute("INSERT INTO creators (firstName, lastName, fieldMode) VALUES (?1, ?2, ?3)", first, last, field_mode));
  std::int64_t cid = db_.last_insert_rowid();
  auto tid = must(db_.query_value<std::int64_t>("SELECT creatorTypeID FROM creatorTypes WHERE creatorType = ?1", type));
  // The number of creators the item already has becomes the new one's position: 0 for the first, 1
  // for the second. It must be counted before the insert below.
  auto order = must(db_.query_value<std::int64_t>("SELECT COUNT(*) FROM itemCreators WHERE itemID = ?1", item));
  // A type other than author or editor is stored as 99, an id with no row in creatorTypes.
  must(db_.execute("INSERT INTO itemCreators VALUES (?1, ?2, ?3, ?4)", item, cid, tid.value_or(99), order.value_or(0)));
}

// A tag name is stored once and shared between items. The link row is always new, so tagging an
// item twice with one name gives two links.
void ZoteroDataDir::add_tag(std::int64_t item, const std::string& name) {
  must(db_.execute("INSERT OR IGNORE INTO tags (name) VALUES (?1)", name));
  auto tid = must(db_.query_value<std::int64_t>("SELECT tagID FROM tags WHERE name = ?1", name));
  must(db_.execute("INSERT INTO itemTags VALUES (?1, ?2, 0)", item, *tid));
}

// Writes database rows only. The file itself comes from storage_file, called with the same key.
std::int64_t ZoteroDataDir::add_attachment(std::optional<std::int64_t> parent, const std::string& key,
                                           std::optional<int> link_mode, std::optional<std::string> content_type,
                                           std::optional<std::string> path, const std::map<std::string, std::string>& fields,
                                           std::int64_t library) {
  std::int64_t id = add_item("attachment", key, fields, library);
  must(db_.execute("INSERT INTO itemAttachments VALUES (?1, ?2, ?3, ?4, ?5)", id, parent, link_mode, content_type, path));
  return id;
}

// Notes go into the user library with an empty title.
void ZoteroDataDir::add_note(std::optional<std::int64_t> parent, const std::string& key, const std::string& html) {
  std::int64_t id = add_item("note", key);
  must(db_.execute("INSERT INTO itemNotes VALUES (?1, ?2, ?3, '')", id, parent, html));
}

// Needs the table that `with_annotations` creates. Without it the last statement throws, after the
// plain item row has already been written.
void ZoteroDataDir::add_annotation(std::int64_t attachment, const std::string& key, int type,
                                   std::optional<std::string> text, std::optional<std::string> comment,
                                   std::optional<std::string> color, std::optional<std::string> page_label,
                                   const std::string& sort_index, const std::string& position, int is_external,
                                   const std::string& date_added) {
  std::int64_t id = add_item("annotation", key);
  // add_item has just stored its fixed date, so the wanted one is set afterwards.
  must(db_.execute("UPDATE items SET dateAdded = ?1 WHERE itemID = ?2", date_added, id));
  must(db_.execute("INSERT INTO itemAnnotations (itemID, parentItemID, type, text, comment, color, pageLabel, "
                   "sortIndex, position, isExternal) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                   id, attachment, type, text, comment, color, page_label, sort_index, position, is_external));
}

// The returned id serves as `parent` for a nested collection and as the first argument of
// add_to_collection. The library is always 1.
std::int64_t ZoteroDataDir::add_collection(const std::string& key, const std::string& name,
                                           std::optional<std::int64_t> parent) {
  must(db_.execute("INSERT INTO collections (collectionName, parentCollectionID, libraryID, key) VALUES (?1, ?2, 1, ?3)",
                   name, parent, key));
  return db_.last_insert_rowid();
}

void ZoteroDataDir::add_to_collection(std::int64_t collection, std::int64_t item) {
  must(db_.execute("INSERT INTO collectionItems (collectionID, itemID) VALUES (?1, ?2)", collection, item));
}

// Marks the item as deleted while its row in items stays, along with its fields, tags and
// children. The item id is the primary key here, so deleting the same item twice throws.
void ZoteroDataDir::delete_item(std::int64_t item) {
  must(db_.execute("INSERT INTO deletedItems VALUES (?1, '2024-01-01')", item));
}

// Creates the key's folder if needed and returns the full path. No database row is added.
fs::path ZoteroDataDir::storage_file(const std::string& key, const std::string& name, const std::string& content) {
  fs::create_directories(dir_ / "storage" / key);
  fs::path p = dir_ / "storage" / key / name;
  write_file(p, content);
  return p;
}

void write_profile(const fs::path& home, const std::string& prefs_js) {
  fs::path root = home / ".zotero" / "zotero";
  fs::create_directories(root / "Profiles" / "abc.default");
  // Path is relative to the folder of profiles.ini (IsRelative=1) and has to name the directory
  // created above, where prefs.js is written next.
  write_file(root / "profiles.ini", "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\nPath=Profiles/abc.default\nDefault=1\n");
  write_file(root / "Profiles" / "abc.default" / "prefs.js", prefs_js);
}

}  // namespace paperloom_testing::zotero
