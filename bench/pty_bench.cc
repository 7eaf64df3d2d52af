// Terminal output and echo through the terminal commands, against a bare
// forkpty reading loop in the same run.
//
//   throughput: a program printing 32 MiB through pty_create until its
//               "pty:exit" (after its last "pty:data"), against the same program
//               read straight from the pseudo-terminal's master; the ratio of
//               the two times (best of five each, taken in turns);
//   echo:       one key from pty_write to the "pty:data" event carrying its echo,
//               the median of 60 keys.
//
// Runs on two cores of its own (PTY_BENCH_CPUS, default "0,1"). Ends with:
//   pty_bench: throughput_ratio=R echo_p50_ms=E
#include <fmt/format.h>
#include <pty.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/command.h"

namespace {

using Clock = std::chrono::steady_clock;
using paperloom_core::json::Json;
namespace commands = paperloom_lib::commands;

constexpr const char* kPrinter =
    "yes 0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ | head -c 33554432";

void pin_cpus() {
  const char* spec = std::getenv("PTY_BENCH_CPUS");
  std::string s = spec && *spec ? spec : "0,1";
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t at = 0; at < s.size();) {
    const auto comma = s.find(',', at);
    CPU_SET(std::stoi(s.substr(at, comma - at)), &set);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) fmt::print("pty_bench: could not pin to cpus {}\n", s);
}

// The floor: the same program, its master read in 8 KiB pieces until it ends.
double bare_forkpty_ms(std::size_t& bytes) {
  const auto t0 = Clock::now();
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", kPrinter, static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<char> buf(8192);
  bytes = 0;
  for (;;) {
    const ssize_t n = read(master, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += std::size_t(n);
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Counts the output of one terminal and tells when it ended; keeps the time of
// the first event that holds a given text.
struct Sink final : paperloom_core::events::EventSink {
  void emit_json(std::string name, Json payload) override {
    std::lock_guard lock(mu);
    if (name == "pty:data") {
      const auto& data = payload["data"].get_ref<const std::string&>();
      bytes += data.size();
      if (!wanted.empty() && data.find(wanted) != std::string::npos) {
        seen_at = Clock::now();
        wanted.clear();
      }
    } else if (name == "pty:exit") {
      exited = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::size_t bytes = 0;
  bool exited = false;
  std::string wanted;
  Clock::time_point seen_at;
};

paperloom_core::Result<Json> call(commands::CommandContext& ctx, std::string_view name, const Json& args) {
  return commands::find_command(name)->call(ctx, args);
}

double through_commands_ms(std::size_t& bytes) {
  auto sink = std::make_shared<Sink>();
  commands::CommandContext ctx;
  ctx.events = sink;
  const auto t0 = Clock::now();
  auto id = call(ctx, "pty_create", Json{{"opts", {{"shell", "/bin/sh"}, {"args", {"-c", kPrinter}}}}});
  if (!id) {
    fmt::print("pty_bench: pty_create failed: {}\n", id.error().display());
    std::exit(1);
  }
  std::unique_lock lock(sink->mu);
  sink->cv.wait(lock, [&] { return sink->exited; });
  bytes = sink->bytes;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double echo_p50_ms() {
  auto sink = std::make_shared<Sink>();
  commands::CommandContext ctx;
  ctx.events = sink;
  auto id = call(ctx, "pty_create", Json{{"opts", {{"shell", "/bin/sh"}, {"args", {"-c", "stty -icanon; exec cat >/dev/null"}}}}});
  if (!id) std::exit(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the shell settles
  std::vector<double> ms;
  const std::string keys = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWX";
  for (char k : keys) {
    {
      std::lock_guard lock(sink->mu);
      sink->wanted = std::string(1, k);
    }
    const auto t0 = Clock::now();
    (void)call(ctx, "pty_write", Json{{"id", *id}, {"data", std::string(1, k)}});
    std::unique_lock lock(sink->mu);
    if (!sink->cv.wait_for(lock, std::chrono::seconds(5), [&] { return sink->wanted.empty(); })) {
      fmt::print("pty_bench: no echo of {}\n", k);
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(sink->seen_at - t0).count());
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)call(ctx, "pty_kill", Json{{"id", *id}});
  if (ms.empty()) return -1;
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  pin_cpus();
  double floor = 1e30, ours = 1e30;
  std::size_t floor_bytes = 0, our_bytes = 0;
  for (int round = 0; round < 5; ++round) {
    floor = std::min(floor, bare_forkpty_ms(floor_bytes));
    ours = std::min(ours, through_commands_ms(our_bytes));
  }
  fmt::print("bare forkpty: {:.1f} ms for {} bytes\n", floor, floor_bytes);
  fmt::print("pty_create to pty:exit: {:.1f} ms for {} bytes of text\n", ours, our_bytes);
  const double echo = echo_p50_ms();
  fmt::print("pty_bench: throughput_ratio={:.2f} echo_p50_ms={:.2f}\n", ours / floor, echo);
  return 0;
}
