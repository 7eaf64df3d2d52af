// In app/note_import/ on the one note import; its namespace keeps the module path paperloom_lib::commands::notion_import.
// A Notion Markdown export into the library's notes folder, page ids taken out
// of every name, names made unique, links pointed at the new notes. A .zip is
// unpacked into a private temporary folder first, which goes again whatever the
// outcome. The export is only read.
#include "app/note_import/notion.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <unordered_set>

#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/fs/read.h"
#include "core/pipeline/archive.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::notion_import {

namespace unicode = paperloom_core::text::unicode;
using note_import::lossy;
using paperloom_core::Error;

std::atomic<std::uint64_t> NEXT_JOB_ID{1};

namespace {

constexpr std::string_view kExportMissing = "Notion export folder does not exist: ";
// A file that is not the zip Notion delivers.
constexpr std::string_view kExportIsAFile =
    " is a file, not a Notion export. Choose the export's folder or the .zip file Notion made.";

// A delivered export is read whole into memory to be unpacked.
constexpr std::uint64_t kMaxZipBytes = 2ull << 30;

bool inside_strictly(const fs::path& base, const fs::path& p) {
  const auto n = static_cast<std::size_t>(std::distance(base.begin(), base.end()));
  return note_import::common_prefix(base, p) == n && static_cast<std::size_t>(std::distance(p.begin(), p.end())) > n;
}

// Parents first: by number of components, then component by component.
bool folder_order(const fs::path& a, const fs::path& b) {
  const auto na = std::distance(a.begin(), a.end()), nb = std::distance(b.begin(), b.end());
  if (na != nb) return na < nb;
  return a < b;
}

// `stem`, then "stem 2", "stem 3", … until the path is free in this import.
fs::path unique_in(const fs::path& parent, const std::string& stem, const std::string& ext,
                   std::unordered_set<std::string>& taken) {
  fs::path candidate = parent / (stem + ext);
  for (std::uint64_t n = 2; !taken.insert(candidate.native()).second; ++n) {
    candidate = parent / (stem + " " + std::to_string(n) + ext);
  }
  return candidate;
}

std::string file_stem(const fs::path& last) {
  const std::string s = lossy(last);
  if (s == "..") return s;
  const auto dot = s.rfind('.');
  if (dot == std::string::npos || dot == 0) return s;
  return s.substr(0, dot);
}

// The export's pages by id, its databases' CSV files, and where each page goes.
class ExportReader final : public note_import::NoteReader {
 public:
  ExportReader(const NotionImportOptions& opts, std::unordered_map<std::string, std::string> title_map,
               std::optional<std::string> name)
      : opts_(opts), name_(std::move(name)) {
    tables_.title_map = std::move(title_map);
  }

  void found(const fs::path& file) override {
    const std::string lower = unicode::to_lower(lossy(file.filename()));
    if (lower.size() >= 3 && lower.ends_with(".md")) {
      if (auto id = strip_notion_id_from_stem(file_stem(file.filename())).second) tables_.ids[*id] = file;
      pages_.push_back(file);
    } else if (lower.size() >= 4 && lower.ends_with(".csv")) {
      std::error_code cec;
      fs::path real = fs::canonical(file, cec);
      csvs_.push_back(cec ? file : std::move(real));
    }
  }

  std::string import_name(const fs::path& e) const override {
    std::string raw = name_.value_or(std::string());
    if (!name_) {
      const fs::path last = e.filename().empty() ? e.parent_path().filename() : e.filename();
      if (!last.empty() && last != "." && last != ".." && last != "/") raw = lossy(last);
    }
    return note_import::sanitize_node_name(strip_notion_id_from_stem(raw).first);
  }

  std::vector<fs::path> plan(const fs::path& e, const fs::path& canonical, const fs::path& dest) override {
    tables_.export_folder = e;
    tables_.export_canonical = canonical;
    // Folders that hold pages, parents first, each at a name of its own.
    std::set<fs::path> folder_set;
    for (const auto& p : pages_) {
      for (fs::path f = p.parent_path(); inside_strictly(e, f); f = f.parent_path()) {
        if (!folder_set.insert(f).second) break;
      }
    }
    std::vector<fs::path> folders(folder_set.begin(), folder_set.end());
    std::stable_sort(folders.begin(), folders.end(), folder_order);
    std::unordered_set<std::string> taken{dest.native()};
    std::unordered_map<std::string, fs::path> folder_table{{e.native(), dest}};
    const auto import_folder_of = [&](const fs::path& f) {
      auto it = folder_table.find(f.native());
      return it == folder_table.end() ? dest : it->second;
    };
    for (const auto& f : folders) {
      const fs::path parent = import_folder_of(f.parent_path());
      std::string clean = note_import::sanitize_node_name(strip_notion_id_from_stem(lossy(f.filename())).first);
      if (clean.empty()) clean = "_";
      folder_table[f.native()] = unique_in(parent, clean, "", taken);
    }
    std::vector<fs::path> order = pages_;
    std::stable_sort(order.begin(), order.end());
    for (const auto& p : order) {
      const fs::path folder = import_folder_of(p.parent_path());
      const std::string clean = note_import::sanitize_node_name(strip_notion_id_from_stem(file_stem(p.filename())).first);
      tables_.pages[p.native()] = clean.empty() ? dest : unique_in(folder, clean, ".md", taken);
    }
    return order;
  }

  std::optional<fs::path> output_of(const fs::path& page) const override {
    const fs::path& note = tables_.pages.at(page.native());
    if (!unicode::to_lower(lossy(note.filename())).ends_with(".md")) return std::nullopt;
    return note;
  }

  note_import::ConvertedNote convert(const fs::path& page, const fs::path& note, std::string_view text, bool) override {
    PageResult conv = transform_body(text, opts_, page, note, tables_);
    return {std::move(conv.text), std::move(conv.copies), std::move(conv.issues), std::move(conv.properties), {}};
  }

  void copied(const fs::path& from) override { copied_.insert(from); }

  // The CSV files that no attachment copy took along.
  std::uint64_t csvs_left() const {
    std::uint64_t n = 0;
    for (const auto& csv : csvs_)
      if (!copied_.contains(csv)) ++n;
    return n;
  }

 private:
  const NotionImportOptions& opts_;
  std::optional<std::string> name_;
  ExportTables tables_;
  std::vector<fs::path> pages_;
  // A database's CSV that a page links to is copied with the page's other
  // attachments; only the ones that stay behind count as left out.
  std::vector<fs::path> csvs_;
  std::set<fs::path> copied_;
};

bool is_zip_file(const std::string& p) {
  std::error_code ec;
  return unicode::ascii_lower(fs::path(p).extension().string()) == ".zip" && fs::is_regular_file(p, ec);
}

// The export inside an unpacked archive: its only folder when it holds nothing else.
fs::path export_inside(const fs::path& unpacked) {
  std::error_code ec;
  std::optional<fs::path> only;
  for (const auto& entry : fs::directory_iterator(unpacked, ec)) {
    if (entry.path().filename().native().starts_with(".")) continue;
    if (only || !entry.is_directory(ec)) return unpacked;
    only = entry.path();
  }
  return only.value_or(unpacked);
}

// The button that picks what was typed: the archive's "Choose…", the folder's "Choose folder…".
std::string_view choose_button(const std::string& path) {
  std::string tail = path.size() >= 4 ? path.substr(path.size() - 4) : path;
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".zip" ? "Choose…" : "Choose folder…";
}

}  // namespace

Result<void> check_paths(const NotionImportArgs& args) {
  PL_TRY(note_import::guard_import_source(args.export_path, "the export", choose_button(args.export_path)));
  return note_import::check_paths(args.export_path, kExportMissing, args.root_path, kExportIsAFile);
}

Result<OpenedExport> OpenedExport::open(NotionImportArgs& a) {
  OpenedExport out;
  // Judged before anything is looked at (whether it is an archive among it).
  PL_TRY(note_import::guard_import_source(a.export_path, "the export", choose_button(a.export_path)));
  if (!is_zip_file(a.export_path)) return out;
  std::error_code ec;
  if (fs::file_size(a.export_path, ec) > kMaxZipBytes) return std::unexpected(Error::msg("The export archive is too large to unpack: " + a.export_path));
  // Read from the one descriptor judged, whatever the name leads to by now.
  auto bytes = paperloom_core::files::read_front_file(a.export_path, kMaxZipBytes);
  if (!bytes) return std::unexpected(bytes.error());
  std::string pattern = (fs::temp_directory_path() / "paperloom-notion-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(Error::io(std::error_code(errno, std::generic_category()), "temporary folder"));
  }
  out.temp_ = pattern;
  // The unpacked copy is the program's own folder, read in place of the archive picked.
  paperloom_core::files::note_program_folder(out.temp_);
  auto n = paperloom_core::pipeline::archive::unpack_zip(*bytes, out.temp_, {});
  if (!n) return std::unexpected(Error::msg("The export archive could not be unpacked: " + n.error().display()));
  out.name_ = lossy(fs::path(a.export_path).stem());
  out.source_ = fs::path(a.export_path);
  a.export_path = export_inside(out.temp_).string();
  return out;
}

OpenedExport::OpenedExport(OpenedExport&& o) noexcept
    : temp_(std::move(o.temp_)), name_(std::move(o.name_)), source_(std::move(o.source_)) {
  o.temp_.clear();
}

OpenedExport::~OpenedExport() {
  if (temp_.empty()) return;
  std::error_code ec;
  fs::remove_all(temp_, ec);
}

Result<NotionImportResult> run_import(const note_import::ProgressSink& sink, const paperloom_core::tasks::TaskCtx& task,
                                      std::uint64_t job_id, const NotionImportArgs& args,
                                      std::unordered_map<std::string, std::string> title_map,
                                      const std::optional<import_match::PaperMatchIndex>& match,
                                      std::optional<std::string> name, std::optional<fs::path> source) {
  const note_import::ImportKind kind{kExportMissing, kExportIsAFile, "Scanning export", "Importing pages", "Notion Export",
                                     args.options.copy_attachments, /*copy_each_place_once=*/false,
                                     /*copies_named_by_real_path=*/true};
  ExportReader reader(args.options, std::move(title_map), std::move(name));
  PL_ASSIGN_OR_RETURN(auto report, note_import::run(reader, kind, sink, task, job_id, args.export_path, args.root_path,
                                                    args.dest_subpath, match, source));
  return NotionImportResult{std::move(report), reader.csvs_left()};
}

}  // namespace paperloom_lib::commands::notion_import
