// The citation data compiled into the program: the CSL processor's script, the
// built-in style documents and the locale files.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace paperloom_core::citations::data {

struct EmbeddedFile {
  const char* name;  // file name: "apa.csl", "locales-en-US.xml", "processor.js", ...
  const char* begin;
  const char* end;
  std::string_view view() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;

// A file by name; empty when there is none.
std::string_view file(std::string_view name);

// The locale files, in file-name order.
std::span<const EmbeddedFile> locale_files();

}  // namespace paperloom_core::citations::data
