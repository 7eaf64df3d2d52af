/*
 * Decides which names may label events, and holds the base ShellHost answers for web view
 * operations, each an error naming the label. A host that overrides those methods can fall back on
 * them for labels it does not know.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/shell/host.h"

namespace paperloom_lib::shell {

// An empty name is refused. "pl:main-window" passes by its letters, colon and hyphen; a space or a
// dot reaches the last return false.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto len = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < len) {
    UChar32 c;
    // Moves i past the whole sequence, malformed ones included.
    U8_NEXT(s, i, len, c);
    if (c < 0) return false;  // not UTF-8
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
    const auto type = u_charType(c);
    // Other numbers count too, so "²" passes.
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) continue;
    return false;
  }
  return true;
}

}  // namespace paperloom_lib::shell

namespace paperloom_lib::shell {

// A shell without web views of its own to drive says so.
Status ShellHost::focus_and_paste(std::string_view webview_label, bool) {
  return std::unexpected(paperloom_core::Error::msg("webview '" + std::string(webview_label) + "' not found"));
}
Status ShellHost::run_script(std::string_view webview_label, std::string) {
  return std::unexpected(paperloom_core::Error::msg("webview '" + std::string(webview_label) + "' not found"));
}
Status ShellHost::set_page_zoom(std::string_view webview_label, double) {
  return std::unexpected(paperloom_core::Error::msg("webview '" + std::string(webview_label) + "' not found"));
}

}  // namespace paperloom_lib::shell
