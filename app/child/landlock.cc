#include "app/child/landlock.h"

#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>

#include "core/fs/guard.h"
#include "core/log.h"

namespace paperloom_lib::child {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kTruncate = 1ULL << 14;  // Landlock 3 and later

constexpr std::uint64_t kReadDir =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE;

std::uint64_t handled_for(int abi) {
  std::uint64_t all = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                      LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                      LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) all |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) all |= kTruncate;
  return all;
}

// The rights a file (not a folder) may be given.
std::uint64_t file_rights(std::uint64_t rights) {
  return rights & (LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE | kTruncate);
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Adds one place; a place that is not there is left out.
std::expected<void, std::error_code> add_place(int ruleset, const fs::path& place, std::uint64_t rights,
                                               std::uint64_t handled) {
  const OwnedFd fd(::open(place.c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) return {};
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return {};
  landlock_path_beneath_attr attr{};
  attr.parent_fd = fd.get();
  attr.allowed_access = (S_ISDIR(st.st_mode) ? rights : file_rights(rights)) & handled;
  if (attr.allowed_access == 0) return {};
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

// The places no installation folder granted to a program may hold, links
// resolved: the home folder (the one the program runs with and the account's
// own), the user's data, configuration, cache and state folders (the key ring,
// the program's own data and grants), and the temporary folders (every
// export's stage). `homes` are those a tool "lies in": the one the program
// runs with, as the guard of paths judges it, and the account's own.
struct Private {
  std::vector<fs::path> homes;
  std::vector<fs::path> held;
  std::vector<fs::path> xdg;  // the data, configuration, cache and state folders among them
  bool in_a_home(const fs::path& p) const;
};

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::absolute(p).lexically_normal() : r;
}

// Whether `p` is `folder` or lies inside it (both resolved).
bool within(const fs::path& p, const fs::path& folder) {
  auto pi = p.begin();
  for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi) {
    if (fi->empty() && std::next(fi) == folder.end()) break;  // a trailing "/"
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

bool Private::in_a_home(const fs::path& p) const {
  return std::any_of(homes.begin(), homes.end(), [&](const fs::path& h) { return within(p, h); });
}

Private private_places() {
  Private priv;
  auto hold = [&](const fs::path& p) {
    if (p.empty() || !p.is_absolute()) return;
    const fs::path r = resolved(p);
    if (r == r.root_path()) return;  // a home of "/" would make every tool one of the home's
    if (std::find(priv.held.begin(), priv.held.end(), r) == priv.held.end()) priv.held.push_back(r);
  };
  auto hold_home = [&](const fs::path& p) {
    const std::size_t before = priv.held.size();
    hold(p);
    if (priv.held.size() > before) priv.homes.push_back(priv.held.back());
  };
  if (const auto home = paperloom_core::files::home_dir()) hold_home(*home);
  // The account's own home, when HOME names another (a test's own home, say):
  // a tool there is one of a home as well, and no installation folder may hold it.
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && pw.pw_dir != nullptr) {
    hold_home(pw.pw_dir);
  }
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v == '/') {
      hold(v);
      priv.xdg.push_back(resolved(v));
    }
  }
  if (const char* v = std::getenv("TMPDIR"); v != nullptr) hold(v);
  hold("/tmp");
  hold("/var/tmp");
  return priv;
}

// A folder an installation may be granted as: outside the home, not the root,
// and holding none of the private places.
bool installation_folder(const fs::path& folder, const Private& priv) {
  if (folder.empty() || folder == folder.root_path()) return false;
  if (priv.in_a_home(folder)) return false;
  return std::none_of(priv.held.begin(), priv.held.end(), [&](const fs::path& p) { return within(p, folder); });
}

// The installation folder of a tool in a home, from the folder `dir` it lies
// in (or is named from): the prefix of a "bin" folder (<prefix>/bin, or
// <prefix>/bin/<platform> as TeX Live has it), when that is a folder of its
// own: inside a home but not the home, not a dot-folder of the home or in one
// (~/.local, ~/.config, ~/.cargo hold settings, keys and other programs),
// neither holding nor lying in a private place, and holding no protected or
// start-up place of the home (a key folder that is a link into it, say).
std::optional<fs::path> home_installation(const fs::path& dir, const Private& priv) {
  fs::path prefix;
  if (dir.filename() == "bin") prefix = dir.parent_path();
  else if (dir.parent_path().filename() == "bin") prefix = dir.parent_path().parent_path();
  else return std::nullopt;
  if (prefix.empty() || prefix == prefix.root_path()) return std::nullopt;
  bool in_home = false;
  for (const auto& home : priv.homes) {
    if (within(home, prefix)) return std::nullopt;  // the home, or a folder that holds it
    if (!within(prefix, home)) continue;
    in_home = true;
    const fs::path below = prefix.lexically_relative(home);
    if (below.empty() || below.begin()->native().starts_with('.')) return std::nullopt;
    if (paperloom_core::files::holds_guarded_place(prefix, home)) return std::nullopt;
  }
  if (!in_home) return std::nullopt;
  for (const auto& p : priv.held) {
    if (within(p, prefix)) return std::nullopt;
  }
  for (const auto& p : priv.xdg) {
    if (within(prefix, p)) return std::nullopt;
  }
  return prefix;
}

void add_unique(std::vector<fs::path>& out, const fs::path& p) {
  if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
}

// The first executable file called `name` in the folders of `search_path`.
std::optional<fs::path> look_up(std::string_view name, std::string_view search_path) {
  if (search_path.empty()) search_path = "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = search_path.find(':');
    const std::string_view dir = search_path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      const fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

// The "#!" line of a script: its interpreter and its one argument (as the
// kernel reads them, from the first 256 bytes).
std::optional<std::pair<std::string, std::string>> interpreter_line(const fs::path& file) {
  const OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n < 2 || buf[0] != '#' || buf[1] != '!') return std::nullopt;
  std::string_view line(buf + 2, static_cast<std::size_t>(n) - 2);
  line = line.substr(0, line.find('\n'));
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && (blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  std::size_t cut = 0;
  while (cut < line.size() && !blank(line[cut])) ++cut;
  if (cut == 0) return std::nullopt;
  std::string_view arg = line.substr(cut);
  while (!arg.empty() && blank(arg.front())) arg.remove_prefix(1);
  return std::pair{std::string(line.substr(0, cut)), std::string(arg)};
}

// The program an "env" interpreter line starts: its first word that is
// neither an option ("-S", "-i") nor a variable ("NAME=value").
std::optional<std::string> env_program(std::string_view arg) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!arg.empty()) {
    while (!arg.empty() && blank(arg.front())) arg.remove_prefix(1);
    std::size_t cut = 0;
    while (cut < arg.size() && !blank(arg[cut])) ++cut;
    const std::string_view word = arg.substr(0, cut);
    arg.remove_prefix(cut);
    if (word.empty()) break;
    if (word.front() == '-' || word.find('=') != std::string_view::npos) continue;
    return std::string(word);
  }
  return std::nullopt;
}

// The kernel runs at most this many interpreters one inside the other.
constexpr int kInterpreterDepth = 4;

void add_program(std::vector<fs::path>& out, const fs::path& program, std::string_view search_path,
                 const Private& priv, int depth) {
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  if (ec || !real.has_parent_path()) return;
  add_unique(out, real);
  const fs::path dir = real.parent_path();
  const fs::path named = resolved(fs::absolute(program, ec).parent_path());
  const bool has_name = !ec;
  if (!priv.in_a_home(real)) {
    if (installation_folder(dir, priv)) add_unique(out, dir);
    // A launcher in bin/ runs what its installation keeps beside it.
    if (dir.filename() == "bin" && installation_folder(dir.parent_path(), priv)) add_unique(out, dir.parent_path());
    // The name given, a link into that installation, is read from its own folder.
    if (has_name && named != dir && installation_folder(named, priv)) add_unique(out, named);
  }
  // Installed in the home (a TeX Live in ~/texlive/2024, a Pandoc unpacked in
  // ~/opt/pandoc-3.5): its installation folder, where that is a folder of its
  // own; a tool in ~/bin, ~/.local/bin or straight in the home gets none.
  if (auto own = home_installation(dir, priv)) add_unique(out, *own);
  if (has_name && named != dir) {
    if (auto own = home_installation(named, priv)) add_unique(out, *own);
  }
  if (depth >= kInterpreterDepth) return;
  const auto line = interpreter_line(real);
  if (!line) return;
  add_program(out, line->first, search_path, priv, depth + 1);
  if (fs::path(line->first).filename() != "env") return;
  const auto name = env_program(line->second);
  if (!name) return;
  const auto found = name->find('/') != std::string::npos ? std::optional<fs::path>(*name) : look_up(*name, search_path);
  if (found) add_program(out, *found, search_path, priv, depth + 1);
}

// The folders the dynamic loader searches besides /usr and /lib: those
// /etc/ld.so.conf names, with the files it includes.
void add_loader_folders(std::vector<fs::path>& out, const fs::path& conf, int depth) {
  std::ifstream in(conf);
  std::string line;
  while (depth < 8 && std::getline(in, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::string_view rest(line);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == ',' || c == ':' || c == '='; };
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    if (rest.starts_with("include") && rest.size() > 7 && (rest[7] == ' ' || rest[7] == '\t')) {
      rest.remove_prefix(8);
      while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
      while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
      std::string pattern(rest);
      if (!pattern.empty() && pattern.front() != '/') pattern = (conf.parent_path() / pattern).string();
      glob_t g{};
      if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) add_loader_folders(out, g.gl_pathv[i], depth + 1);
      }
      ::globfree(&g);
      continue;
    }
    while (!rest.empty()) {
      std::size_t cut = 0;
      while (cut < rest.size() && !blank(rest[cut])) ++cut;
      if (cut > 0 && rest.front() == '/') add_unique(out, fs::path(std::string(rest.substr(0, cut))));
      rest.remove_prefix(cut);
      while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    }
  }
}

}  // namespace

int landlock_abi() {
  static const int abi = [] {
    const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
  }();
  return abi;
}

std::vector<fs::path> program_places(const fs::path& program, std::string_view search_path) {
  std::vector<fs::path> out;
  const Private priv = private_places();
  add_program(out, program, search_path, priv, 0);
  return out;
}

std::expected<int, std::error_code> make_ruleset(const Confinement& c, const fs::path& program,
                                                 std::string_view search_path) {
  const int abi = landlock_abi();
  if (abi <= 0) {
    static std::once_flag said;
    std::call_once(said, [] {
      paperloom_core::log::warn("child", "this kernel has no Landlock: helper programs run without its file limits, "
                                         "under the program's own checks only");
    });
    return -1;
  }
  const std::uint64_t handled = handled_for(abi);
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  OwnedFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (ruleset.get() < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // The system's programs, libraries, configuration and data; the devices
  // every program may open; what programs read to count the processors.
  static const char* kSystem[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt",
                                  "/var/lib/texmf", "/sys/devices/system/cpu", "/sys/fs/cgroup", "/dev/urandom",
                                  "/dev/random", "/dev/zero"};
  for (const char* p : kSystem) {
    if (auto r = add_place(ruleset.get(), p, kReadDir, handled); !r) return std::unexpected(r.error());
  }
  const std::uint64_t rw_file = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate;
  if (auto r = add_place(ruleset.get(), "/dev/null", rw_file, handled); !r) return std::unexpected(r.error());
  std::vector<fs::path> own = program_places(program, search_path);
  for (const auto& p : c.programs) {
    for (auto& q : program_places(p, search_path)) add_unique(own, std::move(q));
  }
  // The loader's own folders, on the same terms as an installation's.
  const Private priv = private_places();
  std::vector<fs::path> loader;
  add_loader_folders(loader, "/etc/ld.so.conf", 0);
  for (const auto& p : loader) {
    if (installation_folder(resolved(p), priv)) add_unique(own, p);
  }
  for (const auto& p : own) {
    if (auto r = add_place(ruleset.get(), p, kReadDir, handled); !r) return std::unexpected(r.error());
  }
  for (const auto& p : c.read) {
    if (auto r = add_place(ruleset.get(), p, kReadDir, handled); !r) return std::unexpected(r.error());
  }
  for (const auto& p : c.write) {
    if (auto r = add_place(ruleset.get(), p, handled, handled); !r) return std::unexpected(r.error());
  }
  return ruleset.release();
}

int restrict_self_to(int ruleset_fd) noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  return 0;
}

}  // namespace paperloom_lib::child
