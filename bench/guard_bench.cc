// The guard of page-given paths against its floor. A home of its own laid out
// as a researcher's is (keys, a key ring, browser profiles, the program's own
// folders), a library of 1,000 stored papers, and a granted Zotero folder of
// 1,000 stored files. Each path is judged as `fs_read_text` and an upload judge
// it (`guard_front_read`), and opened as a read opens it (`open_front_file`);
// the floor is what any open must do: one openat2 of the same path and an
// fstat of what it opened. Medians over rounds, each side right after the
// other in the same cache state; the summary line comes last.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fs/scope.h"
#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace files = paperloom_core::files;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;
constexpr int kRounds = 21;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per path of one pass over `paths`.
double per_path_us(const std::vector<fs::path>& paths, const std::function<bool(const fs::path&)>& f, int& failures) {
  const auto t0 = Clock::now();
  for (const auto& p : paths) {
    if (!f(p)) ++failures;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(paths.size());
}

bool floor_open(const fs::path& p) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(static_cast<int>(fd), &st) == 0 && S_ISREG(st.st_mode);
  ::close(static_cast<int>(fd));
  return ok;
}

void touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  paperloom_testing::write_file(p, text);
}

}  // namespace

int main() {
  paperloom_testing::TempDir tmp;
  const fs::path home = tmp / "home";
  ::setenv("HOME", home.c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);

  // What a home holds besides papers: every protected place the guard knows of
  // that a desktop commonly has, the shell's files and the program's folders.
  for (const char* rel : {".ssh/id_ed25519", ".gnupg/pubring.kbx", ".aws/credentials", ".docker/config.json",
                          ".netrc", ".git-credentials", ".config/gcloud/credentials.db",
                          ".mozilla/firefox/profiles.ini", ".config/google-chrome/Local State",
                          ".config/git/config", ".local/share/keyrings/login.keyring", ".password-store/.gpg-id",
                          ".bashrc", ".profile", ".config/autostart/a.desktop", ".local/bin/tool", ".gitconfig",
                          ".local/share/applications/a.desktop", ".cache/com.paperloom/x",
                          ".local/share/com.paperloom/webkit/x", ".local/state/x"}) {
    touch(home / rel);
  }

  const fs::path library = home / "Papers";
  fs::create_directories(library / ".paperloom");
  const fs::path zotero = home / "Zotero";
  std::vector<fs::path> in_library, in_zotero;
  for (int i = 0; i < kFiles; ++i) {
    in_library.push_back(library / "papers" / fmt::format("paper-{:04}", i) / "paper.pdf");
    in_zotero.push_back(zotero / "storage" / fmt::format("K{:07}", i) / "paper.pdf");
  }
  for (const auto& p : in_library) touch(p, "%PDF-1.4");
  for (const auto& p : in_zotero) touch(p, "%PDF-1.4");
  // The detected Zotero folder is granted, as the program grants it.
  files::grant_place(zotero);

  const auto judged = [](const fs::path& p) { return files::guard_front_read(p).has_value(); };
  const auto opened = [](const fs::path& p) { return files::open_front_file(p).has_value(); };

  std::vector<double> floor_us, zotero_us, library_us, open_us;
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    floor_us.push_back(per_path_us(in_zotero, floor_open, failures));
    zotero_us.push_back(per_path_us(in_zotero, judged, failures));
    floor_us.push_back(per_path_us(in_library, floor_open, failures));
    library_us.push_back(per_path_us(in_library, judged, failures));
    open_us.push_back(per_path_us(in_library, opened, failures));
  }
  // The guard still refuses what it must (a benchmark of a guard that lets
  // everything through would measure nothing).
  const bool still_guards = !files::guard_front_read(home / ".ssh" / "id_ed25519") &&
                            !files::guard_front_read(home / ".bashrc") &&
                            !files::guard_front_read(home / ".local" / "share" / "keyrings" / "login.keyring");

  const double floor = median(floor_us);
  const double zot = median(zotero_us);
  const double lib = median(library_us);
  const double open = median(open_us);
  std::printf("floor (openat2 + fstat)        %8.2f us per path\n", floor);
  std::printf("guard_front_read, Zotero file  %8.2f us per path\n", zot);
  std::printf("guard_front_read, library file %8.2f us per path\n", lib);
  std::printf("open_front_file, library file  %8.2f us per path\n", open);
  std::printf("1,000 stored files judged      %8.2f ms\n", std::max(zot, lib) * kFiles / 1000.0);
  std::printf("guard_bench: guard_zotero_us=%.2f guard_library_us=%.2f open_front_us=%.2f floor_us=%.2f "
              "guard_over_floor=%.2f failures=%d still_guards=%s\n",
              zot, lib, open, floor, std::max(zot, lib) / floor, failures, still_guards ? "yes" : "no");
  return failures == 0 && still_guards ? 0 : 1;
}
