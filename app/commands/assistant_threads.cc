// The assistant's saved chats: one JSON file per thread in the library's
// `.paperloom/ai/threads`, large pictures and files beside it in a folder
// "<name>.blobs". The page decides what goes into a file; these commands only
// move whole files in and out of that one folder. Names are plain file names
// (no separators, no ".."), no folder on the way may be a link, and a file that
// is a link is neither read nor replaced. Every write replaces its file
// atomically, and a thread's blobs are written before the file that names them,
// so a crash leaves the old thread or the new one whole.
#include <algorithm>
#include <set>
#include <system_error>

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/commands/migrate_index.h"
#include "core/fs/read.h"
#include "core/pipeline/atomic.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::assistant_threads {
namespace {

namespace fs = std::filesystem;

// A thread file bigger than this is not one of ours (its pictures are blobs): it is left alone.
constexpr std::uintmax_t kMaxFileBytes = 64ull << 20;

struct RootArgs {
  std::string root_path;
};

struct NameArgs {
  std::string root_path;
  std::string name;
};

struct BlobArgs {
  std::string root_path;
  std::string name;  // the thread's file
  std::string blob;
};

struct Blob {
  std::string name;
  std::string text;
};

struct WriteArgs {
  std::string root_path;
  std::string name;
  std::string text;
  std::vector<Blob> blobs;
};

struct ThreadFile {
  std::string name;
  std::string text;
};

struct Named {
  std::string name;
};

struct Removed {
  bool removed = false;
};

// One name inside one folder: no separator, and neither "." nor "..".
bool plain_name(std::string_view n) {
  if (n.empty() || n.size() > 200 || n == "." || n == "..") return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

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
  const auto st = fs::symlink_status(p, ec);
  if (st.type() == fs::file_type::not_found) {
    if (!create) return false;
    fs::create_directory(p, ec);
    std::error_code again;
    if (ec && !fs::is_directory(fs::symlink_status(p, again))) return std::unexpected(Error::msg("The folder of saved chats cannot be made: " + ec.message()));
    return real_folder(p, false);
  }
  if (ec) return std::unexpected(Error::msg("The folder of saved chats cannot be read: " + ec.message()));
  if (st.type() != fs::file_type::directory) return std::unexpected(Error::msg("The folder of saved chats is not a plain folder: " + p.string()));
  return true;
}

// `<root>/.paperloom/ai/threads`, or nothing when it does not exist and `create` is off.
Result<std::optional<fs::path>> threads_folder(const std::string& root_path, bool create) {
  PL_ASSIGN_OR_RETURN(const fs::path root, migrate_index::library_root(root_path));
  fs::path at = root;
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
  if (st.type() != fs::file_type::regular) return std::unexpected(Error::msg("Not a plain file: " + p.filename().string()));
  return true;
}

Result<std::string> read_text(const fs::path& p) {
  auto bytes = paperloom_core::files::read_all(p);
  if (!bytes) return std::unexpected(Error::msg("The saved chat cannot be read: " + bytes.error().display()));
  return paperloom_core::text::to_valid_utf8(*bytes);
}

Result<void> write_text(const fs::path& p, std::string_view text) {
  PL_TRY(plain_file(p));
  auto w = paperloom_core::pipeline::atomic::write_atomic_sync(p, text);
  if (!w) return std::unexpected(Error::msg("The saved chat cannot be written: " + w.error().display()));
  return {};
}

// Every thread file of the library, sorted by name; none before the first chat.
Result<std::vector<ThreadFile>> threads_list(CommandContext&, const RootArgs& a) {
  PL_ASSIGN_OR_RETURN(const auto folder, threads_folder(a.root_path, false));
  std::vector<ThreadFile> out;
  if (!folder) return out;
  // The folder's own errors fail the listing; an entry that cannot be looked at
  // (a link to nothing, a file removed meanwhile) is only passed over.
  std::error_code ec;
  for (fs::directory_iterator it(*folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& e = *it;
    const std::string name = e.path().filename().string();
    std::error_code entry_ec;
    if (!plain_name(name) || !name.ends_with(".json") || e.is_symlink(entry_ec) || !e.is_regular_file(entry_ec)) continue;
    const auto size = e.file_size(entry_ec);
    if (entry_ec || size > kMaxFileBytes) continue;
    auto text = read_text(e.path());
    if (!text) continue;
    out.push_back({name, std::move(*text)});
  }
  if (ec) return std::unexpected(Error::msg("The folder of saved chats cannot be read: " + ec.message()));
  std::sort(out.begin(), out.end(), [](const ThreadFile& x, const ThreadFile& y) { return x.name < y.name; });
  return out;
}

Result<ThreadFile> thread_blob(CommandContext&, const BlobArgs& a) {
  PL_TRY(check_file_name(a.name));
  PL_TRY(check_blob_name(a.blob));
  PL_ASSIGN_OR_RETURN(const auto folder, threads_folder(a.root_path, false));
  if (!folder) return std::unexpected(Error::msg("No such attachment of a saved chat: " + a.blob));
  const fs::path blobs = *folder / blobs_folder_name(a.name);
  PL_ASSIGN_OR_RETURN(const bool there, real_folder(blobs, false));
  const fs::path p = blobs / a.blob;
  PL_ASSIGN_OR_RETURN(const bool file, there ? plain_file(p) : Result<bool>(false));
  if (!file) return std::unexpected(Error::msg("No such attachment of a saved chat: " + a.blob));
  PL_ASSIGN_OR_RETURN(std::string text, read_text(p));
  return ThreadFile{a.blob, std::move(text)};
}

// Writes a thread: its blobs first, then the file; blobs it no longer names go.
Result<Named> thread_write(CommandContext&, const WriteArgs& a) {
  PL_TRY(check_file_name(a.name));
  std::set<std::string> kept;
  for (const auto& b : a.blobs) {
    PL_TRY(check_blob_name(b.name));
    if (!kept.insert(b.name).second) return std::unexpected(Error::invalid("Two attachments of a saved chat are named " + b.name));
  }
  PL_ASSIGN_OR_RETURN(const auto folder, threads_folder(a.root_path, true));
  const fs::path blobs = *folder / blobs_folder_name(a.name);
  PL_ASSIGN_OR_RETURN(const bool had_blobs, real_folder(blobs, !a.blobs.empty()));
  for (const auto& b : a.blobs) {
    const fs::path p = blobs / b.name;
    // A blob is named by what it holds: one already there is not written again.
    if (auto same = plain_file(p); same && *same) {
      if (auto old = read_text(p); old && *old == b.text) continue;
    }
    PL_TRY(write_text(p, b.text));
  }
  PL_TRY(write_text(*folder / a.name, a.text));
  if (had_blobs || !a.blobs.empty()) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(blobs, ec)) {
      if (!kept.contains(e.path().filename().string())) fs::remove(e.path(), ec);
    }
    if (a.blobs.empty()) fs::remove(blobs, ec);
  }
  return Named{a.name};
}

// Removes a thread's file and its blobs; nothing there answers `removed` false.
Result<Removed> thread_delete(CommandContext&, const NameArgs& a) {
  PL_TRY(check_file_name(a.name));
  PL_ASSIGN_OR_RETURN(const auto folder, threads_folder(a.root_path, false));
  if (!folder) return Removed{false};
  const fs::path file = *folder / a.name;
  PL_ASSIGN_OR_RETURN(const bool there, plain_file(file));
  std::error_code ec;
  if (there && !fs::remove(file, ec) && ec) return std::unexpected(Error::msg("The saved chat cannot be removed: " + ec.message()));
  const fs::path blobs = *folder / blobs_folder_name(a.name);
  PL_ASSIGN_OR_RETURN(const bool had_blobs, real_folder(blobs, false));
  if (had_blobs) {
    fs::remove_all(blobs, ec);
    if (ec) return std::unexpected(Error::msg("The saved chat's attachments cannot be removed: " + ec.message()));
  }
  return Removed{there || had_blobs};
}

// Puts a file that does not read as a chat aside as "<name>.corrupt", so that
// it is neither lost nor read again.
Result<Named> thread_set_aside(CommandContext&, const NameArgs& a) {
  PL_TRY(check_file_name(a.name));
  PL_ASSIGN_OR_RETURN(const auto folder, threads_folder(a.root_path, false));
  const fs::path file = folder ? *folder / a.name : fs::path{};
  PL_ASSIGN_OR_RETURN(const bool there, folder ? plain_file(file) : Result<bool>(false));
  if (!there) return std::unexpected(Error::msg("No such saved chat: " + a.name));
  std::string target = a.name + ".corrupt";
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(*folder / target, ec)); ++n) target = a.name + "." + std::to_string(n) + ".corrupt";
  fs::rename(file, *folder / target, ec);
  if (ec) return std::unexpected(Error::msg("The damaged saved chat cannot be renamed: " + ec.message()));
  return Named{target};
}

}  // namespace
}  // namespace paperloom_lib::commands::assistant_threads

PL_ARGS_RECORD(paperloom_lib::commands::assistant_threads::RootArgs, field("rootPath", &T::root_path));
PL_ARGS_RECORD(paperloom_lib::commands::assistant_threads::NameArgs, field("rootPath", &T::root_path), field("name", &T::name));
PL_ARGS_RECORD(paperloom_lib::commands::assistant_threads::BlobArgs, field("rootPath", &T::root_path), field("name", &T::name),
               field("blob", &T::blob));
PL_ARGS_RECORD(paperloom_lib::commands::assistant_threads::Blob, field("name", &T::name), field("text", &T::text));
PL_ARGS_RECORD(paperloom_lib::commands::assistant_threads::WriteArgs, field("rootPath", &T::root_path), field("name", &T::name),
               field("text", &T::text), field("blobs", &T::blobs));
PL_ANSWER_RECORD(paperloom_lib::commands::assistant_threads::ThreadFile, field("name", &T::name), field("text", &T::text));
PL_ANSWER_RECORD(paperloom_lib::commands::assistant_threads::Named, field("name", &T::name));
PL_ANSWER_RECORD(paperloom_lib::commands::assistant_threads::Removed, field("removed", &T::removed));

namespace paperloom_lib::commands::assistant_threads {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"assistant_threads_list", Mode::Async, blocking_command<&threads_list>},
      {"assistant_thread_blob", Mode::Async, blocking_command<&thread_blob>},
      {"assistant_thread_write", Mode::Async, blocking_command<&thread_write>},
      {"assistant_thread_delete", Mode::Async, blocking_command<&thread_delete>},
      {"assistant_thread_set_aside", Mode::Async, blocking_command<&thread_set_aside>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::assistant_threads
