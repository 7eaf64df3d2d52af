// Namespace paperloom_lib::commands::export_tools, the path its callers name; it lives in app/export/.
#include "app/export/tools.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/child/run.h"
#include "app/process/paths.h"
#include "core/text/unicode.h"
#include "core/json/bounded.h"

namespace paperloom_lib::commands::export_tools {
namespace {

namespace fs = std::filesystem;

// Guards the map behind cache(). locate holds it for the lookup and again for the store, but not
// while it probes, so a slow program doesn't block other callers. Two callers may then probe the
// same tool at once, and the later store stands.
std::mutex cache_mu;
// Allocated on first use and never freed, so a call made while static objects are being destroyed
// still finds a live map. Callers must hold cache_mu for as long as they use the reference or an
// iterator into it.
std::map<ExportTool, LocatedTool>& cache() {
  static auto* m = new std::map<ExportTool, LocatedTool>;
  return *m;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads the digits a piece starts with and ignores the rest, so "0-rc1" gives 0. No digit at all
// gives nothing. A number beyond 32 bits, such as 99999999999, also gives nothing, because
// from_chars reports it as out of range instead of wrapping it.
std::optional<std::uint32_t> leading_number(std::string_view piece) {
  std::size_t n = 0;
  while (n < piece.size() && piece[n] >= '0' && piece[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + n, v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// The error_code overload turns a missing or unreachable path into false, where the other overload
// could throw. Symbolic links are followed, so a link to a program counts.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

ToolVersion minimum(ExportTool tool) { return tool == ExportTool::Pandoc ? ToolVersion{3, 2, 0} : ToolVersion{0, 12, 0}; }

}  // namespace

std::string minimum_text(ExportTool tool) {
  const auto m = minimum(tool);
  return std::to_string(m.major) + "." + std::to_string(m.minor);
}

std::string install_hint(ExportTool tool) {
  // Debian 12's own packages are older than either minimum.
  if (tool == ExportTool::Pandoc)
    return "Install Pandoc " + minimum_text(tool) +
           " or newer (Debian 12's pandoc package is too old: take the .deb from pandoc.org/installing.html), then "
           "choose Look again.";
  return "Install Typst " + minimum_text(tool) +
         " or newer (from github.com/typst/typst/releases, or with cargo install typst-cli), then choose Look again.";
}

// Looks at the length alone: a SHA-256 digest in hex is 64 characters. Whether the digest matches
// an archive is not decided here.
bool downloadable(const PinnedRelease& pin) { return pin.sha256.size() == 64; }

namespace {

// The patch number takes no part. Against 3.2.0, 3.5 passes on its minor number, 3.1.13 fails
// because 1 is below 2, and 4.0 passes on its major number alone.
bool usable(const ToolVersion& v, const ToolVersion& min) {
  return v.major > min.major || (v.major == min.major && v.minor >= min.minor);
}

PinnedRelease built_in(ExportTool tool) {
  // No published digest is compiled into this build: a download is refused
  // rather than an unchecked archive installed (see export_tools.cc).
  if (tool == ExportTool::Pandoc)
    return {"3.13", "/releases/download/3.13/pandoc-3.13-linux-amd64.tar.gz", ArchiveKind::TarGz, "", 36101020.0};
  return {"0.15.1", "/typst/typst/releases/download/v0.15.1/typst-x86_64-unknown-linux-musl.tar.xz", ArchiveKind::TarXz,
          "", 17462992.0};
}

}  // namespace

std::string_view exe(ExportTool tool) { return tool == ExportTool::Pandoc ? "pandoc" : "typst"; }

std::optional<ExportTool> tool_from_name(std::string_view name) {
  if (name == "pandoc") return ExportTool::Pandoc;
  if (name == "typst") return ExportTool::Typst;
  return std::nullopt;
}

// Starts from the compiled-in release and lays the setting over it field by field. The setting is
// read again on each call, so a change shows at once. Text that doesn't parse to an object holding
// this tool leaves the compiled-in release whole.
PinnedRelease pinned(ExportTool tool) {
  PinnedRelease out = built_in(tool);
  const char* raw = std::getenv("PAPERLOOM_EXPORT_TOOLS_PINNED");
  if (raw == nullptr || *raw == '\0') return out;
  const auto j = paperloom_core::json::parse_outside_or_discarded<nlohmann::json>(raw);
  // The order of these tests matters: j is const, and operator[] on a const nlohmann object
  // requires that the key exists, so contains has to come first.
  if (!j.is_object() || !j.contains(exe(tool)) || !j[exe(tool)].is_object()) return out;
  const auto& t = j[exe(tool)];
  out.version = t.value("version", out.version);
  out.path = t.value("path", out.path);
  // Unlike the other fields, the digest doesn't fall back to the compiled-in one. A digest belongs
  // to one exact archive, so a setting that names another path without a digest must end up with
  // none, which downloadable then refuses.
  out.sha256 = t.value("sha256", std::string());
  out.size = t.value("size", out.size);
  // An absent or unknown kind matches none of the three names and leaves the compiled-in kind in
  // place.
  const std::string kind = t.value("kind", std::string());
  if (kind == "tar.gz") out.kind = ArchiveKind::TarGz;
  if (kind == "tar.xz") out.kind = ArchiveKind::TarXz;
  if (kind == "zip") out.kind = ArchiveKind::Zip;
  return out;
}

std::string ToolVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Only the first line counts, and it must have the program's name as its first word, in either
// case, and the version as its second. "typst v0.12.0-rc1" loses its v, splits into "0", "12" and
// "0-rc1", and gives 0.12.0. "pandoc-3.13" is a single word and gives nothing.
std::optional<ToolVersion> parse_version(std::string_view text, ExportTool tool) {
  const auto nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto words = paperloom_core::text::unicode::split_whitespace(line);
  if (words.size() < 2 || !ascii_iequals(words[0], exe(tool))) return std::nullopt;
  std::string_view v = words[1];
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::string_view pieces[3];
  // Once the dots run out v becomes empty, so the pieces left over are empty too: "3" splits into
  // "3", "" and "". Only the major number is required below; the other two then count as 0, which
  // gives 3.0.0.
  for (auto& piece : pieces) {
    const auto dot = v.find('.');
    piece = v.substr(0, dot);
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  }
  const auto major = leading_number(pieces[0]);
  if (!major) return std::nullopt;
  return ToolVersion{*major, leading_number(pieces[1]).value_or(0), leading_number(pieces[2]).value_or(0)};
}

// The order is the order of preference, since locate stops at the first usable copy: PATH as the
// user set it, then the fixed folders, then those under HOME. A folder that comes up twice keeps
// its earlier place. None of them is checked for existence here.
std::vector<fs::path> install_dirs() {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest(path);
    for (;;) {
      const auto colon = rest.find(':');
      add(fs::path(std::string(rest.substr(0, colon))));
      // The last piece has no colon after it, so it is added before the loop ends.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin", "/usr/bin", "/snap/bin"}) add(d);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    for (const char* d : {".local", ".cargo", ".nix-profile"}) add(fs::path(home) / d / "bin");
  }
  return out;
}

// Creates the folder as a side effect, so even a plain lookup through locate makes it. A folder
// that already exists is no error.
std::expected<fs::path, std::string> tools_dir(const AppPaths& paths) {
  if (paths.app_data_dir.empty()) return std::unexpected(std::string("No app data dir: the data folder is unknown"));
  const fs::path dir = paths.app_data_dir / "tools";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Couldn't create the tools folder: " + ec.message());
  return dir;
}

// Gives for example /t/typst-0.15.1/typst. remove_other_versions finds these folders by the same
// name and dash, so the two must change together.
fs::path downloaded_path(const fs::path& tools, ExportTool tool, std::string_view version) {
  return tools / (std::string(exe(tool)) + "-" + std::string(version)) / std::string(exe(tool));
}

// Takes the tool's entries both with and without a leading dot, and spares the one named by keep;
// without keep they all go. The dash belongs to the prefix, so a file called pandocfile is left
// alone. Removal is best effort: errors are dropped and the next entry is tried.
void remove_other_versions(const fs::path& tools, ExportTool tool, const std::optional<fs::path>& keep) {
  const std::string a = std::string(exe(tool)) + "-";
  const std::string b = "." + a;
  std::error_code ec;
  // Collected first and removed afterwards, because whether a directory iterator notices entries
  // deleted during the walk is unspecified.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(tools, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = paperloom_core::text::unicode::sanitize(it->path().filename().string());
    if (!name.starts_with(a) && !name.starts_with(b)) continue;
    if (keep && (it->path() == *keep || it->path().lexically_normal() == keep->lexically_normal())) continue;
    doomed.push_back(it->path());
  }
  for (const auto& p : doomed) {
    std::error_code ignored;
    fs::remove_all(p, ignored);
  }
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: as a signed char, byte 0xab would be negative and index before the
  // table. Here it gives 10 and 11, so "ab".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Copies the first regular file whose last path part equals member, wherever it lies in the
// archive: "pandoc-9.9/bin/pandoc" matches "pandoc". The entry's own path is only compared, never
// used to write. The target is created and emptied before the archive is opened, so a failure can
// leave an empty or partial file there for the caller to deal with.
std::expected<void, std::string> extract_member(const fs::path& archive_path, ArchiveKind kind, std::string_view member,
                                                const fs::path& target) {
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{out};
  // Checked apart from libarchive so that a missing or unreadable file gives the plain system
  // message, without the "Bad archive" prefix.
  if (::access(archive_path.c_str(), R_OK) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()).message());

  archive* a = archive_read_new();
  struct Freer {
    archive* a;
    ~Freer() { archive_read_free(a); }
  } freer{a};
  if (kind == ArchiveKind::Zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_none(a);  // the filter named is required below
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_xz(a);
    archive_read_support_format_tar(a);
  }
  auto bad = [&](std::string_view fallback) {
    const char* why = archive_error_string(a);
    return std::unexpected("Bad archive: " + std::string(why != nullptr ? why : fallback));
  };
  if (archive_read_open_filename(a, archive_path.c_str(), 8192) != ARCHIVE_OK) return bad("cannot be read");
  if (kind != ArchiveKind::Zip) {
    // A tar archive that is not compressed as its kind says is a broken download.
    const int want = kind == ArchiveKind::TarGz ? ARCHIVE_FILTER_GZIP : ARCHIVE_FILTER_XZ;
    if (archive_filter_code(a, 0) != want)
      return std::unexpected(std::string("Bad archive: not ") + (kind == ArchiveKind::TarGz ? "gzip" : "xz") +
                             " compressed");
  }
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return bad("unreadable entry");
    // A folder may carry the member's name too, and it has no content to copy.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) continue;
    std::string_view n(name);
    const auto slash = n.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? n : n.substr(slash + 1);
    if (kind == ArchiveKind::Zip && (n.starts_with('/') || n.find("..") != std::string_view::npos)) continue;
    if (last != member) continue;
    char buf[8192];
    for (;;) {
      const la_ssize_t got = archive_read_data(a, buf, sizeof buf);
      if (got < 0) return bad("unreadable member");
      if (got == 0) break;
      std::size_t done = 0;
      // write may take fewer bytes than it was given, so the loop goes on from where it stopped,
      // and an interrupted call is simply repeated.
      while (done < static_cast<std::size_t>(got)) {
        const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(got) - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(std::error_code(errno, std::generic_category()).message());
        }
        done += static_cast<std::size_t>(w);
      }
    }
    // open asked for 0666 less the umask, which has no execute bit, and probe could not run such a
    // file. fchmod ignores the umask, so the mode is exactly 0755.
    if (::fchmod(out, 0755) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    const int fd = closer.fd;
    // Cleared before the close so that Closer doesn't close the same number again, which another
    // thread may have been given by then. The close is done by hand because a late write error can
    // surface only there.
    closer.fd = -1;
    if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    return {};
  }
  return std::unexpected("The download doesn't contain " + std::string(member) + ".");
}

// Finds out whether a copy works by running it. A missing file, a failed start, a non-zero exit
// and an answer parse_version can't read all give nothing, so callers can't tell them apart.
std::optional<ToolVersion> probe(const fs::path& path, ExportTool tool) {
  if (!regular_file(path)) return std::nullopt;
  child::Spec spec;
  spec.argv = {path.string(), "--version"};
  spec.limits = {std::chrono::seconds(15), std::nullopt};
  spec.label = std::string(exe(tool));
  // Its own installation and the system's folders, nothing else.
  spec.confine = child::Confinement{};
  auto r = child::run(spec);
  if (!r || r->code != 0) return std::nullopt;
  return parse_version(paperloom_core::text::unicode::sanitize(r->out), tool);
}

// A managed copy wins if it runs at all; the minimum is applied only to copies found in
// install_dirs. A search that finds nothing is cached as well, so a tool installed later stays
// unseen until refresh is set or forget is called.
LocatedTool locate(const AppPaths& paths, ExportTool tool, bool refresh) {
  if (!refresh) {
    std::lock_guard g(cache_mu);
    if (auto it = cache().find(tool); it != cache().end()) return it->second;
  }
  LocatedTool found;
  bool done = false;
  // Without a tools folder only the managed copy is skipped; the search of the installed ones goes
  // on.
  if (auto dir = tools_dir(paths)) {
    const auto managed = downloaded_path(*dir, tool, pinned(tool).version);
    if (auto v = probe(managed, tool)) {
      found = {managed, *v, ToolSource::Downloaded, std::nullopt};
      done = true;
    }
  }
  if (!done) {
    std::optional<std::string> outdated;
    for (const auto& d : install_dirs()) {
      const auto candidate = d / std::string(exe(tool));
      const auto v = probe(candidate, tool);
      if (!v) continue;
      if (usable(*v, minimum(tool))) {
        found = {candidate, *v, ToolSource::Installed, std::nullopt};
        done = true;
        break;
      }
      // Remembers the first copy that is too old, and reports it only if no usable one turns up.
      // With 3.1.13 in one folder and 3.5 in a later one, the result is 3.5 and outdated stays
      // unset.
      if (!outdated) outdated = v->text();
    }
    if (!done) found = {std::nullopt, {}, ToolSource::Installed, outdated};
  }
  std::lock_guard g(cache_mu);
  cache()[tool] = found;
  return found;
}

void forget(ExportTool tool) {
  std::lock_guard g(cache_mu);
  cache().erase(tool);
}

}  // namespace paperloom_lib::commands::export_tools
