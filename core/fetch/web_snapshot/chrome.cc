#include "core/fetch/web_snapshot/chrome.h"

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text/uuid.h"

extern char** environ;

namespace paperloom_core::fetch::web_snapshot::chrome {

namespace {

constexpr std::string_view kTarget = "paperloom_core::fetch::web_snapshot::chrome";

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && !ec;  // follows links
}

}  // namespace

std::optional<fs::path> find_browser() {
  if (const char* env = std::getenv("PL_CHROME_PATH"); env && regular_file(env)) return fs::path(env);
  static constexpr const char* fixed[] = {"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/usr/bin/chromium",
                                          "/usr/bin/chromium-browser", "/usr/bin/microsoft-edge", "/usr/bin/brave-browser",
                                          "/snap/bin/chromium"};
  for (const char* p : fixed) {
    if (regular_file(p)) return fs::path(p);
  }
  static constexpr const char* names[] = {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser",
                                          "microsoft-edge", "brave-browser", "chrome"};
  for (const char* name : names) {
    const char* path = std::getenv("PATH");
    if (!path) continue;
    std::string_view rest(path);
    for (;;) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      fs::path candidate = dir.empty() ? fs::path(name) : fs::path(std::string(dir)) / name;
      if (regular_file(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::string> headless_args(const std::string& url, const fs::path& output, const fs::path& profile,
                                       bool as_root) {
  std::vector<std::string> args = {"--headless=new",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-extensions",
                                   "--disable-background-networking",
                                   "--disable-sync"};
  if (as_root) args.emplace_back("--no-sandbox");
  args.insert(args.end(), {"--hide-scrollbars", "--run-all-compositor-stages-before-draw", "--virtual-time-budget=12000",
                           "--user-data-dir=" + profile.string(), "--no-pdf-header-footer",
                           "--print-to-pdf=" + output.string(), url});
  return args;
}

Status run_headless(const fs::path& browser, const std::string& url, const fs::path& output, const fs::path& profile,
                    std::chrono::milliseconds limit) {
  std::vector<std::string> args = headless_args(url, output, profile, ::geteuid() == 0);
  std::vector<char*> argv;
  std::string program = browser.string();
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out ends the browser's helper processes too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return fail(Error::context("failed to launch browser", Error::io(IoError::from_errno(rc)), false));
  }

  std::optional<std::string> wait_failure;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      wait_failure = "browser process error: " + std::error_code(errno, std::generic_category()).message();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      wait_failure = fmt::format("rendering timed out after {}s",
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Helpers that outlive the browser's main process would keep the profile busy.
  ::kill(-pid, SIGKILL);

  auto valid = validate_pdf(output);
  if (valid) return {};
  if (wait_failure) return fail(Error::msg(*wait_failure));
  return valid;
}

Outcome try_capture(const std::string& url, const fs::path& output, std::chrono::milliseconds limit) {
  auto browser = find_browser();
  if (!browser) return Unavailable{};
  log::info(kTarget, "web snapshot (chrome): rendering page to PDF", {{"browser", browser->string()}, {"url", url}});
  fs::path profile = fs::temp_directory_path() / ("pl-websnap-" + text::new_uuid_v4());
  auto r = run_headless(*browser, url, output, profile, limit);
  std::error_code ec;
  fs::remove_all(profile, ec);
  if (r) return Captured{};
  std::string reason = r.error().display();
  log::warn(kTarget, "web snapshot (chrome): failed; orchestrator will try next backend or fall back",
            {{"url", url}, {"reason", reason}});
  return Render{reason};
}

}  // namespace paperloom_core::fetch::web_snapshot::chrome
