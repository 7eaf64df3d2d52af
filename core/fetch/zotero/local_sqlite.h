// The read-only reader of the desktop program's `zotero.sqlite`.
//
// A running Zotero keeps its database open and changes it (often in WAL mode),
// so the file on disk alone can be out of date or half written. The reader
// therefore copies the database with its `-wal` and `-journal` into a private
// temporary folder, opens that copy (never the user's file), checks it with
// `PRAGMA quick_check`, copies once more when the check fails, and removes the
// copy on every path. Every table is read once and joined in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/fetch/zotero/records.h"

namespace paperloom_core::db {
class Db;
}

namespace paperloom_core::fetch::zotero::local_sqlite {

namespace fs = std::filesystem;

// The data folder a page's call names, judged as everything a page has the
// program read: in a library, the program's own folders or a place picked in a
// dialog or granted (the folder the detection finds is granted when found),
// links resolved. Its real path; refused with `kNotAllowedMark` and the folder
// as named, before anything in it is looked at. Every read below judges the
// folder so, and reads its database through the descriptors judged.
inline constexpr std::string_view kNotAllowedMark = "zotero data dir not allowed: ";
Result<fs::path> data_folder(const fs::path& data_dir);

// Grants the folder the detection finds now, unless it could never be a
// library (a profile may name any folder); true when `asked` is that folder.
bool grant_detected_data_dir(const fs::path& asked);

// Finds the linked-file base folder of the profile that uses `data_dir`, then reads.
Result<ZoteroLibrary> read_all_blocking(const fs::path& data_dir);
Result<ZoteroLibrary> read_all_with(const fs::path& data_dir, const std::optional<fs::path>& base_dir);
// The asynchronous entry: the blocking read on the blocking pool.
Result<ZoteroLibrary> read_all(const std::string& data_dir);
// (items, attachments) that are not deleted; every kind of item counts as an item.
Result<std::pair<std::uint64_t, std::uint64_t>> count_blocking(const fs::path& data_dir);

// The date rule: "2019-03-00 March 2019" gives "March 2019", "2019-05-00" gives "2019-05".
std::string zotero_date(std::string_view stored);

// Private copies left by a process that died mid-read are removed.
void sweep_stale_copies();

}  // namespace paperloom_core::fetch::zotero::local_sqlite
