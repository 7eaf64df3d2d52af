// Namespace paperloom_lib::commands::latex, the path its callers name; it lives in app/export/.
#include "app/export/latex_helpers.h"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "core/text/unicode.h"

namespace paperloom_lib::commands::latex {
namespace {

namespace fs = std::filesystem;

// A fixed ASCII set, independent of the locale. std::isspace would be undefined for the negative
// char values that UTF-8 bytes can take.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text, so it lives no longer than that text. Blank input
// gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Each line of the output without its line break (a carriage return before it
// dropped), trimmed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // f returns false to stop early. Text ending in a line break yields one last empty line, and
  // empty text yields a single empty line, so f must accept blanks.
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(trim(line))) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

template <class T>
std::optional<T> read_int(std::string_view s) {
  // from_chars takes no leading plus, so one is dropped for unsigned types: "+7" reads as 7. A
  // minus still fails there, so "-3" is no line number.
  if constexpr (std::is_unsigned_v<T>) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  T v{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12a" and values out of range for T give nothing, not a
  // partial result.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// from_chars ignores the locale, so "72.27" reads the same where the decimal sign is a comma.
std::optional<double> read_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A key with nothing after it gives an empty view, distinct from the nullopt of a line that lacks
// the key.
std::optional<std::string_view> after_key(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  return trim(line.substr(key.size()));
}

}  // namespace

std::string tex_path() {
  std::vector<std::string> parts = {"/Library/TeX/texbin",
                                    "/usr/local/texlive/2025/bin/universal-darwin",
                                    "/usr/local/texlive/2024/bin/universal-darwin",
                                    "/usr/local/texlive/2023/bin/universal-darwin",
                                    "/usr/local/bin",
                                    "/opt/homebrew/bin"};
  if (const char* env = std::getenv("PATH"); env != nullptr && *env != '\0' &&
                                              paperloom_core::text::unicode::is_valid(env)) {
    std::string_view rest(env);
    for (;;) {
      const auto colon = rest.find(':');
      const auto piece = rest.substr(0, colon);
      // An empty entry in PATH means the current folder, so dropping it keeps that folder out of
      // the search: "/usr/bin::/bin" adds just /usr/bin and /bin.
      if (!piece.empty()) parts.emplace_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back(':');
    out += p;
  }
  return out;
}

std::optional<fs::file_time_type> pdf_mtime(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

bool stale_build_state(std::string_view out, std::string_view engine_log) {
  return out.find("previous invocation") != std::string_view::npos || out.find("Nothing to do") != std::string_view::npos ||
         out.find("up-to-date") != std::string_view::npos ||
         engine_log.find("File ended while scanning use of \\@newl@bel") != std::string_view::npos ||
         engine_log.find("File ended while scanning use of \\@writefile") != std::string_view::npos;
}

void append_engine_log(std::string& log, std::string_view stem, std::string_view engine_log) {
  // Trimming serves this test alone; the log is appended with its whitespace intact.
  if (trim(engine_log).empty()) return;
  log += "\n\n===== ";
  log += stem;
  log += ".log =====\n";
  log += engine_log;
}

// Line and column count only after a non-empty input, and a field once set is kept. "Line:5,
// Input:a.tex, Line:7, Column:2" gives a.tex, 7, 2.
SynctexEdit parse_synctex_edit(std::string_view output) {
  SynctexEdit e;
  for_each_line(output, [&](std::string_view line) {
    if (auto v = after_key(line, "Input:")) {
      if (!e.input && !v->empty()) e.input = std::string(*v);
    } else if (auto l = after_key(line, "Line:")) {
      if (e.input && !e.line) e.line = read_int<std::uint32_t>(*l);
    } else if (auto c = after_key(line, "Column:")) {
      if (e.input && !e.column) e.column = read_int<std::int32_t>(*c);
    }
    // Stops once all three are known, so later records are not read.
    return !(e.input && e.line && e.column);
  });
  return e;
}

std::optional<SynctexViewHit> parse_synctex_view(std::string_view output) {
  std::optional<SynctexViewHit> hit;
  for_each_line(output, [&](std::string_view line) {
    if (auto p = after_key(line, "Page:")) {
      // A page that cannot be read leaves hit empty, so its coordinates are skipped and the next
      // readable page opens the record.
      if (hit) return false;  // the first record wins
      if (line.size() >= 5) {
        if (auto page = read_int<std::uint32_t>(*p)) {
          hit = SynctexViewHit{};
          hit->page = *page;
        }
      }
      return true;
    }
    if (!hit) return true;
    // Keys are case-sensitive: "h:" and "H:" fill different fields.
    static constexpr std::pair<std::string_view, std::optional<double> SynctexViewHit::*> kKeys[] = {
        {"x:", &SynctexViewHit::x}, {"y:", &SynctexViewHit::y},     {"h:", &SynctexViewHit::h},
        {"v:", &SynctexViewHit::v}, {"W:", &SynctexViewHit::width}, {"H:", &SynctexViewHit::height}};
    for (const auto& [key, member] : kKeys) {
      if (auto v = after_key(line, key)) {
        (*hit).*member = read_float(*v);
        break;
      }
    }
    return true;
  });
  return hit;
}

std::string canonical_path_string(const fs::path& path) {
  std::error_code ec;
  const auto c = fs::canonical(path, ec);
  return paperloom_core::text::unicode::sanitize(ec ? path.string() : c.string());
}

// The comparison is textual, component by component, so links and ".." must be resolved
// beforehand. With prefix /real/proj, /real/proj/chap/a.tex keeps chap/a.tex to append to root;
// prefix /real/pro does not match.
std::string rebase_onto_root(std::string_view path, std::string_view root, std::string_view prefix) {
  const fs::path p{std::string(path)};
  const fs::path pre{std::string(prefix)};
  auto pi = p.begin();
  for (auto it = pre.begin(); it != pre.end(); ++it, ++pi) {
    // Iterating "/real/proj/" ends with an empty component, which would otherwise be compared with
    // "chap" and fail the match.
    if (it->empty() && std::next(it) == pre.end()) break;  // a trailing "/" of the prefix
    if (pi == p.end() || *pi != *it) return std::string(path);
  }
  fs::path out{std::string(root)};
  for (; pi != p.end(); ++pi) out /= *pi;
  return paperloom_core::text::unicode::sanitize(out.string());
}

}  // namespace paperloom_lib::commands::latex
