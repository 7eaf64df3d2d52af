// notes_inline_assets: the images a note refers to, as data URLs, so that the
// page can show or hand on the note with its pictures embedded.
//
// Notes travel between machines with a library's sync, so the paths in them are
// not trusted: only regular files inside a library (a folder holding the
// hidden `.paperloom` folder), outside hidden folders (`.git`, `.paperloom`),
// and not larger than a cap are read; anything else is left out of the answer
// like a missing file.
#include "app/commands/notes.h"

#include <map>

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/files/fs.h"
#include <sys/stat.h>

#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/text/base64.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::notes {

namespace stdfs = std::filesystem;

std::string mime_for_ext(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  const std::string ext = paperloom_core::text::unicode::ascii_lower(name.substr(dot + 1));
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"avif", "image/avif"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// The asset opened once inside the allowed places; the file is then judged by
// where its descriptor leads (a library, no hidden folder between it and the
// file), so a link swapped in meanwhile reads nothing from elsewhere.
std::optional<paperloom_core::files::GuardedFile> readable_asset(const std::string& path, std::uint64_t max_bytes) {
  if (path.empty()) return std::nullopt;
  auto opened = paperloom_core::files::open_front_file(path);
  if (!opened) return std::nullopt;
  struct stat st {};
  if (::fstat(opened->fd(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  auto file = paperloom_core::files::opened_path(*opened);
  if (!file) return std::nullopt;
  std::error_code ec;
  // The nearest enclosing library root; no hidden folder between it and the file.
  for (stdfs::path dir = file->parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (stdfs::is_directory(dir / ".paperloom", ec) && !ec) {
      const stdfs::path below = file->lexically_relative(dir);
      for (const auto& part : below) {
        if (part.native().starts_with(".")) return std::nullopt;
      }
      return std::move(*opened);
    }
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

namespace {

struct NotesInlineAssetsArgs {
  std::vector<std::string> paths;
};

// Each readable asset as a data: address, under the path it was asked by.
Result<KeyedJson<std::string>> notes_inline_assets(CommandContext&, const NotesInlineAssetsArgs& args) {
  KeyedJson<std::string> answer;
  Json& out = answer.value;
  std::uint64_t total = 0;
  for (const auto& path : args.paths) {
    if (out.contains(path)) continue;
    auto file = readable_asset(path, kMaxAssetBytes);
    if (!file) continue;
    auto bytes = paperloom_core::files::read_opened(*file, kMaxAssetBytes);
    if (!bytes) continue;
    // One answer travels whole to the page: past the total cap, the rest is left out.
    if (total + bytes->size() > kMaxAnswerBytes) continue;
    total += bytes->size();
    out[path] = "data:" + mime_for_ext(path) + ";base64," + paperloom_core::text::base64_encode(*bytes);
  }
  return answer;
}

}  // namespace

}  // namespace paperloom_lib::commands::notes

PL_ARGS_RECORD(paperloom_lib::commands::notes::NotesInlineAssetsArgs, field("paths", &T::paths));

namespace paperloom_lib::commands::notes {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"notes_inline_assets", Mode::Async, blocking_command<&notes_inline_assets>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::notes
