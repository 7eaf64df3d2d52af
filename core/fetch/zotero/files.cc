/*
 * Places the attachments of one item in a paper folder and keeps the folder's attachment list in
 * step. `place` first tries to settle a main PDF, then walks the remaining attachments, picks a
 * main entry if there is still none, and writes the list if it changed. Both passes get their
 * bytes through `fetch_file`, which confines and checks local files or downloads remote ones. They
 * share the list, the outcome and the set of handled keys, so a PDF that failed in the first pass
 * is not tried again in the second. `write_document_text` reads the list back from the folder, so
 * it belongs after `place`.
 */
#include "core/fetch/zotero/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/doctext/doctext.h"
#include "core/fetch/zotero/web.h"
#include "core/fs/guard.h"
#include "core/fs/read.h"
#include "core/fs/scope.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/text/unicode.h"

namespace paperloom_core::fetch::zotero {

namespace {
namespace uni = text::unicode;
}  // namespace

std::optional<std::filesystem::path> existing_main_pdf(const std::filesystem::path& folder, const std::string& paper_id) {
  std::error_code ec;
  auto main = folder / (paper_id + ".pdf");
  if (fs::exists(main, ec)) return main;
  // Directory order is unspecified, so with several PDFs and none named after the paper, which one
  // is returned is not fixed.
  fs::directory_iterator it(folder, ec), end;
  // A folder that cannot be opened counts as one without a PDF; the caller gets no error.
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".pdf" is passed over, "a.PDF" is
    // taken.
    if (dot == std::string::npos || dot == 0) continue;
    if (uni::ascii_lower(name.substr(dot + 1)) == "pdf") return it->path();
  }
  return std::nullopt;
}

}  // namespace paperloom_core::fetch::zotero

namespace paperloom_core::fetch::zotero::files {

namespace {

namespace uni = text::unicode;
using attachments::Attachment;
using attachments::AttachmentKind;

constexpr std::string_view kTarget = "paperloom_core::fetch::zotero::files";

// Gives an extension to names that have none. The types are written in lower case because
// `planned_name` lowers the declared type before comparing.
const std::pair<std::string_view, std::string_view> kContentTypes[] = {
    {"text/html", "html"},
    {"application/xhtml+xml", "html"},
    {"application/pdf", "pdf"},
    {"text/plain", "txt"},
    {"text/markdown", "md"},
    {"text/x-tex", "tex"},
    {"application/x-tex", "tex"},
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/svg+xml", "svg"},
    {"application/msword", "doc"},
    {"application/vnd.ms-excel", "xls"},
    {"application/epub+zip", "epub"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
};

// Names an attachment must not take in the paper folder, in lower case for the comparison in
// `planned_name`. An attachment saved as "fulltext.txt", for example, would make
// `write_document_text` return early as if the text had been extracted.
constexpr std::string_view kReserved[] = {
    "metadata.yaml", "tags.yaml",       "notes.md",      "links.yaml",     "links.json",    "zotero.json",
    "attachments.json", "annotations.json", "reading-state.json", "references.json", "openalex.json", "crossref.json",
    "fulltext.txt",  "fulltext.ocr.json", "artefacts",   "source",
};

// Cuts at either kind of slash, so "dir\sub\c.pdf" gives "c.pdf" on every platform. A string that
// ends in a separator gives an empty name.
std::string after_last_sep(std::string_view s) {
  auto p = s.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? s : s.substr(p + 1));
}

// A NUL is refused because system calls end a path there, so the path that was checked and the one
// opened could differ.
bool plain_component(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// `p` is what gets opened and may be a descriptor path under /proc; `shown` is the path a reader
// of the message will recognise.
Status check_pdf_header(const fs::path& p, const std::string& key, const fs::path& shown) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) {
    return std::unexpected(Error::context(fmt::format("open {}", shown.string()),
                                          Error::io(std::error_code(errno, std::generic_category())), false));
  }
  char buf[5];
  auto n = std::fread(buf, 1, 5, f);
  // The error flag has to be read before `fclose`, which ends the life of the stream.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::unexpected(Error::context(fmt::format("read {}", shown.string()), Error::msg("read failed")));
  // A file shorter than five bytes fails here too, so an empty file is not accepted as a PDF.
  if (n != 5 || std::string_view(buf, 5) != "%PDF-") {
    return std::unexpected(Error::msg(fmt::format("attachment {} is not a PDF (missing %PDF- header)", key)));
  }
  return {};
}

// Whether the list names the file at `path` of the folder.
bool listed(const std::vector<Attachment>& list, const fs::path& folder, const fs::path& path) {
  const fs::path want = path.lexically_normal();
  return std::any_of(list.begin(), list.end(),
                     [&](const Attachment& e) { return e.path && (folder / *e.path).lexically_normal() == want; });
}

// Compares sizes first, so files of different length are not read at all. A size or read error
// counts as different, which makes the caller keep both files.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code e1, e2;
  // Two failed size calls return the same value and would look equal, hence the test of both error
  // codes.
  if (fs::file_size(a, e1) != fs::file_size(b, e2) || e1 || e2) return false;
  auto x = paperloom_core::files::read_all(a);
  auto y = x ? paperloom_core::files::read_all(b) : decltype(x)();
  return x && y && *x == *y;
}

// Order of preference for the main attachment when there is no PDF to lead: the lowest rank wins,
// and -1 means the kind is not chosen by rank.
int kind_rank(AttachmentKind k) {
  switch (k) {
    case AttachmentKind::Pdf: return 0;
    case AttachmentKind::Docx: return 1;
    case AttachmentKind::Epub: return 2;
    case AttachmentKind::Pptx: return 3;
    case AttachmentKind::Spreadsheet: return 4;
    case AttachmentKind::Markdown: return 5;
    case AttachmentKind::Latex: return 6;
    case AttachmentKind::Text: return 7;
    case AttachmentKind::Image: return 8;
    default: return -1;
  }
}

}  // namespace

// Empty for a leading dot (".bashrc"), a trailing dot ("a.") and an ending with a space in it
// ("Vol. 2 final"), where the dot is more likely punctuation than the start of an extension.
std::string extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  auto ext = name.substr(dot + 1);
  if (ext.find(' ') != std::string_view::npos) return {};
  return uni::ascii_lower(ext);
}

// Builds a file name in four steps whose order matters: keep the last path part, clean it, add an
// extension from the content type, and only then compare with the reserved names. "notes" of type
// text/markdown first becomes "notes.md", which is reserved, and so ends as "notes (Zotero).md".
std::string planned_name(const ZoteroAttachment& att) {
  std::string raw = after_last_sep(att.filename.value_or(""));
  std::string cleaned;
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t start = i;
    char32_t c = uni::next_char(raw, i);
    // Characters that some file systems refuse, and both ranges of control characters, each become
    // one underscore: "c?.pdf" gives "c_.pdf".
    if (c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|' || c < 0x20 ||
        (c >= 0x7f && c <= 0x9f)) {
      cleaned += '_';
    } else {
      // Copies the original bytes of the character, from where it began to where `next_char`
      // stopped, so multi-byte text stays as it was.
      cleaned.append(raw, start, i - start);
    }
  }
  // Leading dots go so that the result is neither hidden nor "." or "..". Trimming again
  // afterwards catches a space that stood behind them: ". x" gives "x".
  std::string_view v = uni::trim(cleaned);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  std::string name(uni::trim(v));
  if (name.empty()) name = "attachment";
  if (extension(name).empty() && att.content_type) {
    std::string_view ct = *att.content_type;
    // Drops parameters: "Application/PDF; charset=UTF-8" becomes "application/pdf" after trimming
    // and lowering. Without a semicolon `find` gives npos and the whole string stays.
    ct = ct.substr(0, ct.find(';'));
    auto lower = uni::ascii_lower(uni::trim(ct));
    for (auto [type, ext] : kContentTypes) {
      if (lower == type) {
        name = fmt::format("{}.{}", name, ext);
        break;
      }
    }
  }
  auto lower = uni::ascii_lower(name);
  for (auto r : kReserved) {
    if (lower == r) {
      // Splits at the last dot, so "fulltext.ocr.json" becomes "fulltext.ocr (Zotero).json" and
      // keeps its extension. The original letter case is kept as well.
      auto dot = name.rfind('.');
      if (dot == std::string::npos) name = fmt::format("{} (Zotero)", name);
      else name = fmt::format("{} (Zotero).{}", name.substr(0, dot), name.substr(dot + 1));
      break;
    }
  }
  return name;
}

// Tells a saved web page from other stored files. The prefix test lets a type with parameters
// through; any other declared type still falls back to the extension of the planned name.
bool is_snapshot(const ZoteroAttachment& att) {
  if (att.link_mode != ZoteroLinkMode::ImportedUrl) return false;
  if (att.content_type) {
    auto ct = uni::ascii_lower(*att.content_type);
    if (ct.starts_with("text/html") || ct.starts_with("application/xhtml")) return true;
  }
  auto ext = extension(planned_name(att));
  return ext == "htm" || ext == "html" || ext == "xhtml";
}

// A declared type decides alone; the file name counts only when there is none. "a.pdf" declared as
// text/html is therefore not a PDF.
bool is_pdf(const ZoteroAttachment& att) {
  if (att.content_type) return uni::ascii_lower(*att.content_type) == "application/pdf";
  return att.filename && uni::ascii_lower(*att.filename).ends_with(".pdf");
}

// Drops a title that says no more than the file name does. For "Smith.pdf" both "smith.pdf" and
// "Smith" give nothing, while "Supplement" is kept.
std::optional<std::string> attachment_title(const ZoteroAttachment& att) {
  if (!att.title) return std::nullopt;
  std::string t(uni::trim(*att.title));
  if (t.empty()) return std::nullopt;
  if (att.filename) {
    auto lt = uni::ascii_lower(t);
    const std::string& f = *att.filename;
    auto dot = f.rfind('.');
    if (lt == uni::ascii_lower(f) || lt == uni::ascii_lower(dot == std::string::npos ? f : f.substr(0, dot))) {
      return std::nullopt;
    }
  }
  return t;
}

// Matches on the name without regard to case, then on size for a local source. Equal names with
// different sizes count as different files, and the new one is copied under a free name.
bool already_attached(const fs::path& folder, const std::vector<Attachment>& list, const ZoteroAttachment& att,
                      const std::string& name) {
  for (const auto& e : list) {
    if (!e.path) continue;
    if (uni::ascii_lower(after_last_sep(*e.path)) != uni::ascii_lower(name)) continue;
    // A remote file has no local size to compare, so the name alone decides and no download is
    // needed to find out.
    if (std::holds_alternative<SourceRemote>(att.source)) return true;
    if (const auto* local = std::get_if<SourceLocal>(&att.source)) {
      std::error_code e1, e2;
      auto a = fs::file_size(local->path, e1);
      auto b = fs::file_size(folder / *e.path, e2);
      // If either size cannot be read the file counts as attached, so an entry whose file is gone
      // does not bring in a new copy.
      if (e1 || e2 || a == b) return true;
    }
  }
  return false;
}

std::optional<fs::path> confined_stored_file(const fs::path& storage, const std::string& key, const fs::path& path) {
  // The key becomes part of a path, so a key such as ".." has to be refused before the join:
  // storage/".." would otherwise pass the parent comparison below.
  if (!plain_component(key)) return std::nullopt;
  const fs::path expected_parent = storage / key;
  // A purely textual comparison, done before links are resolved: a path with extra ".." steps is
  // refused even if it would lead back into the right folder.
  if (path.parent_path() != expected_parent || !plain_component(path.filename().string())) return std::nullopt;
  std::error_code ec;
  // `canonical` needs the file to exist, so a stored file that is absent gives nothing as well.
  // The storage folder is resolved too, which lets it be a link itself without failing the
  // comparison.
  auto real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  auto real_dir = fs::canonical(expected_parent, ec);
  if (ec) return std::nullopt;
  auto real_storage = fs::canonical(storage, ec);
  if (ec) return std::nullopt;
  // The key's folder must be a folder of storage itself, and the file one of its
  // files: a link in either place could otherwise point anywhere.
  if (real_dir.parent_path() != real_storage || real.parent_path() != real_dir) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  // Returns the resolved path, so the caller opens the file that was checked and does not follow
  // the link again.
  return real;
}

// Recognises causes by pieces of the error text, among them messages written in `fetch_file` and
// `check_pdf_header`. Changing the wording there without changing it here makes the raw error text
// appear in the report.
std::string failure_reason(const Error& error) {
  const std::string text = error.display();
  if (text.find(paperloom_core::files::kProtectedText) != std::string::npos) {
    return "its file is in a protected credential location, which is never copied";
  }
  if (text.find("lies outside the Zotero storage folder") != std::string::npos) {
    return "its file lies outside the Zotero storage folder";
  }
  if (text.find("lies outside the places Orvanta may read") != std::string::npos) {
    return "its file lies outside the places Orvanta may read";
  }
  if (text.find("is not a PDF") != std::string::npos) return "its file is not a PDF";
  if (text.find("requires Web API credentials") != std::string::npos) {
    return "it is stored in the web library: set a Zotero API key to download it";
  }
  return text;
}

// Chooses by source: links and missing files return false without touching `dest`, local files are
// checked and copied, and what remains is downloaded by key.
Result<bool> fetch_file(const fs::path& dest, const std::optional<WebCreds>& creds, const ZoteroAttachment& att,
                        bool pdf_required, const LocalStorage& local) {
  if (std::holds_alternative<SourceWebUrl>(att.source) || std::holds_alternative<SourceMissingLinked>(att.source)) {
    return false;
  }
  if (const auto* l = std::get_if<SourceLocal>(&att.source)) {
    fs::path src = l->path;
    const bool stored = att.link_mode == ZoteroLinkMode::ImportedFile || att.link_mode == ZoteroLinkMode::ImportedUrl;
    if (stored) {
      // Stays empty when no storage folder is known, so a stored file is refused rather than read
      // from an unconfirmed place.
      std::optional<fs::path> confined;
      if (local.storage) confined = confined_stored_file(*local.storage, att.key, src);
      if (!confined) {
        return std::unexpected(
            Error::msg(fmt::format("attachment {}: the stored file lies outside the Zotero storage folder", att.key)));
      }
      src = *confined;
    }
    // Runs on the resolved path for a stored file, so a link cannot hide where it leads.
    PL_TRY(paperloom_core::files::guard_path(src));
    // A stored file, and a linked one of a database a page may have written,
    // is opened once and judged where its descriptor leads: a link in the
    // folder that leads out of the places the program may read is refused.
    fs::path read_from = src;
    // Declared outside the block because the descriptor has to stay open until the copy is done;
    // `read_from` names it only by number.
    std::optional<paperloom_core::files::GuardedFile> opened;
    if (stored || local.linked_confined) {
      auto in = paperloom_core::files::open_front_file(src);
      // An I/O failure is kept apart from a refusal, so that a file that merely could not be read
      // is not reported as lying in a forbidden place.
      if (!in && in.error().kind() != paperloom_core::error::Kind::Io) {
        return std::unexpected(
            Error::msg(fmt::format("attachment {}: the file lies outside the places Orvanta may read", att.key)));
      }
      if (!in) return std::unexpected(Error::context(fmt::format("copy {}", src.string()), std::move(in.error()), false));
      opened.emplace(std::move(*in));
      // The header check and the copy both go through this descriptor, so they see the same file
      // even if the path is replaced in between.
      read_from = "/proc/self/fd/" + std::to_string(opened->fd());
    }
    // Checked before the copy, so a file with the wrong header does not reach `dest`.
    if (pdf_required) PL_TRY(check_pdf_header(read_from, att.key, src));
    auto copied = pipeline::atomic::copy_atomic(read_from, dest);
    if (!copied) {
      return std::unexpected(Error::context(fmt::format("copy {}", src.string()), Error::io(std::move(copied.error())), false));
    }
    return true;
  }
  if (!creds) return std::unexpected(Error::msg("web attachment requires Web API credentials"));
  PL_TRY(web::download_attachment(*creds, att.key, dest, pdf_required));
  return true;
}

PlaceOutcome place(const fs::path& folder, const std::string& paper_id, const std::optional<WebCreds>& creds,
                   const ZoteroItem& item, const std::set<std::string>& skip_keys, bool fresh, const LocalStorage& local) {
  PlaceOutcome out;
  // A fresh paper starts from an empty list without asking the folder; otherwise the existing
  // entries are the base that new ones are added to.
  std::vector<Attachment> list = fresh ? std::vector<Attachment>{} : attachments::read_or_synthesize(folder);
  // Taken before the list is changed, because the choice of a main entry at the end must respect
  // one the folder already had.
  const bool had_main_file =
      std::any_of(list.begin(), list.end(), [](const Attachment& a) { return a.is_main && a.path.has_value(); });
  std::vector<const ZoteroAttachment*> candidates;
  for (const auto& a : item.attachments) {
    if (!skip_keys.count(a.key)) candidates.push_back(&a);
  }
  // Keys settled in the PDF pass, whether placed or failed. The second pass skips them.
  std::set<std::string> handled;
  bool main_present = false;
  auto is_candidate = [&](const std::string& key) {
    return std::any_of(candidates.begin(), candidates.end(), [&](const ZoteroAttachment* a) { return a->key == key; });
  };
  if (auto present = fresh ? std::nullopt : existing_main_pdf(folder, paper_id)) {
    main_present = true;
    // Credits the PDF already there to the item's first PDF attachment, without comparing
    // contents. The search covers skipped keys too, but `placed_keys` receives the key only if it
    // is a candidate.
    for (const auto& a : item.attachments) {
      if (is_file_source(a.source) && is_pdf(a)) {
        out.main_pdf_key = a.key;
        if (is_candidate(a.key)) {
          out.placed_keys.push_back(a.key);
          handled.insert(a.key);
        }
        break;
      }
    }
    // The main PDF a killed merge placed before it could list it: listed now,
    // as that merge was about to.
    if (*present == folder / (paper_id + ".pdf") && out.main_pdf_key && !listed(list, folder, *present)) {
      // The PDF goes in at the front, so the other entries lose the main flag and move down by
      // one: orders 0, 1 become 1, 2.
      for (auto& e : list) {
        e.is_main = false;
        e.order += 1;
      }
      list.insert(list.begin(), attachments::single_pdf_attachment(*present, folder, std::nullopt));
      out.changed = true;
    }
  } else {
    const fs::path target = folder / (paper_id + ".pdf");
    // Tries PDFs in the item's order until one is placed. Those after it are not marked as
    // handled, so the second pass copies them as ordinary attachments.
    for (const auto* a : candidates) {
      if (!is_file_source(a->source) || !is_pdf(*a)) continue;
      handled.insert(a->key);
      auto r = fetch_file(target, creds, *a, true, local);
      if (r && *r) {
        for (auto& e : list) {
          e.is_main = false;
          e.order += 1;
        }
        list.insert(list.begin(), attachments::single_pdf_attachment(target, folder, std::nullopt));
        out.main_pdf = target;
        out.main_pdf_key = a->key;
        out.placed_keys.push_back(a->key);
        out.changed = true;
        break;
      }
      out.attachments_failed += 1;
      out.issues.push_back({a->key, planned_name(*a), "failed", r ? std::string("its file was not found") : failure_reason(r.error())});
      if (!r) {
        log::warn(kTarget, "zotero: PDF not placed", {{"item", item.key}, {"attachment", a->key}, {"error", r.error().display()}});
      }
    }
  }
  bool skip_snapshots = main_present || out.main_pdf.has_value();
  if (!skip_snapshots) {
    // Without a main PDF, a web page is still skipped if the item holds another file of a known
    // kind. This looks at all attachments, so a document with a skipped key counts too.
    for (const auto& a : item.attachments) {
      if (is_file_source(a.source) && !is_snapshot(a) && attachments::kind_from_path(planned_name(a)) != AttachmentKind::Other) {
        skip_snapshots = true;
        break;
      }
    }
  }
  // Positions in `list` with their kinds. They stay valid because entries are only appended from
  // here until the main one is chosen.
  std::vector<std::pair<std::size_t, AttachmentKind>> added;
  for (const auto* a : candidates) {
    if (handled.count(a->key)) continue;
    if (const auto* w = std::get_if<SourceWebUrl>(&a->source)) {
      bool listed = std::any_of(list.begin(), list.end(), [&](const Attachment& e) { return e.url && *e.url == w->url; });
      if (!listed) {
        auto e = attachments::single_web_url_attachment(w->url);
        e.is_main = false;
        e.order = static_cast<std::uint32_t>(list.size());
        e.title = attachment_title(*a);
        list.push_back(std::move(e));
        out.links_imported += 1;
        out.changed = true;
      }
      // Set even when the URL was already listed: `placed_keys` holds what is settled, not only
      // what was added. Skipped snapshots go in for the same reason, while missing linked files do
      // not.
      out.placed_keys.push_back(a->key);
      continue;
    }
    if (const auto* m = std::get_if<SourceMissingLinked>(&a->source)) {
      log::info(kTarget, "zotero: linked file not found", {{"item", item.key}, {"attachment", a->key}, {"path", m->path}});
      out.linked_files_missing += 1;
      out.issues.push_back({a->key, planned_name(*a), "missing", fmt::format("the linked file {} was not found", m->path)});
      continue;
    }
    if (is_snapshot(*a) && skip_snapshots) {
      out.snapshots_skipped += 1;
      out.issues.push_back({a->key, planned_name(*a), "skipped", "a saved web page, skipped because the paper has its document"});
      out.placed_keys.push_back(a->key);
      continue;
    }
    const std::string name = planned_name(*a);
    if (already_attached(folder, list, *a, name)) {
      out.placed_keys.push_back(a->key);
      continue;
    }
    std::string free_name = attachments::unique_filename(folder, name);
    fs::path dest = folder / free_name;
    const auto kind = attachments::kind_from_path(free_name);
    // The kind comes from the file name here, so a file named ".pdf" must have the PDF header
    // whatever type was declared.
    auto r = fetch_file(dest, creds, *a, kind == AttachmentKind::Pdf, local);
    // The same file under its own name but in no entry: a killed merge copied it
    // and did not list it. It is listed instead of kept twice.
    if (const fs::path own = folder / name; r && *r && free_name != name && !listed(list, folder, own) && same_bytes(own, dest)) {
      // Removes the copy just made and keeps the older file, which gives the entry its plain name
      // instead of a numbered or otherwise altered one.
      std::error_code rm;
      fs::remove(dest, rm);
      free_name = name;
      dest = own;
    }
    if (r && *r) {
      auto e = attachments::single_file_attachment(dest, folder, kind, std::nullopt);
      e.is_main = false;
      e.order = static_cast<std::uint32_t>(list.size());
      e.title = attachment_title(*a);
      added.emplace_back(list.size(), kind);
      list.push_back(std::move(e));
      out.files_imported += 1;
      out.placed_keys.push_back(a->key);
      out.changed = true;
    } else {
      out.attachments_failed += 1;
      out.issues.push_back({a->key, name, "failed", r ? std::string("its file was not found") : failure_reason(r.error())});
      if (!r) {
        std::error_code ec;
        fs::remove(dest, ec);
        log::warn(kTarget, "zotero: attachment not copied",
                  {{"item", item.key}, {"attachment", a->key}, {"error", r.error().display()}});
      }
    }
  }
  // Runs only when nothing can claim to be the main attachment: no PDF placed or present, and no
  // main file listed before.
  if (!out.main_pdf && !main_present && !had_main_file) {
    std::optional<std::size_t> best;
    int best_rank = 100;
    for (auto [pos, kind] : added) {
      int rank = kind_rank(kind);
      // The strict comparison keeps the first of equal ranks. With an image (8), a Word file (1)
      // and a second Word file added in that order, the first Word file wins.
      if (rank >= 0 && rank < best_rank) {
        best_rank = rank;
        best = pos;
      }
    }
    if (best) {
      for (auto& e : list) e.is_main = false;
      // Copied out before the erase, which would destroy the element.
      Attachment chosen = list[*best];
      chosen.is_main = true;
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(*best));
      list.insert(list.begin(), std::move(chosen));
    } else if (fresh && !list.empty()) {
      // Only links or files of an unranked kind were listed. The item's own URL leads, moved up if
      // it is listed and added if not; without one, the first entry does.
      std::string url = item.url ? std::string(uni::trim(*item.url)) : std::string();
      for (auto& e : list) e.is_main = false;
      if (!url.empty()) {
        auto hit = std::find_if(list.begin(), list.end(), [&](const Attachment& e) { return e.url && *e.url == url; });
        if (hit != list.end()) {
          Attachment chosen = *hit;
          chosen.is_main = true;
          list.erase(hit);
          list.insert(list.begin(), std::move(chosen));
        } else {
          auto e = attachments::single_web_url_attachment(url);
          e.is_main = true;
          list.insert(list.begin(), std::move(e));
        }
      } else {
        list.front().is_main = true;
      }
      out.changed = true;
    }
    // Moving an entry to the front leaves the old numbers out of step, so the order is set again
    // from the positions, starting at 0.
    for (std::size_t i = 0; i < list.size(); ++i) list[i].order = static_cast<std::uint32_t>(i);
  }
  if (out.changed) {
    attachments::AttachmentFile file;
    file.items = list;
    // The one write of the list, after all copies are done. A failure is logged and the outcome is
    // still returned.
    if (auto st = attachments::write(folder, std::move(file)); !st) {
      log::warn(kTarget, "zotero: failed to write attachments.json", {{"item", item.key}, {"error", st.error().display()}});
    }
  }
  return out;
}

void write_document_text(const fs::path& folder) {
  std::error_code ec;
  // Existing text is kept as it is, so a later change of attachments does not refresh it.
  if (fs::exists(folder / "fulltext.txt", ec)) return;
  std::vector<doctext::AttachmentRef> refs;
  for (const auto& a : attachments::read_or_synthesize(folder)) {
    refs.push_back({a.is_main, std::string(attachments::kind_name(a.kind)), a.path});
  }
  auto text = doctext::main_attachment_text(folder, refs);
  if (!text) {
    log::warn(kTarget, "zotero: document text extraction failed",
              {{"folder", folder.string()}, {"error", text.error().display()}});
    return;
  }
  // Two cases of nothing to store: no text for the main attachment, or only white space. No file
  // is written, so a later call tries again.
  if (!*text || uni::trim(**text).empty()) return;
  if (auto st = pipeline::atomic::write_atomic(folder / "fulltext.txt", **text); !st) {
    log::warn(kTarget, "zotero: failed to write fulltext.txt", {{"folder", folder.string()}, {"error", st.error().display()}});
  }
}

}  // namespace paperloom_core::fetch::zotero::files
