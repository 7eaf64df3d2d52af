// The guard of page-given paths against its floor, for each kind of path a
// page names. A home of its own laid out as a researcher's is (keys, a key
// ring, browser profiles, the program's own folders), a library of stored
// 4 KB notes chosen as the folder picker chooses one, and a granted Zotero
// folder of as many stored files. Each kind is timed as the page's command
// does it and beside its floor, what any program must do for the same:
//
//   library read   read_front_file of a note (fs_read_text's read), against
//                  one openat2 of the note, an fstat, its read and close;
//   library write  the write's judgement and held folder (judge_beneath,
//                  open_parent) and a write of 4 KB in that folder, against
//                  one openat2 of the note for writing, the write and close
//                  (both write the note's 4 KB over itself; the atomic write's
//                  staging and sync to disk, the same on both sides and many
//                  times either, are left out of both);
//   granted read   read_front_file of a file of the granted folder, against
//                  the same floor as a library read;
//   refused path   read_front_file of a file outside every allowed place
//                  (refused), against one openat2 of it and an fstat.
//
// Medians over rounds, each side right after the other in the same cache
// state. Any call refused that should pass (or passed that should be refused)
// fails the run; the summary line comes last.
//   GUARD_BENCH_FILES   files of each kind (default 1000)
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

#include "core/fs/beneath.h"
#include "core/fs/chosen_roots.h"
#include "core/fs/scope.h"
#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace files = paperloom_core::files;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 21;
constexpr double kBar = 2.0;
const std::string kNote(4096, 'n');

int file_count() {
  if (const char* v = std::getenv("GUARD_BENCH_FILES"); v != nullptr && std::atoi(v) > 0) return std::atoi(v);
  return 1000;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per path of one pass over `paths`; a call that does not answer
// as it should counts as a failure.
double per_path_us(const std::vector<fs::path>& paths, const std::function<bool(const fs::path&)>& f, int& failures) {
  const auto t0 = Clock::now();
  for (const auto& p : paths) {
    if (!f(p)) ++failures;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(paths.size());
}

long open2(const fs::path& p, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  if (flags & O_CREAT) how.mode = 0644;
  return ::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);
}

bool read_to_end(int fd, std::string& out) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The floors.
bool floor_read(const fs::path& p) {
  const long fd = open2(p, O_RDONLY);
  if (fd < 0) return false;
  struct stat st {};
  std::string data;
  if (::fstat(static_cast<int>(fd), &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  const bool ok = read_to_end(static_cast<int>(fd), data) && data.size() == kNote.size();
  ::close(static_cast<int>(fd));
  return ok;
}

bool floor_write(const fs::path& p) {
  const long fd = open2(p, O_WRONLY | O_CREAT);
  if (fd < 0) return false;
  const bool ok = write_whole(static_cast<int>(fd), kNote);
  ::close(static_cast<int>(fd));
  return ok;
}

bool floor_look(const fs::path& p) {
  const long fd = open2(p, O_PATH);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(static_cast<int>(fd), &st) == 0 && S_ISREG(st.st_mode);
  ::close(static_cast<int>(fd));
  return ok;
}

// The page's side.
bool page_read(const fs::path& p) {
  auto bytes = files::read_front_file(p);
  return bytes && bytes->size() == kNote.size();
}

bool page_write(const fs::path& p) {
  auto at = files::judge_beneath(p, files::Reach::Write);
  if (!at) return false;
  auto parent = files::open_parent(*at, true);
  if (!parent) return false;
  const int fd = ::openat(parent->folder.fd(), parent->name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write_whole(fd, kNote);
  ::close(fd);
  return ok;
}

// Refused, as a path outside every place must be, and not for want of the file.
bool page_refused(const fs::path& p) {
  auto bytes = files::read_front_file(p);
  return !bytes && bytes.error().kind() != paperloom_core::error::Kind::Io;
}

void touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  paperloom_testing::write_file(p, text);
}

struct Kind {
  const char* name;
  const char* shown;
  std::vector<fs::path> paths;
  std::function<bool(const fs::path&)> page, floor;
  std::vector<double> page_us, floor_us;
  double ratio = 0;
};

}  // namespace

int main() {
  const int count = file_count();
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

  // The library, chosen in the folder dialog as the picker's "Open a folder" does.
  const fs::path library = home / "Papers";
  fs::create_directories(library / ".paperloom");
  files::choose_root(library);
  const fs::path zotero = home / "Zotero";
  const fs::path elsewhere = home / "Documents";

  Kind kinds[] = {
      {"library_read", "read_front_file, library note", {}, page_read, floor_read, {}, {}},
      {"library_write", "judge_beneath + write, library note", {}, page_write, floor_write, {}, {}},
      {"granted_read", "read_front_file, granted Zotero file", {}, page_read, floor_read, {}, {}},
      {"refused", "read_front_file, refused path", {}, page_refused, floor_look, {}, {}},
  };
  for (int i = 0; i < count; ++i) {
    kinds[0].paths.push_back(library / "papers" / fmt::format("paper-{:04}", i) / "note.md");
    kinds[1].paths.push_back(library / "drafts" / fmt::format("draft-{:04}", i) / "note.md");
    kinds[2].paths.push_back(zotero / "storage" / fmt::format("K{:07}", i) / "note.md");
    kinds[3].paths.push_back(elsewhere / fmt::format("folder-{:04}", i) / "note.md");
  }
  for (const auto& k : kinds) {
    for (const auto& p : k.paths) touch(p, kNote);
  }
  // The detected Zotero folder is granted, as the program grants it.
  files::grant_place(zotero);

  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (auto& k : kinds) {
      k.floor_us.push_back(per_path_us(k.paths, k.floor, failures));
      k.page_us.push_back(per_path_us(k.paths, k.page, failures));
    }
  }
  // The guard still refuses what it must (a benchmark of a guard that lets
  // everything through would measure nothing).
  const bool still_guards = !files::guard_front_read(home / ".ssh" / "id_ed25519") &&
                            !files::guard_front_read(home / ".bashrc") &&
                            !files::guard_front_write(home / ".bashrc") &&
                            !files::guard_front_read(home / ".local" / "share" / "keyrings" / "login.keyring");

  std::vector<std::string> missed;
  std::string figures;
  double worst = 0;
  for (auto& k : kinds) {
    const double page = median(k.page_us), floor = median(k.floor_us);
    k.ratio = page / floor;
    worst = std::max(worst, k.ratio);
    if (k.ratio > kBar) missed.push_back(k.name);
    std::printf("%-38s %8.2f us per path, floor %8.2f us: %5.2fx\n", k.shown, page, floor, k.ratio);
    figures += fmt::format(" {0}_ratio={1:.2f} {0}_us={2:.2f} {0}_floor_us={3:.2f}", k.name, k.ratio, page, floor);
  }
  std::string missed_text = missed.empty() ? "none" : "";
  for (const auto& m : missed) missed_text += (missed_text.empty() ? "" : ",") + m;
  std::printf("%d files of each kind, %d rounds; bar %.1fx its floor\n", count, kRounds, kBar);
  // The figures past the bar first, then the worst ratio, then each kind.
  std::printf("guard_bench: missed=%s worst_ratio=%.2f%s failures=%d still_guards=%s\n", missed_text.c_str(), worst,
              figures.c_str(), failures, still_guards ? "yes" : "no");
  return failures == 0 && still_guards ? 0 : 1;
}
