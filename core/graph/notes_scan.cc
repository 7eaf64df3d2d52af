/*
 * Finds a library's Markdown notes and turns the links in their texts into edges between notes and
 * papers. scan() drives the work: it walks root/notes, adds the papers' own notes that lie inside
 * the root, builds the table of known names, then reads the files and passes each text to
 * extract_edges(). Links are resolved on path text alone, without touching the disk, so a link
 * meets a known note only when both paths are spelled alike. The folder map and the name table
 * have to be complete before the first text is examined, since a link may name a note that is read
 * later.
 */
#include "core/graph/notes_scan.h"

#include <deque>
#include <future>
#include <system_error>
#include <unordered_set>

#include "core/pipeline/json_util.h"
#include "core/runtime.h"
#include "core/text/regex.h"
#include "core/text/unicode.h"

namespace paperloom_core::graph::notes_scan {

namespace fs = std::filesystem;
namespace uni = paperloom_core::text::unicode;

namespace {

constexpr std::size_t kReadPermits = 16;
// Has to stay lower case: istarts_with() lowers only the text it tests, and edges to papers are
// built with this exact spelling.
constexpr std::string_view kPaperPrefix = "pl://paper/";

bool is_markdown(const fs::path& p) {
  std::string ext = p.extension().string();  // ".md", or empty for ".md" itself
  return ext.size() == 3 && ext[0] == '.' && (ext[1] == 'm' || ext[1] == 'M') && (ext[2] == 'd' || ext[2] == 'D');
}

bool hidden_or_modules(const fs::path& p) {
  std::string name = p.filename().string();
  return !name.empty() && (name.front() == '.' || name == "node_modules");
}

// Group 2, the target, ends at the first white space or ")", so a space in a file name has to
// arrive as "%20" for the link to match. The expression is built once, on first use.
const text::Regex& link_re() {
  static const text::Regex re(R"(\[([^\]\n]+)\]\(([^)\s]+)\))");
  return re;
}
const text::Regex& embed_re() {
  static const text::Regex re(R"(!\[\[([^\]\n]+)\]\])");
  return re;
}
// "[[…]]", an embed's "!" included, but not the "[[1]](url)" of a Markdown link
// whose text is "[1]".
const text::Regex& wiki_re() {
  // Group 1 tells an embed from a plain link, group 2 is the inside, and group 3 catches a "("
  // that follows at once, by which the caller recognises a Markdown link.
  static const text::Regex re(R"((!?)\[\[([^\[\]\n]+)\]\](\(?))");
  return re;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return uni::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

std::string strip_trailing_separators(std::string_view s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return std::string(s);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string path_text(const fs::path& p) { return uni::sanitize(p.native()); }

namespace {
// `real_root` must already have come through real_path(), as only `path` is resolved here. The
// comparison goes component by component, so "/lib/notes" lies under "/lib" but "/library/notes"
// does not, which a plain prefix test would accept. The root itself counts as inside, and a path
// that cannot be resolved counts as outside.
bool lies_under(const fs::path& real_root, const fs::path& path) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  auto ri = real_root.begin(), pi = p.begin();
  for (; ri != real_root.end(); ++ri) {
    if (ri->empty()) continue;  // a trailing separator of the root
    if (pi == p.end() || *ri != *pi) return false;
    ++pi;
  }
  return true;
}
// An empty result means that the root could not be resolved. Callers must test for it, because an
// empty root has no components to compare and lies_under() would then accept any path it can
// resolve.
fs::path real_path(const fs::path& root) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  return ec ? fs::path() : r;
}
}  // namespace

bool within_root(const fs::path& root, const fs::path& path) {
  const fs::path r = real_path(root);
  return !r.empty() && lies_under(r, path);
}

char separator_of(std::string_view path) {
  return path.find('\\') != std::string_view::npos && path.find('/') == std::string_view::npos ? '\\' : '/';
}

std::vector<fs::path> walk_notes_dir(const fs::path& folder) { return walk_notes_dir(folder, nullptr); }

std::vector<fs::path> walk_notes_dir(const fs::path& folder, std::vector<fs::path>* entered) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  if (entered) entered->push_back(folder);
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const fs::directory_entry& entry = *it;
    const fs::path& p = entry.path();
    std::error_code tec;
    // is_directory() follows links, so a link to a folder has to be excluded separately; it is
    // then dropped further down as not being a regular file.
    bool is_dir = entry.is_directory(tec) && !entry.is_symlink(tec);
    if (hidden_or_modules(p)) {
      // Without this the iterator would still descend into the folder that the `continue` skips.
      if (is_dir) it.disable_recursion_pending();
      continue;
    }
    if (is_dir) {
      // The marker is looked for beside the subfolder, in its parent: in a folder that holds it,
      // the notes directly inside are still listed, while each subfolder is passed over and not
      // named in `entered`.
      if (fs::is_regular_file(p.parent_path() / ".universe-repo.json", tec)) it.disable_recursion_pending();
      else if (entered) entered->push_back(p);
      continue;
    }
    if (entry.is_regular_file(tec) && !entry.is_symlink(tec) && is_markdown(p)) out.push_back(p);
  }
  return out;
}

// Gives "Plan" for "/lib/notes/Plan.MD"; another extension is kept, so "a.txt" stays "a.txt".
std::string basename_no_ext(std::string_view path) {
  const char sep = separator_of(path);
  auto pos = path.rfind(sep);
  std::string_view name = pos == std::string_view::npos ? path : path.substr(pos + 1);
  if (name.size() >= 3 && uni::ascii_lower(name.substr(name.size() - 3)) == ".md") name.remove_suffix(3);
  return std::string(name);
}

std::string paper_note_path(std::string_view folder) {
  std::string out(folder);
  out += separator_of(folder);
  out += "notes.md";
  return out;
}

// A "%" with fewer than two characters after it is kept as it stands ("50%" stays "50%"), but one
// followed by two characters that are not both hexadecimal digits fails the whole text. UTF-8
// validity can be judged only at the end, because one character may span several escapes: "%C3%A9"
// becomes the two bytes of "é".
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && text.size() - i >= 3) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  if (!uni::is_valid(out)) return std::nullopt;
  return out;
}

// The note's folder is split into a stack and the target's pieces are applied to it. With the note
// "/lib/notes/a.md", the target "../b%20c.md#top" loses its fragment, ".." removes "notes" and "b
// c.md" is pushed, giving "/lib/b c.md". The result uses the note's separator, although targets
// are split at "/".
std::string resolve_relative_md(std::string_view target, std::string_view note_path) {
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  const char sep = separator_of(note_path);
  std::string_view folder;
  if (auto pos = note_path.rfind(sep); pos == std::string_view::npos) folder = note_path;
  else folder = note_path.substr(0, pos);
  std::vector<std::string> stack;
  // An empty first piece stands for the leading separator, so joining "", "lib" and "notes" gives
  // "/lib/notes" again.
  if (!folder.empty() && folder.front() == sep) stack.emplace_back();
  {
    std::size_t start = 0;
    while (start <= folder.size()) {
      auto next = folder.find(sep, start);
      if (next == std::string_view::npos) next = folder.size();
      if (next > start) stack.emplace_back(folder.substr(start, next - start));
      start = next + 1;
    }
  }
  std::size_t start = 0;
  while (start <= target.size()) {
    auto next = target.find('/', start);
    if (next == std::string_view::npos) next = target.size();
    std::string_view raw = target.substr(start, next - start);
    start = next + 1;
    // Decoding comes after the split, so "a%2Fb" remains one piece, yet before the tests for "."
    // and "..", which therefore also see encoded dots. A piece that cannot be decoded is used
    // literally.
    std::string piece = percent_decode(raw).value_or(std::string(raw));
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // The bottom entry, be it the leading separator or a first folder name, is never removed, so
      // surplus ".." pieces have no effect.
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    stack.push_back(std::move(piece));
  }
  std::string joined;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) joined += sep;
    joined += stack[i];
  }
  if (joined.empty()) return std::string(folder);
  return joined;
}

std::optional<std::string> paper_id_for_folder_note(std::string_view path, const FolderMap& folders) {
  if (path.size() < 8 || uni::ascii_lower(path.substr(path.size() - 8)) != "notes.md") return std::nullopt;
  const char sep = separator_of(path);
  auto pos = path.rfind(sep);
  if (pos == std::string_view::npos) return std::nullopt;
  // Folders are looked up in lower case, as folder_map() stores them: "/Lib/P1/notes.md" asks for
  // "/lib/p1".
  auto it = folders.find(uni::ascii_lower(path.substr(0, pos)));
  if (it == folders.end()) return std::nullopt;
  return it->second;
}

FolderMap folder_map(const std::vector<types::PaperBrief>& papers) {
  FolderMap m;
  // Papers whose folders give the same key share one entry, and the later paper in the list takes
  // it.
  for (const auto& p : papers) m[uni::ascii_lower(strip_trailing_separators(p.folder_path))] = p.id;
  return m;
}

// emplace() keeps the first entry for a name, so the order of the loops decides ties: an earlier
// note beats a later one, and a note beats a paper whose title equals its name.
WikiNames wiki_names(const std::vector<std::string>& note_paths, const std::vector<types::PaperBrief>& papers) {
  WikiNames w;
  for (const auto& p : note_paths) {
    w.paths.emplace(p, true);
    // A paper's own notes are all "notes.md": they go by the paper's title.
    if (uni::ascii_lower(basename_no_ext(p)) == "notes") continue;
    w.by_name.emplace(uni::ascii_lower(basename_no_ext(p)), p);
  }
  for (const auto& p : papers) {
    if (!p.title) continue;
    const std::string name = uni::ascii_lower(uni::trim(*p.title));
    if (!name.empty()) w.by_name.emplace(name, std::string(kPaperPrefix) + p.id);
  }
  return w;
}

// The result may hold the same edge more than once, for instance when a note links twice to one
// target; scan() removes the repeats. A ".md" target of a Markdown link or embed need not exist,
// whereas a wiki link yields an edge only to something listed in `wiki`.
std::vector<Edge> extract_edges(std::string_view note_path, std::string_view text, const FolderMap& folders,
                                const WikiNames* wiki) {
  std::vector<Edge> out;
  auto take = [&](std::string_view raw) {
    std::string_view t = uni::trim(raw);
    if (t.empty() || t.front() == '#') return;
    if (t.size() >= kPaperPrefix.size() && istarts_with(t, kPaperPrefix)) {
      if (t.size() == kPaperPrefix.size()) return;
      out.push_back({std::string(note_path), std::string(kPaperPrefix) + std::string(t.substr(kPaperPrefix.size())), true});
      return;
    }
    if (istarts_with(t, "pl://")) return;
    const std::string lower = uni::ascii_lower(t);
    for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:", "sms:", "data:", "blob:", "file:"}) {
      if (lower.starts_with(scheme)) return;
    }
    // The fragment is cut off before the test, so "b.md#part" passes while "b.html" and a bare "b"
    // are dropped.
    std::string_view before_hash = std::string_view(lower).substr(0, lower.find('#'));
    if (!before_hash.ends_with(".md")) return;
    std::string resolved = resolve_relative_md(t, note_path);
    // A paper's own note stands for the paper in the graph, so a link to that file becomes a link
    // to the paper.
    if (auto id = paper_id_for_folder_note(resolved, folders)) {
      out.push_back({std::string(note_path), std::string(kPaperPrefix) + *id, true});
      return;
    }
    if (resolved != note_path) out.push_back({std::string(note_path), std::move(resolved), false});
  };
  for (const auto& m : link_re().find_all(text)) take(m.group(2));
  for (const auto& m : embed_re().find_all(text)) take(m.group(1));
  if (!wiki) return out;
  for (const auto& m : wiki_re().find_all(text)) {
    if (!m.group(3).empty()) continue;  // "[[1]](url)": a Markdown link, taken above
    const std::string_view inner = m.group(2);
    const bool embed = !m.group(1).empty();
    std::string_view target = inner.substr(0, inner.find('|'));
    target = uni::trim(target.substr(0, target.find('#')));
    if (target.empty()) continue;
    const std::string lower = uni::ascii_lower(target);
    const bool md = lower.ends_with(".md");
    // An embed of a ".md" path with nothing after it was taken above.
    if (embed && md && inner.find('|') == std::string_view::npos && inner.find('#') == std::string_view::npos) continue;
    std::optional<std::string> to;
    // A target that looks like a path is first tried relative to the note: "sub/plan" in
    // "/lib/notes/a.md" becomes "/lib/notes/sub/plan.md". When no known note has that path, the
    // last part alone, "plan", is looked up by name.
    if (md || target.find('/') != std::string_view::npos) {
      std::string resolved = resolve_relative_md(md ? std::string(target) : std::string(target) + ".md", note_path);
      if (wiki->paths.contains(resolved)) to = std::move(resolved);
    }
    if (!to) {
      if (auto it = wiki->by_name.find(uni::ascii_lower(basename_no_ext(target))); it != wiki->by_name.end()) to = it->second;
    }
    if (!to) continue;  // names nothing known: no edge
    if (to->starts_with(kPaperPrefix)) {
      out.push_back({std::string(note_path), std::move(*to), true});
    } else if (auto id = paper_id_for_folder_note(*to, folders)) {
      out.push_back({std::string(note_path), std::string(kPaperPrefix) + *id, true});
    } else if (*to != note_path) {
      out.push_back({std::string(note_path), std::move(*to), false});
    }
  }
  return out;
}

NotesScan scan(const fs::path& root, const std::vector<types::PaperBrief>& papers) {
  const fs::path notes_dir = root / "notes";
  const FolderMap folders = folder_map(papers);
  std::unordered_map<std::string, std::string> titles;
  for (const auto& p : papers) {
    if (p.title) titles[p.id] = std::string(uni::trim(*p.title));
  }

  std::vector<fs::path> walked;
  // If the walk could not be run, the list stays empty and the papers' own notes are still
  // scanned.
  if (auto w = runtime::run_blocking([&] { return walk_notes_dir(notes_dir); })) walked = std::move(*w);

  struct Candidate {
    std::string path;
    // Set only for notes added through a paper, which are labelled with the paper's title where it
    // has one.
    std::optional<std::string> paper_id;
  };
  std::vector<Candidate> candidates;
  std::unordered_set<std::string> seen_paths;
  const fs::path real_root = real_path(root);
  for (const auto& p : walked) {
    std::string t = path_text(p);
    if (seen_paths.insert(t).second) candidates.push_back({std::move(t), std::nullopt});
  }
  for (const auto& p : papers) {
    std::string t = paper_note_path(p.folder_path);
    // Folders come from the front end: a paper note outside the library is never read.
    if (real_root.empty() || !lies_under(real_root, fs::path(t))) continue;
    if (seen_paths.insert(t).second) candidates.push_back({std::move(t), p.id});
  }

  // A sliding window of reads keeps at most kReadPermits files in flight and
  // hands the texts back in start order.
  using Read = std::future<Result<std::optional<std::string>>>;
  std::deque<Read> in_flight;
  std::size_t next = 0;
  auto start_one = [&] {
    fs::path p = candidates[next].path;
    ++next;
    // The task owns a copy of the path, so it refers to nothing in this function's frame while it
    // runs on another thread.
    auto read = [p]() -> std::optional<std::string> {
      auto bytes = pipeline::json_util::read_file(p);
      if (!bytes || !uni::is_valid(*bytes)) return std::nullopt;
      return std::move(*bytes);
    };
    // Also from a thread of the blocking pool (the commands run there): the pool
    // grows while its threads are busy, so these reads never wait behind us.
    in_flight.push_back(runtime::spawn_blocking(std::move(read)));
  };
  std::vector<std::string> note_paths;
  note_paths.reserve(candidates.size());
  for (const auto& c : candidates) note_paths.push_back(c.path);
  // Built from the paths alone, so a link may also resolve to a note whose file turns out empty or
  // unreadable and is therefore missing from `notes`.
  const WikiNames wiki = wiki_names(note_paths, papers);
  NotesScan out;
  std::unordered_set<std::string> link_keys;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    while (next < candidates.size() && in_flight.size() < kReadPermits) start_one();
    // The queue holds the reads of candidates i to next - 1 in that order, so its front belongs to
    // candidates[i]. A front is certain to exist: with an empty queue next equals i, and the loop
    // above has just started that read.
    auto r = in_flight.front().get();
    in_flight.pop_front();
    if (!r || !*r || (*r)->empty()) continue;
    const Candidate& c = candidates[i];
    std::string label;
    if (c.paper_id) {
      if (auto t = titles.find(*c.paper_id); t != titles.end() && !t->second.empty()) label = t->second;
    }
    if (label.empty()) label = basename_no_ext(c.path);
    out.notes.push_back({c.path, std::move(label)});
    for (auto& e : extract_edges(c.path, **r, folders, &wiki)) {
      // The key has to be made before the strings are moved out of the edge.
      std::string key = e.from + "->" + e.to;
      if (link_keys.insert(std::move(key)).second) out.links.push_back({std::move(e.from), std::move(e.to)});
    }
  }
  return out;
}

}  // namespace paperloom_core::graph::notes_scan
