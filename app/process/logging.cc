/*
 * Builds the default spdlog logger from two sinks: the console, written on the calling thread, and
 * the daily file, reached through the queue of BackgroundSink. install_logging makes both and
 * keeps a second reference to the background sink. shutdown_logging gives up the logger first and
 * that reference last, which lets the sink's destructor drain the queue.
 */
#include "app/process/logging.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <string_view>

namespace paperloom_lib {

namespace {

// Hands formatted lines to a writer thread through a queue of at most `capacity`
// lines, so callers never wait on the disk; lines offered while it is full are
// dropped. Unlike a preallocated ring, an idle queue costs no memory.
class BackgroundSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  BackgroundSink(std::shared_ptr<spdlog::sinks::sink> target, std::size_t capacity)
      : target_(std::move(target)), capacity_(capacity), writer_([this] { run(); }) {}

  ~BackgroundSink() override {
    {
      // Set under the queue's mutex, so the change cannot fall between the writer's test of its
      // condition and its sleep, which would leave the join waiting.
      std::lock_guard lock(queue_mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message only refers to the caller's text, so payload and logger name are copied for the
    // writer, which reads them later.
    Line line{msg.level, msg.time, std::string(msg.payload.data(), msg.payload.size()), std::string(msg.logger_name.data(), msg.logger_name.size())};
    {
      std::lock_guard lock(queue_mu_);
      // The limit counts waiting lines, not bytes; a batch the writer has already taken no longer
      // counts.
      if (queue_.size() >= capacity_) return;
      queue_.push_back(std::move(line));
    }
    cv_.notify_one();
  }
  // Flushing the logger does not wait for the file; the writer flushes it after each batch.
  void flush_() override {}

 private:
  struct Line {
    spdlog::level::level_enum level;
    spdlog::log_clock::time_point time;
    std::string payload;
    std::string logger;
  };

  void run() {
    pthread_setname_np(pthread_self(), "log-writer");
    std::unique_lock lock(queue_mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Stopping alone does not end the loop: lines queued before the stop are written first.
      if (queue_.empty() && stop_) return;
      std::deque<Line> batch;
      // Taking the whole queue at once keeps the lines in order and lets the mutex go while the
      // disk is written.
      batch.swap(queue_);
      lock.unlock();
      for (const auto& l : batch) {
        spdlog::details::log_msg m(l.time, spdlog::source_loc{}, l.logger, l.level, l.payload);
        target_->log(m);
      }
      target_->flush();
      lock.lock();
    }
  }

  std::shared_ptr<spdlog::sinks::sink> target_;
  std::size_t capacity_;
  std::mutex queue_mu_;
  std::condition_variable cv_;
  std::deque<Line> queue_;
  bool stop_ = false;
  // Declared last because members are initialised in this order: run() starts at once and uses the
  // mutex, the queue and stop_.
  std::thread writer_;
};

std::shared_ptr<BackgroundSink> background;

}  // namespace

std::string log_level_from_env(const char* value) {
  if (!value) return "info";
  const std::string_view v(value);
  // The match is exact, so "WARN" gives "info". Without this filter an unknown name would reach
  // spdlog's from_str, which answers "off" and would silence the log.
  for (std::string_view known : {"trace", "debug", "info", "warn", "error", "critical", "off"}) {
    if (v == known) return std::string(known);
  }
  return "info";
}

paperloom_core::Status install_logging(const std::filesystem::path& log_dir) {
  const auto level = spdlog::level::from_str(log_level_from_env(std::getenv("SPDLOG_LEVEL")));
  std::shared_ptr<spdlog::sinks::sink> file;
  try {
    // The constructor opens the file and throws when it cannot, so a failure returns before the
    // default logger is replaced.
    file = std::make_shared<spdlog::sinks::daily_file_format_sink_mt>((log_dir / "paperloom.log.%Y-%m-%d").string(), 0,
                                                                       0, false, 14);
  } catch (const std::exception& e) {
    return std::unexpected(paperloom_core::Error::msg(std::string("initializing rolling file appender failed: ") +
                                                      e.what()));
  }
  const char* no_color = std::getenv("NO_COLOR");
  std::shared_ptr<spdlog::sinks::sink> console;
  if (no_color && no_color[0] != '\0') {
    console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc));
  } else {
    console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc));
  }
  file->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc));
  file->set_level(level);
  console->set_level(level);
  background = std::make_shared<BackgroundSink>(file, 128000);
  background->set_level(level);
  auto logger = std::make_shared<spdlog::logger>("paperloom", spdlog::sinks_init_list{background, console});
  // A new spdlog logger lets through "info" and above, whatever its sinks accept, so "debug" needs
  // the level set here too.
  logger->set_level(level);
  spdlog::set_default_logger(logger);
  return {};
}

}  // namespace paperloom_lib

namespace paperloom_lib {
void shutdown_logging() {
  spdlog::set_default_logger(nullptr);
  background.reset();  // writes out what is queued
}
}  // namespace paperloom_lib
