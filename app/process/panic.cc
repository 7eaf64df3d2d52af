/*
 * Records fatal failures that arrive by two ways: on_terminate for uncaught exceptions and panic
 * for failures the code reports itself. Both go through record_panic, which writes to the log
 * first and then to the panic file, before the process ends. Until install_panic_hook has set the
 * path, a record reaches the log alone.
 */
#include "app/process/panic.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "core/log.h"

namespace paperloom_lib {

namespace {
// Guards panic_path and keeps the records of threads failing together from being written at the
// same time.
std::mutex panic_mu;
std::filesystem::path panic_path;
std::terminate_handler previous_handler = nullptr;

std::string capture_backtrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += std::to_string(i);
    out += ": ";
    out += names ? names[i] : "?";
    out += '\n';
  }
  // The names share one allocation with the array, so a single free releases them all.
  if (names) std::free(names);
  // panic_record adds its own line end after the backtrace.
  if (!out.empty()) out.pop_back();
  return out;
}

void on_terminate() {
  std::string message = "<non-string panic payload>";
  if (auto e = std::current_exception()) {
    try {
      // Rethrowing is how the type of the exception is found; one that is neither a std::exception
      // nor text keeps the placeholder.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s ? s : message;
    } catch (...) {
    }
  } else {
    message = "terminate called without an active exception";
  }
  record_panic(message, "<unknown>:0:0");
  if (previous_handler) previous_handler();
  // Reached when there is no earlier handler or it returns, since a terminate handler must not
  // return.
  std::abort();
}
}  // namespace

std::string current_thread_name() {
  // On Linux the main thread's id equals the process id. This comes first because that thread
  // normally carries the process's name and would count as unnamed below.
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  char name[17] = {0};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0') return "<unnamed>";
  // A thread nobody named carries the process's own name.
  char process[17] = {0};
  if (const int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC); fd >= 0) {
    const ssize_t n = ::read(fd, process, sizeof process - 1);
    ::close(fd);
    // The kernel ends this name with a newline, which would make the comparison fail.
    if (n > 0 && process[n - 1] == '\n') process[n - 1] = '\0';
  }
  if (std::string_view(name) == process) return "<unnamed>";
  return name;
}

std::string panic_record(long long unix_seconds, std::string_view thread, std::string_view location,
                         std::string_view message, std::string_view backtrace) {
  std::string r = "\n=== panic @ unix=";
  r += std::to_string(unix_seconds);
  r += " thread=";
  r += thread;
  r += " loc=";
  r += location;
  r += " ===\n";
  r += message;
  r += '\n';
  r += backtrace;
  r += '\n';
  return r;
}

void record_panic(std::string_view message, std::string_view location) {
  const std::string thread = current_thread_name();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of a negative number.
  const long long secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const std::string bt = capture_backtrace();
  paperloom_core::log::error("paperloom_lib", "panic",
                             {{"location", std::string(location)}, {"thread", thread}, {"payload", std::string(message)}});
  std::lock_guard lock(panic_mu);
  if (panic_path.empty()) return;
  const int fd = ::open(panic_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // Built whole first, so that one write in append mode puts the record at the end of the file.
  const std::string rec = panic_record(secs, thread, location, message, bt);
  (void)!::write(fd, rec.data(), rec.size());
  ::close(fd);
}

void install_panic_hook(std::filesystem::path panic_log) {
  {
    std::lock_guard lock(panic_mu);
    panic_path = std::move(panic_log);
  }
  // Installed after the path is stored, so a failure right after this already finds its file.
  previous_handler = std::set_terminate(on_terminate);
}

void panic(std::string_view message, std::source_location loc) {
  const std::string where =
      std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + ":" + std::to_string(loc.column());
  record_panic(message, where);
  // A string_view need not end in a zero byte, so the length is passed as the precision.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace paperloom_lib
