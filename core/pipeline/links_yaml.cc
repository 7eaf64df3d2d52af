/*
 * Writes and reads the links.yaml text line by line, without a YAML parser. remove_link_from_yaml
 * joins both directions: it reads the file through parse_links_yaml, drops one entry and stores
 * what build_links_yaml makes of the rest. The escapes build_links_yaml adds are the ones unquote
 * takes off, so the two must change together.
 */
#include "core/pipeline/links_yaml.h"

#include <algorithm>

#include "core/pipeline/atomic.h"
#include "core/pipeline/json_util.h"

namespace paperloom_core::pipeline::links_yaml {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Removes the quotes only as a matching pair; a lone quote stays part of the value. Between double
// quotes a backslash is dropped before another backslash or a double quote and kept before other
// characters, so a\"b becomes a"b while a\n stays as it is.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string_view inner = v.substr(1, v.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '\\' || inner[i + 1] == '"')) {
        out.push_back(inner[++i]);
      } else {
        out.push_back(inner[i]);
      }
    }
    return out;
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

}  // namespace

std::string build_links_yaml(const std::vector<std::string>& links) {
  if (links.empty()) return "links: []\n";
  std::string out = "links:\n";
  for (const auto& link : links) {
    out += "  - \"";
    for (char c : link) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else {
        out.push_back(c);
      }
    }
    out += "\"\n";
  }
  return out;
}

std::vector<std::string> parse_links_yaml(std::string_view text) {
  std::vector<std::string> out;
  // True while the lines read belong to the list; items met while it is false are ignored.
  bool open = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view t = trim(line);
    if (t.empty()) continue;
    if (t.starts_with("links:")) {
      const std::string_view rest = trim(t.substr(6));
      if (rest.empty()) {
        open = true;
      } else if (rest == "[]") {
        return {};
      } else {
        open = false;  // an inline list: its values are not read
      }
      continue;
    }
    if (!open) continue;
    if (t.front() == '-') {
      std::string value = unquote(trim(t.substr(1)));
      // Trimmed a second time because the quotes may have enclosed blanks: ' ' adds nothing.
      std::string_view v = trim(value);
      if (!v.empty()) out.emplace_back(v);
    } else if (!is_blank(line.front())) {
      open = false;  // a new top-level key ends the list
    }
  }
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<bool> remove_link_from_yaml(const std::filesystem::path& folder, std::string_view link) {
  const auto file = folder / kFileName;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) || ec) return false;
  auto text = json_util::read_file(file);
  if (!text) return fail(Error::io(text.error()));
  auto links = parse_links_yaml(*text);
  const auto before = links.size();
  // The comparison is with the unquoted, trimmed values, so `link` must be given in that bare
  // form.
  std::erase(links, std::string(link));
  if (links.size() == before) return false;
  if (auto w = atomic::write_atomic_sync(file, build_links_yaml(links)); !w) return fail(Error::io(w.error()));
  return true;
}

}  // namespace paperloom_core::pipeline::links_yaml
