// Namespace paperloom_lib::commands::fs, the path its callers name; it lives in app/files/.
// Text decoding of files the front end opens: UTF-8 as it is, anything else
// through encoding detection and a WHATWG-style lossy decode.
#include <iconv.h>
#include <uchardet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string>

#include "app/files/fs.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::fs {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

using paperloom_core::text::append_utf8;

// windows-1252 as the Encoding Standard defines it: every byte maps, 0x80-0x9F
// through the table (the five unassigned ones to the C1 controls), the rest to
// the code point of the same number. iconv's CP1252 refuses those five bytes.
std::string decode_windows_1252(std::string_view bytes) {
  static constexpr std::array<char32_t, 32> k80 = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (unsigned char c : bytes) {
    append_utf8(out, c >= 0x80 && c < 0xA0 ? k80[c - 0x80] : char32_t(c));
  }
  return out;
}

// Decodes through iconv, turning each undecodable byte into U+FFFD.
std::string decode_iconv(const char* charset, std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return decode_windows_1252(bytes);
  const std::size_t unit = std::string_view(charset).starts_with("UTF-16") ? 2 : 1;
  std::string out;
  std::string buffer(4096, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ, or EINVAL for an incomplete sequence at the end: one byte becomes
    // U+FFFD and decoding goes on after it.
    // UTF-16 goes on at the next code unit, so the rest stays aligned.
    const std::size_t skip = std::min(in_left, unit);
    out += kReplacement;
    in += skip;
    in_left -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = buffer.data();
  std::size_t dst_left = buffer.size();
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer.data(), buffer.size() - dst_left);
  iconv_close(cd);
  return out;
}

// The detector's guess as an encoding of the Encoding Standard (by its iconv
// name). Guesses outside the standard fall back to windows-1252, as browsers do.
std::string whatwg_encoding(std::string guess) {
  std::transform(guess.begin(), guess.end(), guess.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 33> kMap = {{
      {"UTF-8", "UTF-8"},
      {"UTF-16", "UTF-16LE"},
      {"UTF-16LE", "UTF-16LE"},
      {"UTF-16BE", "UTF-16BE"},
      {"WINDOWS-1250", "WINDOWS-1250"},
      {"WINDOWS-1251", "WINDOWS-1251"},
      {"WINDOWS-1253", "WINDOWS-1253"},
      {"WINDOWS-1254", "WINDOWS-1254"},
      {"WINDOWS-1255", "WINDOWS-1255"},
      {"WINDOWS-1256", "WINDOWS-1256"},
      {"WINDOWS-1257", "WINDOWS-1257"},
      {"WINDOWS-1258", "WINDOWS-1258"},
      {"ISO-8859-2", "ISO-8859-2"},
      {"ISO-8859-3", "ISO-8859-3"},
      {"ISO-8859-4", "ISO-8859-4"},
      {"ISO-8859-5", "ISO-8859-5"},
      {"ISO-8859-6", "ISO-8859-6"},
      {"ISO-8859-7", "ISO-8859-7"},
      {"ISO-8859-8", "ISO-8859-8"},
      {"ISO-8859-9", "WINDOWS-1254"},
      {"ISO-8859-10", "ISO-8859-10"},
      {"ISO-8859-11", "WINDOWS-874"},
      {"TIS-620", "WINDOWS-874"},
      {"ISO-8859-13", "ISO-8859-13"},
      {"ISO-8859-15", "ISO-8859-15"},
      {"KOI8-R", "KOI8-R"},
      {"IBM866", "IBM866"},
      {"MAC-CYRILLIC", "MAC-CYRILLIC"},
      {"SHIFT_JIS", "SHIFT_JIS"},
      {"EUC-JP", "EUC-JP"},
      {"ISO-2022-JP", "ISO-2022-JP"},
      {"BIG5", "BIG5-HKSCS"},
      {"EUC-KR", "CP949"},
  }};
  for (const auto& [from, to] : kMap) {
    if (guess == from) return std::string(to);
  }
  if (guess == "UHC") return "CP949";
  if (guess == "GB18030" || guess == "GB2312" || guess == "GBK") return "GB18030";
  return "WINDOWS-1252";  // also ASCII and ISO-8859-1, which the standard reads as windows-1252
}

std::string detect(std::string_view bytes) {
  uchardet_t detector = uchardet_new();
  std::string guess;
  if (uchardet_handle_data(detector, bytes.data(), bytes.size()) == 0) {
    uchardet_data_end(detector);
    if (const char* name = uchardet_get_charset(detector); name != nullptr) guess = name;
  }
  uchardet_delete(detector);
  return whatwg_encoding(guess);
}

}  // namespace

std::string decode_charset(std::string_view label, std::string_view bytes) {
  std::string name;
  for (unsigned char c : label) {
    if (c != ' ' && c != '\t') name.push_back(static_cast<char>(std::tolower(c)));
  }
  if (name.empty() || name == "utf-8" || name == "utf8" || name == "unicode-1-1-utf-8") {
    return paperloom_core::text::to_valid_utf8(bytes);
  }
  static constexpr std::array<std::string_view, 9> kWindows1252 = {
      "iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii", "windows-1252", "cp1252", "iso_8859-1"};
  if (std::find(kWindows1252.begin(), kWindows1252.end(), name) != kWindows1252.end()) {
    return decode_windows_1252(bytes);
  }
  static constexpr std::array<std::string_view, 7> kShiftJis = {"shift_jis", "shift-jis", "sjis", "ms_kanji",
                                                                "windows-31j", "x-sjis", "csshiftjis"};
  if (std::find(kShiftJis.begin(), kShiftJis.end(), name) != kShiftJis.end()) return decode_iconv("CP932", bytes);
  std::string upper;
  for (char c : name) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  iconv_t probe = iconv_open("UTF-8", upper.c_str());
  if (probe == reinterpret_cast<iconv_t>(-1)) return paperloom_core::text::to_valid_utf8(bytes);
  iconv_close(probe);
  return decode_iconv(upper.c_str(), bytes);
}

std::string decode_text_bytes(std::string_view bytes) {
  if (paperloom_core::text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string encoding = detect(bytes);
  if (encoding == "WINDOWS-1252") {
    // Mac OS Roman text is read as windows-1252 by detectors; its curly double
    // quotes (0xD2, 0xD3) without any windows-1252 punctuation give it away.
    constexpr std::string_view kCp1252Punct = "\x82\x84\x85\x91\x92\x93\x94\x96\x97";
    const bool has_cp1252_punct = bytes.find_first_of(kCp1252Punct) != std::string_view::npos;
    if (!has_cp1252_punct && bytes.find('\xD2') != std::string_view::npos &&
        bytes.find('\xD3') != std::string_view::npos) {
      encoding = "MACINTOSH";
    }
  }
  std::string_view body = bytes;
  if (body.size() >= 3 && body.starts_with("\xEF\xBB\xBF")) {
    encoding = "UTF-8";
    body.remove_prefix(3);
  } else if (body.starts_with("\xFF\xFE")) {
    encoding = "UTF-16LE";
    body.remove_prefix(2);
  } else if (body.starts_with("\xFE\xFF")) {
    encoding = "UTF-16BE";
    body.remove_prefix(2);
  }
  if (encoding == "UTF-8") return paperloom_core::text::to_valid_utf8(body);
  if (encoding == "WINDOWS-1252") return decode_windows_1252(body);
  return decode_iconv(encoding.c_str(), body);
}

}  // namespace paperloom_lib::commands::fs
