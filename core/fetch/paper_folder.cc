#include "core/fetch/paper_folder.h"

#include <system_error>

#include "core/fetch/attachments.h"
#include "core/fetch/dedup.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/text/utf8.h"
#include "core/text/uuid.h"

namespace paperloom_core::fetch::paper_folder {

std::string path_text(const fs::path& p) { return text::to_valid_utf8(p.string()); }

Result<fs::path> confine_to_library(std::string_view parent) {
  if (parent.empty()) return std::unexpected(Error::msg(std::string("parentDir is empty")));
  fs::path p{std::string(parent)};
  if (!p.is_absolute()) return std::unexpected(Error::msg("parentDir must be an absolute path: " + std::string(parent)));
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(p, ec);
  if (ec) return std::unexpected(Error::msg("parentDir cannot be resolved: " + std::string(parent) + ": " + ec.message()));
  if (!dedup::library_root_of(canonical)) {
    return std::unexpected(Error::msg("parentDir is not inside a library: " + std::string(parent)));
  }
  return canonical;
}

Result<NewFolder> NewFolder::create(const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(Error::io(ec));
  std::string uuid = text::new_uuid_v4();
  fs::path path = parent / uuid;
  // create_directory reports "already there" as false: never adopt a folder we did not make.
  bool made = fs::create_directory(path, ec);
  if (ec) return std::unexpected(Error::io(ec));
  if (!made) return std::unexpected(Error::io(std::make_error_code(std::errc::file_exists)));
  return NewFolder(std::move(path), std::move(uuid));
}

NewFolder::NewFolder(NewFolder&& other) noexcept
    : path_(std::move(other.path_)), uuid_(std::move(other.uuid_)), kept_(other.kept_) {
  other.kept_ = true;
}

NewFolder::~NewFolder() {
  if (kept_ || path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

FlowResult failure(std::string message, std::string code, std::optional<std::string> folder) {
  FlowResult r;
  r.error = std::move(message);
  r.code = std::move(code);
  r.folder_path = std::move(folder);
  return r;
}

std::expected<WithMetadata, FlowResult> create_with_metadata(const fs::path& parent,
                                                             const std::function<std::string(const std::string& uuid)>& render) {
  auto folder = NewFolder::create(parent);
  if (!folder) return std::unexpected(failure(folder.error().display(), "unknown"));
  fs::path metadata = folder->file("metadata.yaml");
  if (auto w = pipeline::atomic::write_atomic(metadata, render(folder->uuid())); !w) {
    return std::unexpected(failure(w.error().display(), "unknown"));
  }
  return WithMetadata{std::move(*folder), std::move(metadata)};
}

std::optional<FlowResult> duplicate_title(const fs::path& parent, const std::string& title,
                                          const std::vector<std::string>& authors) {
  std::optional<std::string_view> first_author;
  if (!authors.empty()) first_author = authors.front();
  auto dup = dedup::find_paper_by_title_author(parent, title, first_author);
  if (!dup) return std::nullopt;
  return failure("a paper with this title is already in the library: " + title, "duplicate-title", dup->second);
}

FlowResult finish_with_pdf(NewFolder& folder, const fs::path& pdf_file, const fs::path& metadata,
                           const std::string& pdf_url, std::string_view log_target, std::string_view warning) {
  attachments::AttachmentFile list;
  list.items.push_back(attachments::single_pdf_attachment(pdf_file, folder.path(), pdf_url));
  if (auto w = attachments::write(folder.path(), std::move(list)); !w) {
    log::warn(log_target, warning, {{"error", w.error().display()}});
  }
  folder.keep();
  FlowResult r;
  r.ok = true;
  r.folder_path = path_text(folder.path());
  r.pdf_path = path_text(pdf_file);
  r.metadata_path = path_text(metadata);
  return r;
}

}  // namespace paperloom_core::fetch::paper_folder
