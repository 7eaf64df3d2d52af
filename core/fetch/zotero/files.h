// The attachments of one Zotero item in its paper folder: stored files copied
// from the local data folder (only from inside its `storage/<key>/`) or
// downloaded through the web API, web links recorded, linked files that cannot
// be found counted, the main attachment chosen and `attachments.json` written
// once at the end. Problems with one attachment are counted and logged; they
// never stop an import.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fetch/attachments.h"
#include "core/fetch/zotero/records.h"

namespace paperloom_core::fetch::zotero::files {

namespace fs = std::filesystem;

// An attachment that was not placed, and why, in words for the import's report.
struct AttachmentIssue {
  std::string key;
  std::string name;
  // "failed", "missing" or "skipped".
  std::string kind;
  std::string reason;
};

struct PlaceOutcome {
  std::vector<std::string> placed_keys;
  std::optional<fs::path> main_pdf;
  std::optional<std::string> main_pdf_key;
  std::uint64_t files_imported = 0;
  std::uint64_t links_imported = 0;
  std::uint64_t linked_files_missing = 0;
  std::uint64_t snapshots_skipped = 0;
  std::uint64_t attachments_failed = 0;
  std::vector<AttachmentIssue> issues;
  bool changed = false;
};

// Where a local import may copy stored files from: `<dataDir>/storage`, links
// resolved. A stored file is copied only when it lies in `storage/<key>/`.
// Every stored file is read through a descriptor judged by the allowed places.
// A linked file (anywhere Zotero's own settings let it be) is judged so too
// when `linked_confined`: the data folder lies in a library, where a page may
// have written the database that names it.
struct LocalStorage {
  std::optional<fs::path> storage;
  bool linked_confined = false;
};

PlaceOutcome place(const fs::path& folder, const std::string& paper_id, const std::optional<WebCreds>& creds,
                   const ZoteroItem& item, const std::set<std::string>& skip_keys, bool fresh,
                   const LocalStorage& local = {});
// True when written; false for a web link or a missing linked file.
Result<bool> fetch_file(const fs::path& dest, const std::optional<WebCreds>& creds, const ZoteroAttachment& att,
                        bool pdf_required, const LocalStorage& local = {});
void write_document_text(const fs::path& folder);

std::string planned_name(const ZoteroAttachment& att);
// Why an attachment's file could not be placed, said for the report.
std::string failure_reason(const Error& error);
bool is_snapshot(const ZoteroAttachment& att);
bool is_pdf(const ZoteroAttachment& att);
std::optional<std::string> attachment_title(const ZoteroAttachment& att);
std::string extension(std::string_view name);
bool already_attached(const fs::path& folder, const std::vector<attachments::Attachment>& list,
                      const ZoteroAttachment& att, const std::string& name);

// Nothing unless `path` is a regular file inside `storage/<key>/` (links resolved)
// and the key and file name are each one plain component.
std::optional<fs::path> confined_stored_file(const fs::path& storage, const std::string& key, const fs::path& path);

}  // namespace paperloom_core::fetch::zotero::files

namespace paperloom_core::fetch::zotero {
// The folder's main PDF: "<paperId>.pdf", else the first file whose extension is "pdf" in any case.
std::optional<std::filesystem::path> existing_main_pdf(const std::filesystem::path& folder, const std::string& paper_id);
}  // namespace paperloom_core::fetch::zotero
