// Plain text of documents that are not PDFs: Word documents, presentations,
// spreadsheets, EPUB e-books and plain-text formats, chosen by file extension.
// Every other file gives an empty text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_core::doctext {

namespace fs = std::filesystem;

Result<std::string> extract_blocking(const fs::path& path);
// The same on the blocking pool.
Result<std::string> extract_text_from_path(const fs::path& path);

// What main_attachment_text needs of one entry of a paper's attachment list.
struct AttachmentRef {
  bool is_main = false;
  std::string kind;  // "pdf", "docx", "spreadsheet", "epub", "pptx", "text", "markdown", "latex", ...
  std::optional<std::string> path;
};

// The text of the paper's first main attachment when it is a document this module
// reads; nothing otherwise. The caller passes the folder's attachment list.
Result<std::optional<std::string>> main_attachment_text(const fs::path& folder,
                                                        const std::vector<AttachmentRef>& attachments);

// ---- supporting operations --------------------------------------------------------------

// An open ZIP archive; closed when dropped.
class ZipArchive {
 public:
  ~ZipArchive();
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) = delete;
  void* handle() const { return za_; }
  std::vector<std::string> names() const;  // archive order

 private:
  friend Result<ZipArchive> open_zip(const fs::path& path);
  explicit ZipArchive(void* za) : za_(za) {}
  void* za_;
};

Result<ZipArchive> open_zip(const fs::path& path);
// The entry's content through decode_bytes; at most `cap` bytes are read.
Result<std::string> read_zip_entry(const ZipArchive& zip, const std::string& name);
// The raw bytes of an entry, at most `cap` of them (a longer entry is cut).
Result<std::string> read_zip_bytes(const ZipArchive& zip, const std::string& name, std::uint64_t cap);

std::string xml_text_in_tag(std::string_view xml, std::string_view text_tag,
                            std::optional<std::string_view> paragraph_tag);
std::uint32_t slide_index(std::string_view entry_name);
std::string decode_bytes(std::string_view bytes);

// The largest archive member this module reads; a longer one is cut there.
inline constexpr std::uint64_t kMaxEntryBytes = 256ull << 20;

}  // namespace paperloom_core::doctext
