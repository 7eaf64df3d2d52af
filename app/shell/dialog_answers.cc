// Namespace paperloom_lib::commands::dialog, the path its callers name; it lives in app/shell/.
#include "app/shell/dialog_answers.h"

#include "core/fs/scope.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::dialog {

using shell::DialogAnswer;
using shell::DialogKind;
using shell::DialogRequest;
using shell::PickedItem;
using paperloom_core::Error;
using paperloom_core::Result;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> file_url_to_path(std::string_view url) {
  constexpr std::string_view kPrefix = "file://";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = url.substr(kPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;  // another machine's file
  rest.remove_prefix(slash);
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    // Only a raw "?" or "#" is refused, as it would begin a query or fragment. Written as "%3F" or
    // "%23" it is decoded below and becomes part of the file name.
    if (c == '?' || c == '#') return std::nullopt;
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // A missing digit counts as an invalid one, so an escape cut off at the end, such as "%4",
    // fails the whole URL instead of being kept literally.
    const int hi = i + 1 < rest.size() ? hex_value(rest[i + 1]) : -1;
    const int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    const char byte = static_cast<char>(hi * 16 + lo);
    if (byte == '\0' || byte == '/') return std::nullopt;  // no NUL, no hidden separator
    out.push_back(byte);
    i += 2;
  }
  return out;
}

DialogRequest with_filters(DialogRequest request, const std::optional<std::vector<FileFilter>>& filters) {
  if (!filters) return request;
  for (const auto& f : *filters) request.filters.push_back({f.name, f.extensions});
  return request;
}

std::string path_to_string(const PickedItem& item) {
  return item.is_url ? item.value : paperloom_core::text::to_valid_utf8(item.value);
}

void note_picked(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    // Kept past a restart: a folder picked once (a vault, a Zotero folder, an
    // export folder saved in the settings) stays the researcher's choice.
    if (!p.empty() && p.front() == '/') paperloom_core::files::grant_place(p);
  }
}

Result<std::vector<std::string>> resolve_picked(const std::vector<PickedItem>& items) {
  std::vector<std::string> paths;
  // The first URL of another scheme is remembered while the loop goes on, because a bad file URL
  // later in the list has precedence in the error. One refused item fails the whole call, and the
  // good paths are not returned.
  std::optional<std::string> set_aside;
  for (const auto& item : items) {
    if (!item.is_url) {
      paths.push_back(paperloom_core::text::to_valid_utf8(item.value));
      continue;
    }
    const auto colon = item.value.find(':');
    if (colon != std::string::npos && item.value.compare(0, colon, "file") == 0) {
      auto path = file_url_to_path(item.value);
      if (!path) return std::unexpected(Error::msg("unreadable file URL: " + item.value));
      paths.push_back(paperloom_core::text::to_valid_utf8(*path));
      continue;
    }
    if (!set_aside) set_aside = item.value;
  }
  if (set_aside) return std::unexpected(Error::msg("can't open " + *set_aside));
  return paths;
}

}  // namespace paperloom_lib::commands::dialog
