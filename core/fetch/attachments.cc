/*
 * Moves a paper folder's attachment list between `attachments.json` and memory, and classifies and
 * names the files in it. `write` normalises a list, serialises it and replaces the file in one
 * atomic step, while `read` gives back what is stored without normalising. When `read` yields no
 * list, `read_or_synthesize` makes one from the folder's PDF or its `metadata.yaml` and leaves
 * storing it to the caller. No state is kept between calls and no lock is taken here, so callers
 * that read, edit and write must keep such changes apart themselves.
 */
#include "core/fetch/attachments.h"
#include "core/fetch/attachments_json.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "core/fetch/metadata_writer.h"
#include "core/json/read.h"
#include "core/pipeline/atomic.h"
#include "core/fs/read.h"
#include "core/json/output.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/text/uuid.h"

namespace paperloom_core::fetch::attachments {

namespace {

using text::unicode::ascii_lower;

using detail::kKinds;

// The extension of a file name: after its last dot, unless that dot starts the name.
std::optional<std::string> name_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // "a." has an empty extension, which is not the same as none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return ascii_lower(name.substr(dot + 1));
}

std::optional<std::string> utf8_name(const fs::path& p) {
  std::string s = p.filename().string();
  // Names end up in JSON, which is UTF-8 text, so a name in other bytes is refused; callers skip
  // the file or fall back.
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// The file's path below the folder, compared component by component; its name
// alone when it lies elsewhere.
std::string relative_path(const fs::path& file, const fs::path& folder) {
  // Walks both paths in step until they differ; what is left of the file once the folder is used
  // up is the result: `/lib/p/sub/x.pdf` under `/lib/p` leaves `sub/x.pdf`. Only the text is
  // compared: neither links nor `..` are resolved, so both paths must come in the same form.
  auto f = file.begin();
  auto d = folder.begin();
  for (; d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) break;
  }
  if (d == folder.end()) {
    fs::path rest;
    for (; f != file.end(); ++f) rest /= *f;
    std::string s = rest.string();
    if (!s.empty() && text::is_valid_utf8(s)) return s;
  }
  // Also reached when the remaining path is not valid UTF-8. If the bare name is not valid either,
  // the path is an empty string, not an absent value.
  return utf8_name(file).value_or("");
}

bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  // Looks at the entry itself and not at a link's target, so a dangling symlink still counts as a
  // taken name.
  bool e = fs::exists(fs::symlink_status(p, ec));
  return !ec && e;
}

}  // namespace

}  // namespace paperloom_core::fetch::attachments


namespace paperloom_core::fetch::attachments {

std::string_view kind_name(AttachmentKind kind) {
  // `kind_from_name` and the JSON field tables use the same `kKinds`, so a new kind needs its row
  // there; without one it would be named "other" here.
  for (const auto& [name, k] : kKinds) {
    if (k == kind) return name;
  }
  return "other";
}

std::optional<AttachmentKind> kind_from_name(std::string_view name) {
  for (const auto& [n, k] : kKinds) {
    if (n == name) return k;
  }
  return std::nullopt;
}

AttachmentKind kind_from_path(std::string_view path) {
  std::string lower = ascii_lower(path);
  // The dot is sought in the whole path: "dir.pdf/file" yields "pdf/file", which matches no row,
  // and ".pdf" counts as a PDF although `mime_for_name` sees no extension in it.
  auto dot = lower.rfind('.');
  if (dot == std::string::npos) return AttachmentKind::Other;
  std::string_view ext = std::string_view(lower).substr(dot + 1);
  // Keep the size equal to the number of rows: a spare element would be an empty key with the
  // first kind, Pdf, and would match a path ending in a dot.
  static constexpr std::array<std::pair<std::string_view, AttachmentKind>, 25> table{{
      {"pdf", AttachmentKind::Pdf},          {"png", AttachmentKind::Image},       {"jpg", AttachmentKind::Image},
      {"jpeg", AttachmentKind::Image},       {"gif", AttachmentKind::Image},       {"bmp", AttachmentKind::Image},
      {"ico", AttachmentKind::Image},        {"svg", AttachmentKind::Image},       {"webp", AttachmentKind::Image},
      {"avif", AttachmentKind::Image},       {"docx", AttachmentKind::Docx},       {"xlsx", AttachmentKind::Spreadsheet},
      {"xls", AttachmentKind::Spreadsheet},  {"epub", AttachmentKind::Epub},       {"pptx", AttachmentKind::Pptx},
      {"txt", AttachmentKind::Text},         {"rst", AttachmentKind::Text},        {"log", AttachmentKind::Text},
      {"md", AttachmentKind::Markdown},      {"mdx", AttachmentKind::Markdown},    {"markdown", AttachmentKind::Markdown},
      {"tex", AttachmentKind::Latex},        {"bib", AttachmentKind::Latex},       {"cls", AttachmentKind::Latex},
      {"sty", AttachmentKind::Latex},
  }};
  for (const auto& [e, k] : table) {
    if (e == ext) return k;
  }
  return AttachmentKind::Other;
}

std::optional<std::string> mime_for_name(std::string_view file_name) {
  auto ext = name_extension(file_name);
  if (!ext) return std::nullopt;
  // Covers other extensions than the kind table: "csv" has a MIME type but kind Other, and "bmp"
  // is an image without a MIME type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> table{{
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xls", "application/vnd.ms-excel"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"epub", "application/epub+zip"},
      {"txt", "text/plain"},
      {"text", "text/plain"},
      {"log", "text/plain"},
      {"md", "text/markdown"},
      {"mdx", "text/markdown"},
      {"csv", "text/csv"},
  }};
  for (const auto& [e, m] : table) {
    if (e == *ext) return std::string(m);
  }
  if (*ext == "markdown") return std::string("text/markdown");
  return std::nullopt;
}

// Equal text gives an equal identifier, so an entry keeps its id although the synthesized list is
// rebuilt on each call.
std::string stable_legacy_id(std::string_view text) { return text::uuid_v5_url(text); }

std::int64_t earliest_added_at_ms(const std::vector<Attachment>& items) {
  std::optional<std::int64_t> least;
  for (const auto& a : items) {
    // Zero and negative times count as unset and must not win the minimum.
    if (a.added_at > 0 && (!least || a.added_at < *least)) least = a.added_at;
  }
  if (!least) return 0;
  // 10^12 separates the units: as milliseconds it falls in 2001, as seconds many thousands of
  // years ahead. So 1700000000 becomes 1700000000000, and 1700000000000 passes unchanged.
  return *least < 1'000'000'000'000 ? *least * 1000 : *least;
}

std::int64_t now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

Attachment single_pdf_attachment(const fs::path& pdf, const fs::path& folder, std::optional<std::string> url) {
  Attachment a;
  a.id = text::new_uuid_v4();
  a.kind = AttachmentKind::Pdf;
  a.path = relative_path(pdf, folder);
  a.url = std::move(url);
  a.is_main = true;
  a.mime_type = "application/pdf";
  a.added_at = now_secs();
  return a;
}

Attachment single_file_attachment(const fs::path& file, const fs::path& folder, AttachmentKind kind,
                                  std::optional<std::string> url) {
  Attachment a;
  a.id = text::new_uuid_v4();
  a.kind = kind;
  a.path = relative_path(file, folder);
  a.url = std::move(url);
  a.is_main = true;
  // Looked up from the name, independently of `kind`; an extension without a row leaves it absent.
  a.mime_type = mime_for_name(file.filename().string());
  a.added_at = now_secs();
  return a;
}

Attachment single_web_url_attachment(std::string url) {
  Attachment a;
  a.id = text::new_uuid_v4();
  a.kind = AttachmentKind::WebUrl;
  a.url = std::move(url);
  a.is_main = true;
  a.added_at = now_secs();
  return a;
}

std::string serialize(const AttachmentFile& file) { return json::dump_pretty(json::write(file)); }

Result<AttachmentFile> parse(std::string_view text) {
  auto r = json::read_text<AttachmentFile>(text);
  if (!r) return fail(r.error().to_error());
  return std::move(*r);
}

Result<std::optional<AttachmentFile>> read(const fs::path& folder) {
  fs::path file = folder / kFileName;
  std::error_code ec;
  // A failed existence check counts as no file, not as an error.
  if (!fs::exists(file, ec) || ec) return std::optional<AttachmentFile>{};
  auto bytes = files::read_sidecar(file);
  if (!bytes) return fail(Error::context("read " + std::string(kFileName), Error::io(bytes.error()), false));
  // Checked before parsing, so bad bytes are reported as a read error and not a parse error.
  if (!text::is_valid_utf8(*bytes)) {
    return fail(Error::context("read " + std::string(kFileName),
                               Error::io(IoError::invalid_input("stream did not contain valid UTF-8")), false));
  }
  auto parsed = parse(*bytes);
  if (!parsed) return fail(Error::context("parse " + std::string(kFileName), std::move(parsed.error()), false));
  return std::optional<AttachmentFile>(std::move(*parsed));
}

void normalize(AttachmentFile& file) {
  // Must come before the loop, which numbers by position and lets the first flagged entry win.
  // Being stable, it keeps entries of equal order in their list positions: a=5, b=5, c=2 becomes
  // c, a, b.
  std::stable_sort(file.items.begin(), file.items.end(),
                   [](const Attachment& a, const Attachment& b) { return a.order < b.order; });
  bool seen_main = false;
  for (std::size_t i = 0; i < file.items.size(); ++i) {
    auto& a = file.items[i];
    a.order = static_cast<std::uint32_t>(i);
    if (a.is_main) {
      if (seen_main) a.is_main = false;
      seen_main = true;
    }
  }
  // An empty list has no main entry, and `front()` on it would be undefined.
  if (!seen_main && !file.items.empty()) file.items.front().is_main = true;
  file.version = 1;
}

Status write(const fs::path& folder, AttachmentFile file) {
  // `file` is a copy, so the caller's value keeps its old orders and flags.
  normalize(file);
  std::string text;
  try {
    text = serialize(file);
  } catch (const std::exception& e) {
    // An exception becomes an error before the file is touched, so the stored list stays as it
    // was.
    return fail(Error::context("serialize attachments", Error::json(e.what()), false));
  }
  auto w = pipeline::atomic::write_atomic(folder / kFileName, text);
  if (!w) return fail(Error::context("write " + std::string(kFileName), Error::io(w.error()), false));
  return {};
}

std::vector<Attachment> read_or_synthesize(const fs::path& folder) {
  auto r = read(folder);
  // A read error and a missing file both fall through. The error is dropped here; call `read`
  // where the two must be told apart.
  if (r && *r) return std::move((*r)->items);
  return synthesize_from_legacy(folder);
}

std::vector<Attachment> synthesize_from_legacy(const fs::path& folder) {
  std::optional<std::string> pdf_name;
  std::error_code ec;
  // The error-code forms do not throw for a missing or unreadable folder: the loop is skipped and
  // the metadata is still tried.
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = utf8_name(it->path());
    if (!name) continue;
    auto ext = name_extension(*name);
    if (ext && *ext == "pdf") {
      // The extension was compared in lower case, but the name keeps its own spelling, since it
      // becomes the path and the source of the identifier.
      pdf_name = *name;
      break;
    }
  }
  std::vector<Attachment> out;
  if (pdf_name) {
    Attachment a;
    a.id = stable_legacy_id(*pdf_name);
    a.kind = AttachmentKind::Pdf;
    a.path = *pdf_name;
    a.url = read_metadata_url(folder, "pdf_url");
    a.is_main = true;
    a.mime_type = "application/pdf";
    a.added_at = now_secs();
    out.push_back(std::move(a));
  } else if (auto url = read_metadata_url(folder, "url")) {
    Attachment a;
    a.id = stable_legacy_id(*url);
    a.kind = AttachmentKind::WebUrl;
    a.url = *url;
    a.is_main = true;
    a.added_at = now_secs();
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::string> read_metadata_url(const fs::path& folder, std::string_view field) {
  auto bytes = files::read_sidecar(folder / "metadata.yaml");
  // Missing or badly encoded metadata means no address, so it costs an entry its link and not the
  // caller its list.
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  auto m = metadata_writer::try_parse(*bytes);
  if (!m) return std::nullopt;
  if (field == "pdf_url") return m->pdf_url;
  if (field == "url") return m->url;
  return std::nullopt;
}

std::string unique_filename(const fs::path& folder, std::string_view name) {
  // Nothing is created or reserved: the name was free at the moment of the check, and the caller
  // still has to claim it.
  if (!exists_quietly(folder / fs::path(std::string(name)))) return std::string(name);
  std::string_view stem = name, ext;
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    // `ext` keeps its dot, so "archive.tar.gz" becomes "archive.tar (1).gz". A name like ".bashrc"
    // is all stem and becomes ".bashrc (1)".
    ext = name.substr(dot);
  }
  for (int n = 1; n <= 1023; ++n) {
    std::string candidate = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
    if (!exists_quietly(folder / candidate)) return candidate;
  }
  // Not checked against the folder; the random identifier makes a clash negligible.
  return std::string(stem) + "-" + text::new_uuid_v4() + std::string(ext);
}

}  // namespace paperloom_core::fetch::attachments
