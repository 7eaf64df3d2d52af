/*
 * Opens the desktop mail composer by running xdg-email as a child process. compose_email builds
 * the argument list, vetting each recipient with valid_recipient, then spawns and polls the child
 * until it exits or the wait runs out. A child that outlives the wait counts as success and passes
 * to a detached thread that collects it.
 */
#include "app/share/linux.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace paperloom_lib::share::linux {

bool valid_recipient(std::string_view address) {
  if (address.empty() || address.front() == '-') return false;
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fail the control-character
  // test.
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const auto at = address.find('@');
  // For "a@" the sign is at 1 and 1 + 1 < 2 is false, so it is refused; "a@b" passes.
  return at != std::string_view::npos && at > 0 && at + 1 < address.size() &&
         address.find('@', at + 1) == std::string_view::npos;
}

paperloom_core::Status compose_email(const std::string& subject, const std::string& body,
                                     const std::vector<std::string>& recipients,
                                     const std::vector<std::string>& attachments, std::chrono::milliseconds wait) {
  std::vector<std::string> args{"xdg-email"};
  if (!subject.empty()) args.insert(args.end(), {"--subject", subject});
  if (!body.empty()) args.insert(args.end(), {"--body", body});
  for (const auto& a : attachments) args.insert(args.end(), {"--attach", a});
  for (const auto& r : recipients) {
    // Returns before the spawn, so one bad recipient means no composer opens at all.
    if (!valid_recipient(r)) return std::unexpected(paperloom_core::Error::invalid("not an e-mail address: " + r));
    args.push_back(r);
  }
  std::vector<char*> argv;
  // The pointers refer into `args`, which must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, "xdg-email", nullptr, nullptr, argv.data(), environ);
  if (err != 0) return std::unexpected(paperloom_core::Error::msg(std::string("xdg-email: ") + std::strerror(err)));
  // xdg-email hands the message to the mail program and ends; without one it
  // ends at once with an error, which is the only answer the caller gets.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      // A child killed by a signal is reported the way shells do: signal 9 gives 137.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return std::unexpected(paperloom_core::Error::msg("xdg-email: no mail program is set up (exit " +
                                                        std::to_string(code) + ")"));
    }
    if (done < 0 && errno != EINTR) return {};
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still open (a composer that stays in the foreground): only its exit is
  // collected, so it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace paperloom_lib::share::linux
