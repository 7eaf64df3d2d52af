#include "app/child/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>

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

}  // namespace

int landlock_abi() {
  static const int abi = [] {
    const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
  }();
  return abi;
}

std::vector<fs::path> program_folders(const fs::path& program) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  if (ec || !real.has_parent_path()) return out;
  const fs::path dir = real.parent_path();
  out.push_back(dir);
  // A launcher in bin/ runs what its installation keeps beside it.
  if (dir.filename() == "bin" && dir.has_parent_path() && dir.parent_path() != dir.root_path()) {
    out.push_back(dir.parent_path());
  }
  // The program named (a link into another installation) is read as well.
  if (program.has_parent_path()) {
    const fs::path named = fs::absolute(program, ec).parent_path();
    if (!ec && named != dir) out.push_back(named);
  }
  return out;
}

std::expected<int, std::error_code> make_ruleset(const Confinement& c, const fs::path& program) {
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
  for (const auto& p : program_folders(program)) {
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
