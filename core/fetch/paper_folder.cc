#include "core/fetch/paper_folder.h"

#include <chrono>
#include <memory>

#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/fetch/attachments.h"
#include "core/fetch/dedup.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/text/utf8.h"
#include "core/text/uuid.h"

namespace paperloom_core::fetch::paper_folder {

std::mutex& folder_lock(const fs::path& folder) {
  static std::mutex map_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(folder, ec);
  if (ec) key = folder.lexically_normal();
  std::lock_guard lock(map_mu);
  auto& slot = locks[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string path_text(const fs::path& p) { return text::to_valid_utf8(p.string()); }

Result<fs::path> confine_to_library(std::string_view parent) {
  if (parent.empty()) return std::unexpected(Error::msg(std::string("parentDir is empty")));
  fs::path p{std::string(parent)};
  if (!p.is_absolute()) return std::unexpected(Error::msg("parentDir must be an absolute path: " + std::string(parent)));
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(p, ec);
  if (ec) return std::unexpected(Error::msg("parentDir cannot be resolved: " + std::string(parent) + ": " + ec.message()));
  auto root = dedup::library_root_of(canonical);
  if (!root) {
    return std::unexpected(Error::msg("parentDir is not inside a library: " + std::string(parent)));
  }
  // The hidden data folder holds the index, settings and staging; a paper
  // made there would be nobody's.
  for (fs::path rel = canonical.lexically_relative(*root); const auto& part : rel) {
    if (part == ".paperloom" || part == ".git") {
      return std::unexpected(Error::msg("parentDir is inside the library's hidden folder: " + std::string(parent)));
    }
  }
  return canonical;
}

fs::path staging_dir(const fs::path& root) { return root / ".paperloom" / std::string(kStagingFolder); }

// A folder bound into the library from the same disk shares its device but not
// its mount, and a rename across mounts fails.
bool same_mount(const fs::path& a, const fs::path& b) {
  struct statx sa{}, sb{};
  if (::statx(AT_FDCWD, a.c_str(), 0, STATX_MNT_ID, &sa) != 0 || ::statx(AT_FDCWD, b.c_str(), 0, STATX_MNT_ID, &sb) != 0) {
    return false;
  }
  if (sa.stx_dev_major != sb.stx_dev_major || sa.stx_dev_minor != sb.stx_dev_minor) return false;
  return !(sa.stx_mask & sb.stx_mask & STATX_MNT_ID) || sa.stx_mnt_id == sb.stx_mnt_id;
}

namespace {

// The nearest folder at or above `parent` holding a `.paperloom` folder.
std::optional<fs::path> data_root_of(const fs::path& parent) {
  std::error_code ec;
  for (fs::path dir = parent;; dir = dir.parent_path()) {
    if (fs::is_directory(dir / ".paperloom", ec)) return dir;
    if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
  }
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::size_t sweep_stale(const fs::path& root) {
  namespace atomic = pipeline::atomic;
  std::size_t removed = 0;
  std::error_code ec;
  const fs::path data = root / ".paperloom";
  if (!fs::is_directory(fs::symlink_status(data, ec))) return 0;
  {
    fs::directory_iterator it(staging_dir(root), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!atomic::writer_gone(atomic::folder_writer(it->path().filename().string()))) continue;
      // A killed note import's folder waits for the next import of its source
      // (which replaces it and says so) for a week, then goes.
      std::error_code old_ec;
      if (const auto stamp = fs::last_write_time(it->path() / std::string(kImportSourceFile), old_ec);
          !old_ec && fs::file_time_type::clock::now() - stamp < std::chrono::days(7)) {
        continue;
      }
      std::error_code rm;
      if (fs::remove_all(it->path(), rm) > 0 && !rm) ++removed;
    }
  }
  removed += atomic::sweep_dead_temporaries(data / "partial");
  removed += atomic::sweep_dead_temporaries(data);
  // Temporaries lie at any depth (a note deep in an imported vault). One pass
  // over the folders' listings, bounded: the entry types come with them, and
  // only a folder's own path is ever built, so a large library opens quickly.
  constexpr std::size_t kMaxEntries = 2000000;
  std::size_t seen = 0;
  std::vector<std::string> folders{root.string()};
  while (!folders.empty() && seen <= kMaxEntries) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    const int fd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      if (++seen > kMaxEntries) break;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        const std::string_view n(name);
        if (n != ".git" && n != ".paperloom" && n != "node_modules") folders.push_back(folder + "/" + name);
        continue;
      }
      if ((type != DT_REG && type != DT_LNK) || std::strstr(name, ".tmp.") == nullptr) continue;
      auto pid = atomic::temp_writer(name);
      if (!pid || !atomic::writer_gone(*pid)) continue;
      if (::unlinkat(fd, name, 0) == 0) ++removed;
    }
    ::closedir(dir);
  }
  return removed;
}

Result<NewFolder> NewFolder::create(const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(Error::io(ec));
  std::string uuid = text::new_uuid_v4();
  fs::path place = parent / uuid;
  if (fs::exists(fs::symlink_status(place, ec))) return std::unexpected(Error::io(std::make_error_code(std::errc::file_exists)));
  if (auto root = data_root_of(parent)) {
    const fs::path staging = staging_dir(*root);
    fs::create_directories(staging, ec);
    if (!ec && same_mount(staging, parent)) {
      fs::path path = staging / (std::to_string(::getpid()) + "-" + uuid);
      if (fs::create_directory(path, ec) && !ec) {
        NewFolder folder(path, std::move(place), std::move(uuid));
        // keep() syncs the files and the staging folder before the rename: the
        // writes in it need not each wait for their own syncs.
        pipeline::atomic::defer_folder_sync(path);
        folder.staged_ = std::move(path);
        return folder;
      }
    }
    // No staging here (a read-only data folder, another file system): build in place.
  }
  // create_directory reports "already there" as false: never adopt a folder we did not make.
  bool made = fs::create_directory(place, ec);
  if (ec) return std::unexpected(Error::io(ec));
  if (!made) return std::unexpected(Error::io(std::make_error_code(std::errc::file_exists)));
  fs::path path = place;
  return NewFolder(std::move(path), std::move(place), std::move(uuid));
}

NewFolder::NewFolder(NewFolder&& other) noexcept
    : path_(std::move(other.path_)),
      place_(std::move(other.place_)),
      staged_(std::move(other.staged_)),
      uuid_(std::move(other.uuid_)),
      kept_(other.kept_) {
  other.kept_ = true;
}

fs::path NewFolder::placed(const fs::path& staged) const {
  if (staged_.empty()) return staged;
  const fs::path rel = staged.lexically_relative(staged_);
  if (rel.empty() || *rel.begin() == "..") return staged;
  return rel == "." ? place_ : place_ / rel;
}

Status NewFolder::keep() {
  if (kept_) return {};
  if (!staged_.empty()) {
    // The files are on the disk before the folder appears, and the folder's
    // entry after it: a crash shows the old library or the whole new paper.
    if (auto synced = pipeline::atomic::sync_deferred_folder(staged_); !synced) {
      return std::unexpected(Error::io(synced.error()));
    }
    if (::renameat2(AT_FDCWD, staged_.c_str(), AT_FDCWD, place_.c_str(), RENAME_NOREPLACE) != 0) {
      // Network and some FUSE file systems know no RENAME_NOREPLACE: the place
      // is a fresh id, so a plain rename after looking serves there.
      const int err = errno;
      struct stat st{};
      if (err != EINVAL) return std::unexpected(Error::io(std::error_code(err, std::generic_category())));
      if (::lstat(place_.c_str(), &st) == 0) return std::unexpected(Error::io(std::make_error_code(std::errc::file_exists)));
      if (::rename(staged_.c_str(), place_.c_str()) != 0) {
        return std::unexpected(Error::io(std::error_code(errno, std::generic_category())));
      }
    }
    path_ = place_;
    sync_folder(place_.parent_path());
  }
  kept_ = true;
  return {};
}

NewFolder::~NewFolder() {
  if (kept_ || path_.empty()) return;
  if (!staged_.empty()) pipeline::atomic::end_deferred_folder_sync(staged_);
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
                           const std::string& pdf_url, std::string_view log_target, std::string_view warning,
                           const Complete& complete) {
  attachments::AttachmentFile list;
  list.items.push_back(attachments::single_pdf_attachment(pdf_file, folder.path(), pdf_url));
  if (auto w = attachments::write(folder.path(), std::move(list)); !w) {
    log::warn(log_target, warning, {{"error", w.error().display()}});
  }
  if (complete) complete(folder, pdf_file);
  if (auto k = folder.keep(); !k) return failure("move the new paper into the library: " + k.error().display(), "unknown");
  FlowResult r;
  r.ok = true;
  r.folder_path = path_text(folder.path());
  r.pdf_path = path_text(folder.placed(pdf_file));
  r.metadata_path = path_text(folder.placed(metadata));
  return r;
}

}  // namespace paperloom_core::fetch::paper_folder
