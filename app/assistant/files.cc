/*
 * Reads, edits and creates files for the assistant, keeping it within one library's folder. Each
 * operation first resolves the library to a canonical root, then resolves the named path with its
 * links and checks that the result lies below that root, or below the notes folder for notes.
 * Reads judge the file that was actually opened; writes go through write_target, which says where
 * the write lands and whether a file is there. Edits are worked out in memory and handed to
 * write_whole only when all of them fit, so a refused edit leaves the file as it was.
 */
#include "app/assistant/files.h"

#include <system_error>

#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/fs/read.h"
#include "core/text/utf8.h"

namespace paperloom_lib::assistant::files {

using paperloom_core::Error;
using paperloom_core::Result;

namespace {

namespace fs = std::filesystem;

// The assistant reads at most this much of one file; the rest is cut off.
constexpr std::size_t kMaxChars = 200'000;



// Compares whole path components, so with root /lib the path /lib/a is inside, while /library is
// not. The root itself does not count as inside. Nothing is resolved here: "..", or a link, must
// be gone from both paths before the call.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return q != p.end();
}

// The library's folder, canonical, when `root_path` names a library.
Result<fs::path> canonical_library(const Library& library, const std::string& root_path) {
  PL_ASSIGN_OR_RETURN(fs::path given, library.root(root_path));
  std::error_code ec;
  // Both sides of the later comparisons must be free of links; a library reached through a link
  // would otherwise seem to contain none of its own files.
  fs::path root = fs::canonical(given, ec);
  if (ec) return std::unexpected(Error::msg("The library's folder cannot be read: " + ec.message()));
  return root;
}

// Looks at each component below the root, so a nested sub/.git/config is refused as well. Both
// paths must already be resolved, or a link could hide the folder's name.
Result<void> not_own_folder(const fs::path& root, const fs::path& real, const std::string& shown) {
  for (const auto& part : fs::relative(real, root)) {
    if (part == ".paperloom" || part == ".git") return std::unexpected(Error::msg("The library's own files are not readable here: " + shown));
  }
  return {};
}

Result<FileText> read_file_in(const Library& library, const std::string& root_path, const std::string& path) {
  PL_ASSIGN_OR_RETURN(const fs::path root, canonical_library(library, root_path));
  std::error_code ec;
  if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(Error::invalid("No file was named."));
  const fs::path named = fs::path(path).is_absolute() ? fs::path(path) : root / path;
  // canonical gives an empty path when it fails, which is not inside either. Testing ec after the
  // call keeps that case out of this branch, so a missing file is reported below as missing and
  // not as outside.
  if (!inside(root, fs::canonical(named, ec)) && !ec) return std::unexpected(Error::msg("The file is outside the library: " + path));
  if (ec) return std::unexpected(Error::msg("No such file in the library: " + path));
  // Opened once; where the descriptor leads is what is judged and read, so a
  // link swapped in after the look above changes nothing.
  auto opened = paperloom_core::files::open_front_file(named);
  if (!opened) {
    // Errors of another kind than Io are passed on in their own words; only plain I/O failures are
    // reworded for the assistant.
    if (opened.error().kind() != paperloom_core::error::Kind::Io) return std::unexpected(opened.error());
    const int err = opened.error().io_code().value();
    if (err == EISDIR) return std::unexpected(Error::msg("Not a file: " + path));
    return std::unexpected(Error::msg("No such file in the library: " + path));
  }
  PL_ASSIGN_OR_RETURN(const fs::path real, paperloom_core::files::opened_path(*opened));
  // Repeats the check on the path of the open file, because the name may lead elsewhere than it
  // did a moment ago.
  if (!inside(root, real)) return std::unexpected(Error::msg("The file is outside the library: " + path));
  PL_TRY(not_own_folder(root, real, path));
  auto bytes = paperloom_core::files::read_opened(*opened);
  if (!bytes && bytes.error().kind() != paperloom_core::error::Kind::Io) return std::unexpected(bytes.error());
  if (!bytes) return std::unexpected(Error::msg("The file cannot be read: " + bytes.error().display()));
  FileText out{fs::relative(real, root).generic_string(), paperloom_core::text::to_valid_utf8(*bytes), false};
  // The limit counts bytes of the converted text, not characters, so text outside ASCII is cut
  // after fewer characters.
  if (out.text.size() > kMaxChars) {
    // Steps back over UTF-8 continuation bytes so that no character is split: if byte 200,000 is
    // the second byte of a two-byte character, the cut falls at 199,999. The text was made valid
    // before, so the loop stops after a few steps.
    std::size_t cut = kMaxChars;
    while (cut > 0 && (static_cast<unsigned char>(out.text[cut]) & 0xC0) == 0x80) --cut;
    out.text.resize(cut);
    out.truncated = true;
  }
  return out;
}

// ---------------------------------------------------------------- writing





struct Target {
  fs::path real;  // links resolved as far as the path exists
  bool exists = false;
};

// Where a write named `given` (relative to `base`, which lies in `root`) lands.
// The existing part of the path is resolved with its links, the rest is
// normalised, so neither "..", nor a link, nor a linked parent leads out.
Result<Target> write_target(const fs::path& root, const fs::path& base, const std::string& given, std::string_view outside_text) {
  if (given.empty() || given.find('\0') != std::string::npos) return std::unexpected(Error::invalid("No file was named."));
  const fs::path named = fs::path(given).is_absolute() ? fs::path(given) : base / given;
  std::error_code ec;
  const auto link = fs::symlink_status(named, ec);
  // A dangling link has no target to resolve, so where the write would land could not be judged;
  // it is refused before weakly_canonical treats it as a new file.
  if (!ec && fs::is_symlink(link) && !fs::exists(named, ec)) return std::unexpected(Error::msg("The file is a broken link: " + given));
  const fs::path real = fs::weakly_canonical(named, ec);
  if (ec) return std::unexpected(Error::msg("The path cannot be resolved: " + given));
  // Judged against base, which for notes is narrower than the library; the next check is made from
  // root, so the library's own folders are recognised under either base.
  if (!inside(base, real)) return std::unexpected(Error::msg(std::string(outside_text) + given));
  PL_TRY(not_own_folder(root, real, given));
  // Inside the library too: never git's configuration or hooks.
  if (auto g = paperloom_core::files::guard_floor(real); !g) return std::unexpected(g.error());
  Target t{real, false};
  // Remembered from before the write: write_note refuses an existing file by it, and write_whole
  // reports from it whether the file is new.
  t.exists = fs::exists(real, ec);
  if (t.exists && !fs::is_regular_file(real, ec)) return std::unexpected(Error::msg("Not a file: " + given));
  return t;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". find must not be empty, or the
// search would never move on; apply_edits rejects that case first.
std::size_t occurrences(std::string_view text, std::string_view find) {
  std::size_t n = 0;
  for (std::size_t at = text.find(find); at != std::string_view::npos; at = text.find(find, at + find.size())) ++n;
  return n;
}

// Applies the edits in order, each to the result of the one before, on a copy of the text. With "a
// b", changing a to b gives "b b", and a second edit looking for "b" is then refused because it
// occurs twice. The first failure discards the whole batch.
Result<std::string> apply_edits(std::string text, const std::vector<TextEdit>& edits) {
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const auto& e = edits[i];
    const std::string which = "Edit " + std::to_string(i + 1) + ": ";
    if (e.find.empty()) return std::unexpected(Error::invalid(which + "the text to replace is empty."));
    const std::size_t n = occurrences(text, e.find);
    if (n == 0) return std::unexpected(Error::msg(which + "the text to replace is not in the file."));
    if (n > 1) {
      return std::unexpected(Error::msg(which + "the text to replace occurs " + std::to_string(n) +
                                        " times; include more of the text around it so that it is unique."));
    }
    text.replace(text.find(e.find), e.find.size(), e.replace);
  }
  return text;
}

// Makes missing parent folders, so a new file may name a folder that does not exist yet. t must
// come from write_target, since the location is not checked again here.
Result<FileWritten> write_whole(const Library& library, const fs::path& root, const Target& t, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(t.real.parent_path(), ec);
  if (ec) return std::unexpected(Error::msg("The folder cannot be made: " + ec.message()));
  auto w = library.write(t.real, bytes);
  if (!w) return std::unexpected(Error::msg("The file cannot be written: " + w.error().display()));
  return FileWritten{fs::relative(t.real, root).generic_string(), !t.exists, bytes.size()};
}

// The shared body of edit_file and edit_note: edits change an existing text
// file; `content` creates the file or replaces all of it.
Result<FileWritten> edit_in(const Library& library, const fs::path& root, const fs::path& base, const Edit& a,
                            std::string_view outside_text) {
  const bool has_edits = a.edits && !a.edits->empty();
  // Equal means both or neither was given. An empty list of edits counts as none, so an empty list
  // together with content is accepted as a plain replacement.
  if (has_edits == a.content.has_value()) return std::unexpected(Error::invalid("Give either edits or the whole content, not both and not neither."));
  PL_ASSIGN_OR_RETURN(const Target t, write_target(root, base, a.path, outside_text));
  if (a.content) {
    if (!paperloom_core::text::is_valid_utf8(*a.content)) return std::unexpected(Error::invalid("The content is not valid UTF-8."));
    return write_whole(library, root, t, *a.content);
  }
  if (!t.exists) return std::unexpected(Error::msg("No such file in the library: " + a.path + " (give the whole content to create it)"));
  auto bytes = paperloom_core::files::read_all(t.real);
  if (!bytes) return std::unexpected(Error::msg("The file cannot be read: " + bytes.error().display()));
  // Refused rather than repaired as in reading: writing repaired text back would change bytes the
  // edits never named.
  if (!paperloom_core::text::is_valid_utf8(*bytes)) return std::unexpected(Error::msg("Not a text file: " + a.path));
  PL_ASSIGN_OR_RETURN(std::string changed, apply_edits(*bytes, *a.edits));
  // Reached when the replacements equal what they replace or cancel each other out; the file is
  // then not rewritten.
  if (changed == *bytes) return std::unexpected(Error::msg("The edits change nothing in " + a.path + "."));
  return write_whole(library, root, t, changed);
}

constexpr std::string_view kOutsideLibrary = "The file is outside the library: ";
constexpr std::string_view kOutsideNotes = "The note is outside the notes folder: ";

// The notes folder of the library; it must itself lie in the library.
Result<fs::path> notes_folder(const fs::path& root) {
  std::error_code ec;
  // weakly_canonical accepts a folder that does not exist yet, which write_whole creates with the
  // first note. A "notes" link that leads out of the library is refused here.
  const fs::path notes = fs::weakly_canonical(root / "notes", ec);
  if (ec || !inside(root, notes)) return std::unexpected(Error::msg("The library's notes folder lies outside the library."));
  return notes;
}

// Adds .md only when the name has no extension: "plan" becomes "plan.md", "plan.txt" stays as it
// is.
std::string with_md(std::string path) {
  if (fs::path(path).extension().empty()) path += ".md";
  return path;
}

}  // namespace

Result<FileText> read_file(const Library& library, const std::string& root_path, const std::string& path) {
  return read_file_in(library, root_path, path);
}

Result<FileWritten> edit_file(const Library& library, const std::string& root_path, const Edit& a) {
  PL_ASSIGN_OR_RETURN(const fs::path root, canonical_library(library, root_path));
  return edit_in(library, root, root, a, kOutsideLibrary);
}

Result<FileWritten> edit_note(const Library& library, const std::string& root_path, const Edit& a) {
  PL_ASSIGN_OR_RETURN(const fs::path root, canonical_library(library, root_path));
  PL_ASSIGN_OR_RETURN(const fs::path notes, notes_folder(root));
  // Works on a copy with the completed name, so the file that is looked up and the name shown in
  // errors agree. A relative path starts at the notes folder: "plan" means notes/plan.md.
  Edit named = a;
  named.path = with_md(a.path);
  return edit_in(library, root, notes, named, kOutsideNotes);
}

Result<FileWritten> write_note(const Library& library, const std::string& root_path, const std::string& given,
                               const std::string& content) {
  PL_ASSIGN_OR_RETURN(const fs::path root, canonical_library(library, root_path));
  PL_ASSIGN_OR_RETURN(const fs::path notes, notes_folder(root));
  const std::string path = with_md(given);
  PL_ASSIGN_OR_RETURN(const Target t, write_target(root, notes, path, kOutsideNotes));
  // Creates only; an existing note is left alone and the message points to edit_note. The name
  // shown includes the .md that was added.
  if (t.exists) return std::unexpected(Error::msg("A note of that name exists already: " + path + " (edit_note changes it)"));
  if (!paperloom_core::text::is_valid_utf8(content)) return std::unexpected(Error::invalid("The content is not valid UTF-8."));
  return write_whole(library, root, t, content);
}

}  // namespace paperloom_lib::assistant::files
