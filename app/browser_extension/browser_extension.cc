// Namespace paperloom_lib::commands::browser_extension, the path its callers name; it lives in app/browser_extension/.
// The managed browser extension: its built-in files, the folder Orvanta keeps
// for the browser to load, its refresh, and the extension copies seen calling.
#include "app/browser_extension/browser_extension.h"
#include "core/fs/guard.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/process/paths.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text/utf8.h"
#include "core/json/bounded.h"

namespace paperloom_lib::commands::browser_extension {

namespace embedded {
// The bytes run from begin up to, but not including, end; builtin_files takes the length as end
// minus begin.
struct File {
  const char* path;
  const char* begin;
  const char* end;
};
// Order matters here: builtin_version parses the first entry as the manifest, and sync writes the
// first entry under the name manifest.json.
extern const File kFiles[];
extern const std::size_t kFileCount;
}  // namespace embedded

namespace fs = std::filesystem;
using paperloom_core::Error;
using paperloom_core::Result;
using paperloom_core::Status;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::browser_extension";
constexpr std::string_view kMarker = "orvanta-managed.json";

std::mutex g_sync_mu;  // keeps overlapping runs of sync apart
// Guards g_seen. It is separate from g_sync_mu, so noting a caller does not wait for a folder
// being written.
std::mutex g_seen_mu;
// Holds at most one entry for each pair of browser and managed flag, the latest seen_at_secs
// first; record_seen keeps both rules.
std::vector<SeenExtension> g_seen;

Error fs_error(const std::error_code& ec) { return Error::msg(ec.message()); }

// Decides whether a name from an old marker may be joined to the folder and deleted. "old/gone.js"
// passes; "/etc/x", "../outside.txt" and ".hidden" do not. The leading dot is refused in the first
// part alone, so "a/.b" passes.
bool plain_relative(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  std::size_t pos = 0;
  bool first = true;
  // The test is <= so that a trailing slash still yields a last, empty part: for "a/" pos becomes
  // 2, the size, and the name is refused.
  while (pos <= p.size()) {
    auto slash = p.find('/', pos);
    std::string_view part = p.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // The empty check has to come before part.front() below, which needs at least one character.
    if (part == ".." || part.empty()) return false;
    if (first && part.front() == '.') return false;
    first = false;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return true;
}

// Gives the list of files an earlier run wrote, or nothing when the marker is absent, does not
// parse or lacks one of its three keys. One entry that is not a string discards the whole list, so
// sync then deletes nothing.
std::optional<std::vector<std::string>> marker_files(const fs::path& dir) {
  std::ifstream in(dir / kMarker, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = paperloom_core::json::parse_outside_or_discarded<nlohmann::json>(text);
  if (!j.is_object()) return std::nullopt;
  auto m = j.find("managedBy"), v = j.find("version"), f = j.find("files");
  if (m == j.end() || !m->is_string() || v == j.end() || !v->is_string() || f == j.end() || !f->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *f) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Lists the files of this run, the manifest included. A later sync reads the list back through
// marker_files to find files that are no longer built in.
std::string marker_text() {
  nlohmann::ordered_json m;
  m["managedBy"] = "orvanta";
  m["version"] = builtin_version();
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : builtin_files()) files.push_back(std::string(f.path));
  m["files"] = files;
  return m.dump(2);
}

bool valid_name(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Built on the first call and kept for the life of the process. The entries are views into the
// embedded arrays, so the bytes are not copied.
const std::vector<BuiltinFile>& builtin_files() {
  static const std::vector<BuiltinFile> files = [] {
    std::vector<BuiltinFile> out;
    for (std::size_t i = 0; i < embedded::kFileCount; ++i) {
      const auto& f = embedded::kFiles[i];
      out.push_back({f.path, std::string_view(f.begin, static_cast<std::size_t>(f.end - f.begin))});
    }
    return out;
  }();
  return files;
}

const std::string& builtin_version() {
  static const std::string v = [] {
    // With exceptions turned off, a parse failure gives a discarded value, which is_object()
    // rejects, and the version ends up empty.
    auto j = nlohmann::json::parse(builtin_files().front().bytes, nullptr, false);
    if (j.is_object() && j.contains("version") && j["version"].is_string()) return j["version"].get<std::string>();
    return std::string();
  }();
  return v;
}

namespace {
// Zero means that no port has been set, and bridge_port then uses the configured one. Atomic
// because the start-up thread reads it in sync while another thread may set it.
std::atomic<std::uint16_t> g_bridge_port{0};
// The text written_bytes looks for in the built-in files. Its port must stay equal to
// kDefaultBridgePort, for which the files are written out unchanged.
constexpr std::string_view kBridgeAddress = "http://127.0.0.1:53117";
}  // namespace

std::uint16_t configured_bridge_port() {
  if (const char* env = std::getenv("PAPERLOOM_BRIDGE_PORT")) {
    // Text that is not a number gives 0 and falls through to the default, as does 70000. Zero must
    // not be returned, since it stands for "not set" in g_bridge_port.
    const int n = std::atoi(env);
    if (n > 0 && n < 65536) return static_cast<std::uint16_t>(n);
  }
  return kDefaultBridgePort;
}

std::uint16_t bridge_port() {
  // Loaded once, so that the value tested is the value returned even if the port is set in
  // between.
  const auto p = g_bridge_port.load();
  return p != 0 ? p : configured_bridge_port();
}

void set_bridge_port(std::uint16_t port) { g_bridge_port = port; }

std::string written_bytes(const BuiltinFile& f, std::uint16_t port) {
  std::string out(f.bytes);
  if (port == kDefaultBridgePort) return out;
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  // The search goes on behind the address just put in. For port 80 the new address has 19
  // characters against 22, so the next search starts at at + 19 in the shortened text.
  for (auto at = out.find(kBridgeAddress); at != std::string::npos; at = out.find(kBridgeAddress, at + address.size())) {
    out.replace(at, kBridgeAddress.size(), address);
  }
  return out;
}

std::optional<fs::path> managed_dir() {
  auto config = user_config_dir();
  if (!config) return std::nullopt;
  return *config / "paperloom" / "browser-extensions" / "chrome";
}

// Nothing is returned for a missing manifest, one that does not parse, or a version that is not a
// string. sync takes each of these as a folder to be written.
std::optional<std::string> folder_version(const fs::path& dir) {
  std::ifstream in(dir / "manifest.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = paperloom_core::json::parse_outside_or_discarded<nlohmann::json>(text);
  if (!j.is_object()) return std::nullopt;
  auto v = j.find("version");
  if (v == j.end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Compares piece by piece as numbers, not as text: "0.10.0" against "0.9.9" is decided by 10 > 9
// in the second piece.
int compare_versions(std::string_view a, std::string_view b) {
  auto pieces = [](std::string_view v) {
    std::vector<std::uint64_t> out;
    std::size_t pos = 0;
    while (true) {
      auto dot = v.find('.', pos);
      std::string_view p = v.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
      if (!p.empty() && p.front() == '+') p.remove_prefix(1);
      std::uint64_t n = 0;
      bool ok = !p.empty();
      for (char c : p) {
        // Tests for overflow before multiplying. With n at 1844674407370955161 a further 5 still
        // fits and gives the largest 64-bit value, while a 6 is refused. The digit test comes
        // first, so c - '0' is not negative here.
        if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // A bad piece counts as 0 as a whole, not up to its first bad character: "3a" gives 0, not
      // 3.
      out.push_back(ok ? n : 0);
      if (dot == std::string_view::npos) break;
      pos = dot + 1;
    }
    return out;
  };
  auto x = pieces(a), y = pieces(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    // The shorter version is filled up with zeros, which makes "0.3" equal to "0.3.0".
    const std::uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

namespace {
const BuiltinFile& files_front() { return builtin_files().front(); }

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace

// The temporary file lies beside its target, so the rename stays within one folder and a reader
// finds the old file or the new one, not half of one. For popup.js it is .popup.js.tmp: the name
// is fixed, so two writers of one target must not overlap.
Status write_atomic(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fs_error(ec));
  }
  std::string name = path.filename().string();
  if (name.empty()) name = "file";
  const fs::path tmp = path.parent_path() / ("." + name + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(Error::msg("cannot create " + tmp.string()));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Pushes the buffered bytes out now, so that a full disk shows in the check below, before the
    // rename replaces the good file. The block then closes the stream ahead of the rename.
    out.flush();
    if (!out) return std::unexpected(Error::msg("cannot write " + tmp.string()));
  }
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(fs_error(ec));
  return {};
}

// Compares whole path components, so /a/bc is not within /a/b although the text begins alike. A
// path counts as within itself. Links are not followed here; stays_inside resolves them first.
bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto q = root.begin(); q != root.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// Where `target` leads stays inside `root` (links resolved on both sides): a
// link on the way must not carry the extension's files elsewhere.
Status stays_inside(const fs::path& target, const fs::path& root) {
  // A root that cannot be resolved is used as given, but a target that cannot be resolved is
  // refused below.
  const fs::path real_root = paperloom_core::files::resolve_for_guard(root).value_or(root);
  const auto at = paperloom_core::files::resolve_for_guard(target);
  if (!at || !within(*at, real_root)) {
    return std::unexpected(Error::msg(target.string() + " leads outside " + root.string()));
  }
  return paperloom_core::files::guard_write(*at);
}

// The managed folder, refused when a link takes it out of the program's own folder.
Result<fs::path> own_managed_dir() {
  auto dir = managed_dir();
  auto config = user_config_dir();
  if (!dir || !config) return std::unexpected(Error::msg("no user data folder on this system"));
  PL_TRY(stays_inside(*dir, *config / "paperloom"));
  return *dir;
}

Result<SyncOutcome> sync(const fs::path& dir, bool force) {
  // Runs share the temporary names of write_atomic: one at a time.
  std::lock_guard lock(g_sync_mu);
  std::error_code ec;
  // The manifest marks a folder as set up. Without it a start-up run creates nothing. force lifts
  // just this test: a current folder is still reported as UpToDate below.
  if (!fs::exists(dir / "manifest.json", ec) && !force) return SyncOutcome{NotInstalled{}};
  auto from = folder_version(dir);
  // Read once, so all files of one run carry the same port even if set_bridge_port is called
  // meanwhile.
  const std::uint16_t port = bridge_port();
  const std::string manifest = written_bytes(files_front(), port);
  // A folder written for another port would call a bridge that is not there:
  // it is written again, whatever its version.
  const std::string permission = "\"http://127.0.0.1:" + std::to_string(port) + "/*\"";
  if (from && compare_versions(builtin_version(), *from) <= 0 &&
      read_text(dir / "manifest.json").value_or("").find(permission) != std::string::npos) {
    return SyncOutcome{UpToDate{}};
  }
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fs_error(ec));
  // Has to be read before the new marker replaces it, or the names of files from earlier versions
  // would be lost.
  auto old = marker_files(dir).value_or(std::vector<std::string>{});
  const auto& files = builtin_files();
  for (const auto& f : files) {
    // Kept for the end. If an update stops halfway, the old manifest is still there and the next
    // run for the same port finds the folder stale again.
    if (f.path == "manifest.json") continue;
    // Checked for each file, because a subfolder such as icons could itself be a link that leads
    // elsewhere.
    PL_TRY(stays_inside(dir / std::string(f.path), dir));
    PL_TRY(write_atomic(dir / std::string(f.path), written_bytes(f, port)));
  }
  for (const auto& p : old) {
    const bool builtin = std::any_of(files.begin(), files.end(), [&](const BuiltinFile& f) { return f.path == p; });
    // Built-in files were written a moment ago and must stay.
    if (builtin || !plain_relative(p)) continue;
    std::error_code ignored;
    // symlink_status does not follow a link in the last place, so a link or folder under a listed
    // name is left. A failed removal does not fail the run.
    if (fs::is_regular_file(fs::symlink_status(dir / p, ignored))) fs::remove(dir / p, ignored);
  }
  // Written after the removals: a run that fails while writing files leaves the old list for the
  // next one to work from.
  PL_TRY(write_atomic(dir / std::string(kMarker), marker_text()));
  PL_TRY(write_atomic(dir / "manifest.json", manifest));
  return SyncOutcome{Updated{from}};
}

Result<fs::path> set_up() {
  auto dir = own_managed_dir();
  if (!dir) return std::unexpected(dir.error());
  // Forced, so the folder is created if it is not there. Calling this on a current folder writes
  // nothing and still returns its path.
  auto r = sync(*dir, true);
  if (!r) return std::unexpected(Error::msg("couldn't write " + dir->string() + ": " + r.error().display()));
  return *dir;
}

void refresh_on_startup() {
  // Detached, so start-up does not wait for the disk. The lambda captures nothing that could go
  // out of scope, and failures reach the log alone.
  std::thread([] {
    auto dir = own_managed_dir();
    if (!dir) {
      paperloom_core::log::warn(kTarget, "browser extension: " + dir.error().display());
      return;
    }
    auto r = sync(*dir, false);
    if (!r) {
      paperloom_core::log::warn(kTarget, "browser extension: couldn't update the managed folder: " + r.error().display());
      return;
    }
    if (auto* u = std::get_if<Updated>(&*r)) {
      paperloom_core::log::info(kTarget, "browser extension: updated the managed folder",
                                {{"from", u->from.value_or("none")}, {"to", builtin_version()}});
    }
  }).detach();
}

std::uint32_t now_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (s < 0) return 0;
  // Held at the largest 32-bit value; a plain cast would wrap round to a small number and make a
  // new sighting look old.
  if (s > 4294967295LL) return 4294967295u;
  return static_cast<std::uint32_t>(s);
}

// The first part, browser/version, must be valid or the whole header is refused. The parameters
// after it are optional, and unknown or malformed ones are skipped.
std::optional<SeenExtension> parse_header(std::string_view value, std::uint32_t now) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    auto semi = value.find(';', pos);
    // Runs at least once, so parts[0] exists even for an empty header.
    parts.push_back(value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  std::string_view first = trim(parts[0]);
  auto slash = first.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view browser = first.substr(0, slash), version = first.substr(slash + 1);
  if (!valid_name(browser)) return std::nullopt;
  if (version.empty() || version.size() > 32 ||
      !std::all_of(version.begin(), version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return std::nullopt;
  }
  SeenExtension e{std::string(browser), std::string(version), "unknown", false, now};
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view part = trim(parts[i]);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = part.substr(0, eq), val = part.substr(eq + 1);
    if (key == "install") {
      // A bad value leaves the earlier one in place, so the last valid install wins. For managed
      // the last value counts whatever it is: "managed=1; managed=yes" ends as false.
      if (valid_name(val)) e.install_type = std::string(val);
    } else if (key == "managed") {
      e.managed = val == "1";
    }
  }
  return e;
}

void record_seen(SeenExtension e) {
  std::lock_guard lock(g_seen_mu);
  // The managed copy and another copy in the same browser are kept apart, so a sighting of one
  // does not replace the other.
  std::erase_if(g_seen, [&](const SeenExtension& s) { return s.browser == e.browser && s.managed == e.managed; });
  g_seen.push_back(std::move(e));
  std::stable_sort(g_seen.begin(), g_seen.end(),
                   [](const SeenExtension& a, const SeenExtension& b) { return a.seen_at_secs > b.seen_at_secs; });
}

bool managed_copy_seen(std::string_view browser, std::uint32_t now, std::uint32_t max_age) {
  std::lock_guard lock(g_seen_mu);
  return std::any_of(g_seen.begin(), g_seen.end(), [&](const SeenExtension& s) {
    // A sighting later than now, as after the clock is set back, has age 0; the unsigned
    // subtraction would otherwise give a huge age.
    const std::uint32_t age = now > s.seen_at_secs ? now - s.seen_at_secs : 0;
    return s.browser == browser && s.managed && age <= max_age;
  });
}

std::vector<SeenExtension> seen() {
  std::lock_guard lock(g_seen_mu);
  // Returns a copy made under the lock, so the caller can walk it while record_seen changes the
  // list.
  return g_seen;
}

void clear_seen_for_test() {
  std::lock_guard lock(g_seen_mu);
  g_seen.clear();
}

ExtensionStatus status() {
  ExtensionStatus s;
  s.bundled_version = builtin_version();
  if (auto dir = managed_dir()) {
    // A path may hold bytes that are not valid UTF-8, so it is converted for the status text. The
    // folder is named even if it does not exist yet; folder_version is then empty.
    s.folder = paperloom_core::text::to_valid_utf8(dir->string());
    s.folder_version = folder_version(*dir);
  }
  s.seen = browser_extension::seen();
  return s;
}

}  // namespace paperloom_lib::commands::browser_extension
