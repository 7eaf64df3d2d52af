// One pass of the README index over a library root.
#include <algorithm>
#include <system_error>

#include "core/fetch/metadata_writer.h"
#include "core/json/read.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/json_util.h"
#include "core/readme_index/readme_index.h"
#include "core/text/unicode.h"

namespace paperloom_core::readme_index {
namespace {
// The defaults stand for keys absent from attachments.json; an item without "isMain" is not the
// main one.
struct AttachmentItem {
  std::optional<std::string> kind;
  std::string path;
  bool is_main = false;
};
struct AttachmentFile {
  std::vector<AttachmentItem> items;
};
struct DocumentListItem {
  std::string paper_id;
};
struct DocumentList {
  std::string name;
  bool pinned = false;
  std::int32_t order = 0;
  std::vector<DocumentListItem> items;
};
struct StateLists {
  std::vector<DocumentList> lists;
};
}  // namespace
}  // namespace paperloom_core::readme_index

namespace paperloom_core::json {
namespace ri = paperloom_core::readme_index;
// These specialisations must come before the first json::read_text on their types, which is in
// build_brief and refresh below.
template <>
struct Record<ri::AttachmentItem> {
  using T = ri::AttachmentItem;
  static constexpr std::string_view name = "AttachmentItem";
  static constexpr auto fields = std::make_tuple(field("kind", &T::kind), opt_field("path", &T::path),
                                                 opt_field("isMain", &T::is_main));
};
template <>
struct Record<ri::AttachmentFile> {
  using T = ri::AttachmentFile;
  static constexpr std::string_view name = "AttachmentFile";
  static constexpr auto fields = std::make_tuple(opt_field("items", &T::items));
};
template <>
struct Record<ri::DocumentListItem> {
  using T = ri::DocumentListItem;
  static constexpr std::string_view name = "DocumentListItem";
  static constexpr auto fields = std::make_tuple(field("paperId", &T::paper_id));
};
template <>
struct Record<ri::DocumentList> {
  using T = ri::DocumentList;
  static constexpr std::string_view name = "DocumentList";
  static constexpr auto fields = std::make_tuple(opt_field("name", &T::name), opt_field("pinned", &T::pinned),
                                                 opt_field("order", &T::order), opt_field("items", &T::items));
};
template <>
struct Record<ri::StateLists> {
  using T = ri::StateLists;
  static constexpr std::string_view name = "StateLists";
  static constexpr auto fields = std::make_tuple(opt_field("lists", &T::lists));
};
}  // namespace paperloom_core::json

namespace paperloom_core::readme_index {

namespace uni = paperloom_core::text::unicode;
namespace mw = paperloom_core::fetch::metadata_writer;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes the first four characters if all are digits: "2021-05-03" gives "2021", "May 2021" gives
// nothing.
std::optional<std::string> year_of(const std::optional<std::string>& s) {
  if (!s || s->size() < 4) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    if (!is_digit((*s)[static_cast<std::size_t>(i)])) return std::nullopt;
  }
  return s->substr(0, 4);
}

// With a comma, the part before it; otherwise the last word. "Lovelace, Ada" and "Ada Lovelace"
// both give "Lovelace", and a blank name gives an empty string.
std::string surname(std::string_view author) {
  if (auto comma = author.find(','); comma != std::string_view::npos) return std::string(uni::trim(author.substr(0, comma)));
  auto words = uni::split_whitespace(author);
  return words.empty() ? std::string() : std::string(words.back());
}

// Empty surnames are dropped before counting, so three authors of whom one is blank read "A & B",
// not "A et al.".
std::string authors_text(const std::vector<std::string>& authors) {
  std::vector<std::string> names;
  for (const auto& a : authors) {
    auto s = surname(a);
    if (!s.empty()) names.push_back(std::move(s));
  }
  if (names.empty()) return {};
  if (names.size() == 1) return names[0];
  if (names.size() == 2) return names[0] + " & " + names[1];
  return names[0] + " et al.";
}

std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// Only the text is lowered, so the suffix must be given in lower case.
bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && uni::ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

// A line of `text` from `pos` (without its line feed and carriage return).
std::string_view line_at(std::string_view text, std::size_t pos, std::size_t& next) {
  auto nl = text.find('\n', pos);
  // Without a further line feed the next position is the end of the text, which ends the caller's
  // loop.
  next = nl == std::string_view::npos ? text.size() : nl + 1;
  std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The fence a line opens or closes: up to three blanks, then three or more
// backticks or tildes.
std::optional<std::pair<char, std::size_t>> fence_of(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  // At most three blanks are skipped, so on a line indented by four this sees the fourth blank and
  // finds no fence.
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  const char c = line[i];
  std::size_t n = 0;
  while (i + n < line.size() && line[i + n] == c) ++n;
  if (n < 3) return std::nullopt;
  return std::make_pair(c, n);
}

}  // namespace

// Returns the text with the section in place of the old one, markers included. Without a begin
// marker the section goes to the end, one blank line below the text; with a begin marker but no
// end marker it replaces everything from there on.
std::string splice(std::string_view text, std::string_view section) {
  // Markers count only as lines of their own outside fenced code blocks, so a
  // marker quoted in the user's own text never makes that text be replaced.
  std::optional<std::size_t> begin, tail;
  // The open fence as plain values: g++ takes a copied optional pair for possibly
  // uninitialised at -Og.
  bool in_fence = false;
  char fence_char = 0;
  std::size_t fence_len = 0;
  for (std::size_t pos = 0, next = 0; pos < text.size(); pos = next) {
    std::string_view line = line_at(text, pos, next);
    if (auto f = fence_of(line)) {
      if (!in_fence) {
        in_fence = true;
        fence_char = f->first;
        fence_len = f->second;
        continue;
      }
      // A fence closes only with the same character, at least the opening length and nothing but
      // blanks after it. Inside a fence of four backticks, a line of three is content, and so is
      // "```cpp" inside a fence of three.
      if (f->first == fence_char && f->second >= fence_len &&
          uni::trim(line.substr(line.find_first_not_of(' ') + f->second)).empty()) {
        in_fence = false;
        continue;
      }
    }
    if (in_fence) continue;
    // The end marker is looked for only after a begin marker, so a stray one higher up is ignored.
    if (!begin) {
      if (line.starts_with(kBeginPrefix)) begin = pos;
    } else if (uni::trim_end(line) == kEndMarker) {
      // The tail starts on the next line, so the line feed of the end marker goes with the old
      // section.
      tail = next;
      break;
    }
  }
  std::string out;
  if (!begin) {
    out = std::string(uni::trim_end(text));
    out += "\n\n";
    out += section;
    return out;
  }
  out = std::string(text.substr(0, *begin));
  out += section;
  if (tail) out += text.substr(*tail);
  return out;
}

// Gathers what the index shows of one paper. It has no error result: a file that can't be read or
// parsed just leaves its fields empty.
PaperBrief ReadmeIndexer::build_brief(const fs::path& folder) {
  ++metadata_reads;
  PaperBrief b;
  mw::MetadataYaml meta;
  if (auto text = pipeline::json_util::read_file(folder / "metadata.yaml")) {
    if (auto m = mw::try_parse(*text)) meta = std::move(*m);
  }
  b.title = uni::collapse_whitespace(meta.title);
  b.authors = authors_text(meta.authors);
  // "updated" counts only when "published" is absent; a "published" without a leading year gives
  // no year.
  b.year = meta.published ? year_of(meta.published) : year_of(meta.updated);
  if (meta.venue) {
    std::string v = uni::collapse_whitespace(*meta.venue);
    if (!v.empty()) b.venue = std::move(v);
  }
  b.arxiv_id = non_empty(meta.arxiv_id);
  b.doi = non_empty(meta.doi);

  // Stays empty when attachments.json is missing, unreadable or refused, and only then is the
  // folder searched for a PDF.
  std::optional<AttachmentFile> att;
  if (auto text = pipeline::json_util::read_file(folder / "attachments.json")) {
    if (auto r = json::read_text<AttachmentFile>(*text, {json::Duplicates::AllRefused})) att = std::move(*r);
  }
  if (att) {
    for (const auto& item : att->items) {
      // The first main item with a kind settles the matter: if it is no PDF, the paper has none
      // here, even if a PDF lies in the folder.
      if (!item.is_main || !item.kind) continue;
      if (*item.kind == "pdf") b.pdf = item.path;
      break;
    }
  } else if (auto entries = list_dir(folder)) {
    std::vector<std::string> pdfs;
    for (const auto& e : *entries) {
      if (!e.is_folder && iends_with(e.name, ".pdf")) pdfs.push_back(e.name);
    }
    // The smallest name in byte order, so the choice does not depend on the order of the listing.
    if (!pdfs.empty()) b.pdf = *std::min_element(pdfs.begin(), pdfs.end());
  }
  std::error_code ec;
  // With the error code overload, a failed check reads as "no notes" instead of throwing.
  b.has_notes = fs::is_regular_file(folder / "notes.md", ec);
  return b;
}

// Collects papers, notes tree and lists, composes the section from them, then writes the README
// only if its content changes. The caches keep a pass cheap: what has an unchanged stamp is not
// read again. The outcome tells whether the file was written.
IoResult<RefreshOutcome> ReadmeIndexer::refresh(const fs::path& root) {
  auto listed = list_dir(root);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto snap = std::make_shared<TreeSnapshot>();
  // Handed to the tree walk; afterwards, link and order cache entries whose keys are not in it are
  // dropped.
  std::set<std::string> seen;

  // Papers: the top-level folders with a metadata.yaml.
  std::map<std::string, PaperBrief> papers;
  for (const auto& e : *listed) {
    if (!e.is_folder || e.name.starts_with(".")) continue;
    const fs::path folder = root / e.name;
    auto meta = stamp(folder / "metadata.yaml");
    if (!meta) continue;
    // The stamp of the folder stands in for notes.md and the PDF search, which have no stamp of
    // their own. All stamps are taken before the files are read, so a change made in between shows
    // up as a difference on the next pass.
    auto fst = stamp(folder);
    auto ast = stamp(folder / "attachments.json");
    auto it = paper_cache_.find(e.name);
    if (it == paper_cache_.end() || it->second.folder != fst || it->second.metadata != meta ||
        it->second.attachments != ast) {
      paper_cache_[e.name] = CachedPaper{fst, meta, ast, build_brief(folder)};
      it = paper_cache_.find(e.name);
    }
    papers[e.name] = it->second.brief;
    snap->paper_folders[e.name] = it->second.brief.has_notes;
  }
  // Folders that vanished, or lost their metadata.yaml, leave the cache here.
  std::erase_if(paper_cache_, [&](const auto& kv) { return !papers.count(kv.first); });

  // Notes tree.
  std::vector<TreeNode> tree;
  const bool has_notes_folder =
      std::any_of(listed->begin(), listed->end(), [](const DirEntry& e) { return e.is_folder && e.name == "notes"; });
  if (has_notes_folder) {
    // Only the children are kept, so the entries of "notes" stand at depth 0 and the folder itself
    // gets no line.
    tree = folder_node(root / "notes", "notes", 0, *snap, seen).children;
    std::erase_if(link_cache_, [&](const auto& kv) { return !seen.count(kv.first); });
    std::erase_if(order_cache_, [&](const auto& kv) { return !seen.count(kv.first); });
  } else {
    link_cache_.clear();
    order_cache_.clear();
  }

  // Document lists of the workspace file.
  auto lst = stamp(root / "paperloom.json");
  // The stamp alone is not enough: on a first pass without the file there may be no difference to
  // see, and the loop below needs list_cache_ filled. A file that can't be read or parsed caches
  // an empty set of lists until its stamp changes.
  if (!list_cache_ || lst != lists_stamp_) {
    std::vector<CachedList> lists;
    if (auto text = pipeline::json_util::read_file(root / "paperloom.json")) {
      if (auto r = json::read_text<StateLists>(*text, {json::Duplicates::AllRefused})) {
        for (auto& l : r->lists) {
          CachedList c{std::move(l.name), l.pinned, l.order, {}};
          for (auto& i : l.items) c.items.push_back(std::move(i.paper_id));
          lists.push_back(std::move(c));
        }
      }
    }
    // Pinned lists first, then by order, then by name; a pinned list of order 9 precedes an
    // unpinned one of order 0. Full ties keep the order of the file.
    std::stable_sort(lists.begin(), lists.end(), [](const CachedList& a, const CachedList& b) {
      if (a.pinned != b.pinned) return a.pinned;
      if (a.order != b.order) return a.order < b.order;
      return collate(a.name, b.name) < 0;
    });
    lists_stamp_ = lst;
    list_cache_ = std::move(lists);
  }
  std::vector<ListEntries> lists;
  for (const auto& l : *list_cache_) lists.push_back({l.name, l.items});

  std::vector<std::string> lines;
  render_tree(tree, 0, papers, lines);
  const std::string section = compose_section(lines, lists, papers, links_);
  // Set before the README is touched, so the new tree is available even if reading or writing that
  // file fails below.
  snapshot_ = snap;

  fs::path readme = root / "README.md";
  for (const auto& e : *listed) {
    // An existing file keeps its own spelling, such as "ReadMe.md", instead of getting a second
    // one beside it.
    if (!e.is_folder && e.name.size() == 9 && uni::ascii_lower(e.name) == "readme.md") {
      readme = root / e.name;
      break;
    }
  }
  // Skips even the reading when the section is the one last put in place and the file is untouched
  // since. The test of readme_stamp_ itself matters: two absent stamps would compare equal, and a
  // deleted README would not come back.
  if (last_section_ && *last_section_ == section && readme_stamp_ && stamp(readme) == readme_stamp_) {
    return RefreshOutcome{false};
  }
  ++readme_reads;
  std::optional<std::string> old;
  if (auto text = pipeline::json_util::read_file(readme)) {
    // A file that is not UTF-8 is reported and left as it is, not rewritten.
    if (!uni::is_valid(*text)) {
      return std::unexpected(IoError(std::make_error_code(std::errc::illegal_byte_sequence),
                                     "stream did not contain valid UTF-8"));
    }
    old = std::move(*text);
  } else if (!text.error().is_not_found()) {
    return std::unexpected(std::move(text.error()));
  }
  std::string content;
  if (!old || uni::trim(*old).empty()) {
    // A new or blank README gets the folder's name as its title. A root such as "/lib/papers/" has
    // an empty last part, so the name comes from the parent path, "papers".
    content = "# " + uni::sanitize(root.filename().empty() ? root.parent_path().filename().native()
                                                            : root.filename().native()) +
              "\n\n" + section;
  } else {
    content = splice(*old, section);
  }
  bool written = false;
  if (!old || content != *old) {
    if (auto w = pipeline::atomic::write_atomic_sync(readme, content); !w) return std::unexpected(std::move(w.error()));
    written = true;
  }
  // Stamped after the write, so this pass's own change is not taken for an edit next time. Without
  // a stamp the section is forgotten, and the next pass reads the file again.
  readme_stamp_ = stamp(readme);
  if (readme_stamp_) last_section_ = section;
  else last_section_.reset();
  return RefreshOutcome{written};
}

}  // namespace paperloom_core::readme_index
