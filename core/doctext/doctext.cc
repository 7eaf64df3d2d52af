/*
 * Turns a document file into plain text, with the reader picked from the file extension in
 * extract_blocking. The ZIP-based readers share one path: open_zip gives an archive,
 * read_zip_entry finds an entry and passes its bytes through decode_bytes, and an XML event scan
 * gathers the text. Plain-text files go straight to decode_bytes, and spreadsheets are handed to
 * the sheets code, which calls back into the ZIP functions here. extract_text_from_path and
 * main_attachment_text run the same work through runtime::run_blocking, so their results carry two
 * layers of failure: the job's and the extraction's.
 */
#include "core/doctext/doctext.h"

#include <fcntl.h>
#include <unistd.h>
#include <uchardet/uchardet.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/doctext/docprops.h"
#include "core/doctext/sheets.h"
#include "core/fs/read.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text/charset.h"
#include "core/text/unicode.h"
#include "core/text/xml_events.h"

namespace paperloom_core::doctext {

namespace uni = paperloom_core::text::unicode;
namespace xml = paperloom_core::text::xml;

namespace {

constexpr std::string_view kTarget = "paperloom_core::doctext";

Error zip_error(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  // The message belongs to ze, so it is copied into a string before zip_error_fini releases it.
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return Error::zip(text);
}

// For an error that an archive still owns, which is why nothing is released here.
Error zip_error(zip_error_t* ze) { return Error::zip(zip_error_strerror(ze)); }

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length test comes first because s.size() - suffix.size() would wrap around for a shorter
  // s.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Keeps at most two line feeds in a row.
std::string cap_line_feeds(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  int run = 0;
  for (char c : in) {
    if (c == '\n') {
      // With five line feeds in a row the counter runs from 1 to 5 and the last three are skipped.
      // Any other character, a carriage return included, resets the count.
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    out.push_back(c);
  }
  return out;
}

// Folds A to Z only, independent of the locale. Bytes outside that range must match exactly.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

Result<std::string> word(const fs::path& path) {
  auto zip = open_zip(path);
  if (!zip) return fail(std::move(zip.error()));
  auto doc = read_zip_entry(*zip, "word/document.xml");
  if (!doc) return fail(std::move(doc.error()));
  // A closing w:p adds a line feed even when the paragraph held no text, so a series of blank
  // paragraphs builds a long run that cap_line_feeds then shortens.
  return cap_line_feeds(xml_text_in_tag(*doc, "w:t", "w:p"));
}

Result<std::string> presentation(const fs::path& path) {
  auto zip = open_zip(path);
  if (!zip) return fail(std::move(zip.error()));
  std::vector<std::string> slides;
  for (auto& n : zip->names()) {
    if (n.starts_with("ppt/slides/slide") && ends_with(n, ".xml") && n.find("/_rels/") == std::string::npos) {
      // names() returned a temporary vector, so its strings can be moved out instead of copied.
      slides.push_back(std::move(n));
    }
  }
  // Sorting by number puts slide2 before slide10, which a sort by name would not. Names without a
  // usable number share the highest index, and the stable sort leaves those in archive order.
  std::stable_sort(slides.begin(), slides.end(),
                   [](const std::string& a, const std::string& b) { return slide_index(a) < slide_index(b); });
  std::string out;
  for (const auto& s : slides) {
    auto xmltext = read_zip_entry(*zip, s);
    if (!xmltext) return fail(std::move(xmltext.error()));
    // No paragraph tag is passed, so the texts of one slide join without a separator: "Title" and
    // "Body" give "TitleBody". A slide that is blank after trimming adds nothing, not even the
    // empty line.
    std::string t(uni::trim(xml_text_in_tag(*xmltext, "a:t", std::nullopt)));
    if (!t.empty()) {
      out += t;
      out += "\n\n";
    }
  }
  return out;
}

Result<std::string> spreadsheet(const fs::path& path, const std::string& ext) {
  auto book = sheets::read_workbook(path, ext);
  // Reading and printing failures get the same prefix, so a caller sees "open spreadsheet" for
  // both.
  if (!book) return fail(Error::context("open spreadsheet", std::move(book.error())));
  auto text = sheets::workbook_text(*book);
  if (!text) return fail(Error::context("open spreadsheet", std::move(text.error())));
  return text;
}

Result<std::string> ebook(const fs::path& path) {
  auto zip = open_zip(path);
  if (!zip) return fail(std::move(zip.error()));
  std::vector<std::string> files;
  for (auto& n : zip->names()) {
    if (n.empty()) continue;
    // The lower-case copy serves only the suffix test. The list keeps the stored name, because
    // read_zip_bytes compares names byte for byte.
    std::string lower = uni::ascii_lower(n);
    if (ends_with(lower, ".xhtml") || ends_with(lower, ".html") || ends_with(lower, ".htm")) files.push_back(std::move(n));
  }
  // The order comes from the entry names, byte by byte: "chapter10.xhtml" precedes
  // "chapter2.xhtml" because '1' is less than '2'.
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) {
    auto text = read_zip_entry(*zip, f);
    if (!text) return fail(std::move(text.error()));
    std::string gathered;
    // Counts the open style and script elements. Text is taken at zero, and an unmatched closing
    // tag cannot push the count below that.
    int skip = 0;
    xml::scan(*text, [&](const xml::Event& e) {
      switch (e.kind) {
        case xml::Event::Kind::Start:
          if (ascii_ieq(e.name, "style") || ascii_ieq(e.name, "script")) ++skip;
          break;
        case xml::Event::Kind::End:
          if ((ascii_ieq(e.name, "style") || ascii_ieq(e.name, "script")) && skip > 0) --skip;
          break;
        case xml::Event::Kind::Text:
          if (skip == 0) {
            auto t = uni::trim(e.text);
            if (!t.empty()) {
              // Each piece of text is trimmed and followed by one space, so words in neighbouring
              // elements never run together. The price is a space before punctuation: "Hello
              // <b>world</b>!" becomes "Hello world !".
              gathered += t;
              gathered += ' ';
            }
          }
          break;
        default: break;
      }
      return true;
    });
    auto t = uni::trim(gathered);
    if (!t.empty()) {
      out += t;
      out += "\n\n";
    }
  }
  return out;
}

Result<std::string> plain(const fs::path& path) {
  auto bytes = files::read_all(path);
  if (!bytes) return fail(Error::context("read " + path.string(), Error::io(bytes.error()), false));
  return decode_bytes(*bytes);
}

}  // namespace

// ---- supporting operations --------------------------------------------------------------

ZipArchive::~ZipArchive() {
  // zip_discard closes the archive without writing anything back. The pointer is null after a
  // move, and then there is nothing to close.
  if (za_) zip_discard(static_cast<zip_t*>(za_));
}
// Emptying the source leaves one owner, so the archive is not discarded twice.
ZipArchive::ZipArchive(ZipArchive&& o) noexcept : za_(std::exchange(o.za_, nullptr)) {}

std::vector<std::string> ZipArchive::names() const {
  std::vector<std::string> out;
  auto* za = static_cast<zip_t*>(za_);
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // An entry whose name cannot be read becomes an empty string, which keeps positions in the
    // result equal to archive indexes.
    out.emplace_back(name ? name : "");
  }
  return out;
}

Result<ZipArchive> open_zip(const fs::path& path) {
  // Opening the file separately from reading the archive lets a missing file report "open ..." and
  // a file that is no archive report "read zip ...".
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::context("open " + path.string(), Error::io(IoError::from_errno(errno)), false));
  int err = 0;
  // libzip takes the descriptor over only on success. The failure branch must therefore close it,
  // and the success path must leave it alone.
  zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &err);
  if (!za) {
    ::close(fd);
    return fail(Error::context("read zip " + path.string(), zip_error(err), false));
  }
  return ZipArchive(za);
}

// Searches the entries in archive order, so the first of several equal names wins. An entry longer
// than cap is still a success: the first cap bytes are returned and a warning is logged.
Result<std::string> read_zip_bytes(const ZipArchive& zip, const std::string& name, std::uint64_t cap) {
  auto* za = static_cast<zip_t*>(zip.handle());
  // Exact bytes: the raw name as stored, no case folding.
  zip_int64_t idx = -1;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* en = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (en && name == en) {
      idx = i;
      break;
    }
  }
  // Builds libzip's own "no such entry" message, so a missing name reads like the other entry
  // errors.
  if (idx < 0) return fail(Error::context("zip entry " + name, zip_error(ZIP_ER_NOENT), false));
  zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0);
  if (!f) return fail(Error::context("zip entry " + name, zip_error(zip_get_error(za)), false));
  std::string out;
  char buf[65536];
  bool cut = false;
  for (;;) {
    zip_int64_t got = zip_fread(f, buf, sizeof buf);
    if (got < 0) {
      // The error lives inside f, so it has to be read before zip_fclose frees it.
      Error e = Error::io(IoError::other(zip_error_strerror(zip_file_get_error(f))));
      zip_fclose(f);
      return fail(Error::context("read zip entry " + name, std::move(e), false));
    }
    if (got == 0) break;
    // out.size() never passes cap, because the loop ends as soon as the room is used up; the
    // subtraction cannot wrap.
    const std::uint64_t room = cap - out.size();
    if (static_cast<std::uint64_t>(got) >= room) {
      out.append(buf, static_cast<size_t>(room));
      // When the block fills the room exactly, a one-byte read tells whether more follows. With
      // cap 100, 90 bytes held and 10 read, all ten are kept and the entry counts as cut only if
      // another byte arrives.
      cut = static_cast<std::uint64_t>(got) > room || zip_fread(f, buf, 1) > 0;
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  zip_fclose(f);
  if (cut) log::warn(kTarget, "archive entry cut at the size limit", {{"entry", name}, {"bytes", std::to_string(cap)}});
  return out;
}

// For text entries only: decode_bytes may change the bytes, so binary parts have to go through
// read_zip_bytes.
Result<std::string> read_zip_entry(const ZipArchive& zip, const std::string& name) {
  auto bytes = read_zip_bytes(zip, name, kMaxEntryBytes);
  if (!bytes) return fail(std::move(bytes.error()));
  return decode_bytes(*bytes);
}

// Collects the text found inside element t and adds a line feed at each closing p, if p is given.
// Names are compared with their prefix, and t must be three characters long, like "w:t" or "a:t".
std::string xml_text_in_tag(std::string_view text, std::string_view t, std::optional<std::string_view> p) {
  std::string out;
  int depth = 0;
  xml::scan(text, [&](const xml::Event& e) {
    switch (e.kind) {
      case xml::Event::Kind::Start:
        if (e.name.size() == 3 && e.name == t) ++depth;
        break;
      case xml::Event::Kind::End:
        // The depth test keeps a stray closing tag from making the count negative, which would
        // hide later text.
        if (e.name.size() == 3 && e.name == t && depth > 0) --depth;
        if (p && e.name == *p) out.push_back('\n');
        break;
      case xml::Event::Kind::Text:
        if (depth > 0) out.append(e.text);
        break;
      default: break;
    }
    return true;
  });
  return out;
}

std::uint32_t slide_index(std::string_view name) {
  constexpr std::uint32_t kLast = 4294967295u;
  auto slash = name.rfind('/');
  std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // "slide" and ".xml" take nine characters, so a name of nine or fewer has no room for a number.
  // For "slide10.xml", 11 - 9 leaves the two digits "10".
  if (!file.starts_with("slide") || !ends_with(file, ".xml") || file.size() <= 9) return kLast;
  std::string_view digits = file.substr(5, file.size() - 9);
  // std::from_chars does not accept a leading plus sign, so it is removed by hand.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return kLast;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Trailing letters and numbers above 32 bits both land here and sort last.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return kLast;
  return v;
}

std::string decode_bytes(std::string_view bytes) {
  std::string charset = "UTF-8";
  if (uchardet_t ud = uchardet_new()) {
    if (uchardet_handle_data(ud, bytes.data(), bytes.size()) == 0) {
      uchardet_data_end(ud);
      const char* cs = uchardet_get_charset(ud);
      // ASCII is a subset of UTF-8, so that answer keeps the default. An empty answer or a
      // detector failure keeps it too.
      if (cs && *cs && std::string_view(cs) != "ASCII") charset = cs;
    }
    uchardet_delete(ud);
  }
  // A byte-order mark overrides the guess and is removed.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    charset = "UTF-8";
    bytes.remove_prefix(3);
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    charset = "UTF-16LE";
    bytes.remove_prefix(2);
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    charset = "UTF-16BE";
    bytes.remove_prefix(2);
  }
  if (uni::ascii_lower(charset) == "utf-8") return uni::sanitize(bytes);
  // If the conversion gives no result, the bytes are treated as UTF-8 and sanitized, so decoding
  // never reports an error.
  return text::charset::convert(charset, bytes).value_or(uni::sanitize(bytes));
}

// ---- the whole operation ----------------------------------------------------------------

Result<std::string> extract_blocking(const fs::path& path) {
  const std::string ext = docprops::extension(path);
  if (ext == "docx") return word(path);
  if (ext == "pptx") return presentation(path);
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlsb" || ext == "xls" || ext == "ods") return spreadsheet(path, ext);
  if (ext == "epub") return ebook(path);
  static const std::vector<std::string_view> kPlain = {"txt", "text", "md",  "markdown", "mdx", "rst", "log",
                                                       "tex", "bib",  "cls", "sty",      "csv", "tsv"};
  if (std::find(kPlain.begin(), kPlain.end(), ext) != kPlain.end()) return plain(path);
  // An unknown extension is a success with empty text, and the file is not opened.
  return std::string();
}

Result<std::string> extract_text_from_path(const fs::path& path) {
  // The path is captured by value, so the job does not depend on the caller's reference. The error
  // tested below is that of the job; an extraction error travels inside *r.
  auto r = runtime::run_blocking([path] { return extract_blocking(path); });
  if (!r) return fail(std::move(r.error()));
  return std::move(*r);
}

Result<std::optional<std::string>> main_attachment_text(const fs::path& folder,
                                                        const std::vector<AttachmentRef>& attachments) {
  // Only the first main entry counts. If it is unsuitable, later main entries are not tried.
  auto main = std::find_if(attachments.begin(), attachments.end(), [](const AttachmentRef& a) { return a.is_main; });
  if (main == attachments.end()) return std::optional<std::string>{};
  static const std::vector<std::string_view> kKinds = {"docx", "spreadsheet", "epub", "pptx", "text", "markdown", "latex"};
  // The kind only decides whether to go on; extract_blocking still picks the reader from the
  // file's extension.
  if (std::find(kKinds.begin(), kKinds.end(), main->kind) == kKinds.end() || !main->path) {
    return std::optional<std::string>{};
  }
  // The name comes from a file in the library: it must stay inside the folder.
  const fs::path rel = fs::path(*main->path).lexically_normal();
  // Normalizing first exposes hidden climbs: "a/../../x" becomes "../x" and is refused, while
  // "a/../b" becomes "b" and passes. The empty test must precede *rel.begin().
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::optional<std::string>{};
  const fs::path file = folder / rel;
  std::error_code ec;
  // The error_code form does not throw on a file system error; such an error counts as no text,
  // like a missing file.
  if (!fs::exists(file, ec) || ec) return std::optional<std::string>{};
  auto r = runtime::run_blocking([file] { return extract_blocking(file); });
  if (!r) return fail(std::move(r.error()));
  // The second layer: the job ran, but the document could not be read. Unlike a missing file, this
  // is reported as an error.
  if (!*r) return fail(std::move(r->error()));
  return std::optional<std::string>(std::move(**r));
}

}  // namespace paperloom_core::doctext
