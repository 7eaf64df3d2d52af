// The assistant's saved chats: one JSON file per thread in the library's
// `.paperloom/ai/threads`, large pictures and files beside it in a folder
// "<name>.blobs". The page decides what goes into a file; these commands only
// move whole files in and out of that one folder. Names are plain file names
// (no separators, no ".."), no folder on the way may be a link, and a file that
// is a link is neither read nor replaced. Every write replaces its file
// atomically, and a thread's blobs are written before the file that names them,
// so a crash leaves the old thread or the new one whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_lib::assistant::threads {

// The library's folder for a root the page named, or the message for the user
// when it names no library (the command layer's check, passed in).
using LibraryRoot = paperloom_core::Result<std::filesystem::path> (*)(const std::string& root_path);

struct Blob {
  std::string name;
  std::string text;
};

struct ThreadFile {
  std::string name;
  std::string text;
};

// Every thread file of the library, sorted by name; none before the first chat.
paperloom_core::Result<std::vector<ThreadFile>> list(LibraryRoot library, const std::string& root_path);
// One blob of the thread file `name`.
paperloom_core::Result<ThreadFile> blob(LibraryRoot library, const std::string& root_path, const std::string& name,
                                        const std::string& blob);
// Writes a thread: its blobs first, then the file; blobs it no longer names go.
// Answers the file's name.
paperloom_core::Result<std::string> write(LibraryRoot library, const std::string& root_path, const std::string& name,
                                          std::string_view text, const std::vector<Blob>& blobs);
// Removes a thread's file and its blobs; false when nothing was there.
paperloom_core::Result<bool> remove(LibraryRoot library, const std::string& root_path, const std::string& name);
// Puts a file that does not read as a chat aside as "<name>.corrupt", so that
// it is neither lost nor read again; answers the new name.
paperloom_core::Result<std::string> set_aside(LibraryRoot library, const std::string& root_path, const std::string& name);

}  // namespace paperloom_lib::assistant::threads
