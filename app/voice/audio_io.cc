/*
 * Opens ALSA microphones and speakers and moves samples between them and the rest of the program.
 * Opening a stream starts a thread that picks the device, settles a configuration, builds a
 * PcmStream and then sleeps until it is told to stop. A second thread inside PcmStream waits on
 * the device and calls a handler for each block. Captured audio is mixed to mono floats and pushed
 * into a ring, while playback asks a renderer for mono floats and copies them to every channel.
 * Both sides report latency and device loss through a shared status object.
 */
#include "app/voice/audio_io.h"

#include "app/voice/alsa.h"
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <array>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"

namespace paperloom_lib::voice::audio_io {
namespace {

constexpr std::string_view kTarget = "paperloom_lib::voice::audio_io";

// CLOCK_MONOTONIC does not jump when the wall clock is set, so differences between two readings
// stay meaningful.
std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  // Blank input must leave here, since substr() throws on a start of npos.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

snd_pcm_format_t alsa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return SND_PCM_FORMAT_S8;
    case SampleFormat::I16: return SND_PCM_FORMAT_S16;
    case SampleFormat::I32: return SND_PCM_FORMAT_S32;
    case SampleFormat::U8: return SND_PCM_FORMAT_U8;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16;
    case SampleFormat::U32: return SND_PCM_FORMAT_U32;
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT;
    case SampleFormat::F64: return SND_PCM_FORMAT_FLOAT64;
    // ALSA has no 64-bit integer PCM format, so these two end up as unknown.
    case SampleFormat::I64:
    case SampleFormat::U64: break;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

// Bytes for one sample of one channel; build() sizes the transfer buffer with it.
std::size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 4;
}

std::string alsa_text(int err) { return snd_strerror(err); }

// Linux limits thread names to 15 characters and refuses longer ones, so the names passed here
// have to stay short.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// Gives other code the clock that the callback times use, so the two can be subtracted.
std::int64_t monotonic_ns() { return now_ns(); }

std::string_view format_name(SampleFormat f) {
  // Indexed by the enum's value, so the order here must follow the declaration of SampleFormat.
  static constexpr std::string_view names[] = {"I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64"};
  return names[static_cast<std::size_t>(f)];
}

// Logs the format string as it stands, with its placeholders unfilled, because the argument list
// is not read.
extern "C" void swallow_alsa_error(const char*, int, const char*, int, const char* fmt, va_list) {
  if (fmt == nullptr) return;
  paperloom_core::log::trace(kTarget, std::string("alsa: ") + fmt);
}

// The handler is set for the calling thread only, so each thread that talks to ALSA needs a
// QuietAlsa of its own. Saving the previous handler lets these objects nest, as when find() holds
// one around a lookup.
QuietAlsa::QuietAlsa() : previous_(reinterpret_cast<void*>(snd_lib_error_set_local(&swallow_alsa_error))) {}
QuietAlsa::~QuietAlsa() { snd_lib_error_set_local(reinterpret_cast<snd_local_error_handler_t>(previous_)); }

// An error from ALSA gives an empty list, which callers treat like a name that was not found.
std::vector<std::string> hinted_pcm_names(Direction d) {
  std::vector<std::string> names;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0) return names;
  const char* wanted = d == Direction::Capture ? "Input" : "Output";
  for (void** h = hints; *h != nullptr; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* ioid = snd_device_name_get_hint(*h, "IOID");
    // A missing IOID means the device works in both directions, so it passes for either one.
    if (name != nullptr && (ioid == nullptr || std::strcmp(ioid, wanted) == 0)) names.emplace_back(name);
    // Both strings belong to the caller, and free() accepts the null of a missing one.
    std::free(name);
    std::free(ioid);
  }
  snd_device_name_free_hint(hints);
  return names;
}

// Never fails: a blank name, or one whose device has been unplugged, falls back to "default", so a
// stored choice cannot keep a stream from opening.
std::string find(std::string_view name, Direction d) {
  const std::string wanted = trim(name);
  if (wanted.empty()) return "default";
  QuietAlsa quiet;
  for (const auto& n : hinted_pcm_names(d))
    if (n == wanted) return n;
  return "default";
}

// Opens the device just long enough to ask what it supports, and closes it again before build()
// opens it for real.
std::expected<DeviceConfig, std::string> default_config(const std::string& device, Direction d) {
  QuietAlsa quiet;
  snd_pcm_t* pcm = nullptr;
  const auto stream = d == Direction::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  // Non-blocking, so a device that is in use gives an error at once instead of holding up the
  // caller.
  if (int err = snd_pcm_open(&pcm, device.c_str(), stream, SND_PCM_NONBLOCK); err < 0) return std::unexpected(alsa_text(err));
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  DeviceConfig config;
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err >= 0) {
    // Stays an error until a format matches, so a device that offers none of them is reported as
    // an invalid argument.
    err = -EINVAL;
    for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::U16, SampleFormat::F64,
                           SampleFormat::I8, SampleFormat::U8, SampleFormat::U32}) {
      // The list is in order of preference and the first match wins. It is wider than what the
      // handlers convert, so open_input() and open_output() check the result again.
      if (snd_pcm_hw_params_test_format(pcm, hw, alsa_format(f)) == 0) {
        config.format = f;
        err = 0;
        break;
      }
    }
  }
  if (err >= 0) {
    unsigned min_rate = 0, max_rate = 0;
    snd_pcm_hw_params_get_rate_min(hw, &min_rate, nullptr);
    snd_pcm_hw_params_get_rate_max(hw, &max_rate, nullptr);
    // 48000 is preferred, then 44100, then the nearest rate in range: a device limited to 8000 to
    // 16000 gets 16000. The inner max keeps the bounds of clamp() in order.
    if (snd_pcm_hw_params_test_rate(pcm, hw, 48000, 0) == 0) config.rate = 48000;
    else if (snd_pcm_hw_params_test_rate(pcm, hw, 44100, 0) == 0) config.rate = 44100;
    else config.rate = std::clamp(48000u, min_rate, std::max(min_rate, max_rate));
    unsigned min_ch = 0, max_ch = 0;
    snd_pcm_hw_params_get_channels_min(hw, &min_ch);
    snd_pcm_hw_params_get_channels_max(hw, &max_ch);
    // Aims at stereo within the device's limits: a mono device gives 1, and one that offers only 8
    // channels gives 8.
    config.channels = std::max(min_ch, std::min(max_ch, 2u));
  }
  snd_pcm_close(pcm);
  if (err < 0) return std::unexpected(alsa_text(err));
  // Both values are used as divisors later, so neither may be zero.
  config.rate = std::max(config.rate, 1u);
  config.channels = std::max(config.channels, 1u);
  return config;
}

// State shared between the owner and the loop thread. Apart from the running flag nothing is
// synchronized, so the other fields are set before the thread starts and the device is closed only
// after it has been joined. The handler is borrowed and must outlive the stream.
struct PcmStream::Impl {
  snd_pcm_t* pcm = nullptr;
  Direction direction = Direction::Capture;
  DeviceConfig config;
  StreamHandler* handler = nullptr;
  snd_pcm_uframes_t period = 0;
  std::vector<std::byte> buffer;
  std::atomic<bool> running{false};
  std::thread io;

  void loop() {
    name_thread(direction == Direction::Capture ? "alsa-capture" : "alsa-playback");
    // The ALSA error handler is per thread, so the one set by build() does not cover this thread.
    QuietAlsa quiet;
    const std::size_t channels = config.channels;
    const double ns_per_frame = 1e9 / config.rate;
    while (running.load(std::memory_order_acquire)) {
      Instants when;
      snd_pcm_sframes_t done = 0;
      // A stalled device must not keep pause() waiting: look at the stop flag
      // at least every 100 ms.
      if (const int ready = snd_pcm_wait(pcm, 100); ready == 0) continue;
      // A negative wait result is not treated here. The read or write below meets the same device
      // state, and its return code is sorted out at the end of the loop.
      if (direction == Direction::Capture) {
        done = snd_pcm_readi(pcm, buffer.data(), period);
        if (done > 0) {
          when.callback_ns = now_ns();
          // With 480 frames read at 48 kHz and 240 more waiting in the device, buffer_ns lies 720
          // frames, or 15 ms, before callback_ns.
          snd_pcm_sframes_t delay = 0;
          if (snd_pcm_delay(pcm, &delay) < 0) delay = 0;
          // The frames just read left the device `delay + done` frames ago at
          // the latest.
          when.buffer_ns = when.callback_ns - static_cast<std::int64_t>((delay + done) * ns_per_frame);
          handler->on_data(buffer.data(), static_cast<std::size_t>(done) * channels, when);
        }
      } else {
        when.callback_ns = now_ns();
        // Measured before the write, so it counts the frames queued ahead of this block: 1440
        // frames at 48 kHz mean that the block is heard 30 ms from now.
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm, &delay) < 0) delay = 0;
        when.buffer_ns = when.callback_ns + static_cast<std::int64_t>(delay * ns_per_frame);
        handler->on_data(buffer.data(), period * channels, when);
        done = snd_pcm_writei(pcm, buffer.data(), period);
      }
      if (done >= 0) continue;
      const int err = static_cast<int>(done);
      if (err == -EAGAIN) continue;
      // After these the device is taken as gone and the thread ends by itself. The running flag
      // stays set, so play() does nothing until pause() has joined the thread and cleared it.
      if (err == -ENODEV || err == -EBADFD || err == -ENOTTY || err == -ESHUTDOWN) {
        handler->on_error(StreamError::DeviceLost, snd_strerror(err));
        break;
      }
      // Over- and underruns, suspends: report and go on.
      handler->on_error(StreamError::Other, snd_strerror(err));
      // The last argument keeps ALSA from printing a message of its own. If recovery fails, the
      // stream ends as a lost device.
      if (snd_pcm_recover(pcm, err, 1) < 0) {
        handler->on_error(StreamError::DeviceLost, snd_strerror(err));
        break;
      }
    }
    // Discards what is still queued, so a stopped speaker goes quiet at once instead of playing
    // out its buffer.
    snd_pcm_drop(pcm);
  }
};

PcmStream::PcmStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PcmStream::~PcmStream() {
  // The loop thread uses the device, so it has to be joined before the close.
  pause();
  if (impl_->pcm != nullptr) snd_pcm_close(impl_->pcm);
}

// Returns a stream that is configured and prepared but not running; play() starts it.
std::expected<std::unique_ptr<PcmStream>, std::string> PcmStream::build(const std::string& device, Direction d,
                                                                         const DeviceConfig& config,
                                                                         StreamHandler* handler) {
  QuietAlsa quiet;
  auto impl = std::make_unique<Impl>();
  impl->direction = d;
  impl->config = config;
  impl->handler = handler;
  const auto stream = d == Direction::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  // Opened in blocking mode, unlike the probe in default_config(), so reads and writes wait for
  // the device.
  if (int err = snd_pcm_open(&impl->pcm, device.c_str(), stream, 0); err < 0) {
    impl->pcm = nullptr;
    return std::unexpected(alsa_text(err));
  }
  // Impl does not close its device, and no PcmStream exists yet to do it, so each failure after
  // the open has to go through here.
  auto fail = [&](int err) -> std::expected<std::unique_ptr<PcmStream>, std::string> {
    snd_pcm_close(impl->pcm);
    impl->pcm = nullptr;
    return std::unexpected(alsa_text(err));
  };
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  // Each step runs only if the one before succeeded, so err keeps the first failure and a single
  // check at the end covers the chain.
  int err = snd_pcm_hw_params_any(impl->pcm, hw);
  if (err >= 0) err = snd_pcm_hw_params_set_access(impl->pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = snd_pcm_hw_params_set_format(impl->pcm, hw, alsa_format(config.format));
  if (err >= 0) err = snd_pcm_hw_params_set_channels(impl->pcm, hw, config.channels);
  unsigned rate = config.rate;
  if (err >= 0) err = snd_pcm_hw_params_set_rate_near(impl->pcm, hw, &rate, nullptr);
  // 10 ms periods, four of them buffered: short enough for barge-in, long enough
  // for a busy desktop.
  snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(config.rate / 100, 32);
  if (err >= 0) err = snd_pcm_hw_params_set_period_size_near(impl->pcm, hw, &period, nullptr);
  // Follows the period the device agreed to. At 48 kHz that is 480 frames when it grants the
  // request, and 1920 frames, or 40 ms, for the buffer.
  snd_pcm_uframes_t buffer = period * 4;
  if (err >= 0) err = snd_pcm_hw_params_set_buffer_size_near(impl->pcm, hw, &buffer);
  if (err >= 0) err = snd_pcm_hw_params(impl->pcm, hw);
  // The device may have settled on another period, and the loop transfers exactly this many
  // frames, so the value is read back before the buffer is sized.
  if (err >= 0) err = snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
  if (err < 0) return fail(err);
  impl->period = period;
  // One period of interleaved samples: 480 frames of stereo F32 take 480 * 2 * 4 = 3840 bytes.
  impl->buffer.assign(period * config.channels * sample_bytes(config.format), std::byte{0});
  if (err = snd_pcm_prepare(impl->pcm); err < 0) return fail(err);
  return std::unique_ptr<PcmStream>(new PcmStream(std::move(impl)));
}

std::expected<void, std::string> PcmStream::play() {
  // Calling it on a running stream does nothing, so there is never a second loop thread.
  if (impl_->running.exchange(true)) return {};
  if (impl_->direction == Direction::Capture) {
    // Capture has to be started by hand or no frames would arrive; playback starts with its first
    // write. EBADFD means that the device is not in the prepared state, and the loop is left to
    // deal with that.
    if (int err = snd_pcm_start(impl_->pcm); err < 0 && err != -EBADFD) {
      impl_->running = false;
      return std::unexpected(alsa_text(err));
    }
  }
  try {
    // The raw pointer stays valid because the destructor joins the thread before impl_ is
    // destroyed.
    impl_->io = std::thread([impl = impl_.get()] { impl->loop(); });
  } catch (const std::system_error& e) {
    // Without this reset a later play() would take the stream for running and return success.
    impl_->running = false;
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

// Can be called at any time and repeatedly, also before play(). It must not be called from a
// handler, because the loop thread would then join itself.
void PcmStream::pause() {
  impl_->running.store(false, std::memory_order_release);
  if (impl_->io.joinable()) impl_->io.join();
  // The loop left the device stopped, and preparing it again lets play() start it once more.
  if (impl_->pcm != nullptr) snd_pcm_prepare(impl_->pcm);
}

// Scales to -1 up to just under 1: an I16 of -32768 gives -1, and a U16 of 32768 is the midpoint
// and gives 0. A format without a case reads as silence, so this switch and
// capture_format_supported() have to change together.
float sample_to_float(SampleFormat f, const void* data, std::size_t i) {
  switch (f) {
    case SampleFormat::I16: return static_cast<float>(static_cast<const std::int16_t*>(data)[i]) / 32768.f;
    case SampleFormat::I32:
      // Divided as double, since a float cannot hold every 32-bit integer exactly.
      return static_cast<float>(static_cast<double>(static_cast<const std::int32_t*>(data)[i]) / 2147483648.0);
    case SampleFormat::U16:
      return (static_cast<float>(static_cast<const std::uint16_t*>(data)[i]) - 32768.f) / 32768.f;
    case SampleFormat::F32: return static_cast<const float*>(data)[i];
    default: return 0.f;
  }
}

void float_to_sample(SampleFormat f, float x, void* data, std::size_t i) {
  switch (f) {
    case SampleFormat::I16:
    case SampleFormat::U16: {
      // Full scale would overflow: 1.0 gives 32768 and is held at 32767. NaN passes through
      // clamp() and has no integer value, so it becomes silence. For U16 the result is shifted, so
      // 0.5 gives 16384 and is stored as 49152.
      const auto v = std::isnan(x) ? 0 : static_cast<std::int32_t>(std::clamp(x * 32768.f, -32768.f, 32767.f));
      if (f == SampleFormat::I16) static_cast<std::int16_t*>(data)[i] = static_cast<std::int16_t>(v);
      else static_cast<std::uint16_t*>(data)[i] = static_cast<std::uint16_t>(v + 32768);
      return;
    }
    case SampleFormat::I32: {
      const double v = std::isnan(x) ? 0.0 : static_cast<double>(x) * 2147483648.0;
      // Done in double because 2147483647 has no exact float; a float bound would round up to a
      // value that no longer fits.
      const double c = std::clamp(v, -2147483648.0, 2147483647.0);
      static_cast<std::int32_t*>(data)[i] = static_cast<std::int32_t>(c);
      return;
    }
    // Floating-point formats get the value unclamped.
    case SampleFormat::F32: static_cast<float*>(data)[i] = x; return;
    case SampleFormat::F64: static_cast<double*>(data)[i] = x; return;
    default: return;
  }
}

bool capture_format_supported(SampleFormat f) {
  return f == SampleFormat::I16 || f == SampleFormat::I32 || f == SampleFormat::U16 || f == SampleFormat::F32;
}
// F64 is added because float_to_sample() can write it, while sample_to_float() has no case for it.
bool playback_format_supported(SampleFormat f) { return capture_format_supported(f) || f == SampleFormat::F64; }

// Averages the channels of each frame into one mono sample and pushes the result. When the ring is
// short of space, the newest frames are the ones lost: 960 stereo samples are 480 frames, and with
// room for 400 the last 80 are counted as dropped.
void capture_to_ring(SampleFormat f, const void* data, std::size_t samples, std::uint32_t channels,
                     ring::Producer<float>& ring) {
  const std::size_t ch = std::max<std::uint32_t>(channels, 1);
  const std::size_t frames = samples / ch;
  // Settled once before the loop, so the pushed and the dropped frames add up to the whole block.
  const std::size_t fit = std::min(frames, ring.free_space());
  const float scale = 1.f / static_cast<float>(ch);
  // Small fixed batches on the stack: the callback allocates nothing.
  float batch[256];
  std::size_t n = 0;
  for (std::size_t fr = 0; fr < fit; ++fr) {
    float sum = 0.f;
    for (std::size_t c = 0; c < ch; ++c) sum += sample_to_float(f, data, fr * ch + c);
    batch[n++] = sum * scale;
    if (n == std::size(batch)) {
      ring.push(std::span<const float>(batch, n));
      n = 0;
    }
  }
  // The rest that did not fill a batch: 480 frames go out as 256 and then 224.
  if (n) ring.push(std::span<const float>(batch, n));
  if (fit < frames) ring.count_dropped(frames - fit);
}

// Reports only what was lost since the last call. If 100 were reported before and the ring now
// counts 160, it logs and returns 60; without new losses it returns 0 and logs nothing.
std::uint64_t OverflowLog::check(const ring::Consumer<float>& ring) {
  const std::uint64_t dropped = ring.dropped();
  if (dropped <= reported_) return 0;
  const std::uint64_t fresh = dropped - reported_;
  reported_ = dropped;
  paperloom_core::log::warn(kTarget, what_ + " fell behind: " + std::to_string(fresh) + " samples dropped (" +
                                         std::to_string(dropped) + " in all)");
  return fresh;
}

// ---- session streams ----------------------------------------------------

struct InputStream::Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;

  void wait_for_stop() {
    std::unique_lock lock(mu);
    // The flag stays set once raised, so a stop requested before this wait begins is not missed,
    // and a spurious wakeup goes back to sleep.
    cv.wait(lock, [&] { return stop; });
  }
  void request_stop() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    // Notified after the lock is released, so the woken thread can take it straight away.
    cv.notify_all();
  }
};

namespace {

// Runs on the capture loop's thread. It owns the writing end of the ring, and the session reads
// from the other end.
class CaptureHandler final : public StreamHandler {
 public:
  CaptureHandler(ring::Producer<float> ring, DeviceConfig config, std::shared_ptr<StreamStatus> status)
      : ring_(std::move(ring)), config_(config), status_(std::move(status)) {}
  void on_data(void* data, std::size_t samples, const Instants& when) override {
    // A negative difference would turn into a huge unsigned latency, so the last value is kept
    // instead.
    if (when.callback_ns >= when.buffer_ns)
      status_->latency_us.store(static_cast<std::uint32_t>((when.callback_ns - when.buffer_ns) / 1000),
                                std::memory_order_relaxed);
    capture_to_ring(config_.format, data, samples, config_.channels, ring_);
  }
  void on_error(StreamError kind, const char* text) override {
    // Loss is only flagged here, for whoever watches the status; other errors are logged, and the
    // loop tries to recover.
    if (kind == StreamError::DeviceLost) status_->lost.store(true);
    else paperloom_core::log::warn(kTarget, std::string("microphone stream error: ") + text);
  }

 private:
  ring::Producer<float> ring_;
  DeviceConfig config_;
  std::shared_ptr<StreamStatus> status_;
};

class PlaybackHandler final : public StreamHandler {
 public:
  PlaybackHandler(std::unique_ptr<Renderer> renderer, DeviceConfig config, std::shared_ptr<StreamStatus> status)
      : renderer_(std::move(renderer)), config_(config), status_(std::move(status)),
        start_ns_(renderer_->time_origin_ns().value_or(now_ns())) {}
  void on_data(void* data, std::size_t samples, const Instants& when) override {
    // Held at zero, so the conversion to unsigned below cannot wrap.
    const std::int64_t latency = std::max<std::int64_t>(when.buffer_ns - when.callback_ns, 0);
    status_->latency_us.store(static_cast<std::uint32_t>(latency / 1000), std::memory_order_relaxed);
    const std::size_t ch = std::max<std::uint32_t>(config_.channels, 1);
    const std::size_t frames = samples / ch;
    // Nanoseconds since the renderer's time origin, or since this handler was made if it has none.
    // An origin that still lies ahead counts as zero.
    auto t = static_cast<std::uint64_t>(std::max<std::int64_t>(when.callback_ns - start_ns_, 0));
    for (std::size_t at = 0; at < frames;) {
      // A device period larger than the scratch buffer is rendered in several blocks.
      const std::size_t n = std::min<std::size_t>(frames - at, scratch_.size());
      std::span<float> block(scratch_.data(), n);
      renderer_->render(block, t, static_cast<std::uint64_t>(latency));
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < ch; ++c) float_to_sample(config_.format, block[i], data, (at + i) * ch + c);
      // Moves the clock on by the length of the block, so each block carries its own time: 480
      // frames at 48 kHz add 10,000,000 ns.
      t += n * 1'000'000'000ull / config_.rate;
      at += n;
    }
  }
  void on_error(StreamError kind, const char* text) override {
    if (kind == StreamError::DeviceLost) status_->lost.store(true);
    else paperloom_core::log::warn(kTarget, std::string("speaker stream error: ") + text);
  }

 private:
  // Has to stay declared before start_ns_, whose initializer calls the renderer; members are
  // initialized in the order of their declaration.
  std::unique_ptr<Renderer> renderer_;
  DeviceConfig config_;
  std::shared_ptr<StreamStatus> status_;
  std::int64_t start_ns_;
  // A member rather than a local, so rendering neither allocates nor puts 16 KB on the stack of
  // the loop thread.
  std::array<float, 4096> scratch_{};
};

// What the opening thread hands back. It counts as failed until ok is set, so a result that was
// never filled in cannot pass for an open stream.
template <class Opened>
struct OpenResult {
  std::string error;
  Opened opened{};
  bool ok = false;
};

}  // namespace

InputStream::InputStream(InputStream&&) noexcept = default;
// The target must not own a running thread, because assigning to a joinable std::thread ends the
// program.
InputStream& InputStream::operator=(InputStream&&) noexcept = default;
InputStream::~InputStream() {
  // A stream that was moved from has neither worker nor thread, so both steps are skipped for it.
  if (worker) worker->request_stop();
  if (thread.joinable()) thread.join();
}

OutputStream::OutputStream(OutputStream&&) noexcept = default;
OutputStream& OutputStream::operator=(OutputStream&&) noexcept = default;
OutputStream::~OutputStream() {
  if (worker) worker->request_stop();
  if (thread.joinable()) thread.join();
}

// Blocks until the device is open or has failed. On success the returned stream owns the thread
// that keeps the device, and destroying it stops the capture.
std::expected<InputStream, std::string> open_input(const std::string& name, std::string_view open_failure) {
  struct Opened {
    ring::Consumer<float> samples;
    std::uint32_t rate = 1;
  };
  auto status = std::make_shared<StreamStatus>();
  auto worker = std::make_shared<InputStream::Worker>();
  std::promise<OpenResult<Opened>> promise;
  auto result = promise.get_future();
  std::thread thread;
  try {
    // Everything is captured by value or shared pointer, because after a failure this thread is
    // detached and may outlive the call.
    thread = std::thread([name, status, worker, failure = std::string(open_failure),
                          promise = std::move(promise)]() mutable {
      name_thread("voice-in");
      OpenResult<Opened> r;
      const std::string device = find(name, Direction::Capture);
      auto config = default_config(device, Direction::Capture);
      if (!config) {
        r.error = "Couldn't read the microphone configuration: " + config.error();
        promise.set_value(std::move(r));
        return;
      }
      // Thirty seconds of room: the capture thread keeps what a starved session
      // loop has not taken yet, so a machine busy for seconds delays what was
      // said rather than losing it (about 6 MB at 48 kHz).
      auto [producer, consumer] = ring::make_ring<float>(kCaptureSeconds * static_cast<std::size_t>(config->rate));
      if (!capture_format_supported(config->format)) {
        r.error = "Unsupported microphone sample format: " + std::string(format_name(config->format));
        promise.set_value(std::move(r));
        return;
      }
      // Declared before the stream, so it is destroyed after it. The stream holds only a plain
      // pointer, and its loop must have ended before the handler goes.
      CaptureHandler handler(std::move(producer), *config, status);
      auto stream = PcmStream::build(device, Direction::Capture, *config, &handler);
      if (!stream) {
        r.error = failure + stream.error();
        promise.set_value(std::move(r));
        return;
      }
      if (auto played = (*stream)->play(); !played) {
        r.error = failure + played.error();
        promise.set_value(std::move(r));
        return;
      }
      r.ok = true;
      r.opened = Opened{std::move(consumer), config->rate};
      promise.set_value(std::move(r));
      // Parks the thread here, since the handler and the stream are its locals and live only as
      // long as this function runs.
      worker->wait_for_stop();
      (*stream)->pause();
    });
  } catch (const std::system_error& e) {
    return std::unexpected("Couldn't start the audio thread: " + std::string(e.what()));
  }
  OpenResult<Opened> r;
  try {
    // Throws if the promise is destroyed without ever getting a value, which is turned into an
    // ordinary error below.
    r = result.get();
  } catch (const std::future_error&) {
    r.error = "The audio thread exited before the device opened.";
  }
  if (!r.ok) {
    // The thread has delivered its error and is only cleaning up. It must be detached or joined,
    // because destroying a joinable std::thread ends the program.
    thread.detach();
    return std::unexpected(r.error);
  }
  InputStream in;
  in.samples = std::move(r.opened.samples);
  in.sample_rate = r.opened.rate;
  in.status = std::move(status);
  in.worker = std::move(worker);
  in.thread = std::move(thread);
  return in;
}

// The speaker's counterpart of open_input(). The renderer is passed as a factory because the
// sample rate is known only once the device has been probed.
std::expected<OutputStream, std::string> open_output(
    const std::string& name, std::function<std::unique_ptr<Renderer>(std::uint32_t rate)> make_renderer) {
  struct Opened {
    std::uint32_t rate = 1;
    std::uint32_t channels = 1;
  };
  auto status = std::make_shared<StreamStatus>();
  auto worker = std::make_shared<InputStream::Worker>();
  std::promise<OpenResult<Opened>> promise;
  auto result = promise.get_future();
  std::thread thread;
  try {
    thread = std::thread([name, status, worker, make_renderer = std::move(make_renderer),
                          promise = std::move(promise)]() mutable {
      name_thread("voice-out");
      OpenResult<Opened> r;
      const std::string device = find(name, Direction::Playback);
      auto config = default_config(device, Direction::Playback);
      if (!config) {
        r.error = "Couldn't read the speaker configuration: " + config.error();
        promise.set_value(std::move(r));
        return;
      }
      if (!playback_format_supported(config->format)) {
        r.error = "Unsupported speaker sample format: " + std::string(format_name(config->format));
        promise.set_value(std::move(r));
        return;
      }
      // The renderer is created on this thread but called from the stream's loop thread. As with
      // capture, the handler has to outlive the stream.
      PlaybackHandler handler(make_renderer(config->rate), *config, status);
      auto stream = PcmStream::build(device, Direction::Playback, *config, &handler);
      if (!stream) {
        r.error = "Couldn't open the speaker: " + stream.error();
        promise.set_value(std::move(r));
        return;
      }
      if (auto played = (*stream)->play(); !played) {
        r.error = "Couldn't open the speaker: " + played.error();
        promise.set_value(std::move(r));
        return;
      }
      r.ok = true;
      r.opened = Opened{config->rate, config->channels};
      // Releases the waiting caller, so the result must be complete before this; r is moved from
      // and not used again.
      promise.set_value(std::move(r));
      worker->wait_for_stop();
      (*stream)->pause();
    });
  } catch (const std::system_error& e) {
    return std::unexpected("Couldn't start the audio thread: " + std::string(e.what()));
  }
  OpenResult<Opened> r;
  try {
    r = result.get();
  } catch (const std::future_error&) {
    r.error = "The audio thread exited before the device opened.";
  }
  if (!r.ok) {
    // As in open_input(), the thread is left to finish by itself, using only its own copies and
    // the shared objects.
    thread.detach();
    return std::unexpected(r.error);
  }
  OutputStream out;
  out.sample_rate = r.opened.rate;
  out.channels = r.opened.channels;
  out.status = std::move(status);
  out.worker = std::move(worker);
  out.thread = std::move(thread);
  return out;
}

}  // namespace paperloom_lib::voice::audio_io
