// attachments.json: what belongs to a paper (its PDF, a web page, images,
// documents...), one entry marked as the paper's main attachment.
//
// Importers build one entry with a constructor and `write` it; code that changes
// an existing paper's list calls `read_or_synthesize`, edits and `write`s (which
// normalises order and the main flag). The file operations block the calling
// thread: call them from the blocking pool or a blocking command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_core::fetch::attachments {

namespace fs = std::filesystem;

inline constexpr std::string_view kFileName = "attachments.json";

enum class AttachmentKind { Pdf, WebUrl, Image, Docx, Spreadsheet, Epub, Pptx, Text, Markdown, Latex, Other };

// "pdf", "web_url", "image", ...
std::string_view kind_name(AttachmentKind kind);
std::optional<AttachmentKind> kind_from_name(std::string_view name);
// By the text after the last "." of the whole path, ignoring ASCII case; never WebUrl.
AttachmentKind kind_from_path(std::string_view path);

struct Attachment {
  std::string id;
  AttachmentKind kind = AttachmentKind::Other;
  std::optional<std::string> path;  // relative to the paper folder; none for a web page
  std::optional<std::string> url;
  std::optional<std::string> title;
  bool is_main = false;
  std::uint32_t order = 0;
  std::optional<std::string> mime_type;
  std::int64_t added_at = 0;  // seconds (new entries) or milliseconds (accepted on reading)

  bool operator==(const Attachment&) const = default;
};

struct AttachmentFile {
  std::uint32_t version = 1;
  std::vector<Attachment> items;
};

// The name-based identifier of a synthesized entry: UUID version 5 in the URL namespace.
std::string stable_legacy_id(std::string_view text);
// The earliest positive addedAt in milliseconds (a minimum below 10^12 counts as seconds); 0 when none.
std::int64_t earliest_added_at_ms(const std::vector<Attachment>& items);
// Whole seconds since the epoch; 0 before it.
std::int64_t now_secs();
// MIME type by the file name's extension (none for ".pdf" alone: a leading dot is no extension).
std::optional<std::string> mime_for_name(std::string_view file_name);

Attachment single_pdf_attachment(const fs::path& pdf, const fs::path& folder, std::optional<std::string> url);
Attachment single_file_attachment(const fs::path& file, const fs::path& folder, AttachmentKind kind,
                                  std::optional<std::string> url);
Attachment single_web_url_attachment(std::string url);

// The JSON text that `write` stores for an already normalised file.
std::string serialize(const AttachmentFile& file);
// Parses the stored form; the JSON reader's message on failure.
Result<AttachmentFile> parse(std::string_view text);

// Nothing when the folder has no attachments.json; errors "read attachments.json: ..." and
// "parse attachments.json: ...". The file as stored, not normalised.
Result<std::optional<AttachmentFile>> read(const fs::path& folder);
// Sorts by order (stable), renumbers from 0, keeps one main entry (the first, or
// the first item when none is) and sets version 1: what `write` stores.
void normalize(AttachmentFile& file);
// Normalises, then replaces the file atomically.
Status write(const fs::path& folder, AttachmentFile file);
// The stored items, or (no file, or one that cannot be read) the synthesized list.
std::vector<Attachment> read_or_synthesize(const fs::path& folder);
// For folders from before attachments.json: the first PDF of the folder, else the
// metadata's url as a web page, else nothing. Never written here.
std::vector<Attachment> synthesize_from_legacy(const fs::path& folder);
// "url" or "pdf_url" of the folder's metadata.yaml.
std::optional<std::string> read_metadata_url(const fs::path& folder, std::string_view field);
// `name`, or "stem (n).ext" for the first free n up to 1023, else "stem-<uuid>.ext".
std::string unique_filename(const fs::path& folder, std::string_view name);

}  // namespace paperloom_core::fetch::attachments
