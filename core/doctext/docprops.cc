/*
 * Gets a title and authors out of ZIP-based documents and cleans them. `read_blocking` picks the
 * route by extension: an office file's core part goes straight to `dublin_core`, while an EPUB
 * first looks up its package document in the container. Both routes end in the same pass, which
 * collapses white space and drops placeholders and repeated authors. `recover` runs that work, or
 * the PDF title guess, through `run_blocking`.
 */
#include "core/doctext/docprops.h"

#include <algorithm>
#include <array>

#include "core/doctext/doctext.h"
#include "core/pdf/title.h"
#include "core/runtime.h"
#include "core/text/unicode.h"
#include "core/text/xml_events.h"

namespace paperloom_core::docprops {

namespace uni = paperloom_core::text::unicode;
namespace xml = paperloom_core::text::xml;

namespace {

// Entries are compared with collapsed, ASCII-lower-cased text, so they must be lower case with
// single spaces, or they never match. The same holds for `kNoAuthor`.
constexpr std::array<std::string_view, 10> kNoTitle = {"title",    "book1",    "sheet1",       "slide 1",
                                                       "document", "untitled", "workbook",     "presentation",
                                                       "untitled document", "powerpoint presentation"};
constexpr std::array<std::string_view, 9> kNoAuthor = {"user",         "admin",         "owner",
                                                       "author",       "unknown",       "office user",
                                                       "windows user", "administrator", "microsoft office user"};

std::optional<std::string> read_entry(const doctext::ZipArchive& zip, const std::string& name) {
  auto bytes = doctext::read_zip_bytes(zip, name, kMaxPartBytes);
  if (!bytes) return std::nullopt;
  return uni::sanitize(*bytes);
}

std::optional<doctext::ZipArchive> open_zip(const fs::path& path) {
  auto z = doctext::open_zip(path);
  if (!z) return std::nullopt;
  return std::move(*z);
}

bool ascii_ieq(std::string_view a, std::string_view b) { return uni::ascii_lower(a) == uni::ascii_lower(b); }

}  // namespace

std::string extension(const fs::path& path) {
  const fs::path name = path.filename();
  const std::string n = name.native();
  if (n.empty() || n == "." || n == "..") return {};
  // Taking the last dot makes "a.tar.gz" give "gz"; a dot at position 0 marks a hidden file, not
  // an extension.
  auto dot = n.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = n.substr(dot + 1);
  if (!uni::is_valid(ext)) return {};
  return uni::ascii_lower(ext);
}

// `open` names the element being captured and `buf` gathers its text until the matching end tag.
// Tags of other names inside it change neither, so "Big <b>bold</b> idea" gives "Big bold idea".
// An element that is never closed records nothing.
DublinCore dublin_core(std::string_view text) {
  DublinCore dc;
  enum class Open { None, Creator, Title } open = Open::None;
  std::string buf;
  xml::scan(text, [&](const xml::Event& e) {
    const auto local = xml::local_name(e.name);
    switch (e.kind) {
      case xml::Event::Kind::Start:
        if (local == "creator") {
          open = Open::Creator;
          // The first closed title wins even when it is empty, because an empty string still fills
          // the optional.
          buf.clear();
        } else if (local == "title" && !dc.title) {
          open = Open::Title;
          buf.clear();
        }
        break;
      case xml::Event::Kind::End:
        if (local == "creator" && open == Open::Creator) {
          dc.creators.push_back(buf);
          open = Open::None;
        } else if (local == "title" && open == Open::Title) {
          dc.title = buf;
          open = Open::None;
        }
        break;
      case xml::Event::Kind::Text:
        if (open != Open::None) buf.append(e.text);
        break;
      case xml::Event::Kind::CData:
        if (open != Open::None) buf += uni::sanitize(e.text);
        break;
      default: break;
    }
    return true;
  });
  return dc;
}

std::optional<DublinCore> read_epub(const fs::path& path) {
  auto zip = open_zip(path);
  if (!zip) return std::nullopt;
  auto container = read_entry(*zip, "META-INF/container.xml");
  if (!container) return std::nullopt;
  std::optional<std::string> package;
  bool decided = false;
  xml::scan(*container, [&](const xml::Event& e) {
    if ((e.kind == xml::Event::Kind::Start || e.kind == xml::Event::Kind::Empty) && xml::local_name(e.name) == "rootfile" &&
        e.attributes) {
      // The first `full-path` found settles the search, and returning false stops the scan. A
      // blank one leaves `package` unset, so the book gives nothing instead of trying a later
      // rootfile.
      for (const auto& [k, v] : *e.attributes) {
        if (xml::local_name(k) != "full-path") continue;
        auto t = uni::trim(v);
        if (!t.empty()) package = std::string(t);
        decided = true;
        return false;
      }
    }
    return true;
  });
  if (!decided || !package) return std::nullopt;
  auto opf = read_entry(*zip, *package);
  if (!opf) return std::nullopt;
  return dublin_core(*opf);
}

DocProperties read_blocking(const fs::path& path) {
  const std::string ext = extension(path);
  DublinCore dc;
  static const std::array<std::string_view, 7> kOffice = {"docx", "docm", "dotx", "pptx", "pptm", "xlsx", "xlsm"};
  if (std::find(kOffice.begin(), kOffice.end(), ext) != kOffice.end()) {
    auto zip = open_zip(path);
    if (!zip) return {};
    auto core = read_entry(*zip, "docProps/core.xml");
    if (!core) return {};
    DublinCore raw = dublin_core(*core);
    dc.title = std::move(raw.title);
    // Only office files pack several people into one creator. "Smith, J.; Doe, A." splits into
    // "Smith, J." and " Doe, A."; the space left in front goes when names are collapsed below.
    // EPUB creators stay whole.
    for (const auto& c : raw.creators) {
      size_t start = 0;
      for (;;) {
        size_t semi = c.find(';', start);
        dc.creators.push_back(c.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (semi == std::string::npos) break;
        start = semi + 1;
      }
    }
  } else if (ext == "epub") {
    auto e = read_epub(path);
    if (!e) return {};
    dc = std::move(*e);
  } else {
    return {};
  }

  DocProperties out;
  if (dc.title) {
    std::string t = uni::collapse_whitespace(*dc.title);
    // The numbers 17 and 23 are the lengths of the prefixes, trailing space included. They are cut
    // before the placeholder check, so "Microsoft Word - Document" becomes "Document" and is then
    // rejected.
    if (t.starts_with("Microsoft Word - ")) {
      t = t.substr(17);
    } else if (t.starts_with("Microsoft PowerPoint - ")) {
      t = t.substr(23);
    }
    const std::string folded = uni::ascii_lower(t);
    if (!t.empty() && std::find(kNoTitle.begin(), kNoTitle.end(), folded) == kNoTitle.end()) out.title = t;
  }
  for (const auto& name : dc.creators) {
    std::string n = uni::collapse_whitespace(name);
    if (n.empty()) continue;
    if (std::find(kNoAuthor.begin(), kNoAuthor.end(), uni::ascii_lower(n)) != kNoAuthor.end()) continue;
    // The first spelling is kept: "JANE DOE" after "Jane Doe" is dropped. Only ASCII letters are
    // folded, so names that differ in the case of an accented letter both stay.
    if (std::any_of(out.authors.begin(), out.authors.end(), [&](const std::string& a) { return ascii_ieq(a, n); })) {
      continue;
    }
    out.authors.push_back(std::move(n));
  }
  return out;
}

DocProperties recover(const fs::path& path, const std::optional<std::string>& hint) {
  if (extension(path) == "pdf") {
    // The lambda holds its own copies of `path` and `hint`.
    auto r = runtime::run_blocking([path, hint] { return pdf::title::guess_title_blocking(path.string(), hint); });
    DocProperties p;
    // Two checks: `r` for the run itself, `*r` for a guess that produced a title.
    if (r && *r) p.title = std::move(**r);
    return p;
  }
  auto r = runtime::run_blocking([path] { return read_blocking(path); });
  if (!r) return {};
  return std::move(*r);
}

}  // namespace paperloom_core::docprops
