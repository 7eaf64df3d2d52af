// notion_import: a Notion Markdown export into the library's notes folder, page
// ids taken out of every name, names made unique, links pointed at the new notes.
// A .zip is unpacked into a private temporary folder first, which goes again
// whatever the outcome. The export is only read.
#include "app/commands/notion_import.h"

#include <chrono>
#include <cstdlib>
#include <set>
#include <unordered_set>

#include "app/commands/args.h"
#include "app/commands/import_match.h"
#include "app/ipc/channel.h"
#include "core/fs/guard.h"
#include "core/fs/read.h"
#include "core/log.h"
#include "core/pipeline/archive.h"
#include "core/pipeline/atomic.h"
#include "core/tasks.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::notion_import {
struct NotionImportCall {
  ChannelArg channel;
  NotionImportArgs args;
};
}  // namespace paperloom_lib::commands::notion_import

namespace paperloom_core::json {
template <>
struct Record<paperloom_lib::commands::notion_import::NotionImportOptions> {
  using T = paperloom_lib::commands::notion_import::NotionImportOptions;
  static constexpr std::string_view name = "NotionImportOptions";
  static constexpr auto fields =
      std::make_tuple(field("stripTitleH1", &T::strip_title_h1), field("parseProperties", &T::parse_properties),
                      field("copyAttachments", &T::copy_attachments), field("mergeIntoPapers", &T::merge_into_papers));
};
template <>
struct Record<paperloom_lib::commands::notion_import::NotionImportArgs> {
  using T = paperloom_lib::commands::notion_import::NotionImportArgs;
  static constexpr std::string_view name = "NotionImportArgs";
  static constexpr auto fields =
      std::make_tuple(field("exportPath", &T::export_path), field("rootPath", &T::root_path),
                      opt_field("destSubpath", &T::dest_subpath), field("options", &T::options));
};
}  // namespace paperloom_core::json

PL_ARGS_RECORD(paperloom_lib::commands::notion_import::NotionImportCall, field("channel", &T::channel),
               field("args", &T::args));
PL_ANSWER_RECORD(paperloom_lib::commands::notion_import::NotionImportResult, field("jobId", &T::job_id),
                 field("importedNotes", &T::imported_notes), field("mergedNotes", &T::merged_notes),
                 field("copiedAttachments", &T::copied_attachments), field("skipped", &T::skipped),
                 field("skippedCsvs", &T::skipped_csvs), field("destPath", &T::dest_path), field("issues", &T::issues),
                 field("replacedUnfinished", &T::replaced_unfinished));

namespace paperloom_lib::commands::notion_import {

namespace unicode = paperloom_core::text::unicode;
using note_import::lossy;
using note_import::NoteImportProgress;
using note_import::push_issue;
using note_import::relative_to;
using paperloom_core::Error;

std::atomic<std::uint64_t> NEXT_JOB_ID{1};

namespace {

// A file that is not the zip Notion delivers.
constexpr std::string_view kExportIsAFile =
    " is a file, not a Notion export. Choose the export's folder or the .zip file Notion made.";

constexpr std::string_view kTarget = "paperloom_lib::commands::notion_import";
// A delivered export is read whole into memory to be unpacked.
constexpr std::uint64_t kMaxZipBytes = 2ull << 30;

NoteImportProgress progress(std::uint64_t job, std::string phase, std::uint64_t done, std::uint64_t total,
                            std::optional<std::string> current = std::nullopt) {
  return NoteImportProgress{job, std::move(phase), done, total, std::move(current)};
}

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

}  // namespace

Result<NotionImportResult> run_import(const note_import::ProgressSink& sink, const paperloom_core::tasks::TaskCtx& task,
                                      std::uint64_t job_id, const NotionImportArgs& args,
                                      std::unordered_map<std::string, std::string> title_map,
                                      const std::optional<import_match::PaperMatchIndex>& match,
                                      std::optional<std::string> name_override, std::optional<fs::path> source) {
  PL_TRY(note_import::check_paths(args.export_path, "Notion export folder does not exist: ", args.root_path, kExportIsAFile));
  const fs::path e(args.export_path);
  const fs::path root(args.root_path);
  note_import::emit(sink, progress(job_id, "scan", 0, 0));
  task.message("Scanning export");

  NotionImportResult result;
  result.job_id = job_id;
  ExportTables tables;
  tables.export_folder = e;
  std::error_code ec;
  tables.export_canonical = fs::canonical(e, ec);
  if (ec) return std::unexpected(Error::io(ec, lossy(e) + ": " + ec.message()));
  tables.title_map = std::move(title_map);

  std::vector<fs::path> pages;
  // A database's CSV that a page links to is copied with the page's other
  // attachments; only the ones that stay behind count as left out.
  std::vector<fs::path> csvs;
  std::set<fs::path> copied;
  note_import::walk_files(e, [&](const fs::path& file, std::uint64_t size) {
    if (size > note_import::kMaxFileBytes) {
      push_issue(result.issues, {"oversize", relative_to(e, file), std::to_string(size) + " bytes exceeds the 50 MB limit"});
      return;
    }
    const std::string lower = unicode::to_lower(lossy(file.filename()));
    if (lower.size() >= 3 && lower.ends_with(".md")) {
      if (auto id = strip_notion_id_from_stem(file_stem(file.filename())).second) tables.ids[*id] = file;
      pages.push_back(file);
    } else if (lower.size() >= 4 && lower.ends_with(".csv")) {
      std::error_code cec;
      fs::path real = fs::canonical(file, cec);
      csvs.push_back(cec ? file : std::move(real));
    }
  });

  PL_ASSIGN_OR_RETURN(fs::path base, note_import::base_folder(root, args.dest_subpath));
  std::string name = "Notion Export";
  {
    std::string raw = name_override.value_or(std::string());
    if (!name_override) {
      const fs::path last = e.filename().empty() ? e.parent_path().filename() : e.filename();
      if (!last.empty() && last != "." && last != ".." && last != "/") raw = lossy(last);
    }
    std::string clean = note_import::sanitize_node_name(strip_notion_id_from_stem(raw).first);
    if (!clean.empty()) name = std::move(clean);
  }
  if (name == "Knowledgebase" && base == root / "notes") name += " (Imported)";
  PL_ASSIGN_OR_RETURN(auto staged, note_import::StagedImport::begin(root, base, name, source.value_or(e)));
  const fs::path dest = staged.folder();
  result.replaced_unfinished = staged.discarded();

  // Folders that hold pages, parents first, each at a name of its own.
  std::set<fs::path> folder_set;
  for (const auto& p : pages) {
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

  std::vector<fs::path> order = pages;
  std::stable_sort(order.begin(), order.end());
  for (const auto& p : order) {
    const fs::path folder = import_folder_of(p.parent_path());
    const std::string clean = note_import::sanitize_node_name(strip_notion_id_from_stem(file_stem(p.filename())).first);
    tables.pages[p.native()] = clean.empty() ? dest : unique_in(folder, clean, ".md", taken);
  }

  const std::uint64_t total = order.size();
  note_import::emit(sink, progress(job_id, "transform", 0, total));
  task.message("Importing pages");
  auto last_message = std::chrono::steady_clock::now();

  for (std::size_t i = 0; i < order.size(); ++i) {
    if (task.is_cancelled()) break;
    task.progress(i, total);
    const fs::path& page = order[i];
    const std::string source = relative_to(e, page);
    const fs::path note = tables.pages.at(page.native());
    if (!unicode::to_lower(lossy(note.filename())).ends_with(".md")) {
      push_issue(result.issues, {"invalid_name", source, "filename was empty after sanitization"});
      ++result.skipped;
      continue;
    }
    auto bytes = paperloom_core::files::read_all(page);
    if (!bytes || !unicode::is_valid(*bytes)) {
      push_issue(result.issues, {"read_error", source,
                                 bytes ? "stream did not contain valid UTF-8" : Error::io(bytes.error()).display()});
      ++result.skipped;
      continue;
    }
    PageResult conv = transform_body(*bytes, args.options, page, note, tables);
    for (auto& issue : conv.issues) result.issues.push_back(std::move(issue));
    const auto tick = [&] {
      const auto now = std::chrono::steady_clock::now();
      if (i + 1 == total || now - last_message >= std::chrono::milliseconds(100)) {
        note_import::emit(sink, progress(job_id, "transform", i + 1, total, source));
        last_message = now;
      }
    };
    if (match && conv.properties) {
      if (auto paper = match->match_metadata(*conv.properties)) {
        if (auto m = import_match::merge_into_paper_notes(root, paper->folder_path, conv.text); m) {
          ++result.merged_notes;
          tick();
          continue;
        } else {
          push_issue(result.issues, {"merge_error", source, m.error().display()});
        }
      }
    }
    if (args.options.copy_attachments) {
      for (const auto& [from, to] : conv.copies) {
        std::error_code dec;
        fs::create_directories(to.parent_path(), dec);
        if (dec) {
          push_issue(result.issues, {"asset_copy_failed", relative_to(tables.export_canonical, from), dec.message()});
          continue;
        }
        if (auto c = paperloom_core::pipeline::atomic::copy_atomic_sync(from, to); c) {
          ++result.copied_attachments;
          copied.insert(from);
        } else {
          push_issue(result.issues,
                     {"asset_copy_failed", relative_to(tables.export_canonical, from), Error::io(c.error()).display()});
        }
      }
    }
    std::error_code dec;
    fs::create_directories(note.parent_path(), dec);
    if (dec) {
      push_issue(result.issues, {"write_error", source, dec.message()});
      ++result.skipped;
      continue;
    }
    if (auto w = paperloom_core::pipeline::atomic::write_atomic_sync(note, conv.text); !w) {
      push_issue(result.issues, {"write_error", source, Error::io(w.error()).display()});
      ++result.skipped;
      continue;
    }
    ++result.imported_notes;
    tick();
  }

  for (const auto& csv : csvs)
    if (!copied.contains(csv)) ++result.skipped_csvs;

  // The pages written (all of them, or those before a cancellation) enter the
  // notes folder together.
  PL_ASSIGN_OR_RETURN(fs::path placed, staged.finish_or_drop_empty());
  result.dest_path = lossy(placed);
  note_import::emit(sink, progress(job_id, "done", total, total));
  if (!task.is_cancelled()) task.progress(total, total);
  return result;
}

namespace {

// A private folder under the system's temporary folder, removed with its contents.
class PrivateTemp {
 public:
  static Result<PrivateTemp> create() {
    std::string pattern = (fs::temp_directory_path() / "paperloom-notion-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(Error::io(std::error_code(errno, std::generic_category()), "temporary folder"));
    }
    return PrivateTemp(fs::path(pattern));
  }
  PrivateTemp(PrivateTemp&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  PrivateTemp& operator=(PrivateTemp&&) = delete;
  ~PrivateTemp() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateTemp(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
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

Result<NotionImportResult> notion_import(CommandContext& ctx, const NotionImportCall& call) {
  Channel channel = Channel::open(ctx, call.channel);
  NotionImportArgs a = call.args;
  const std::uint64_t job = NEXT_JOB_ID.fetch_add(1);
  std::optional<PrivateTemp> unpacked;
  std::optional<std::string> name;
  if (is_zip_file(a.export_path)) {
    PL_TRY(paperloom_core::files::guard_path(a.export_path));
    std::error_code ec;
    if (fs::file_size(a.export_path, ec) > kMaxZipBytes) return std::unexpected(Error::msg("The export archive is too large to unpack: " + a.export_path));
    auto bytes = paperloom_core::files::read_all(a.export_path);
    if (!bytes) return std::unexpected(Error::io(bytes.error()));
    PL_ASSIGN_OR_RETURN(auto temp, PrivateTemp::create());
    unpacked.emplace(std::move(temp));
    auto n = paperloom_core::pipeline::archive::unpack_zip(*bytes, unpacked->path(), {});
    if (!n) return std::unexpected(Error::msg("The export archive could not be unpacked: " + n.error().display()));
    name = lossy(fs::path(a.export_path).stem());
    a.export_path = export_inside(unpacked->path()).string();
  }
  PL_TRY(note_import::check_paths(a.export_path, "Notion export folder does not exist: ", a.root_path, kExportIsAFile));
  auto titles = import_match::title_map(a.root_path, kTarget, "notion_import: skipping title-match (db unavailable)");
  std::optional<import_match::PaperMatchIndex> match;
  if (a.options.merge_into_papers) {
    if (auto ix = import_match::build_index(a.root_path)) {
      match = std::move(*ix);
    } else {
      paperloom_core::log::warn(kTarget, "notion_import: skipping paper-merge (db unavailable)",
                                {{"error", ix.error().display()}});
    }
  }
  paperloom_core::tasks::TaskBuilder builder;
  builder.kind = "import.notion";
  builder.label = "Importing Notion export";
  builder.root_path = a.root_path;
  builder.cancellable = true;
  builder.meta = paperloom_core::tasks::TaskMeta{.job_id = job, .export_path = call.args.export_path};
  auto task = builder.start(ctx.events ? ctx.events : paperloom_core::events::null_sink());
  auto sink = [channel](const NoteImportProgress& p) mutable { (void)channel.send(paperloom_core::json::write(p)); };
  std::optional<fs::path> source;
  if (unpacked) source = fs::path(call.args.export_path);
  auto r = run_import(sink, task.ctx(), job, a, std::move(titles), match, name, source);
  if (!r) {
    task.fail(r.error().display());
    return r;
  }
  task.done();
  return r;
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"notion_import", Mode::Async, blocking_command<&notion_import>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::notion_import
