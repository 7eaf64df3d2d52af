/*
 * Answers the front end with this computer's host name, or null when there is none worth showing.
 * The command reads the name from the system and checks its encoding; tidy_host_name then does the
 * trimming on plain text, apart from any system call.
 */
#include "app/commands/device.h"

#include <unistd.h>

#include <climits>
#include <vector>

#include "app/commands/args.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::device {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<std::optional<std::string>> device_host_name(CommandContext&, const NoArgs&) {
#ifdef HOST_NAME_MAX
  std::vector<char> buf(HOST_NAME_MAX + 1, '\0');
#else
  std::vector<char> buf(256, '\0');
#endif
  // One byte less than the buffer is offered, so the last byte stays zero and the string below
  // ends even if a long name was cut without a terminator.
  if (gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  const std::string raw(buf.data());  // up to the first NUL
  if (!paperloom_core::text::is_valid_utf8(raw)) return std::nullopt;
  return tidy_host_name(raw);
}

}  // namespace

std::optional<std::string> tidy_host_name(std::string_view raw) {
  std::string_view s = trim(raw);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.ends_with(".local")) s.remove_suffix(6);
  else if (s.ends_with(".localdomain")) s.remove_suffix(12);
  s = trim(s);
  // This check comes last because shortening can produce the refused name: "localhost.localdomain"
  // is "localhost" only by now.
  if (s.empty() || equals_ascii_nocase(s, "localhost")) return std::nullopt;
  return std::string(s);
}

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"device_host_name", Mode::Sync, command<&device_host_name>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::device
