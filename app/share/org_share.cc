// Namespace paperloom_lib::commands::org_share, the path its callers name; it lives in app/share/.
// Organisation shares: hashing and uploading files of a library on the sending
// side; staging, downloading with a digest check, installing and discarding on
// the receiving side. The front end drives the backend's share records; this
// only touches the disk and moves file contents.
#include "app/share/org_share.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/fetch/metadata_writer.h"
#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/fs/os_error.h"
#include "core/net/http.h"
#include "core/pipeline/atomic.h"
#include "core/text/utf8.h"
#include "core/text/uuid.h"

namespace paperloom_lib::commands::org_share {

namespace fs = std::filesystem;
namespace net = paperloom_core::net;
using paperloom_core::Error;
using paperloom_core::Status;

// Builds one client on first use and shares it between uploads and downloads. The exception is
// caught inside call_once, which would otherwise run again on the next call; instead the failure
// text is remembered and returned each time. Callers borrow the pointer and must not delete it.
Result<const net::Client*> transfer_client() {
  static std::once_flag once;
  static std::unique_ptr<net::Client> client;
  static std::string failure;
  std::call_once(once, [] {
    try {
      net::ClientOptions o;
      o.connect_timeout = std::chrono::seconds(30);
      o.timeout = std::chrono::seconds(900);
      // Share addresses never redirect; following one could carry the token elsewhere.
      o.follow_redirects = false;
      client = std::make_unique<net::Client>(o);
    } catch (const std::exception& e) {
      failure = std::string("the share client could not be made: ") + e.what();
    }
  });
  if (!client) return std::unexpected(Error::msg(failure));
  return client.get();
}

// Joins a relative share path to `base` segment by segment, judging the text alone without
// consulting the disk. "/lib" with "a/b.pdf" gives "/lib/a/b.pdf"; "/etc", "a//b" and "a/" are
// refused because each has an empty segment.
Result<fs::path> resolve_inside(std::string_view base, std::string_view rel) {
  auto refuse = [&] { return std::unexpected(Error::invalid("unsafe path in share: " + std::string(rel))); };
  if (rel.empty() || rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos) return refuse();
  // Refuses drive prefixes such as "C:", in either letter case.
  if (rel.size() >= 2 && ((rel[0] >= 'a' && rel[0] <= 'z') || (rel[0] >= 'A' && rel[0] <= 'Z')) && rel[1] == ':') {
    return refuse();
  }
  std::string out(base);
  std::size_t start = 0;
  for (;;) {
    const auto slash = rel.find('/', start);
    const std::string_view seg = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Besides dot segments, names that reach git's entries or the library's own data folder are
    // refused at any depth.
    if (seg.empty() || seg == "." || seg == ".." || paperloom_core::files::names_git_entry(seg) || seg == ".paperloom") {
      return refuse();
    }
    // Adds a separator only where one is lacking, so a base of "/" does not produce "//a".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return fs::path(out);
}

namespace {

std::string system_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }
Error sys_error(const std::string& what, int err) { return Error::msg(what + ": " + system_text(err)); }

// A real folder, not a link to one.
bool is_plain_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Splits on "/" and drops empty pieces, so "/a//b/" gives "a" and "b". Pieces "." and ".." are
// kept for the caller to judge.
std::vector<std::string> components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) out.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string lower_hex(const unsigned char* d, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: byte 0xAF gives index 10, then 15, hence "af".
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

// Folds ASCII letters only, which is enough for hex digests: lower_hex writes lower case, while
// the expected digest may come in upper case.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// SHA-256 of a file read in 256 KiB blocks, and its length.
Result<std::pair<std::string, std::uint64_t>> hash_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(path.string(), errno));
  // Closes the descriptor on every return below, including the read errors.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(262144);
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal took no data, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(path.string(), errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return std::make_pair(lower_hex(digest, len), size);
}

// Requires an absolute path whose ".paperloom" is a real folder, then applies the library root
// guard.
Status check_library(std::string_view root) {
  if (root.empty() || root.front() != '/' || !is_plain_folder(fs::path(root) / ".paperloom")) {
    return std::unexpected(Error::invalid("not a library: " + std::string(root)));
  }
  return paperloom_core::files::guard_library_root(std::string(root));
}

}  // namespace

// Accepts exactly <root>/.paperloom/incoming/<one name>. For root "/lib" that is four components,
// so "/lib/.paperloom/incoming" itself has too few and is refused; discard_staging relies on this
// before deleting. Folders that do not exist yet pass the last two tests, because prepare_staging
// asks before creating them.
Status check_staging(std::string_view root, std::string_view staging) {
  auto refuse = [] { return std::unexpected(Error::invalid("not a share staging folder")); };
  if (root.empty() || root.front() != '/' || staging.empty() || staging.front() != '/') return refuse();
  auto want = components(root);
  want.emplace_back(".paperloom");
  want.emplace_back("incoming");
  const auto got = components(staging);
  if (got.size() != want.size() + 1) return refuse();
  const std::string& last = got.back();
  // The count alone would let "incoming/.." through, which names the data folder itself.
  if (last == "." || last == "..") return refuse();
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (got[i] != want[i]) return refuse();
  }
  // The data folder and the incoming folder must be the library's own, not links
  // that lead the staging folder's files somewhere else.
  const fs::path data = fs::path(root) / ".paperloom";
  if (!is_plain_folder(data)) return refuse();
  std::error_code ec;
  // symlink_status looks at the entry itself, so even a link with no target counts as existing and
  // is refused.
  if (fs::exists(fs::symlink_status(data / "incoming", ec)) && !is_plain_folder(data / "incoming")) return refuse();
  if (fs::exists(fs::symlink_status(fs::path(staging), ec)) && !is_plain_folder(fs::path(staging))) return refuse();
  return {};
}

fs::path partial_path(const fs::path& target) {
  fs::path out = target;
  // Appends to the file name without a separator: "x.pdf" becomes "x.pdf.partial-download". Being
  // in the same folder, it can be renamed onto the target.
  out += ".partial-download";
  return out;
}

namespace {

// The library root of a staging folder: three folders up.
Status check_staging_alone(std::string_view staging) {
  const auto parts = components(staging);
  if (parts.size() < 3 || staging.empty() || staging.front() != '/') {
    return std::unexpected(Error::invalid("not a share staging folder"));
  }
  std::string root;
  // Rebuilds the root from all but the last three parts: "/lib/.paperloom/incoming/abc" has four,
  // so only "lib" is taken. With exactly three, the root is "/".
  for (std::size_t i = 0; i + 3 < parts.size(); ++i) root += "/" + parts[i];
  if (root.empty()) root = "/";
  return check_staging(root, staging);
}


// Used on tokens, where a stray line break would otherwise end up in the Authorization header.
// Text of blanks only gives an empty string.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

}  // namespace

// All or nothing: the first path that is refused or cannot be read ends the call, and the hashes
// gathered so far are dropped.
Result<std::vector<OrgShareFile>> hash_files(const HashArgs& a) {
  if (auto ok = check_library(a.root); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  const fs::path root_real = fs::canonical(a.root, ec);
  if (ec) return std::unexpected(sys_error(a.root, ec.value()));
  std::vector<OrgShareFile> out;
  for (const auto& rel : a.paths) {
    auto path = resolve_inside(a.root, rel);
    if (!path) return std::unexpected(path.error());
    // A link inside the library that leads out of it is not followed out.
    const fs::path real = fs::weakly_canonical(*path, ec);
    // Compared by path component, not by character, so "/lib2/x" does not count as inside "/lib".
    // The root must be used up entirely for the path to lie within it.
    const auto [end, _] = std::mismatch(root_real.begin(), root_real.end(), real.begin(), real.end());
    if (ec || end != root_real.end()) {
      return std::unexpected(Error::invalid("unsafe path in share: " + rel + " (it leads out of the library)"));
    }
    auto h = hash_file(*path);
    if (!h) return std::unexpected(h.error());
    out.push_back({rel, h->first, h->second});
  }
  return out;
}

Result<UploadReply> upload_blob(const OrgShareUploadArgs& a) {
  auto client = transfer_client();
  if (!client) return std::unexpected(client.error());
  // The file is opened once inside the allowed places by the upload itself.
  return chunked_upload::upload_file(**client, a.url, trim(a.token), a.file_path, a.file_path);
}

Result<std::string> prepare_staging(const StagingArgs& a) {
  if (a.share_uuid.empty() ||
      a.share_uuid.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) {
    return std::unexpected(Error::invalid("invalid share id"));
  }
  if (auto ok = check_library(a.root); !ok) return std::unexpected(ok.error());
  const fs::path incoming = fs::path(a.root) / ".paperloom" / "incoming";
  const fs::path dir = incoming / a.share_uuid;
  // Must come before remove_all, which would otherwise act on a path not yet shown to be a staging
  // folder.
  if (auto ok = check_staging(a.root, dir.string()); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  // Files left from an earlier attempt at the same share are cleared, so the caller starts with an
  // empty folder.
  if (fs::exists(fs::symlink_status(dir, ec))) {
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(sys_error(dir.string(), ec.value()));
  }
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(sys_error(dir.string(), ec.value()));
  return paperloom_core::text::to_valid_utf8(dir.string());
}

// Downloads beside the target and renames only once the digest matches, so content that failed the
// check does not appear under the final name. The destination is checked before any folder is made
// or request sent.
Result<std::nullptr_t> download_blob(const OrgShareDownloadArgs& a) {
  auto target = resolve_inside(a.dest_root, a.path);
  if (!target) return std::unexpected(target.error());
  if (auto ok = check_staging_alone(a.dest_root); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  fs::create_directories(target->parent_path(), ec);
  if (ec) return std::unexpected(sys_error(target->parent_path().string(), ec.value()));
  auto client = transfer_client();
  if (!client) return std::unexpected(client.error());
  // Comes before the request is built, so the token is not sent to an address that this check
  // refuses.
  if (auto ok = chunked_upload::check_token_url(a.url); !ok) return std::unexpected(ok.error());
  const fs::path partial = partial_path(*target);
  net::Request req;
  req.url = a.url;
  req.headers = {{"Authorization", "Bearer " + trim(a.token)}};
  auto r = (*client)->download(req, partial);
  // Each failure up to the digest comparison calls this, so no partial file is left for those
  // cases.
  auto drop = [&] { fs::remove(partial, ec); };
  if (!r) {
    drop();
    return std::unexpected(Error::msg("download failed: " + r.error().display()));
  }
  // An error status can still come with a body, which would be sitting in the partial file.
  if (!r->ok()) {
    drop();
    return std::unexpected(Error::msg("download of " + a.path + " failed: HTTP " + std::to_string(r->status)));
  }
  // The status may be fine and the transfer still break off midway; this catches that before
  // hashing.
  if (r->body_error) {
    drop();
    return std::unexpected(Error::msg("download failed: " + *r->body_error));
  }
  // Hashes what was actually written to disk, not the bytes as they came off the network.
  auto h = hash_file(partial);
  if (!h) {
    drop();
    return std::unexpected(h.error());
  }
  if (!same_ignoring_case(h->first, a.sha256)) {
    drop();
    return std::unexpected(Error::msg(a.path + " arrived corrupted (hash mismatch)"));
  }
  // Replaces a file already at the target, so fetching the same path again works.
  fs::rename(partial, *target, ec);
  if (ec) return std::unexpected(sys_error(target->string(), ec.value()));
  return nullptr;
}

// Gives the staged paper a fresh id, rewrites its metadata in place and then moves the whole
// folder into the library. Until the final rename everything happens in staging, so a failure on
// the way adds no folder to the library root.
Result<OrgShareInstallReply> install_paper(const OrgShareInstallPaperArgs& a) {
  if (auto ok = check_staging(a.root, a.staging_dir); !ok) return std::unexpected(ok.error());
  const fs::path meta = fs::path(a.staging_dir) / "metadata.yaml";
  std::string text;
  {
    struct stat st {};
    // lstat does not follow links, so a link or folder named metadata.yaml is treated the same as
    // a missing file.
    const int fd = ::lstat(meta.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? ::open(meta.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return std::unexpected(Error::msg("the shared paper has no metadata.yaml"));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero is the end of the file and leaves the loop; a negative count is a real error, as
      // interrupted reads were repeated above.
      if (n <= 0) {
        ::close(fd);
        if (n < 0) return std::unexpected(Error::msg("the shared paper has no metadata.yaml"));
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (!paperloom_core::text::is_valid_utf8(text)) return std::unexpected(Error::msg("the shared paper has no metadata.yaml"));
  const std::string id = paperloom_core::text::new_uuid_v4();
  auto record = paperloom_core::fetch::metadata_writer::try_parse(text);
  if (!record) return std::unexpected(record.error());
  // The sender's id is replaced so that the id in the metadata and the new folder name agree.
  record->id = id;
  if (auto w = paperloom_core::pipeline::atomic::write_atomic_sync(meta, record->render()); !w) {
    return std::unexpected(Error::msg(meta.string() + ": " + paperloom_core::files::os_error_text(w.error())));
  }
  const fs::path folder = fs::path(a.root) / id;
  // One rename moves all files together. Afterwards the staging folder is gone, so the caller has
  // nothing left to discard.
  if (::rename(a.staging_dir.c_str(), folder.c_str()) != 0) return std::unexpected(sys_error(folder.string(), errno));
  return OrgShareInstallReply{id, paperloom_core::text::to_valid_utf8(folder.string())};
}

Result<std::nullptr_t> discard_staging(const DiscardArgs& a) {
  // remove_all deletes whatever it is given, so this check is what confines it to one share's
  // folder.
  if (auto ok = check_staging(a.root, a.staging_dir); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  fs::remove_all(a.staging_dir, ec);
  // A staging folder that is already gone counts as discarded, so calling this twice succeeds.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(sys_error(a.staging_dir, ec.value()));
  return nullptr;
}

}  // namespace paperloom_lib::commands::org_share

