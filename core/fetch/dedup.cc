#include "core/fetch/dedup.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "core/db/index.h"
#include "core/fetch/metadata_writer.h"
#include "core/fs/read.h"
#include "core/text/utf8.h"
#include "core/text/title_key.h"
#include "core/text/unicode.h"

namespace paperloom_core::fetch::dedup {

namespace fs = std::filesystem;

namespace {

std::string_view column_of(ExternalIdKind kind) {
  switch (kind) {
    case ExternalIdKind::ArxivId:
      return "arxiv_id";
    case ExternalIdKind::OpenReviewId:
      return "openreview_id";
    case ExternalIdKind::Doi:
      return "doi";
  }
  return "doi";
}

std::optional<db::IndexConnection> open_index(const fs::path& folder) {
  auto root = library_root_of(folder);
  if (!root) return std::nullopt;
  auto conn = db::open(*root);
  if (!conn) return std::nullopt;
  return std::move(*conn);
}

// The nearest folder at or above `dir`, as written, that holds a `.paperloom`
// folder: the library whose bounds the sidecar guard holds files below to.
std::optional<fs::path> guarded_library_of(const fs::path& dir) {
  for (fs::path d = dir;; d = d.parent_path()) {
    struct stat st {};
    if (::lstat((d / ".paperloom").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return d;
    if (d == d.parent_path() || d.empty()) return std::nullopt;
  }
}

// The metadata of the folders directly in one library folder, read through
// one descriptor of that folder. A name resolved beneath that descriptor
// cannot lead out of the folder, so once the folder itself is known to lie
// inside its library each file needs no judging of its own; whatever does not
// resolve beneath it (a link to an absolute path, a folder that is a library
// of its own) is read through the guarded path read, which judges it.
class FolderSidecars {
 public:
  explicit FolderSidecars(const fs::path& folder) : folder_(folder) {
    const fs::path abs = folder.is_absolute() ? folder : fs::absolute(folder);
    auto root = guarded_library_of(abs);
    std::error_code ec;
    if (root) {
      const fs::path real = fs::canonical(abs, ec);
      if (ec) return;
      const fs::path real_root = fs::canonical(*root, ec);
      if (ec) return;
      const auto rel = real.lexically_relative(real_root);
      if (rel.empty() || *rel.begin() == "..") return;
    }
    guarded_ = root.has_value();
    fd_ = ::open(abs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  ~FolderSidecars() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderSidecars(const FolderSidecars&) = delete;
  FolderSidecars& operator=(const FolderSidecars&) = delete;

  std::optional<std::string> metadata_of(const std::string& name) const {
    const fs::path path = folder_ / name / "metadata.yaml";
    if (fd_ < 0) return slow(path);
    const std::string rel = name + "/metadata.yaml";
    if (guarded_) {
      struct stat st {};
      const std::string own = name + "/.paperloom";
      if (::fstatat(fd_, own.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return slow(path);
    }
    struct open_how how {};
    // Non-blocking, so a FIFO put where the sidecar belongs does not hold the
    // import: it is opened at once and then passed over as no regular file.
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH;
    int fd = static_cast<int>(::syscall(SYS_openat2, fd_, rel.c_str(), &how, sizeof how));
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return slow(path);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > files::kMaxYamlSidecarBytes) {
      ::close(fd);
      return std::nullopt;
    }
    std::string data;
    if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return std::nullopt;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
  }

 private:
  static std::optional<std::string> slow(const fs::path& path) {
    auto bytes = files::read_sidecar(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

  fs::path folder_;
  int fd_ = -1;
  bool guarded_ = false;
};

}  // namespace

std::optional<fs::path> library_root_of(const fs::path& folder) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return std::nullopt;
  for (;;) {
    std::error_code e1, e2;
    if (fs::is_directory(p / ".paperloom", e1) || fs::is_regular_file(p / "paperloom.json", e2)) return p;
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
}

std::optional<Found> find_paper_by_external_id(const fs::path& library_folder, ExternalIdKind kind, std::string_view value) {
  auto conn = open_index(library_folder);
  if (!conn) return std::nullopt;
  // The column name comes from the fixed table above, never from the caller's text.
  std::string sql = "SELECT id, folder_path FROM papers WHERE " + std::string(column_of(kind)) + " = ? LIMIT 1";
  std::string v(value);
  auto r = conn->call([&](db::Db& d) -> Result<std::optional<Found>> {
    auto st = d.prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, v); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Found>{};
    auto id = st->text(0);
    auto folder = st->text(1);
    if (!id || !folder) return fail(id ? folder.error() : id.error());
    return std::optional<Found>(Found{*id, *folder});
  });
  return r ? *r : std::nullopt;
}

std::optional<Found> find_paper_by_title_author(const fs::path& library_folder, std::string_view title,
                                                std::optional<std::string_view> first_author) {
  auto trimmed = text::unicode::trim(title);
  if (trimmed.empty() || trimmed == "Untitled" || trimmed.starts_with("Untitled (doi:")) return std::nullopt;
  std::string key = text::title_compare_key(title);
  if (text::unicode::char_count(key) < 12) return std::nullopt;
  std::optional<std::string> want_author;
  if (first_author) {
    std::string s = text::surname_key(*first_author);
    if (!s.empty()) want_author = std::move(s);
  }
  auto conn = open_index(library_folder);
  if (!conn) return std::nullopt;
  auto r = conn->call([&](db::Db& d) -> Result<std::optional<Found>> {
    auto papers = d.prepare("SELECT id, folder_path, title FROM papers WHERE title IS NOT NULL");
    if (!papers) return fail(papers.error());
    auto authors = d.prepare("SELECT name FROM authors WHERE paper_id = ? ORDER BY position ASC LIMIT 1");
    if (!authors) return fail(authors.error());
    for (;;) {
      auto row = papers->step();
      if (!row) return fail(row.error());
      if (!*row) return std::optional<Found>{};
      auto t = papers->text(2);
      if (!t) return fail(t.error());
      if (text::title_compare_key(*t) != key) continue;
      auto id = papers->text(0);
      auto folder = papers->text(1);
      if (!id || !folder) return fail(id ? folder.error() : id.error());
      authors->reset();
      if (auto b = authors->bind(1, *id); !b) return fail(b.error());
      auto arow = authors->step();
      if (!arow) return fail(arow.error());
      bool match = !*arow || !want_author;
      if (!match) {
        auto name = authors->text(0);
        if (!name) return fail(name.error());
        match = text::surname_key(*name) == *want_author;
      }
      if (match) return std::optional<Found>(Found{*id, *folder});
    }
  });
  return r ? *r : std::nullopt;
}

std::optional<Found> find_paper_by_source_file(const fs::path& library_folder, std::string_view file_url) {
  if (file_url.empty()) return std::nullopt;
  std::vector<Found> candidates;
  if (auto conn = open_index(library_folder)) {
    auto rows = conn->call([](db::Db& d) -> Result<std::vector<Found>> {
      auto st = d.prepare("SELECT id, folder_path FROM papers");
      if (!st) return fail(st.error());
      std::vector<Found> out;
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return out;
        auto id = st->text(0);
        auto folder = st->text(1);
        if (id && folder) out.emplace_back(*id, *folder);
      }
    });
    if (rows) candidates = std::move(*rows);
  }
  // Empty names mark folders of the index, read by their stored path; the
  // others are the folders directly in `library_folder`, named in it.
  std::vector<std::string> names(candidates.size());
  std::error_code ec;
  for (fs::directory_iterator it(library_folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_directory(e) && !it->path().filename().native().starts_with(".")) {
      candidates.emplace_back("", it->path().native());
      names.push_back(it->path().filename().native());
    }
  }
  const std::string_view local = file_url.substr(std::string_view("file://").size());
  FolderSidecars here(library_folder);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& [id, folder] = candidates[i];
    if (!seen.insert(folder).second) continue;
    std::optional<std::string> bytes;
    if (names[i].empty()) {
      if (auto b = files::read_sidecar(fs::path(folder) / "metadata.yaml")) bytes = std::move(*b);
    } else {
      bytes = here.metadata_of(names[i]);
    }
    // Most folders are told apart without parsing their metadata.
    if (!bytes || bytes->find(local) == std::string::npos) continue;
    if (!text::is_valid_utf8(*bytes)) continue;
    auto meta = metadata_writer::try_parse(*bytes);
    if (meta && meta->url == file_url) return Found{id.empty() ? meta->id.value_or("") : id, folder};
  }
  return std::nullopt;
}

}  // namespace paperloom_core::fetch::dedup
