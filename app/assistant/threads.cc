/*
 * Lists, reads, writes, deletes and renames chat files in one folder of a library, with a chat's
 * attachments in a sibling folder whose name is derived from the file's. The public calls that
 * take names check them before touching the disk, then reach the folder through threads_folder,
 * which looks at one level at a time. File types are asked without following links, so a link
 * shows up as a link and is refused or passed over. Nothing is kept in memory between calls; the
 * disk is the only state.
 */
#include "app/assistant/threads.h"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "core/fs/read.h"
#include "core/pipeline/atomic.h"
#include "core/text/utf8.h"

namespace paperloom_lib::assistant::threads {

using paperloom_core::Error;
using paperloom_core::Result;

namespace {

namespace fs = std::filesystem;

// A thread file bigger than this is not one of ours (its pictures are blobs): it is left alone.
constexpr std::uintmax_t kMaxFileBytes = 64ull << 20;









// One name inside one folder: no separator, and neither "." nor "..".
bool plain_name(std::string_view n) {
  // Dots are allowed characters, so "." and ".." need their own test. The characters are compared
  // by range, which keeps the answer independent of the locale and shuts out separators, spaces
  // and non-ASCII bytes.
  if (n.empty() || n.size() > 200 || n == "." || n == "..") return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// The suffix test also serves blobs_folder_name, which cuts five characters unchecked; call this
// before it.
Result<void> check_file_name(const std::string& name) {
  if (!plain_name(name) || !name.ends_with(".json")) return std::unexpected(Error::invalid("Not the name of a saved chat: " + name));
  return {};
}

Result<void> check_blob_name(const std::string& name) {
  if (!plain_name(name)) return std::unexpected(Error::invalid("Not the name of a saved chat's attachment: " + name));
  return {};
}

// "a.json" keeps its blobs in "a.blobs".
std::string blobs_folder_name(const std::string& file) { return file.substr(0, file.size() - 5) + ".blobs"; }

// A folder on the way to the chats: absent (made when `create`), or a real folder.
Result<bool> real_folder(const fs::path& p, bool create) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link to a folder is refused below as not a
  // directory. A missing path may set ec as well, so not_found has to be tested before ec.
  const auto st = fs::symlink_status(p, ec);
  if (st.type() == fs::file_type::not_found) {
    if (!create) return false;
    fs::create_directory(p, ec);
    std::error_code again;
    // A failed creation is forgiven when a folder is there after all, for instance because another
    // call made it in between.
    if (ec && !fs::is_directory(fs::symlink_status(p, again))) return std::unexpected(Error::msg("The folder of saved chats cannot be made: " + ec.message()));
    // Looks again at what is there now. With create off this goes no deeper than one extra call.
    return real_folder(p, false);
  }
  if (ec) return std::unexpected(Error::msg("The folder of saved chats cannot be read: " + ec.message()));
  if (st.type() != fs::file_type::directory) return std::unexpected(Error::msg("The folder of saved chats is not a plain folder: " + p.string()));
  return true;
}

// `<root>/.paperloom/ai/threads`, or nothing when it does not exist and `create` is off.
Result<std::optional<fs::path>> threads_folder(LibraryRoot library, const std::string& root_path, bool create) {
  PL_ASSIGN_OR_RETURN(const fs::path root, library(root_path));
  fs::path at = root;
  // Each level is checked by itself, because a check of the full path would follow links in all
  // parts but the last.
  for (const char* part : {".paperloom", "ai", "threads"}) {
    at /= part;
    PL_ASSIGN_OR_RETURN(const bool there, real_folder(at, create));
    if (!there) return std::optional<fs::path>{};
  }
  return std::optional<fs::path>{at};
}

// A file of the folder that may be read or replaced: absent, or a plain file.
Result<bool> plain_file(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (st.type() == fs::file_type::not_found) return false;
  // A failed lookup has a type other than regular too, so it ends here as an error and is not
  // taken for an absent file.
  if (st.type() != fs::file_type::regular) return std::unexpected(Error::msg("Not a plain file: " + p.filename().string()));
  return true;
}

Result<std::string> read_text(const fs::path& p) {
  auto bytes = paperloom_core::files::read_all(p);
  if (!bytes) return std::unexpected(Error::msg("The saved chat cannot be read: " + bytes.error().display()));
  return paperloom_core::text::to_valid_utf8(*bytes);
}

Result<void> write_text(const fs::path& p, std::string_view text) {
  // Absent and plain both pass, since only an error stops PL_TRY; a link or a folder is never
  // replaced.
  PL_TRY(plain_file(p));
  auto w = paperloom_core::pipeline::atomic::write_atomic_sync(p, text);
  if (!w) return std::unexpected(Error::msg("The saved chat cannot be written: " + w.error().display()));
  return {};
}

}  // namespace

Result<std::vector<ThreadFile>> list(LibraryRoot library, const std::string& root_path) {
  PL_ASSIGN_OR_RETURN(const auto folder, threads_folder(library, root_path, false));
  std::vector<ThreadFile> out;
  if (!folder) return out;
  // The folder's own errors fail the listing; an entry that cannot be looked at
  // (a link to nothing, a file removed meanwhile) is only passed over.
  std::error_code ec;
  // The error_code forms end the loop on a failure instead of throwing, and the test after the
  // loop reports it.
  for (fs::directory_iterator it(*folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& e = *it;
    const std::string name = e.path().filename().string();
    // Kept apart from ec, which the loop condition tests: one bad entry would otherwise end the
    // listing.
    std::error_code entry_ec;
    // The link test is needed beside is_regular_file, which follows links and would accept a link
    // to a file.
    if (!plain_name(name) || !name.ends_with(".json") || e.is_symlink(entry_ec) || !e.is_regular_file(entry_ec)) continue;
    const auto size = e.file_size(entry_ec);
    // The size is checked before reading, so an oversized file is never loaded.
    if (entry_ec || size > kMaxFileBytes) continue;
    auto text = read_text(e.path());
    if (!text) continue;
    out.push_back({name, std::move(*text)});
  }
  if (ec) return std::unexpected(Error::msg("The folder of saved chats cannot be read: " + ec.message()));
  // Directory order is unspecified. Names compare by bytes, so "B.json" comes before "a.json".
  std::sort(out.begin(), out.end(), [](const ThreadFile& x, const ThreadFile& y) { return x.name < y.name; });
  return out;
}

Result<ThreadFile> blob(LibraryRoot library, const std::string& root_path, const std::string& name, const std::string& blob) {
  PL_TRY(check_file_name(name));
  PL_TRY(check_blob_name(blob));
  PL_ASSIGN_OR_RETURN(const auto folder, threads_folder(library, root_path, false));
  if (!folder) return std::unexpected(Error::msg("No such attachment of a saved chat: " + blob));
  const fs::path blobs = *folder / blobs_folder_name(name);
  PL_ASSIGN_OR_RETURN(const bool there, real_folder(blobs, false));
  const fs::path p = blobs / blob;
  // The blobs folder must have passed real_folder first, because plain_file judges only the last
  // part of the path. A missing folder gives the same message as a missing blob.
  PL_ASSIGN_OR_RETURN(const bool file, there ? plain_file(p) : Result<bool>(false));
  if (!file) return std::unexpected(Error::msg("No such attachment of a saved chat: " + blob));
  PL_ASSIGN_OR_RETURN(std::string text, read_text(p));
  return ThreadFile{blob, std::move(text)};
}

Result<std::string> write(LibraryRoot library, const std::string& root_path, const std::string& name, std::string_view text,
                          const std::vector<Blob>& in_blobs) {
  PL_TRY(check_file_name(name));
  // All names are checked before anything is written, so a bad or repeated one leaves the disk as
  // it was. The set later tells the cleanup what to keep.
  std::set<std::string> kept;
  for (const auto& b : in_blobs) {
    PL_TRY(check_blob_name(b.name));
    if (!kept.insert(b.name).second) return std::unexpected(Error::invalid("Two attachments of a saved chat are named " + b.name));
  }
  PL_ASSIGN_OR_RETURN(const auto folder, threads_folder(library, root_path, true));
  const fs::path blobs = *folder / blobs_folder_name(name);
  // The folder is made only when there are blobs to put in it. Without any, had_blobs tells
  // whether an earlier write left a folder to clear.
  PL_ASSIGN_OR_RETURN(const bool had_blobs, real_folder(blobs, !in_blobs.empty()));
  for (const auto& b : in_blobs) {
    const fs::path p = blobs / b.name;
    // A blob is named by what it holds: one already there is not written again.
    if (auto same = plain_file(p); same && *same) {
      // A blob that cannot be read or differs is written anew.
      if (auto old = read_text(p); old && *old == b.text) continue;
    }
    PL_TRY(write_text(p, b.text));
  }
  // A failure up to here returns before the cleanup, so blobs that the old file still names are
  // not deleted.
  PL_TRY(write_text(*folder / name, text));
  // With x.png and y.png on disk and only x.png passed in, y.png goes. Errors from these removals
  // are not reported, as the chat itself is already saved.
  if (had_blobs || !in_blobs.empty()) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(blobs, ec)) {
      if (!kept.contains(e.path().filename().string())) fs::remove(e.path(), ec);
    }
    // This removes only an empty folder; if something could not be deleted, the folder stays.
    if (in_blobs.empty()) fs::remove(blobs, ec);
  }
  return name;
}

Result<bool> remove(LibraryRoot library, const std::string& root_path, const std::string& name) {
  PL_TRY(check_file_name(name));
  PL_ASSIGN_OR_RETURN(const auto folder, threads_folder(library, root_path, false));
  if (!folder) return false;
  const fs::path file = *folder / name;
  PL_ASSIGN_OR_RETURN(const bool there, plain_file(file));
  std::error_code ec;
  // fs::remove answers false without an error when the file has vanished meanwhile, so only a set
  // ec counts as failure.
  if (there && !fs::remove(file, ec) && ec) return std::unexpected(Error::msg("The saved chat cannot be removed: " + ec.message()));
  const fs::path blobs = *folder / blobs_folder_name(name);
  PL_ASSIGN_OR_RETURN(const bool had_blobs, real_folder(blobs, false));
  if (had_blobs) {
    fs::remove_all(blobs, ec);
    if (ec) return std::unexpected(Error::msg("The saved chat's attachments cannot be removed: " + ec.message()));
  }
  // The file goes before its blobs. If the blobs then fail, a second call finds no file but still
  // clears the folder and answers true.
  return there || had_blobs;
}

Result<std::string> set_aside(LibraryRoot library, const std::string& root_path, const std::string& name) {
  PL_TRY(check_file_name(name));
  PL_ASSIGN_OR_RETURN(const auto folder, threads_folder(library, root_path, false));
  // Without a folder the path stays empty and the next line answers false, so folder is set
  // wherever it is used further down.
  const fs::path file = folder ? *folder / name : fs::path{};
  PL_ASSIGN_OR_RETURN(const bool there, folder ? plain_file(file) : Result<bool>(false));
  if (!there) return std::unexpected(Error::msg("No such saved chat: " + name));
  std::string target = name + ".corrupt";
  std::error_code ec;
  // A rename can replace an existing file, so a free name is sought first: "a.json.corrupt", then
  // "a.json.2.corrupt", "a.json.3.corrupt". Asking without following links makes a link to nothing
  // count as taken. The blobs folder keeps its name.
  for (int n = 2; fs::exists(fs::symlink_status(*folder / target, ec)); ++n) target = name + "." + std::to_string(n) + ".corrupt";
  fs::rename(file, *folder / target, ec);
  if (ec) return std::unexpected(Error::msg("The damaged saved chat cannot be renamed: " + ec.message()));
  return target;
}


}  // namespace paperloom_lib::assistant::threads
