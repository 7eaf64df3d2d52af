#pragma once

// Audio I/O over ALSA: device defaults, streams whose data callbacks run on an
// I/O thread of their own, and the microphone and speaker streams of a voice
// session built on them. Data callbacks never lock, wait or allocate: samples
// leave them through fixed rings and atomics only.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/voice/ring.h"

namespace paperloom_lib::voice::audio_io {

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view format_name(SampleFormat f);

enum class Direction : std::uint8_t { Capture, Playback };

// ALSA's diagnostics for the calling thread go to the log at trace level instead
// of standard error. Install with snd_lib_error_set_local.
extern "C" void swallow_alsa_error(const char* file, int line, const char* function, int err, const char* fmt,
                                   va_list args);

// Installs swallow_alsa_error on this thread for the guard's lifetime.
class QuietAlsa {
 public:
  QuietAlsa();
  ~QuietAlsa();
  QuietAlsa(const QuietAlsa&) = delete;
  QuietAlsa& operator=(const QuietAlsa&) = delete;

 private:
  void* previous_;
};

// The PCM names ALSA's hints list for a direction, in ALSA's order (hints
// without an IOID count for both directions).
std::vector<std::string> hinted_pcm_names(Direction d);

// The layer's device for a name: the name itself when a hint or the ALSA
// configuration knows it, else "default". Never fails.
std::string find(std::string_view name, Direction d);

struct DeviceConfig {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// The configuration a stream on the device uses: its preferred rate (48 kHz,
// else 44.1 kHz, else its nearest), up to two channels, and the first format it
// accepts of float, 16-bit, 32-bit, unsigned 16-bit, double.
std::expected<DeviceConfig, std::string> default_config(const std::string& device, Direction d);

// Instants on the monotonic clock, in nanoseconds.
struct Instants {
  std::int64_t callback_ns = 0;
  std::int64_t buffer_ns = 0;  // capture: when the buffer was captured; playback: when it will play
};

enum class StreamError : std::uint8_t { DeviceLost, Other };

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // Interleaved samples in the stream's format: `samples` values, whole frames.
  virtual void on_data(void* data, std::size_t samples, const Instants& when) = 0;
  virtual void on_error(StreamError kind, const char* text) = 0;
};

// One open PCM with its I/O thread. The handler must outlive the stream.
class PcmStream {
 public:
  static std::expected<std::unique_ptr<PcmStream>, std::string> build(const std::string& device, Direction d,
                                                                      const DeviceConfig& config,
                                                                      StreamHandler* handler);
  ~PcmStream();
  std::expected<void, std::string> play();
  // Stops the I/O thread; returns once no callback runs any more.
  void pause();

  struct Impl;

 private:
  explicit PcmStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sample conversions of the streams.
float sample_to_float(SampleFormat f, const void* data, std::size_t index);
void float_to_sample(SampleFormat f, float x, void* data, std::size_t index);
bool capture_format_supported(SampleFormat f);
bool playback_format_supported(SampleFormat f);

struct StreamStatus {
  std::atomic<std::uint32_t> latency_us{0};
  std::atomic<bool> lost{false};
};

// Turns interleaved capture buffers into mono samples in the ring: the mean of
// each whole frame's channels. What does not fit is dropped (and counted).
void capture_to_ring(SampleFormat f, const void* data, std::size_t samples, std::uint32_t channels,
                     ring::Producer<float>& ring);

// Reports what a capture ring had to drop, from the consumer's side (the
// callback itself may not log): one warning each time the count has grown.
class OverflowLog {
 public:
  explicit OverflowLog(std::string what) : what_(std::move(what)) {}
  // Answers the samples dropped since the last check.
  std::uint64_t check(const ring::Consumer<float>& ring);

 private:
  std::string what_;
  std::uint64_t reported_ = 0;
};

// What feeds a speaker: renders mono samples for the block that plays at `t_ns`
// with `latency_ns` until it is heard. `t_ns` counts from `time_origin_ns`, an
// instant on the monotonic clock (none: the stream's own start), so a renderer
// that outlives one stream keeps one time line across a reopened device.
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual void render(std::span<float> out, std::uint64_t t_ns, std::uint64_t latency_ns) = 0;
  virtual std::optional<std::int64_t> time_origin_ns() const { return std::nullopt; }
};

// The monotonic clock in nanoseconds, the clock of `Instants` and of
// `Renderer::time_origin_ns`.
std::int64_t monotonic_ns();

// The seconds of sound a microphone's ring keeps for a reader that fell behind.
inline constexpr std::size_t kCaptureSeconds = 30;

// A microphone: mono samples at `sample_rate`, `kCaptureSeconds` of room.
struct InputStream {
  InputStream() = default;
  InputStream(InputStream&&) noexcept;
  InputStream& operator=(InputStream&&) noexcept;
  ~InputStream();

  ring::Consumer<float> samples;
  std::shared_ptr<StreamStatus> status;
  std::uint32_t sample_rate = 1;

  struct Worker;
  std::shared_ptr<Worker> worker;
  std::thread thread;
};

struct OutputStream {
  OutputStream() = default;
  OutputStream(OutputStream&&) noexcept;
  OutputStream& operator=(OutputStream&&) noexcept;
  ~OutputStream();

  std::shared_ptr<StreamStatus> status;
  std::uint32_t sample_rate = 1;
  std::uint32_t channels = 1;

  std::shared_ptr<InputStream::Worker> worker;
  std::thread thread;
};

// Opens the named microphone (unknown or empty names: "default") on the thread
// "voice-in" and returns once it runs or has failed.
// `open_failure` starts the text of a stream that cannot be built or started.
std::expected<InputStream, std::string> open_input(const std::string& device,
                                                   std::string_view open_failure = "Couldn't open the microphone: ");

// Opens the named speaker on the thread "voice-out". `make_renderer` runs there
// once the device's rate is known, before the stream starts; the renderer it
// gives lives until the stream is dropped.
std::expected<OutputStream, std::string> open_output(
    const std::string& device, std::function<std::unique_ptr<Renderer>(std::uint32_t rate)> make_renderer);

}  // namespace paperloom_lib::voice::audio_io
