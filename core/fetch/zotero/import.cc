/*
 * Runs an import under a sync guard: the library is read from the local database or the web, then
 * each item is matched against link records and a duplicate index, and either merged into an
 * existing paper or built as a new one. Files are placed first, since metadata, notes and
 * annotations build on them, and the link record comes last. Each finished paper goes back into
 * the index, so later items of the same run can match it. Afterwards the written papers are
 * reindexed and the collections become folders of document links. One item's failure is recorded
 * in the report and the run goes on.
 */
#include "core/fetch/zotero/import.h"

#include <fmt/format.h>

#include <algorithm>

#include <functional>
#include <map>
#include <set>
#include <system_error>

#include "core/doctext/docprops.h"
#include "core/fetch/arxiv.h"
#include "core/fetch/attachments.h"
#include "core/fetch/dedup.h"
#include "core/fetch/paper_folder.h"
#include "core/fetch/zotero/annotations.h"
#include "core/fetch/zotero/local_sqlite.h"
#include "core/fetch/zotero/sync.h"
#include "core/fetch/zotero/web.h"
#include "core/fs/read.h"
#include "core/fs/scope.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/pdf/title.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/jobs.h"
#include "core/pipeline/reindex.h"
#include "core/runtime.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/text/uuid.h"

namespace paperloom_core::fetch::zotero {

namespace {

namespace uni = text::unicode;
constexpr std::string_view kTarget = "paperloom_core::fetch::zotero";

ItemOutcome failed(std::string reason) {
  ItemOutcome o;
  o.kind = ItemOutcome::Kind::Failed;
  o.reason = std::move(reason);
  return o;
}

// Feeds two listeners. The callback gets the raw phase and counts, even after a cancel; the task
// gets a readable message and stops being updated once it is cancelled. Either may be absent.
void emit_progress(const ProgressFn& progress, const tasks::TaskHandle* task, std::uint64_t batch, std::string phase,
                   std::uint64_t completed, std::uint64_t total, std::optional<std::string> title) {
  // `phase` is copied here because the message below still compares it, while `title` has its last
  // use and can be moved.
  if (progress) progress(ZoteroProgress{batch, phase, completed, total, std::move(title)});
  if (!task || task->is_cancelled()) return;
  task->message(phase == "fetch" ? "Fetching library"
                : phase == "items" ? "Importing items"
                : phase == "collections" ? "Importing collections"
                                         : "Finishing");
  // The fetch phase reports a total of 0, as the library's size is not known yet, and so leaves
  // the task's progress untouched.
  if (total != 0) task->progress(completed, total);
}

// A null task means the run cannot be cancelled.
bool cancelled(const tasks::TaskHandle* task) { return task && task->is_cancelled(); }

// A collection's name as one folder name of the notes tree: no separators, no
// control characters, no leading dots, at most 120 bytes (whole characters).
std::string folder_name(std::string_view raw, std::string_view fallback) {
  // For example " ..Deep/Learning " is trimmed, its slash becomes a dash, and its leading dots go,
  // which gives "Deep-Learning".
  std::string out;
  for (char c : uni::trim(raw)) {
    // The unsigned value matters: bytes from 0x80 up, the parts of UTF-8 characters, would be
    // negative in a signed `char` and fail the control-character test.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') out += '-';
    else if (u >= 0x20 && u != 0x7f) out += c;
  }
  std::size_t lead = 0;
  while (lead < out.size() && out[lead] == '.') ++lead;
  out.erase(0, lead);
  if (out.size() > 120) {
    // Steps back while the first byte to be dropped is a continuation byte. With a three-byte
    // character starting at byte 119, `cut` goes from 120 to 119 and the whole character is
    // dropped.
    std::size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  // Removing dots or cutting can expose a space at either end: "... Notes" is " Notes" by now.
  out = std::string(uni::trim(out));
  // The fallback is returned as given, without the cleaning above.
  return out.empty() ? std::string(fallback) : out;
}

// The paper ids that the document links directly in `dir` name, and the names there.
void read_links_in(const fs::path& dir, std::set<std::string>& ids, std::set<std::string>& names) {
  // A folder that cannot be opened adds nothing to either set, and an error midway ends the walk
  // with what was read so far.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Names of all entries are kept, not just of links, so that a new link does not take the name
    // of some other file in the folder.
    names.insert(name);
    if (!name.ends_with(".paperlink")) continue;
    auto bytes = paperloom_core::files::read_all(it->path());
    if (!bytes) continue;
    // Parsing without exceptions yields a discarded value for broken JSON, which is not an object
    // and is passed over. Its name still counts as used.
    auto v = json::Json::parse(*bytes, nullptr, false);
    if (v.is_object() && v.contains("paperId") && v["paperId"].is_string()) ids.insert(v["paperId"].get<std::string>());
  }
}

// Each imported collection becomes a folder of the notes tree, a sub-collection
// inside its parent's, with a document link for each of its papers, and is
// mapped to that folder for the sync. A collection that already has a folder
// keeps it; links already there are not made twice.
// Nesting levels and path bytes a collection's folder may take under the library.
constexpr int kMaxNesting = 32;
// Counts the path relative to the library root: "notes/A" plus a slash and "B" is 9 bytes.
constexpr std::size_t kMaxFolderPath = 1024;

// Works in three steps: settle a folder for each collection, write the links missing there, then
// save the mapping and the collection list if either changed. `titles` maps paper ids to the
// titles used for link names.
void place_collection_folders(const fs::path& root, const std::vector<ZoteroCollectionImport>& collections,
                              const std::map<std::string, std::string>& titles) {
  if (collections.empty()) return;
  auto state = sync::load_state(root);
  // A copy, so that the end of the function can compare it with the saved state and skip a
  // needless write.
  std::map<std::string, std::string> folders = state.collection_folders;
  // Starts with the folders of all mapped collections, including those absent from this import, so
  // a new collection cannot be given one of them.
  std::set<std::string> taken;
  for (const auto& [k, v] : folders) taken.insert(v);
  // The pointers refer to elements of `collections`, which must not change while the map is in
  // use. With a repeated key the first collection stays.
  std::map<std::string, const ZoteroCollectionImport*> by_key;
  for (const auto& c : collections) by_key.emplace(c.key, &c);
  // Settles the parent before the child, so the order of the list does not matter: "ML" under "AI"
  // becomes "notes/AI/ML" even when "ML" is listed first. It is a `std::function` because the
  // lambda calls itself.
  std::function<std::string(const ZoteroCollectionImport&, int)> folder_of = [&](const ZoteroCollectionImport& c,
                                                                                 int depth) -> std::string {
    // A mapped key returns at once, whether it was settled in this run or an earlier one. A
    // collection renamed in Zotero therefore keeps its old folder.
    if (auto f = folders.find(c.key); f != folders.end()) return f->second;
    std::string parent = "notes";
    // A parent not in the list, or parents that form a loop, leave the collection at the top.
    if (c.parent_key && depth < kMaxNesting) {
      if (auto p = by_key.find(*c.parent_key); p != by_key.end() && p->second != &c) parent = folder_of(*p->second, depth + 1);
    }
    const std::string name = folder_name(c.title, c.key);
    // A chain of collections deeper than a folder tree can hold starts again at
    // the top: the path stays within what the file system takes, and every
    // folder name stays short however long the chain is.
    if (std::ranges::count(parent, '/') >= kMaxNesting || parent.size() + name.size() + 1 > kMaxFolderPath) {
      parent = "notes";
    }
    const std::string base = parent + "/" + name;
    // A second "AI" at the top gets "notes/AI (2)", a third "notes/AI (3)". `taken` knows mapped
    // folders, not what is on disk, so an existing unmapped folder of the same name is reused.
    std::string rel = base;
    // Two collections never share a folder: the sync could not tell their papers apart.
    for (int n = 2; taken.count(rel); ++n) rel = fmt::format("{} ({})", base, n);
    // Recorded at once, since the collections settled next look in both containers.
    taken.insert(rel);
    folders[c.key] = rel;
    return rel;
  };
  for (const auto& c : collections) {
    const std::string rel = folder_of(c, 0);
    const fs::path dir = root / rel;
    std::error_code ec;
    // A directory that already exists is no error here. One that cannot be made costs the links of
    // this collection, and the loop goes on to the others.
    fs::create_directories(dir, ec);
    if (ec) {
      log::warn(kTarget, "zotero: collection folder not made", {{"folder", rel}, {"error", ec.message()}});
      continue;
    }
    std::set<std::string> linked, names;
    read_links_in(dir, linked, names);
    for (const auto& id : c.paper_ids) {
      // The insert fails both for a paper already linked in the folder and for an id repeated in
      // `paper_ids`, which happens when two items of a collection merged into one paper.
      if (!linked.insert(id).second) continue;
      const auto t = titles.find(id);
      const std::string title = t != titles.end() ? t->second : std::string();
      const std::string stem = folder_name(title, "Paper");
      // Two papers titled "Survey" become "Survey.paperlink" and "Survey (2).paperlink"; a paper
      // without a known title becomes "Paper.paperlink".
      std::string name = stem + ".paperlink";
      for (int n = 2; names.count(name); ++n) name = fmt::format("{} ({}).paperlink", stem, n);
      names.insert(name);
      json::Json link = {{"type", "paperlink"}, {"paperId", id}};
      if (!title.empty()) link["title"] = title;
      if (auto st = pipeline::atomic::write_atomic(dir / name, link.dump(2) + "\n"); !st) {
        log::warn(kTarget, "zotero: collection link not written", {{"folder", rel}, {"paper", id}});
      }
    }
  }
  std::vector<sync::ZoteroSyncCollection> seen;
  for (const auto& c : collections) seen.push_back({c.key, c.parent_key, c.title});
  // A repeated import that changes nothing leaves the saved state unwritten. `seen` holds the
  // collections of this run, in their order.
  if (folders != state.collection_folders || seen != state.collections) {
    if (auto st = sync::set_collection_folders(root, folders, seen); !st) {
      log::warn(kTarget, "zotero: collection folders not saved", {{"error", st.error().display()}});
    }
  }
}


}  // namespace

// Recognises the cause by how the error text begins, so the wording of those errors in the reader
// and the tests here must change together. An unknown text is shown as it is.
std::string local_failure_text(const std::string& data_dir, const Error& e) {
  const std::string why = e.display();
  constexpr std::string_view kWhere = "Zotero names its data folder under Settings ▸ Advanced ▸ Files and Folders.";
  if (why.starts_with("data dir does not exist")) {
    return fmt::format("There is no folder {}. Choose the folder that holds zotero.sqlite; {}", data_dir, kWhere);
  }
  if (why.starts_with(local_sqlite::kNotAllowedMark)) {
    return fmt::format(
        "Orvanta may not read {}: choose Zotero's data folder with \"Choose\u2026\" (a typed folder is read only inside a "
        "library, the program's own folders or a place picked before).",
        data_dir);
  }
  if (why.starts_with("zotero.sqlite not found")) {
    return fmt::format("The folder {} holds no Zotero database (zotero.sqlite). {}", data_dir, kWhere);
  }
  return "Couldn't read the Zotero database: " + why;
}

// The order of the tests matters: 403 also contains "HTTP " and would otherwise get the general
// advice to try later instead of the advice about the key.
std::string web_failure_text(const Error& e, std::string_view step) {
  const std::string why = e.display();
  if (why.ends_with("HTTP 403")) {
    return "Zotero refused the API key. Make a key that may read this library at zotero.org/settings/keys and save it here.";
  }
  if (why.starts_with("network")) {
    return fmt::format("Couldn't reach the Zotero web library. Check the connection to the internet, then {} again.", step);
  }
  // Takes the text from the last "HTTP " to the end, so "items: HTTP 500" is shown as "HTTP 500".
  if (auto at = why.rfind("HTTP "); at != std::string::npos) {
    return fmt::format("The Zotero web library could not answer ({}). Try again later.", why.substr(at));
  }
  return "Couldn't read the Zotero web library: " + why;
}

Result<fs::path> library_root(std::string_view root_path) {
  if (root_path.empty()) return std::unexpected(Error::msg("rootPath is empty"));
  fs::path p{std::string(root_path)};
  if (!p.is_absolute()) return std::unexpected(Error::msg("rootPath must be an absolute path: " + std::string(root_path)));
  std::error_code ec;
  fs::path canonical = fs::canonical(p, ec);
  auto root = ec ? std::nullopt : dedup::library_root_of(canonical);
  // The path must be the root itself: a folder inside a library resolves to a different root and
  // is refused.
  if (!root || *root != canonical) return std::unexpected(Error::msg("rootPath is not a library: " + std::string(root_path)));
  return canonical;
}

bool is_paper_of(const fs::path& root, std::string_view paper_id) {
  // The id is checked before it is joined to the root, so that it can name nothing but a direct
  // child. The leading-dot test also keeps out hidden folders.
  if (paper_id.empty() || paper_id == "." || paper_id == ".." || paper_id.starts_with('.') ||
      paper_id.find('/') != std::string_view::npos || paper_id.find('\\') != std::string_view::npos ||
      paper_id.find('\0') != std::string_view::npos) {
    return false;
  }
  std::error_code ec;
  const fs::path folder = root / std::string(paper_id);
  // A link could lead to a folder outside the root, so it does not count as a paper even if its
  // target holds the metadata file.
  if (fs::is_symlink(folder, ec)) return false;
  return fs::is_regular_file(folder / "metadata.yaml", ec);
}

// For an item that is itself an attachment, whose title is often just its file name. The files
// must already be placed in `folder`, because a better title may be read from the main one.
metadata_writer::MetadataYaml standalone_metadata(const fs::path& folder, const std::string& paper_id, const ZoteroItem& item) {
  auto m = build_metadata(paper_id, item);
  std::string name = item.attachments.empty() ? std::string() : item.attachments.front().filename.value_or("");
  auto dot = name.rfind('.');
  // "smith_2020.pdf" gives "smith_2020" and "a.tar.gz" gives "a.tar". A name whose only dot comes
  // first, such as ".pdf", stays whole.
  std::string stem = dot != std::string::npos && dot != 0 ? name.substr(0, dot) : name;
  std::optional<std::string> kept;
  // The item's title is kept when it says more than the file name: for "smith_2020.pdf", both
  // "Smith_2020.PDF" and "Smith_2020" are dropped, regardless of case.
  if (item.title) {
    std::string t(uni::trim(*item.title));
    auto lt = uni::ascii_lower(t);
    if (!t.empty() && lt != uni::ascii_lower(name) && lt != uni::ascii_lower(stem)) kept = t;
  }
  // The readable form of the stem: "smith_2020-draft" becomes "smith 2020 draft".
  std::string file_title = stem;
  for (char& c : file_title) {
    if (c == '_' || c == '-') c = ' ';
  }
  file_title = std::string(uni::trim(file_title));
  std::optional<std::string> read_title;
  std::vector<std::string> read_authors;
  std::optional<fs::path> main_file;
  for (const auto& a : attachments::read_or_synthesize(folder)) {
    if (!a.is_main) continue;
    if (a.path) main_file = folder / *a.path;
    break;
  }
  // The document is opened only when no title was kept, so the authors in its properties are not
  // read for an item with a good title.
  if (main_file && !kept) {
    auto r = runtime::run_blocking([&]() -> std::pair<std::optional<std::string>, std::vector<std::string>> {
      if (docprops::extension(*main_file) == "pdf") {
        return {pdf::title::guess_title_blocking(main_file->string(),
                                                 file_title.empty() ? std::nullopt : std::optional(file_title)),
                {}};
      }
      auto props = docprops::recover(*main_file);
      return {props.title, props.authors};
    });
    if (r) {
      read_title = r->first;
      read_authors = r->second;
    }
  }
  // Falls from the best source to the weakest. A title dropped above as a mere file name can still
  // return here: with "--.pdf" the file title is blank, so the item's own "--.pdf" is used if the
  // document gave none.
  if (kept) m.title = *kept;
  else if (read_title && !uni::trim(*read_title).empty()) m.title = *read_title;
  else if (!file_title.empty()) m.title = file_title;
  else if (item.title && !uni::trim(*item.title).empty()) m.title = *item.title;
  else if (item.url) m.title = *item.url;
  else m.title = "Untitled (zotero:" + item.key + ")";
  // Authors from the document fill a gap and do not replace those of the item.
  if (m.authors.empty()) m.authors = read_authors;
  return m;
}

ItemOutcome merge_into_existing(const fs::path& root, const std::string& paper_id, const ZoteroItem& item,
                                const ImportSource& source) {
  const fs::path folder = root / paper_id;
  std::error_code ec;
  // The index or a link record can name a paper whose folder is gone; the item then fails instead
  // of being written to a new place.
  if (!fs::is_directory(folder, ec)) return failed(fmt::format("existing paper '{}' folder missing on disk", paper_id));
  (void)merge_tags(folder, item.tags);
  std::set<std::string> skip;
  // Files recorded for this same item go to `place` as its skip set. A link that belongs to
  // another item says nothing about this one's files.
  if (auto l = link::read_link(folder); l && l->key == item.key) skip.insert(l->files.begin(), l->files.end());
  ItemOutcome o;
  o.kind = ItemOutcome::Kind::Merged;
  o.paper_id = paper_id;
  o.placement = files::place(folder, paper_id, source.creds, item, skip, false, source.local);
  if (o.placement.changed) files::write_document_text(folder);
  // Annotations need a PDF to work with: the one placed just now, or else the one the paper
  // already had.
  auto pdf = o.placement.main_pdf ? o.placement.main_pdf : existing_main_pdf(folder, paper_id);
  std::tie(o.annotations_imported, o.annotations_noted) =
      annotations::import_item_annotations(folder, item, pdf, o.placement.main_pdf_key);
  return o;
}

ItemOutcome process_item(const fs::path& root, const ZoteroItem& item, const DedupIndex& index, const ImportSource& source,
                         const Seal& seal) {
  // Matches go from arXiv id to DOI to title and year. An item with an arXiv id leaves this
  // function inside this branch, so its DOI and title are not compared.
  if (auto arxiv_id = sniff_arxiv_id(item)) {
    if (auto hit = index.lookup_arxiv(*arxiv_id)) return merge_into_existing(root, *hit, item, source);
    ItemOutcome o;
    o.kind = ItemOutcome::Kind::Imported;
    // The item's files go into the arXiv paper while it is still staged.
    auto complete = [&](const paper_folder::NewFolder& made, const fs::path& pdf_file) {
      const fs::path folder = made.path();
      // Set before the seal runs, since the seal receives the whole outcome and may need the id.
      o.paper_id = made.uuid();
      o.placement = files::place(folder, o.paper_id, source.creds, item, {}, false, source.local);
      o.notes = write_notes_md(folder, item);
      (void)merge_tags(folder, item.tags);
      std::optional<fs::path> pdf = o.placement.main_pdf;
      std::error_code ec;
      // Without a main PDF from Zotero, the annotations use the file the arXiv import passes in,
      // if it exists.
      if (!pdf && fs::is_regular_file(pdf_file, ec)) pdf = pdf_file;
      std::tie(o.annotations_imported, o.annotations_noted) =
          annotations::import_item_annotations(folder, item, pdf, o.placement.main_pdf_key);
      o.pdf = pdf.has_value();
      // Comes after the files, notes and annotations, so the outcome it receives is filled in.
      if (seal) seal(folder, o);
      // The path was needed in its staged form until here; from now on it must name the place in
      // the library, as the staged folder is moved.
      if (o.placement.main_pdf) o.placement.main_pdf = made.placed(*o.placement.main_pdf);
    };
    auto r = arxiv::import(*arxiv_id, root, complete);
    if (!r.ok) return failed(r.error.value_or("arxiv import failed"));
    if (!r.folder_path) return failed("arxiv import returned no folder");
    o.paper_id = paper_id_from_folder(*r.folder_path);
    return o;
  }
  if (item.doi) {
    // A DOI that has no canonical form is no failure: the item goes on to the title and year
    // check.
    if (auto d = canonical_doi(*item.doi)) {
      if (auto hit = index.lookup_doi(*d)) return merge_into_existing(root, *hit, item, source);
    }
  }
  if (auto hit = index.lookup_title_year(item)) return merge_into_existing(root, *hit, item, source);

  auto made = paper_folder::NewFolder::create(root);
  if (!made) return failed(fmt::format("create folder: {}", made.error().display()));
  const std::string paper_id = made->uuid();
  const fs::path folder = made->path();
  ItemOutcome o;
  o.kind = ItemOutcome::Kind::Imported;
  o.paper_id = paper_id;
  o.placement = files::place(folder, paper_id, source.creds, item, {}, true, source.local);
  // Has to follow the placing of the files, because `standalone_metadata` looks for the main
  // attachment in the folder.
  auto meta = item.item_type == "attachment" ? standalone_metadata(folder, paper_id, item) : build_metadata(paper_id, item);
  if (auto st = pipeline::atomic::write_atomic(folder / "metadata.yaml", meta.render()); !st) {
    return failed(fmt::format("write metadata.yaml: {}", Error::io(std::move(st.error())).display()));
  }
  files::write_document_text(folder);
  o.notes = write_notes_md(folder, item);
  (void)merge_tags(folder, item.tags);
  std::tie(o.annotations_imported, o.annotations_noted) =
      annotations::import_item_annotations(folder, item, o.placement.main_pdf, o.placement.main_pdf_key);
  o.pdf = o.placement.main_pdf.has_value();
  if (seal) seal(folder, o);
  // Everything before this works on the staged folder, so an earlier failure returns without the
  // paper having entered the library.
  if (auto k = made->keep(); !k) return failed(fmt::format("move the new paper into the library: {}", k.error().display()));
  if (o.placement.main_pdf) o.placement.main_pdf = made->placed(*o.placement.main_pdf);
  return o;
}

// For a run that could not start or read its source. Failures of single items leave `ok` true and
// are listed in the report.
ZoteroImportReport err_result(std::uint64_t batch_id, std::string message) {
  ZoteroImportReport r;
  r.ok = false;
  r.error = std::move(message);
  r.batch_id = batch_id;
  return r;
}

ZoteroImportReport import_items(const ZoteroImportArgs& args, const ProgressFn& progress, const tasks::TaskHandle* task,
                                const WebFetchFn& fetch_web) {
  const std::uint64_t batch = args.batch_id ? *args.batch_id : pipeline::next_batch_id();
  auto root = library_root(args.root_path);
  if (!root) return err_result(batch, root.error().display());
  // The guard lives until this function returns, so it covers the reading, the writing and the
  // saving of the collection folders.
  auto guard = sync::try_begin(text::to_valid_utf8(root->string()));
  if (!guard) return err_result(batch, "A Zotero sync is running for this universe; try again when it finishes.");
  emit_progress(progress, task, batch, "fetch", 0, 0, std::nullopt);

  ImportSource source;
  // A placeholder, which both known sources overwrite before it is read.
  Result<ZoteroLibrary> lib = std::unexpected(Error::msg(""));
  if (args.source == "local") {
    local_sqlite::sweep_stale_copies();
    lib = local_sqlite::read_all(args.data_dir);
    if (!lib) return err_result(batch, local_failure_text(args.data_dir, lib.error()));
    source.local.storage = fs::path(args.data_dir) / "storage";
    source.local.linked_confined = paperloom_core::files::library_root(args.data_dir).has_value();
  } else if (args.source == "web") {
    source.creds = WebCreds{args.user_id, args.api_key};
    // The built-in reader polls the cancel test while it fetches; a reader supplied by the caller
    // gets just the credentials.
    lib = fetch_web ? fetch_web(*source.creds)
                    : web::fetch_all(source.creds->user_id, source.creds->api_key, [task] { return cancelled(task); });
    // Tested before the error, as a fetch stopped by the user also comes back without a library
    // and would be reported as a failure.
    if (!lib && cancelled(task)) {
      // Stopped while reading: nothing was imported.
      ZoteroImportReport stopped;
      stopped.ok = true;
      stopped.batch_id = batch;
      stopped.cancelled = true;
      return stopped;
    }
    if (!lib) return err_result(batch, web_failure_text(lib.error(), "import"));
  } else {
    return err_result(batch, fmt::format("unknown source '{}'", args.source));
  }

  auto index = DedupIndex::load(*root);
  // Without the index, duplicates could not be recognised, so the run ends before anything is
  // written.
  if (!index) return err_result(batch, "read existing index: " + index.error().display());
  // One library's key says nothing about another's: the link map is keyed by both.
  std::map<std::pair<std::string, std::string>, std::string> links;
  for (auto& lp : sync::scan_links(*root)) {
    links[{lp.link.library, lp.link.key}] = lp.paper_id;
    // A paper that a killed run brought in before it reached the library index
    // is known to the duplicate check by its own files.
    if (auto view = sync::local_view(lp.folder, {})) {
      // Empty values stay unset, so that the index sees them as absent rather than as blank text.
      ZoteroItem known;
      if (!view->title.empty()) known.title = view->title;
      if (!view->doi.empty()) known.doi = view->doi;
      if (!view->date.empty()) known.date = view->date;
      if (!view->url.empty()) known.url = view->url;
      index->insert_paper(lp.paper_id, known);
    }
  }

  ZoteroImportReport rep;
  rep.ok = true;
  rep.batch_id = batch;
  rep.total_items = lib->items.size();
  // Both maps are filled as items succeed: item key to paper id for resolving the collections, and
  // paper id to title for naming the links.
  std::map<std::string, std::string> paper_of;
  std::map<std::string, std::string> title_of;
  const std::uint64_t n = rep.total_items;
  std::vector<fs::path> written;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (cancelled(task)) {
      rep.cancelled = true;
      // Counts the item about to start: with 10 items and a stop noticed at index 4, 6 remain.
      rep.remaining = n - i;
      break;
    }
    const ZoteroItem& item = lib->items[i];
    emit_progress(progress, task, batch, "items", i, n, item.title);
    // A link that cannot be written is logged and does not fail the item, whose paper is kept.
    const auto write_link = [&](const fs::path& folder, const ItemOutcome& o) {
      if (auto st = sync::link_after_import(folder, item, o.placement.placed_keys); !st) {
        log::warn(kTarget, "zotero: failed to write link", {{"item", item.key}, {"error", st.error().display()}});
      }
    };
    ItemOutcome o;
    // A link record settles the match directly, so an item whose title or DOI has changed in
    // Zotero still finds its paper.
    if (auto hit = links.find({item.library, item.key}); hit != links.end()) {
      o = merge_into_existing(*root, hit->second, item, source);
    } else {
      o = process_item(*root, item, *index, source, write_link);
    }
    if (o.kind == ItemOutcome::Kind::Failed) {
      rep.failed += 1;
      rep.failures.push_back({item.key, item.title, o.reason});
      continue;
    }
    // A new paper came in with its link; a merge writes it last, after every
    // other file, so a run killed during the merge is merged again next time.
    if (o.kind == ItemOutcome::Kind::Merged) write_link(*root / o.paper_id, o);
    // Lets a later item of this run with, say, the same DOI merge into this paper instead of
    // making a second one.
    index->insert_paper(o.paper_id, item);
    if (o.kind == ItemOutcome::Kind::Imported) {
      rep.imported += 1;
      if (o.pdf) rep.pdfs_downloaded += 1;
      if (o.notes) rep.notes_written += 1;
      if (item.item_type == "attachment") rep.standalone_imported += 1;
    } else {
      rep.skipped_existing += 1;
      // A merge counts a PDF only if this run placed it, while a new paper also counts one that
      // came from arXiv.
      if (o.placement.main_pdf) rep.pdfs_downloaded += 1;
    }
    rep.files_imported += o.placement.files_imported;
    rep.links_imported += o.placement.links_imported;
    rep.linked_files_missing += o.placement.linked_files_missing;
    rep.snapshots_skipped += o.placement.snapshots_skipped;
    rep.attachments_failed += o.placement.attachments_failed;
    for (auto& is : o.placement.issues) {
      rep.attachment_issues.push_back({item.key, item.title, std::move(is.name), std::move(is.kind), std::move(is.reason)});
    }
    rep.annotations_imported += o.annotations_imported;
    rep.annotations_noted += o.annotations_noted;
    paper_of[item.key] = o.paper_id;
    // `emplace` keeps the first title when several items end in the same paper.
    if (item.title && !uni::trim(*item.title).empty()) title_of.emplace(o.paper_id, std::string(uni::trim(*item.title)));
    written.push_back(*root / o.paper_id);
  }
  emit_progress(progress, task, batch, "items", n, n, std::nullopt);
  // The papers written reach the library index (also those of a cancelled run),
  // so that the Library lists them without a processing run of their own.
  if (!written.empty()) {
    auto indexed = pipeline::reindex::reindex_folders(*root, written);
    if (!indexed) {
      log::warn(kTarget, "zotero: imported papers not indexed", {{"error", indexed.error().display()}});
    } else {
      for (const auto& [folder, why] : indexed->failed) {
        log::warn(kTarget, "zotero: imported paper not indexed", {{"folder", folder}, {"error", why}});
      }
    }
  }

  const std::uint64_t nc = lib->collections.size();
  emit_progress(progress, task, batch, "collections", 0, nc, std::nullopt);
  if (nc > 0 && !cancelled(task)) {
    for (std::uint64_t j = 0; j < nc; ++j) {
      const auto& c = lib->collections[j];
      emit_progress(progress, task, batch, "collections", j, nc, c.name);
      ZoteroCollectionImport ci{c.key, c.parent_key, c.name, {}};
      for (const auto& k : c.items) {
        // Items that failed or were not reached have no entry and are left out of the collection.
        if (auto p = paper_of.find(k); p != paper_of.end()) ci.paper_ids.push_back(p->second);
      }
      rep.collections.push_back(std::move(ci));
      if (cancelled(task)) break;
    }
  }
  // A cancelled run makes no collection folders, although the collections gathered so far stay in
  // its report.
  if (!cancelled(task)) place_collection_folders(*root, rep.collections, title_of);
  emit_progress(progress, task, batch, "collections", nc, nc, std::nullopt);
  emit_progress(progress, task, batch, "done", n, n, std::nullopt);
  rep.collections_imported = rep.collections.size();
  // Catches a cancel that came after the last item was started; `remaining` is then still 0.
  if (cancelled(task)) rep.cancelled = true;
  return rep;
}

}  // namespace paperloom_core::fetch::zotero
