// The assistant's file tools: reading a text file of the library, and changing
// or creating a file of the library or a note of its notes folder. Paths are
// taken relative to the library (or the notes folder); links are resolved and
// the result must still lie inside, outside the library's own folders, and past
// the credential guard. Writes replace the file atomically, so a crash leaves
// the old file or the new one whole. The page asks the user before any write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_lib::assistant::files {

// What the command layer lends the file tools: its check that a root the page
// named is a library (the library's folder, or the message for the user), and
// its whole-file writer, which tells the file watches that the change is this
// program's own.
struct Library {
  paperloom_core::Result<std::filesystem::path> (*root)(const std::string& root_path) = nullptr;
  std::function<paperloom_core::Status(const std::filesystem::path& path, std::string_view bytes)> write;
};

struct FileText {
  std::string path;  // relative to the library, as resolved
  std::string text;
  bool truncated = false;
};

// One find-and-replace: `find` must occur exactly once, so the edit lands where
// the model meant it and nowhere else.
struct TextEdit {
  std::string find;
  std::string replace;
};

// Edits change an existing text file; `content`, the whole new text, creates the
// file or replaces all of it.
struct Edit {
  std::string path;
  std::optional<std::vector<TextEdit>> edits;
  std::optional<std::string> content;
};

struct FileWritten {
  std::string path;  // relative to the library, as resolved
  bool created = false;
  std::uint64_t bytes = 0;
};

paperloom_core::Result<FileText> read_file(const Library& library, const std::string& root_path, const std::string& path);
paperloom_core::Result<FileWritten> edit_file(const Library& library, const std::string& root_path, const Edit& edit);
// The same in the notes folder; a path without an extension names a ".md" note.
paperloom_core::Result<FileWritten> edit_note(const Library& library, const std::string& root_path, const Edit& edit);
// A new note: an existing one is never overwritten here (edit_note changes notes).
paperloom_core::Result<FileWritten> write_note(const Library& library, const std::string& root_path, const std::string& path,
                                               const std::string& content);

}  // namespace paperloom_lib::assistant::files
