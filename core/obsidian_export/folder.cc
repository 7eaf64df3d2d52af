// The index of the export folder: which note belongs to which paper, which
// names are taken, and the readable, safe file name of a new note.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/obsidian_export/obsidian_export.h"
#include "core/text/unicode.h"

namespace paperloom_core::obsidian_export {

namespace uni = paperloom_core::text::unicode;

namespace {

// Limit on what is read of each note. split_frontmatter needs the closing line, so a note whose
// front matter ends beyond these bytes is indexed as a taken name with no id.
constexpr std::size_t kPrefixBytes = 65536;

// The first bytes of a regular file of the folder, opened by its one name
// without following a link (nor waiting on a pipe).
std::string read_prefix_at(int folder, const std::string& name, bool& ok) {
  // Stays false when the open, the type check or a read fails. An empty regular file is a success:
  // ok is true and the result is an empty string.
  ok = false;
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  struct stat st {};
  std::string buf;
  // The type is asked of the open descriptor, so it is that of the very file read below, even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    buf.resize(kPrefixBytes);
    std::size_t got = 0;
    for (;;) {
      // One read may return less than asked, so the loop goes on until end of file or a full
      // buffer.
      const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      got += static_cast<std::size_t>(n);
      if (got == buf.size()) {
        ok = true;
        break;
      }
    }
    buf.resize(ok ? got : 0);
  }
  ::close(fd);
  return buf;
}

}  // namespace

// Unlike the scan, which keeps the first name found for an id, a claim replaces it. The earlier
// name stays in taken, and by_identifier is not touched.
void FolderIndex::claim(const std::string& id, const std::string& name) {
  by_id[id] = name;
  taken.insert(uni::to_lower(name));
  id_owned.insert(uni::to_lower(name));
}
bool FolderIndex::is_taken(std::string_view name) const { return taken.count(uni::to_lower(name)) > 0; }
bool FolderIndex::has_id_owner(std::string_view name) const { return id_owned.count(uni::to_lower(name)) > 0; }

Result<FolderIndex> scan_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Error::context("list " + uni::sanitize(folder.native()), Error::io(IoError::from_errno(errno))));
  }
  auto index = scan_folder_at(fd, folder);
  ::close(fd);
  return index;
}

Result<FolderIndex> scan_folder_at(int folder, const fs::path& shown) {
  const auto failed = [&](int err) {
    return std::unexpected(Error::context("list " + uni::sanitize(shown.native()), Error::io(IoError::from_errno(err))));
  };
  // The caller's descriptor may be an O_PATH one, as scan_folder's is, which cannot list entries.
  // Opening "." through it gives a readable descriptor of the same folder. closedir closes only
  // that one, so `folder` stays usable for the calls below.
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared before the call
    // tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      const int err = errno;
      if (err != 0) {
        ::closedir(dir);
        return failed(err);
      }
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !uni::is_valid(name)) continue;
    const std::string lower = uni::to_lower(name);
    if (lower.size() < 3 || !lower.ends_with(".md")) continue;
    struct stat st {};
    // Links are not followed, so a link named like a note is listed and takes its name, though
    // read_prefix_at will refuse to open it.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order. Sorting makes the choice between two notes with one id the same
  // on each run.
  std::sort(names.begin(), names.end());
  FolderIndex index;
  for (const auto& name : names) {
    // Entered before the note is read, so an unreadable note or a link still blocks its name.
    index.taken.insert(uni::to_lower(name));
    bool ok = false;
    std::string bytes = read_prefix_at(folder, name, ok);
    if (!ok) continue;
    const std::string text = uni::sanitize(bytes);
    auto id = frontmatter_scalar(text, "orvanta-id");
    if (!id) continue;
    index.id_owned.insert(uni::to_lower(name));
    // Notes that lose the contest for by_id are entered here too, so one identifier can list
    // several notes.
    for (const auto& ident : paper_identifiers(frontmatter_scalar(text, "doi"), frontmatter_scalar(text, "arxiv"))) {
      index.by_identifier[ident].emplace_back(name, *id);
    }
    // The first name in sort order keeps the id: if a.md and b.md both carry X, X leads to a.md.
    index.by_id.try_emplace(*id, name);
  }
  return index;
}

// Builds the keys of by_identifier. The prefix keeps the two kinds apart and lower case makes
// spellings meet: " 10.1/AbC " becomes "doi:10.1/abc". Blank values give no key.
std::vector<std::string> paper_identifiers(const std::optional<std::string>& doi, const std::optional<std::string>& arxiv) {
  std::vector<std::string> out;
  if (doi) {
    std::string_view d = uni::trim(*doi);
    if (!d.empty()) out.push_back("doi:" + uni::to_lower(d));
  }
  if (arxiv) {
    std::string_view a = uni::trim(*arxiv);
    if (!a.empty()) {
      std::string_view base = a;
      auto v = a.rfind('v');
      // Drops a version so that all versions of a paper share a key: "2101.00001v3" becomes
      // "2101.00001". A "v" at the front, or one not followed by digits alone, is left in, as in
      // "2101.00001v".
      if (v != std::string_view::npos && v > 0 && v + 1 < a.size() &&
          std::all_of(a.begin() + static_cast<long>(v) + 1, a.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        base = a.substr(0, v);
      }
      out.push_back("arxiv:" + uni::to_lower(base));
    }
  }
  return out;
}

bool region_mentions_paper(std::string_view text, std::string_view id) {
  auto s = text.find(kStart);
  if (s == std::string_view::npos) return false;
  auto e = text.find(kEnd, s);
  if (e == std::string_view::npos) return false;
  // The parentheses are part of the search, so the link of p1 is not found inside that of p12.
  return text.substr(s, e - s).find("(" + deep_link(id) + ")") != std::string_view::npos;
}

namespace surname {

bool is_suffix(std::string_view word) {
  while (!word.empty() && word.back() == '.') word.remove_suffix(1);
  const std::string l = uni::to_lower(word);
  return l == "jr" || l == "sr" || l == "ii" || l == "iii" || l == "iv";
}

// Takes "Surname, Given" or "Given Surname". "Smith, J." gives the part before the comma. In "van
// der Berg, Jr." the comma only sets off a suffix, so the rest is read as the second form and
// gives "Berg". The result can be an empty string when nothing stands before the comma.
std::optional<std::string> of(std::string_view author) {
  std::string name = uni::collapse_whitespace(author);
  std::string_view text = name;
  if (auto comma = text.find(','); comma != std::string_view::npos) {
    std::string_view after = uni::trim(text.substr(comma + 1));
    std::string_view before = uni::trim(text.substr(0, comma));
    if (!is_suffix(after)) return std::string(before);
    text = before;
  }
  std::vector<std::string_view> words;
  for (auto w : uni::split_whitespace(text)) words.push_back(w);
  if (words.empty()) return std::nullopt;
  // Runs from the last word down to index 1, so "King Jr." gives "King". Index 0 is the fallback
  // for a name made of suffixes only.
  for (std::size_t i = words.size(); i-- > 1;) {
    if (!is_suffix(words[i])) return std::string(words[i]);
  }
  return std::string(words[0]);
}

}  // namespace surname

std::string sanitize_stem(std::string_view text) {
  std::string replaced;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = uni::next_char(text, i);
    // A blank replaces each such character, so that "A/B" becomes "A B" and not "AB".
    const bool bad = c < 0x20 || (c >= 0x7f && c <= 0x9f) || std::u32string_view(U"\"#*/:<>?[\\]^|").find(c) != std::u32string_view::npos;
    if (bad) replaced += ' ';
    else replaced.append(text, start, i - start);
  }
  std::string s = uni::collapse_whitespace(replaced);
  std::string_view v = s;
  while (!v.empty() && (v.front() == '.' || v.front() == ' ')) v.remove_prefix(1);
  std::string cut(v);
  // Counts characters, not bytes. The cut moves back to the last blank only if at least 50
  // characters remain; otherwise a long word is split.
  if (uni::char_count(cut) > 100) {
    cut = std::string(uni::first_chars(cut, 100));
    auto last_space = cut.rfind(' ');
    if (last_space != std::string::npos && last_space > 0 && uni::char_count(std::string_view(cut).substr(0, last_space)) >= 50) {
      cut.resize(last_space);
    }
  }
  // Repeated because each trim can uncover work for the other: "Bats - ." loses the dot, a blank,
  // the hyphen and a blank, and ends as "Bats".
  while (!cut.empty()) {
    const char c = cut.back();
    if (c == '.' || c == ',' || c == '-' || c == ';') {
      cut.pop_back();
      continue;
    }
    std::string_view t = uni::trim_end(cut);
    if (t.size() != cut.size()) {
      cut.resize(t.size());
      continue;
    }
    break;
  }
  // Windows reserves these device names even with an extension, so the stem alone is compared.
  static constexpr std::string_view kReserved[] = {"con", "prn", "aux", "nul"};
  const std::string lower = uni::ascii_lower(cut);
  bool reserved = std::find(std::begin(kReserved), std::end(kReserved), lower) != std::end(kReserved);
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' && lower[3] <= '9') {
    reserved = true;
  }
  if (reserved) cut += "_";
  return cut;
}

std::string readable_stem(const fetch::metadata_writer::MetadataYaml& meta, std::string_view fallback) {
  const std::string t = sanitize_stem(meta.title);
  if (t.empty()) {
    std::string f = sanitize_stem(fallback);
    return f.empty() ? "paper" : f;
  }
  std::vector<std::string> parts;
  if (!meta.authors.empty()) {
    if (auto s = surname::of(meta.authors[0])) {
      std::string clean = sanitize_stem(*s);
      if (!clean.empty()) parts.push_back(std::move(clean));
    }
  }
  if (meta.published) {
    if (auto y = year_of(*meta.published)) parts.push_back(std::to_string(*y));
  }
  if (parts.empty()) return t;
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? " " : "") + parts[i];
  // The joined name goes through the 100 character limit again. Surname and year stand in front,
  // so it is normally the title that is shortened.
  return sanitize_stem(joined + " - " + t);
}

std::string allocate_filename(const std::string& stem, const FolderIndex& index, const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string name = allocate_filename_at(stem, index, fd);
  if (fd >= 0) ::close(fd);
  return name;
}

std::string allocate_filename_at(const std::string& stem, const FolderIndex& index, int folder) {
  // Both checks are needed: the index ignores case, while the folder itself shows entries the scan
  // left out, such as a directory named paper-2.md. An error other than ENOENT counts as taken.
  auto free = [&](const std::string& name) {
    struct stat st {};
    // A dangling link counts as taken too: a new note never replaces a link.
    return !index.is_taken(name) && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  };
  std::string name = stem + ".md";
  // Numbering starts at 2: paper.md, paper-2.md, paper-3.md. Nothing is created or claimed here,
  // so a second call returns the same name unless the index or the folder has changed.
  for (std::uint32_t n = 2; !free(name) && n != 0; ++n) name = stem + "-" + std::to_string(n) + ".md";
  return name;
}

}  // namespace paperloom_core::obsidian_export
