// A Zotero data folder written for a test: a real `zotero.sqlite` with the
// tables the reader reads, filled through SQLite, and its `storage/` tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/db/sqlite.h"

namespace paperloom_testing::zotero {

namespace fs = std::filesystem;

class ZoteroDataDir {
 public:
  // Creates `dir` with `zotero.sqlite` and `storage/`, a folder picked as the
  // researcher picks it (a page may read it). Without annotations the
  // database has no `itemAnnotations` table, as one from an older Zotero.
  explicit ZoteroDataDir(fs::path dir, bool with_annotations = true);

  const fs::path& dir() const { return dir_; }
  fs::path db_path() const { return dir_ / "zotero.sqlite"; }
  paperloom_core::db::Db& db() { return db_; }
  void exec(const std::string& sql);

  // The user library has id 1. A group library with this group id: its library id.
  std::int64_t add_group(std::int64_t group_id);
  void set_user_id_text(const std::string& id);
  void set_user_id_int(std::int64_t id);

  std::int64_t add_item(const std::string& type, const std::string& key,
                        const std::map<std::string, std::string>& fields = {}, std::int64_t library = 1,
                        std::optional<std::int64_t> version = 1);
  void add_creator(std::int64_t item, std::optional<std::string> first, std::optional<std::string> last,
                   int field_mode = 0, const std::string& type = "author");
  void add_tag(std::int64_t item, const std::string& name);
  std::int64_t add_attachment(std::optional<std::int64_t> parent, const std::string& key, std::optional<int> link_mode,
                              std::optional<std::string> content_type, std::optional<std::string> path,
                              const std::map<std::string, std::string>& fields = {}, std::int64_t library = 1);
  void add_note(std::optional<std::int64_t> parent, const std::string& key, const std::string& html);
  void add_annotation(std::int64_t attachment, const std::string& key, int type, std::optional<std::string> text,
                      std::optional<std::string> comment, std::optional<std::string> color,
                      std::optional<std::string> page_label, const std::string& sort_index,
                      const std::string& position, int is_external = 0, const std::string& date_added = "2023-05-01 12:00:00");
  std::int64_t add_collection(const std::string& key, const std::string& name, std::optional<std::int64_t> parent = {});
  void add_to_collection(std::int64_t collection, std::int64_t item);
  void delete_item(std::int64_t item);

  // Writes storage/<key>/<name>.
  fs::path storage_file(const std::string& key, const std::string& name, const std::string& content);

 private:
  std::int64_t field_id(const std::string& name);
  std::int64_t type_id(const std::string& name);
  fs::path dir_;
  paperloom_core::db::Db db_;
  std::int64_t next_item_ = 1;
};

// Writes profiles.ini and prefs.js under `home`/.zotero/zotero with one default profile.
void write_profile(const fs::path& home, const std::string& prefs_js);

}  // namespace paperloom_testing::zotero
