// Namespace paperloom_lib::commands::tts_playback, the path its callers name; it lives in app/voice/.
// Read-aloud as a stream of synthesised pieces: the player, its audio thread and
// the sessions the tts_play_* commands open.
#include "app/voice/tts_playback.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "app/voice/audio_devices.h"
#include "app/voice/tts.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::tts_playback {

namespace audio_io = voice::audio_io;
using audio_io::SampleFormat;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kTarget = "tts_playback";
const char* const kEnded = "The playback session has ended.";
}

// ---- resampling -----------------------------------------------------------

std::vector<float> resample(std::span<const float> in, std::uint32_t from_rate, std::uint32_t to_rate) {
  // Leaving before the division keeps a zero rate out of the ratio, and equal rates return the
  // samples bit for bit instead of filtered.
  if (in.empty() || from_rate == 0 || to_rate == 0 || from_rate == to_rate) return {in.begin(), in.end()};
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  // Cutoff of the low-pass kernel as a fraction of half the input rate. Going down it follows the
  // output rate, so tones the output can't hold are damped instead of folding back: 24000 to 16000
  // gives 0.667 * 0.95 = 0.633. Going up it stays at 0.95.
  const double d = std::min(ratio, 1.0) * 0.95;
  // Half-width of the kernel in input samples, wide enough for 16 zero crossings of the sinc on
  // each side: 16.84 when upsampling, 25.26 for 24000 to 16000.
  const double w = 16.0 / d;
  // One side of the symmetric kernel at 256 points per input sample. The two spare entries stay
  // zero, so interpolating at the outer edge still has a right-hand neighbour. Upsampling gives
  // 4312 + 2 = 4314 entries.
  const auto n = static_cast<std::size_t>(std::ceil(256.0 * w)) + 2;
  std::vector<float> table(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double r = static_cast<double>(i) / 256.0;
    if (r >= w) continue;
    const double x = d * r;
    const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    // Blackman window, 1 at the centre and 0.42 - 0.5 + 0.08 = 0 at r = w, so the kernel ends
    // without a step.
    const double window = 0.42 + 0.5 * std::cos(std::numbers::pi * r / w) + 0.08 * std::cos(2.0 * std::numbers::pi * r / w);
    // The factor d makes the weights over the input samples add up to about 1, which keeps a
    // constant signal at its level.
    table[i] = static_cast<float>(d * sinc * window);
  }
  const auto len = static_cast<std::int64_t>(in.size());
  const auto m = static_cast<std::size_t>(std::round(static_cast<double>(in.size()) * ratio));
  std::vector<float> out(m);
  for (std::size_t j = 0; j < m; ++j) {
    // Position of output sample j on the input's time axis: with ratio 2, j = 3 falls at 1.5,
    // midway between input samples 1 and 2.
    const double x = static_cast<double>(j) / ratio;
    // The span is cut to the block, and the remaining weights aren't scaled up to make up for it,
    // hence the fall in level at both ends.
    const std::int64_t first = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(x - w)), 0);
    const std::int64_t last = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(x + w)), len - 1);
    float sum = 0.f;
    for (std::int64_t l = first; l <= last; ++l) {
      const double p = std::fabs(x - static_cast<double>(l)) * 256.0;
      const double fl = std::floor(p);
      // Converting a double that is out of range to an integer is undefined, so the index
      // saturates first.
      const std::size_t i = fl >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                                ? std::numeric_limits<std::size_t>::max()
                                : static_cast<std::size_t>(fl);
      float k = 0.f;
      // Linear interpolation between neighbouring table points. The bound is tested as i + 1
      // because both entries are read; past the table the weight stays 0.
      if (i + 1 < n) k = table[i] + (table[i + 1] - table[i]) * static_cast<float>(p - fl);
      sum += in[static_cast<std::size_t>(l)] * k;
    }
    out[j] = sum;
  }
  return out;
}

float sanitize_gain(double gain) {
  // Narrowing comes before the finiteness test, so a finite double too large for a float, such as
  // 1e39, counts as infinite and yields 1.
  const auto g = static_cast<float>(gain);
  if (!std::isfinite(g)) return 1.f;
  return std::clamp(g, 0.f, 1.f);
}

// ---- samples -------------------------------------------------------------

namespace {

// Scales by 2^(Bits-1) and clamps to the lopsided signed range. With 8 bits, 1.0 becomes 128 and
// is cut to 127, -1.0 becomes -128, and -0.999 becomes -127.87, then -127. The work is done in
// double because a float can't hold 2147483647 exactly.
template <class Int, int Bits>
Int to_signed(float v) {
  // A NaN would pass through the clamp, and casting it to an integer is undefined.
  if (std::isnan(v)) return 0;
  constexpr double scale = static_cast<double>(std::uint64_t{1} << (Bits - 1));
  const double c = std::clamp(static_cast<double>(v) * scale, -scale, scale - 1.0);
  return static_cast<Int>(c);  // truncated towards zero
}

}  // namespace

// The index counts samples, not bytes or frames, and data must be a buffer of the format's own
// element type.
void write_sample(SampleFormat f, float v, void* data, std::size_t i) {
  switch (f) {
    case SampleFormat::I8: static_cast<std::int8_t*>(data)[i] = to_signed<std::int8_t, 8>(v); return;
    case SampleFormat::I16: static_cast<std::int16_t*>(data)[i] = to_signed<std::int16_t, 16>(v); return;
    case SampleFormat::I32: static_cast<std::int32_t*>(data)[i] = to_signed<std::int32_t, 32>(v); return;
    case SampleFormat::U8:
      // Unsigned formats are the signed value shifted up by half the range, so silence is 128 and
      // the extremes are 0 and 255.
      static_cast<std::uint8_t*>(data)[i] = static_cast<std::uint8_t>(to_signed<std::int8_t, 8>(v) + 128);
      return;
    case SampleFormat::U16:
      static_cast<std::uint16_t*>(data)[i] = static_cast<std::uint16_t>(to_signed<std::int16_t, 16>(v) + 32768);
      return;
    case SampleFormat::U32:
      // The sum is formed in 64 bits because 2147483647 + 2147483648 doesn't fit a 32-bit signed
      // integer.
      static_cast<std::uint32_t*>(data)[i] =
          static_cast<std::uint32_t>(static_cast<std::int64_t>(to_signed<std::int32_t, 32>(v)) + 2147483648LL);
      return;
    // Float formats take the value as it is, without the clamp of the integer ones.
    case SampleFormat::F32: static_cast<float*>(data)[i] = v; return;
    case SampleFormat::F64: static_cast<double*>(data)[i] = v; return;
    // Nothing is written for the 64-bit integer formats; start_stream refuses a device that asks
    // for them.
    case SampleFormat::I64:
    case SampleFormat::U64: return;
  }
}

void write_silence(SampleFormat f, void* data, std::size_t count) {
  // Going through write_sample gives unsigned formats their midpoint; zeroed bytes would be their
  // lowest level, not silence.
  for (std::size_t i = 0; i < count; ++i) write_sample(f, 0.f, data, i);
}

// ---- chunk channel and feeder ---------------------------------------------

ChunkChannel::ChunkChannel() {
  auto [tx, rx] = voice::ring::make_ring<PlaybackChunk>(kCapacity);
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

bool ChunkChannel::send(PlaybackChunk chunk, const PlaybackControl& control) {
  // The lock makes the many senders act as the ring's single producer. It is held while waiting
  // for room too, so later senders line up behind the one that waits.
  std::lock_guard g(send_mu_);
  while (true) {
    if (closed_.load()) return false;
    // Room is checked before the chunk is moved. Other senders are locked out, so the space seen
    // here can't be taken before the push. With room left, a set stopped flag doesn't refuse the
    // chunk.
    if (tx_.free_space() > 0) return tx_.push_one(std::move(chunk));
    // A full queue holds minutes of speech: wait for the stream to take some.
    if (control.stopped.load()) return false;
    std::this_thread::sleep_for(5ms);
  }
}

namespace {
constexpr std::size_t kFeederQueue = 64;
}

// gain_step_ is the share of the remaining distance the gain covers per frame, for a time constant
// of 30 ms. At 48000 Hz that is 1 - exp(-1/1440), about 0.000694. The queue gets its full size
// here so that the audio thread needn't grow it.
Feeder::Feeder(std::shared_ptr<ChunkChannel> chunks, voice::ring::Producer<FeederMsg> msgs,
               std::shared_ptr<PlaybackControl> control, std::uint32_t rate, std::uint32_t channels)
    : chunks_(std::move(chunks)),
      msgs_(std::move(msgs)),
      control_(std::move(control)),
      queue_(kFeederQueue),
      gain_step_(1.f - std::exp(-1.f / (0.03f * static_cast<float>(std::max<std::uint32_t>(rate, 1))))),
      channels_(std::max<std::uint32_t>(channels, 1)) {}

// Appends behind the last waiting chunk, wrapping round: head 62 with 3 queued writes slot 65 % 64
// = 1. A full queue returns false and leaves the chunk with the caller.
bool Feeder::queue_push(PlaybackChunk&& c) {
  if (count_ == queue_.size()) return false;
  queue_[(head_ + count_) % queue_.size()] = std::move(c);
  ++count_;
  return true;
}

// Returns the next mono sample, or 0 when nothing is queued. A spent chunk is retired on the call
// after its last sample, and the same call goes on to the next chunk, so no silent sample falls
// between two queued pieces. An empty chunk still reports Started and Finished.
float Feeder::next_sample() {
  while (count_ > 0) {
    PlaybackChunk& front = queue_[head_];
    if (!front_started_) {
      front_started_ = true;
      send(FeederMsg{FeederMsg::Kind::Started, front.seq, {}});
    }
    if (pos_ < front.samples.size()) return front.samples[pos_++];
    // Spent: its samples travel back to the playback thread, which frees them.
    FeederMsg done{FeederMsg::Kind::Finished, front.seq, std::move(front.samples)};
    // The samples have already moved into the message, so clearing the slot frees no sample memory
    // on the audio thread.
    front = PlaybackChunk{};
    head_ = (head_ + 1) % queue_.size();
    --count_;
    pos_ = 0;
    front_started_ = false;
    send(std::move(done));
  }
  // The end flag counts only once the local queue is empty. It is read before the channel is
  // tried, so a piece sent before the flag was set is still found below.
  if (drained_sent_ || !control_->ended.load()) return 0.f;
  PlaybackChunk c;
  if (chunks_->try_recv(c)) {
    queue_push(std::move(c));
    // The late chunk begins with the next sample; this one stays silent.
    return 0.f;
  }
  // Latched: Drained is reported once, and from then on fill takes no more chunks from the
  // channel.
  drained_sent_ = true;
  send(FeederMsg{FeederMsg::Kind::Drained, 0, {}});
  return 0.f;
}

void Feeder::fill(SampleFormat format, void* data, std::size_t frames) {
  // A stop cuts the current chunk where it is: the position stays put and no Finished message
  // follows.
  if (control_->stopped.load()) {
    write_silence(format, data, frames * channels_);
    return;
  }
  // Waiting chunks move into the local queue at the start of the callback. Room is checked before
  // each one is taken, so the push can't fail and lose it.
  if (!drained_sent_) {
    PlaybackChunk c;
    while (count_ < queue_.size() && chunks_->try_recv(c)) queue_push(std::move(c));
  }
  const float target = control_->gain();
  for (std::size_t f = 0; f < frames; ++f) {
    const float s = next_sample();
    // Moves the gain a small step per frame, so a volume change makes no click. The glide runs on
    // through silent frames too.
    gain_now_ += (target - gain_now_) * gain_step_;
    const float v = gain_now_ * s;
    // The mono sample goes to each channel of its frame: in stereo, frame 3 fills indices 6 and 7.
    for (std::uint32_t ch = 0; ch < channels_; ++ch) write_sample(format, v, data, f * channels_ + ch);
  }
}

// ---- the player -----------------------------------------------------------

TtsPlayer& player() {
  // Allocated once and not destroyed, so a detached playback thread that calls release while the
  // process exits still finds the player and its mutex.
  static auto* p = new TtsPlayer;
  return *p;
}

void TtsPlayer::stop_current() {
  std::lock_guard g(mu_);
  // The thread holds its own reference to the control block, so it sees the flag after the slot is
  // emptied. This doesn't wait for the thread to finish.
  if (slot_) slot_->control->stopped.store(true);
  slot_.reset();
}

void TtsPlayer::stop_id(std::string_view id) {
  std::lock_guard g(mu_);
  if (!slot_ || slot_->id != id) return;
  slot_->control->stopped.store(true);
  slot_.reset();
}

std::optional<TtsPlayer::Read> TtsPlayer::read(std::string_view id) {
  std::lock_guard g(mu_);
  if (!slot_ || slot_->id != id) return std::nullopt;
  // Hands out copies of the shared pointers, so the caller can work without the lock and the
  // objects outlive a change of session.
  return Read{slot_->rate, slot_->chunks, slot_->control};
}

bool TtsPlayer::end(std::string_view id) {
  std::lock_guard g(mu_);
  if (!slot_ || slot_->id != id) return false;
  // Only raises the flag. The session keeps the slot until its queue has drained and its thread
  // releases it.
  slot_->control->ended.store(true);
  return true;
}

bool TtsPlayer::set_gain(std::string_view id, float gain) {
  std::lock_guard g(mu_);
  if (!slot_ || slot_->id != id) return false;
  slot_->control->set_gain(gain);
  return true;
}

void TtsPlayer::release(std::string_view id, const std::shared_ptr<PlaybackControl>& control) {
  std::lock_guard g(mu_);
  if (slot_ && slot_->id == id && slot_->control == control) slot_.reset();
}

void TtsPlayer::install(Session s) {
  std::lock_guard g(mu_);
  if (slot_) slot_->control->stopped.store(true);
  slot_ = std::move(s);
}

bool TtsPlayer::opened(std::string_view id, const std::shared_ptr<PlaybackControl>& control,
                       std::shared_ptr<ChunkChannel> chunks, std::uint32_t rate) {
  std::lock_guard g(mu_);
  // False means the session was stopped or replaced while its device was opening. The control
  // pointer tells two sessions under one id apart.
  if (!slot_ || slot_->id != id || slot_->control != control) return false;
  slot_->chunks = std::move(chunks);
  slot_->rate = rate;
  return true;
}

std::optional<std::string> TtsPlayer::current_id() const {
  std::lock_guard g(mu_);
  return slot_ ? std::optional<std::string>(slot_->id) : std::nullopt;
}

// ---- the playback thread --------------------------------------------------

namespace {

// The name as a quoted string with escapes, for the log.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    else out += c;
  }
  return out + "\"";
}

class PlaybackHandler final : public audio_io::StreamHandler {
 public:
  PlaybackHandler(Feeder feeder, SampleFormat format, std::uint32_t channels, voice::ring::Producer<FeederMsg> errors)
      : feeder_(std::move(feeder)), format_(format), channels_(std::max<std::uint32_t>(channels, 1)),
        errors_(std::move(errors)) {}
  void on_data(void* data, std::size_t samples, const audio_io::Instants&) override {
    // The count covers all channels, while the feeder works in frames: 2048 samples in stereo are
    // 1024 frames.
    feeder_.fill(format_, data, samples / channels_);
  }
  void on_error(audio_io::StreamError kind, const char* text) override {
    // A lost device ends the session by way of run_session; other stream errors are logged and
    // playback goes on.
    if (kind == audio_io::StreamError::DeviceLost) {
      // The I/O thread runs both callbacks, so the message ring keeps one producer.
      errors_.push_one(FeederMsg{FeederMsg::Kind::Error, 0, {}});
      return;
    }
    paperloom_core::log::warn(kTarget, std::string("output stream error: ") + text);
  }

 private:
  Feeder feeder_;
  SampleFormat format_;
  std::uint32_t channels_;
  voice::ring::Producer<FeederMsg> errors_;
};

// Members are destroyed in reverse order, so the stream goes before the handler it calls into.
struct OpenStream {
  std::unique_ptr<PlaybackHandler> handler;  // outlives the stream
  std::unique_ptr<audio_io::PcmStream> stream;
  std::shared_ptr<ChunkChannel> chunks;
  std::uint32_t rate = 1;
  std::optional<std::string> warning;
};

std::expected<OpenStream, std::string> start_stream(const std::string& device,
                                                    const std::shared_ptr<PlaybackControl>& control,
                                                    const voice::ring::Producer<FeederMsg>& msgs) {
  auto config = audio_io::default_config(device, audio_io::Direction::Playback);
  if (!config) return std::unexpected("couldn't read the output configuration: " + config.error());
  if (config->format == SampleFormat::I64 || config->format == SampleFormat::U64)
    return std::unexpected("unsupported output sample format " + std::string(audio_io::format_name(config->format)));
  OpenStream out;
  // At least 1, because play_piece divides by this rate to get seconds.
  out.rate = std::max<std::uint32_t>(config->rate, 1);
  const std::uint32_t channels = std::max<std::uint32_t>(config->channels, 1);
  out.chunks = std::make_shared<ChunkChannel>();
  // The handler exists before the stream is built, since the stream gets a raw pointer to it. Each
  // attempt makes its own channel, so a failed device leaves nothing behind for the fallback.
  out.handler = std::make_unique<PlaybackHandler>(Feeder(out.chunks, msgs, control, out.rate, channels),
                                                  config->format, channels, msgs);
  auto stream = audio_io::PcmStream::build(device, audio_io::Direction::Playback, *config, out.handler.get());
  if (!stream) return std::unexpected("couldn't open the output stream: " + stream.error());
  out.stream = std::move(*stream);
  (void)out.stream->play();
  return out;
}

// A blank or absent name goes straight to the default without a warning. An unknown name or one
// that fails to open falls back with a warning. If the default fails as well, its error is
// returned and the warning is dropped.
std::expected<OpenStream, std::string> open_output(const std::optional<std::string>& device,
                                                   const std::shared_ptr<PlaybackControl>& control,
                                                   const voice::ring::Producer<FeederMsg>& msgs) {
  std::optional<std::string> warning;
  const std::string name =
      device ? std::string(paperloom_core::text::unicode::trim(*device)) : std::string();
  if (!name.empty()) {
    const auto found = audio_devices::find_device(name, audio_io::Direction::Playback);
    if (!found) {
      warning = "\u201C" + name + "\u201D isn't connected. Using the system default output.";
    } else {
      auto opened = start_stream(*found, control, msgs);
      if (opened) return opened;
      paperloom_core::log::warn(kTarget, "output device " + debug_quoted(name) + " failed (" + opened.error() + "); using the default");
      warning = "Couldn't play on \u201C" + name + "\u201D (" + opened.error() + "). Using the system default output.";
    }
  }
  auto fallback = start_stream("default", control, msgs);
  if (!fallback) return std::unexpected(fallback.error());
  fallback->warning = std::move(warning);
  return fallback;
}

Json event(std::string_view type) { return Json{{"type", std::string(type)}}; }

}  // namespace

void run_session(std::optional<std::string> device, std::shared_ptr<PlaybackControl> control,
                 const std::function<void(std::expected<PlaybackReady, std::string>)>& ready,
                 const std::function<void(const Json&)>& emit, const std::function<void(const Json&)>& emit_last) {
  auto [msg_tx, msg_rx] = voice::ring::make_ring<FeederMsg>(256);
  std::expected<OpenStream, std::string> opened;
  {
    audio_io::QuietAlsa quiet;
    opened = open_output(device, control, msg_tx);
  }
  if (!opened) {
    // On this path neither emit nor emit_last is called; the failure travels through ready alone.
    ready(std::unexpected(opened.error()));
    return;
  }
  ready(PlaybackReady{opened->chunks, opened->warning, opened->rate});
  // A stop that came while the device was opening skips the loop and goes straight to closing.
  bool closing = control->stopped.load();
  while (!closing) {
    // Each round handles at most one message and waits up to 50 ms for it, leaving early when a
    // stop is requested.
    const auto until = std::chrono::steady_clock::now() + 50ms;
    bool got = false;
    FeederMsg m;
    // The audio thread may not wake anyone: look at its ring in short steps.
    while (!(got = msg_rx.pop_one(m)) && std::chrono::steady_clock::now() < until && !control->stopped.load())
      std::this_thread::sleep_for(2ms);
    if (got) {
      switch (m.kind) {
        case FeederMsg::Kind::Started: emit(Json{{"type", "chunk_start"}, {"seq", m.seq}}); break;
        case FeederMsg::Kind::Finished:
          emit(Json{{"type", "chunk_end"}, {"seq", m.seq}});
          // The message lives for one round, so the spent buffer is given up on this thread and
          // not in the audio callback.
          m.samples = {};
          break;
        case FeederMsg::Kind::Drained:
          emit(event("drained"));
          closing = true;
          break;
        case FeederMsg::Kind::Error:
          emit(Json{{"type", "error"}, {"message", "The audio output device was disconnected."}});
          closing = true;
          break;
      }
    }
    // Messages still in the ring after a stop aren't relayed, so a stopped session can end without
    // chunk_end or drained.
    if (control->stopped.load()) closing = true;
  }
  opened->stream->pause();
  // The stream has to go before the handler, which its callbacks use.
  opened->stream.reset();
  opened->handler.reset();
  // Releases senders waiting on a full ring: they see the flag on their next pass and return
  // false.
  opened->chunks->close();
  emit_last(event("closed"));
}

// ---- sessions --------------------------------------------------------------

std::expected<TtsPlayOpened, std::string> open_session(const std::string& id, std::optional<std::string> device,
                                                std::function<void(const Json&)> send,
                                                std::function<void(const Json&)> end) {
  TtsPlayer& p = player();
  p.stop_current();
  auto control = std::make_shared<PlaybackControl>();
  // Installed before the thread starts, so a stop or another open can reach the session while its
  // device opens. Until then the missing channel makes play_piece answer that the session has
  // ended.
  p.install(Session{id, control, nullptr, 0});
  auto promise = std::make_shared<std::promise<std::expected<PlaybackReady, std::string>>>();
  auto result = promise->get_future();
  try {
    // The thread is detached and may outlive this call, so it owns its device name, callbacks and
    // id and shares the control block.
    std::thread([device = std::move(device), control, send = std::move(send), end = std::move(end), id, promise]() mutable {
      pthread_setname_np(pthread_self(), "tts-playback");
      run_session(
          device, control, [&](std::expected<PlaybackReady, std::string> r) { promise->set_value(std::move(r)); },
          [&](const Json& m) { send(m); }, [&](const Json& m) { end(m); });
      promise.reset();
      // Runs after closed has been sent, so a finished session can hold the slot for a moment
      // longer.
      player().release(id, control);
    }).detach();
  } catch (const std::system_error& e) {
    p.release(id, control);
    return std::unexpected("Couldn't start the audio thread: " + std::string(e.what()));
  }
  std::expected<PlaybackReady, std::string> ready;
  try {
    // Blocks the caller until the device is open or has failed.
    ready = result.get();
  } catch (const std::future_error&) {
    p.release(id, control);
    return std::unexpected(std::string("The audio thread exited before the device opened."));
  }
  if (!ready) {
    // The thread releases too; whichever comes second finds nothing of this session and does
    // nothing.
    p.release(id, control);
    return std::unexpected(ready.error());
  }
  // The thread notices the stop by itself and still sends closed, although this call reports an
  // error.
  if (!p.opened(id, control, ready->chunks, ready->rate)) return std::unexpected(std::string("The playback session was stopped."));
  return TtsPlayOpened{ready->rate, std::move(ready->warning)};
}

std::expected<double, std::string> play_piece(const AppPaths& paths, const std::string& session_id, std::uint32_t seq,
                                              const tts::TtsSynthArgs& request) {
  auto session = player().read(session_id);
  if (!session || !session->chunks) return std::unexpected(std::string(kEnded));
  const std::uint32_t rate = session->rate;
  auto job = paperloom_core::runtime::run_blocking([&]() -> std::expected<std::vector<float>, std::string> {
    auto samples = tts::synth_blocking(paths, request);
    // Errors and empty results skip the resampling and are sorted out below.
    if (!samples || samples->empty()) return samples;
    return resample(*samples, tts::kSampleRate, rate);
  });
  // The outer result tells whether the worker ran, the inner one whether the synthesis succeeded.
  if (!job) return std::unexpected("TTS worker failed: " + job.error().display());
  if (!*job) return std::unexpected(job->error());
  std::vector<float>& samples = **job;
  // Nothing is queued for a silent piece, so its seq gets neither chunk_start nor chunk_end.
  if (samples.empty()) return 0.0;
  // Worked out before the samples are moved away: 72000 samples at 48000 Hz are 1.5 s.
  const double seconds = static_cast<double>(samples.size()) / static_cast<double>(rate);
  // Pieces play in the order their synthesis finishes; seq is a label and doesn't sort them.
  if (!session->chunks->send(PlaybackChunk{std::move(samples), seq}, *session->control))
    return std::unexpected(std::string(kEnded));
  return seconds;
}

}  // namespace paperloom_lib::commands::tts_playback
