// The new paper folder every import creates: `<parent>/<fresh uuid>`, removed
// again when the import fails, and never one that existed before.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace paperloom_core::fetch::paper_folder {

namespace fs = std::filesystem;

// A path as text for the front end: bytes that are not UTF-8 replaced.
std::string path_text(const fs::path& p);

// `parent` must lie at or below a library root (links resolved); the message
// for the user otherwise. Nothing is created.
std::expected<fs::path, std::string> confine_to_library(std::string_view parent);

class NewFolder {
 public:
  // Creates the parents as needed and then the folder itself, which must not
  // exist yet; the operating system's error text on failure.
  static std::expected<NewFolder, std::string> create(const fs::path& parent);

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

}  // namespace paperloom_core::fetch::paper_folder
