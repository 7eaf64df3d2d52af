// The new paper folder every import creates: `<parent>/<fresh uuid>`, removed
// again when the import fails, and never one that existed before.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_core::fetch::paper_folder {

namespace fs = std::filesystem;

// A path as text for the front end: bytes that are not UTF-8 replaced.
std::string path_text(const fs::path& p);

// `parent` must lie at or below a library root (links resolved); the message
// for the user otherwise. Nothing is created.
Result<fs::path> confine_to_library(std::string_view parent);

class NewFolder {
 public:
  // Creates the parents as needed and then the folder itself, which must not
  // exist yet; the operating system's error (kind Io) on failure.
  static Result<NewFolder> create(const fs::path& parent);

  NewFolder(NewFolder&&) noexcept;
  NewFolder& operator=(NewFolder&&) = delete;
  // Removes the folder with everything in it unless kept.
  ~NewFolder();

  const fs::path& path() const { return path_; }
  const std::string& uuid() const { return uuid_; }
  fs::path file(std::string_view name) const { return path_ / fs::path(std::string(name)); }
  // The import completed (or its folder stays for another reason).
  void keep() { kept_ = true; }

 private:
  NewFolder(fs::path path, std::string uuid) : path_(std::move(path)), uuid_(std::move(uuid)) {}
  fs::path path_;
  std::string uuid_;
  bool kept_ = false;
};

// The answer of one import flow (arXiv, OpenReview, NeurIPS, PMLR) before the
// dispatcher names its mode; paths as text for the front end.
struct FlowResult {
  bool ok = false;
  std::optional<std::string> folder_path;
  std::optional<std::string> pdf_path;
  std::optional<std::string> metadata_path;
  std::optional<std::string> error;
  std::optional<std::string> code;
};

// `ok` false with the message and code; `folder` names an existing paper (a duplicate).
FlowResult failure(std::string message, std::string code, std::optional<std::string> folder = std::nullopt);

// The "duplicate-title" answer naming the library's paper with this title and
// first author (none when `authors` is empty), if the library holds one.
std::optional<FlowResult> duplicate_title(const fs::path& parent, const std::string& title,
                                          const std::vector<std::string>& authors);

// A new folder holding the paper's `metadata.yaml`, rendered from the folder's
// UUID; on failure the answer with the bare error text and code "unknown".
struct WithMetadata {
  NewFolder folder;
  fs::path metadata;
};
std::expected<WithMetadata, FlowResult> create_with_metadata(const fs::path& parent,
                                                             const std::function<std::string(const std::string& uuid)>& render);

// The last steps of a flow that stored its PDF: `attachments.json` with that one
// PDF (a failure to write it is only the warning `warning` under `log_target`),
// the folder kept, and the success answer naming the three paths.
FlowResult finish_with_pdf(NewFolder& folder, const fs::path& pdf_file, const fs::path& metadata,
                           const std::string& pdf_url, std::string_view log_target, std::string_view warning);

}  // namespace paperloom_core::fetch::paper_folder
