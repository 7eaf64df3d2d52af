/*
 * Finds the character set that a header value or page declares and turns bytes in a named set into
 * UTF-8. The two of_ functions only cut out a label; decode() normalises it, replaces browser
 * aliases and calls convert(), which goes through ICU to UTF-16 and then writes UTF-8. When
 * convert() returns nothing, decode() reads the bytes as UTF-8, so it has no failure result. The
 * label searches run on a lowercased copy of equal length, so offsets found there also cut the
 * original text.
 */
#include "core/text/charset.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <cctype>

#include "core/text/utf8.h"

namespace paperloom_core::text::charset {
namespace {

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // Removes one pair of matching quotes. The size check keeps a lone quote from counting as both
  // ends; blanks inside the quotes stay.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// The value after "charset=" in a parameter list, up to ";", a quote or a blank.
std::string after_charset(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (std::size_t at = lower.find("charset"); at != std::string::npos; at = lower.find("charset", at + 7)) {
    std::size_t i = at + 7;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
    // The word without "=" is no parameter, so the search goes on behind it.
    if (i >= lower.size() || lower[i] != '=') continue;
    ++i;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
    char quote = 0;
    // An opening quote is stepped over, but the value still ends at the first blank, semicolon or
    // quote of either kind.
    if (i < lower.size() && (lower[i] == '"' || lower[i] == '\'')) quote = lower[i++];
    std::size_t end = i;
    while (end < lower.size() && lower[end] != ';' && lower[end] != quote && lower[end] != ' ' && lower[end] != '\t' &&
           lower[end] != '"' && lower[end] != '\'')
      ++end;
    return std::string(text.substr(i, end - i));
  }
  return {};
}

// The name must be given in lower case, because it is looked up in the lowercased tag. An absent
// attribute and an empty one both give "".
std::string attr_of(std::string_view tag, std::string_view name) {
  std::string lower(tag);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (std::size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
    const char before = at == 0 ? ' ' : lower[at - 1];
    // Without this test "charset" would also be found inside "data-charset".
    if (!std::isspace(static_cast<unsigned char>(before)) && before != '/' && before != '<') continue;
    std::size_t i = at + name.size();
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    if (i >= lower.size() || lower[i] != '=') continue;
    ++i;
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    if (i >= lower.size()) return {};
    if (lower[i] == '"' || lower[i] == '\'') {
      const char q = lower[i++];
      const std::size_t end = lower.find(q, i);
      // With no closing quote, the value runs to the end of the tag.
      return std::string(tag.substr(i, end == std::string::npos ? std::string::npos : end - i));
    }
    std::size_t end = i;
    // Stopping at "/" lets "<meta charset=utf-8/>" give "utf-8".
    while (end < lower.size() && !std::isspace(static_cast<unsigned char>(lower[end])) && lower[end] != '>' &&
           lower[end] != '/')
      ++end;
    return std::string(tag.substr(i, end - i));
  }
  return {};
}

}  // namespace

std::string decode(std::string_view label, std::string_view bytes) {
  std::string name = lower_trimmed(label);
  if (name.empty() || name == "utf-8" || name == "utf8" || name == "unicode-1-1-utf-8") return to_valid_utf8(bytes);
  // The web's Latin-1 is windows-1252: 0x80 to 0x9F are letters and signs, not controls.
  static constexpr std::string_view kWindows1252[] = {"iso-8859-1", "iso8859-1", "latin1",  "l1", "us-ascii",
                                                      "ascii",      "iso_8859-1", "cp1252", "cp819", "ibm819"};
  // The alias has to be replaced here, since convert() takes the name as it stands.
  if (std::find(std::begin(kWindows1252), std::end(kWindows1252), name) != std::end(kWindows1252)) name = "windows-1252";
  return convert(name, bytes).value_or(to_valid_utf8(bytes));
}

std::optional<std::string> convert(std::string_view name, std::string_view bytes) {
  // ucnv_open() needs a terminated string, which a string_view does not promise.
  const std::string converter(name);
  UErrorCode err = U_ZERO_ERROR;
  UConverter* from = ucnv_open(converter.c_str(), &err);
  if (U_FAILURE(err) || from == nullptr) return std::nullopt;
  // Malformed input becomes U+FFFD (the converter's default substitution).
  std::u16string u16(bytes.size() * 2 + 16, u'\0');
  // ucnv_open() can succeed and still leave a warning in err, so the conversion starts with a
  // fresh status.
  err = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(from, reinterpret_cast<UChar*>(u16.data()), static_cast<int32_t>(u16.size()),
                                  bytes.data(), static_cast<int32_t>(bytes.size()), &err);
  // Closed before the status is looked at, so the failure path releases the converter too.
  ucnv_close(from);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  // Must follow the failure check: when the buffer is too small, ICU returns the length it would
  // have needed, not the length written.
  u16.resize(static_cast<std::size_t>(n));
  std::string out;
  out.reserve(u16.size());
  for (std::size_t i = 0; i < u16.size(); ++i) {
    char32_t c = u16[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u16.size() && u16[i + 1] >= 0xDC00 && u16[i + 1] < 0xE000) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra ++i then skips the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (u16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      // A surrogate without its partner has no UTF-8 form, so it becomes the replacement
      // character.
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

std::string of_content_type(std::string_view content_type) {
  // Only the parameters are searched, so a value without ";" names no charset.
  const auto semi = content_type.find(';');
  if (semi == std::string_view::npos) return {};
  return after_charset(content_type.substr(semi + 1));
}

std::string of_html_meta(std::string_view html) {
  // As a browser's pre-scan: only the head's start is looked at.
  const std::string_view head = html.substr(0, 1024);
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (std::size_t at = lower.find("<meta"); at != std::string::npos; at = lower.find("<meta", at + 5)) {
    const std::size_t end = lower.find('>', at);
    // A tag that is cut off by the 1024-byte limit is read as far as it goes.
    const std::string_view tag = head.substr(at, end == std::string::npos ? std::string_view::npos : end - at);
    std::string cs = attr_of(tag, "charset");
    if (cs.empty() && lower_trimmed(attr_of(tag, "http-equiv")) == "content-type") cs = after_charset(attr_of(tag, "content"));
    // A tag that declares nothing, such as a viewport one, is passed over; the first that gives a
    // charset wins.
    if (cs.empty()) continue;
    // Bytes that were read to find this tag are not UTF-16, whatever it says.
    if (lower_trimmed(cs).starts_with("utf-16")) return "utf-8";
    // Returned as the page spells it; decode() does the trimming and lowercasing.
    return cs;
  }
  return {};
}

}  // namespace paperloom_core::text::charset
