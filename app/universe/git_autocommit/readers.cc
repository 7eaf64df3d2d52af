/*
 * Turns the bytes git prints into merge records and checks the user's answers against them. The
 * entries from parse_merge_tree name objects by id, parse_cat_file_batch maps such ids to
 * contents, and conflicted_file joins the two into what the user sees. The same entries then go to
 * check_resolutions, which pairs each with one answer or refuses the whole set. The readers keep
 * no state between calls.
 */
#include "app/universe/git_autocommit/readers.h"

#include <unistd.h>

#include <charconv>
#include <chrono>

#include "core/text/unicode.h"

namespace paperloom_lib::universe::git_autocommit {

namespace uni = paperloom_core::text::unicode;
using sync_status::ConflictedFile;
using sync_status::FileResolution;

namespace {

// Adjacent spaces yield empty fields, so "100644  aaa 1" splits into four parts and fails the
// callers' three-part check.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    const auto sp = s.find(' ', pos);
    out.push_back(s.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  return out;
}

// The whole field must be a number. from_chars doesn't accept a plus sign, so one is dropped
// first: "+2" reads as 2, while "x", "2x" and a value too large for 64 bits give nothing.
std::optional<std::uint64_t> read_size(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<ComputedMerge> parse_merge_tree(std::string_view out) {
  const auto nul = out.find('\0');
  const std::string_view tree_field = out.substr(0, nul);
  std::string_view stream = nul == std::string_view::npos ? std::string_view{} : out.substr(nul + 1);
  ComputedMerge m;
  m.tree = trimmed(uni::sanitize(tree_field));
  if (!is_hex_id(m.tree)) return std::unexpected(Error::msg("git merge-tree didn't print a tree."));
  while (!stream.empty()) {
    const auto end = stream.find('\0');
    const std::string_view field = stream.substr(0, end);
    stream = end == std::string_view::npos ? std::string_view{} : stream.substr(end + 1);
    // An empty field separates the conflict entries from git's messages, so what follows is
    // neither parsed nor checked for UTF-8.
    if (field.empty()) break;
    if (!uni::is_valid(field)) return std::unexpected(Error::msg("A conflicted file's name isn't valid UTF-8."));
    const std::string bad = "Unexpected output from git merge-tree: " + std::string(field);
    const auto tab = field.find('\t');
    if (tab == std::string_view::npos) return std::unexpected(Error::msg(bad));
    const auto parts = split_spaces(field.substr(0, tab));
    if (parts.size() != 3) return std::unexpected(Error::msg(bad));
    const std::string path(field.substr(tab + 1));
    // Git lists each stage of a path as its own record. Looking up the path gathers them into one
    // entry, in order of first appearance.
    auto it = std::find_if(m.conflicts.begin(), m.conflicts.end(), [&](const ConflictEntry& e) { return e.path == path; });
    if (parts[2] != "1" && parts[2] != "2" && parts[2] != "3") return std::unexpected(Error::msg(bad));
    if (it == m.conflicts.end()) {
      m.conflicts.push_back(ConflictEntry{path, {}, {}, {}});
      it = std::prev(m.conflicts.end());
    }
    ConflictSide side{std::string(parts[0]), std::string(parts[1])};
    // Stage 1 is the common ancestor, 2 our side and 3 theirs. A stage that never appears stays
    // empty, which later reads as the file not existing on that side.
    if (parts[2] == "1") it->base = side;
    else if (parts[2] == "2") it->ours = side;
    else it->theirs = side;
  }
  return m;
}

BlobMap parse_cat_file_batch(std::string_view out) {
  BlobMap map;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    if (nl == std::string_view::npos) break;
    const std::string header = uni::sanitize(out.substr(0, nl));
    out.remove_prefix(nl + 1);
    const auto parts = split_spaces(header);
    // A "<id> missing" line has two parts and no body, so only the header is skipped.
    if (parts.size() != 3) continue;
    const auto size = read_size(parts[2]);
    // With an unreadable size or a body cut short, the next header can't be located, so reading
    // stops and keeps the objects found so far.
    if (!size || *size > out.size()) break;
    map[std::string(parts[0])] = std::string(out.substr(0, *size));
    out.remove_prefix(*size);
    // Git ends each body with a newline that the size doesn't count: "aaa blob 3" is followed by
    // "abc" and one more byte.
    if (!out.empty() && out.front() == '\n') out.remove_prefix(1);
  }
  return map;
}

bool is_readable_mode(std::string_view mode) { return mode == "100644" || mode == "100755"; }

// One unreadable side makes the whole file binary and drops all three texts, but the exists flags
// still tell which sides have the file.
ConflictedFile conflicted_file(const ConflictEntry& entry, const BlobMap& blobs) {
  ConflictedFile f;
  f.path = entry.path;
  bool opaque = false;
  auto side = [&](const std::optional<ConflictSide>& s, std::optional<std::string>& text, bool& exists) {
    exists = s.has_value();
    if (!s) return;
    if (!is_readable_mode(s->mode)) {
      opaque = true;
      return;
    }
    auto it = blobs.find(s->oid);
    // An object that wasn't read is treated like one that isn't text, so a gap in the batch never
    // shows up as an empty file.
    if (it == blobs.end() || !uni::is_valid(it->second)) {
      opaque = true;
      return;
    }
    text = it->second;
  };
  side(entry.base, f.base, f.base_exists);
  side(entry.ours, f.ours, f.ours_exists);
  side(entry.theirs, f.theirs, f.theirs_exists);
  if (opaque) {
    f.binary = true;
    f.base.reset();
    f.ours.reset();
    f.theirs.reset();
  }
  return f;
}

// Paths are checked before anything is paired, so an unsafe path is reported ahead of a missing
// answer. The pairs follow the order of the conflicts, not of the answers.
Result<Pairing> check_resolutions(const std::vector<ConflictEntry>& conflicts,
                                    const std::vector<FileResolution>& resolutions) {
  auto outside = [](const std::string& p) {
    return std::unexpected(Error::msg("\u201c" + p + "\u201d isn't a path inside the universe. Nothing was merged."));
  };
  for (const auto& r : resolutions) {
    if (!sync_status::is_safe_relative_path(r.path)) return outside(r.path);
    if (r.copy_ours_to && !sync_status::is_safe_relative_path(*r.copy_ours_to)) return outside(*r.copy_ours_to);
    if (r.copy_theirs_to && !sync_status::is_safe_relative_path(*r.copy_theirs_to)) return outside(*r.copy_theirs_to);
  }
  Pairing out;
  for (const auto& c : conflicts) {
    const FileResolution* found = nullptr;
    for (const auto& r : resolutions) {
      if (r.path != c.path) continue;
      if (found) return std::unexpected(Error::msg(c.path + " was resolved twice. Nothing was merged."));
      found = &r;
    }
    if (!found) return std::unexpected(Error::msg("No resolution was given for " + c.path + ". Nothing was merged."));
    out.emplace_back(c, *found);
  }
  // Each conflict now has exactly one answer, so what is left to find are answers for paths that
  // aren't in conflict.
  for (const auto& r : resolutions) {
    const bool known = std::any_of(conflicts.begin(), conflicts.end(), [&](const ConflictEntry& c) { return c.path == r.path; });
    if (!known) return std::unexpected(Error::msg(r.path + " isn't one of the conflicting files. Nothing was merged."));
  }
  return out;
}

// True when the paths are equal or one is a folder holding the other, ignoring case. The slash
// check keeps "a/b" apart from "a/bc".
bool paths_touch(std::string_view a, std::string_view b) {
  const std::string x = uni::to_lower(a);
  const std::string y = uni::to_lower(b);
  if (x == y) return true;
  auto inside = [](const std::string& p, const std::string& folder) {
    return p.size() > folder.size() && p.compare(0, folder.size(), folder) == 0 && p[folder.size()] == '/';
  };
  return inside(x, y) || inside(y, x);
}

std::vector<std::string> porcelain_paths(std::string_view out) {
  const auto fields = nul_fields(out);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto f = fields[i];
    if (f.size() < 3) continue;
    paths.push_back(uni::sanitize(f.substr(3)));
    // A rename or copy puts its source path in the next field without a status prefix. Read as an
    // ordinary record, "old.md" would lose three characters and become ".md".
    if ((f[0] == 'R' || f[0] == 'C') && i + 1 < fields.size()) {
      ++i;
      paths.push_back(uni::sanitize(fields[i]));
    }
  }
  return paths;
}

// The error_code overloads keep a missing file from throwing out of the destructor.
TempIndex::~TempIndex() {
  std::error_code ec;
  fs::remove(path_, ec);
  fs::remove(fs::path(path_.native() + ".lock"), ec);
}

fs::path TempIndex::name_in(const fs::path& git_folder) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return git_folder / ("orvanta-merge-index-" + std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns));
}

}  // namespace paperloom_lib::universe::git_autocommit
