#include "app/universe/sync_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "core/json/shape.h"
#include "core/text/unicode.h"

namespace paperloom_lib::universe::sync_status {

namespace json = paperloom_core::json;
namespace uni = paperloom_core::text::unicode;
using paperloom_core::Error;
using paperloom_core::Result;

namespace {

Error bad(std::string text) { return Error::json(std::move(text)); }

Result<std::string> text_at(const Json& v, std::string_view key) {
  if (!v.is_string()) return std::unexpected(bad(fmt::format("invalid type: {}, expected a string for `{}`", json::describe(v), key)));
  return v.get<std::string>();
}

Result<std::optional<std::string>> opt_text_at(const Json* v, std::string_view key) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  auto t = text_at(*v, key);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

// The values of a record given as an object (by key) or as an array (by position).
Result<std::vector<const Json*>> members(const Json& v, std::string_view record, std::initializer_list<std::string_view> keys) {
  std::vector<const Json*> out;
  if (v.is_array()) {
    if (v.size() != keys.size()) {
      return std::unexpected(bad(fmt::format("invalid length {}, expected {} elements for {}", v.size(), keys.size(), record)));
    }
    for (const auto& e : v) out.push_back(&e);
    return out;
  }
  if (!v.is_object()) return std::unexpected(bad(fmt::format("invalid type: {}, expected struct {}", json::describe(v), record)));
  for (auto k : keys) {
    auto it = v.find(std::string(k));
    out.push_back(it == v.end() ? nullptr : &*it);
  }
  return out;
}

Error missing(std::string_view key) { return bad(fmt::format("missing field `{}`", key)); }

bool parse_u32(std::string_view s, std::uint32_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  const auto* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc() && p == end;
}

bool has_bad_char(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = uni::next_char(s, i);
    if (uni::is_whitespace(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

bool is_valid_remote_part(std::string_view s) { return !s.empty() && s[0] != '-' && !has_bad_char(s); }

void LoopSyncInfo::apply(GitSyncStatus& s) const {
  s.last_pull_at = last_pull_at;
  s.last_push_at = last_push_at;
  s.paused = paused;
  if (last_commit_error) {
    s.last_error = *last_commit_error;
    s.error_kind = "commit";
  } else if (paused) {
    s.last_error = "Local and remote changes conflict.";
    s.error_kind = "conflict";
  } else if (last_push_error) {
    s.last_error = *last_push_error;
    s.error_kind = "push";
  } else if (last_pull_error) {
    s.last_error = *last_pull_error;
    s.error_kind = "pull";
  } else {
    s.last_error.reset();
    s.error_kind.reset();
  }
}

std::string_view state_name(GitSyncState s) { return json::variant_name(s); }

GitSyncState state_of(bool upstream_resolves, std::uint32_t ahead, std::uint32_t behind) {
  if (!upstream_resolves) return GitSyncState::NoUpstream;
  static constexpr GitSyncState by_code[] = {GitSyncState::InSync, GitSyncState::Ahead, GitSyncState::Behind,
                                             GitSyncState::Diverged};
  return by_code[(behind != 0 ? 2 : 0) + (ahead != 0 ? 1 : 0)];
}

Json to_json(const GitSyncStatus& s) { return json::write(s); }

Json to_json(const ConflictedFile& f) { return json::write(f); }

Json to_json(const std::optional<MergePreview>& p) { return json::write(p); }

Result<Resolved> read_resolved(const Json& v) {
  if (!v.is_object()) return std::unexpected(bad(fmt::format("invalid type: {}, expected internally tagged enum Resolved", json::describe(v))));
  auto k = v.find("kind");
  if (k == v.end()) return std::unexpected(missing("kind"));
  auto kind = text_at(*k, "kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == "ours") return Resolved{Resolved::Kind::Ours, {}};
  if (*kind == "theirs") return Resolved{Resolved::Kind::Theirs, {}};
  if (*kind == "deleted") return Resolved{Resolved::Kind::Deleted, {}};
  if (*kind == "text") {
    auto t = v.find("text");
    if (t == v.end()) return std::unexpected(missing("text"));
    auto text = text_at(*t, "text");
    if (!text) return std::unexpected(std::move(text.error()));
    return Resolved{Resolved::Kind::Text, std::move(*text)};
  }
  return std::unexpected(
      bad(fmt::format("unknown variant `{}`, expected one of `ours`, `theirs`, `deleted`, `text`", *kind)));
}

Result<FileResolution> read_file_resolution(const Json& v) {
  auto m = members(v, "FileResolution", {"path", "resolved", "copyOursTo", "copyTheirsTo"});
  if (!m) return std::unexpected(std::move(m.error()));
  const auto& f = *m;
  if (f[0] == nullptr) return std::unexpected(missing("path"));
  if (f[1] == nullptr) return std::unexpected(missing("resolved"));
  FileResolution out;
  auto path = text_at(*f[0], "path");
  if (!path) return std::unexpected(std::move(path.error()));
  out.path = std::move(*path);
  auto resolved = read_resolved(*f[1]);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  out.resolved = std::move(*resolved);
  auto ours = opt_text_at(f[2], "copyOursTo");
  if (!ours) return std::unexpected(std::move(ours.error()));
  auto theirs = opt_text_at(f[3], "copyTheirsTo");
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  out.copy_ours_to = std::move(*ours);
  out.copy_theirs_to = std::move(*theirs);
  return out;
}

Result<UniverseGitMergeResolvedArgs> read_merge_resolved_args(const Json& v) {
  auto m = members(v, "UniverseGitMergeResolvedArgs", {"rootPath", "head", "upstream", "resolutions"});
  if (!m) return std::unexpected(std::move(m.error()));
  const auto& f = *m;
  static constexpr std::string_view keys[] = {"rootPath", "head", "upstream", "resolutions"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (f[i] == nullptr) return std::unexpected(missing(keys[i]));
  }
  UniverseGitMergeResolvedArgs out;
  std::string* texts[] = {&out.root_path, &out.head, &out.upstream};
  for (std::size_t i = 0; i < 3; ++i) {
    auto t = text_at(*f[i], keys[i]);
    if (!t) return std::unexpected(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  if (!f[3]->is_array()) {
    return std::unexpected(bad(fmt::format("invalid type: {}, expected a sequence for `resolutions`", json::describe(*f[3]))));
  }
  for (const auto& e : *f[3]) {
    auto r = read_file_resolution(e);
    if (!r) return std::unexpected(std::move(r.error()));
    out.resolutions.push_back(std::move(*r));
  }
  return out;
}

Json MergeResolvedArgsShape::shape() {
  const Json text{{"type", "string"}};
  const Json maybe_text{{"type", "string"}, {"nullable", true}};
  auto plain = [](std::string_view kind, std::string_view name) {
    return json::tagged_variant("kind", kind, json::record_shape(name, {}));
  };
  Json resolved = json::union_shape(
      "Resolved", "kind",
      {plain("ours", "ResolvedOurs"), plain("theirs", "ResolvedTheirs"), plain("deleted", "ResolvedDeleted"),
       json::tagged_variant("kind", "text",
                            json::record_shape("ResolvedText", {json::field_shape("text", "required", text)}))});
  Json file = json::record_shape("FileResolution", {json::field_shape("path", "required", text),
                                                    json::field_shape("resolved", "required", std::move(resolved)),
                                                    json::field_shape("copyOursTo", "optional", maybe_text),
                                                    json::field_shape("copyTheirsTo", "optional", maybe_text)});
  return json::record_shape(
      "UniverseGitMergeResolvedArgs",
      {json::field_shape("rootPath", "required", text), json::field_shape("head", "required", text),
       json::field_shape("upstream", "required", text),
       json::field_shape("resolutions", "required", Json{{"type", "array"}, {"items", std::move(file)}})});
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_left_right(std::string_view text) {
  const auto parts = uni::split_whitespace(text);
  if (parts.size() != 2) return std::nullopt;
  std::uint32_t a = 0, b = 0;
  if (!parse_u32(parts[0], a) || !parse_u32(parts[1], b)) return std::nullopt;
  return std::pair{a, b};
}

std::vector<std::string> sanitize_peer_heads(const std::vector<std::string>& heads) {
  std::vector<std::string> out;
  for (const auto& h : heads) {
    if (out.size() >= 16) break;
    std::string t = uni::ascii_lower(uni::trim(h));
    if (t.size() < 7 || t.size() > 64) continue;
    if (!std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) continue;
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view c = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (c.empty() || c == "." || c == "..") return false;
    const std::string lower = uni::ascii_lower(c);
    if (lower == ".git" || lower == ".paperloom") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::uint32_t count_porcelain_changes(std::string_view text) {
  std::uint64_t n = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!uni::trim(line).empty() && !line.starts_with("## ")) ++n;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace paperloom_lib::universe::sync_status

namespace paperloom_lib::universe {

paperloom_core::Result<std::pair<std::string, std::string>> validate_remote(std::string_view name, std::string_view url) {
  namespace uni = paperloom_core::text::unicode;
  const std::string n(uni::trim(name));
  const std::string u(uni::trim(url));
  if (!sync_status::is_valid_remote_part(n)) return std::unexpected(paperloom_core::Error::msg("Invalid remote name."));
  if (!sync_status::is_valid_remote_part(u)) return std::unexpected(paperloom_core::Error::msg("Invalid remote URL."));
  return std::pair{n, u};
}

}  // namespace paperloom_lib::universe
