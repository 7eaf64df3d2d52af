// Namespace paperloom_lib::commands::stt, the path its callers name; it lives in app/voice/.
// One dictation session at a time on a thread of its own (the stt_transcribe_*,
// stt_set_muted and stt_push_audio commands).
#include "app/voice/stt_session.h"

#include <whisper.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app/voice/stt_models.h"
#include "app/voice/audio_io.h"
#include "app/voice/cpu.h"
#include "app/voice/transcript.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::stt {

namespace {
constexpr std::string_view kDictationTarget = "stt";
// push_dictation_audio copies the page's bytes straight into floats, so a big-endian build would
// turn speech into garbage; this stops it at compile time.
static_assert(std::endian::native == std::endian::little, "pushed audio is little-endian floats");

// JSON has no NaN or infinity, so a non-finite level or probability goes out as null.
Json number(float x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }
}  // namespace

// ---- sources ---------------------------------------------------------------

void PushedAudio::push(std::vector<float> samples) {
  {
    std::lock_guard g(mu_);
    // closed_ is never cleared again, so once next has returned false no later push can revive the
    // source.
    if (closed_) return;
    queue_.push_back(std::move(samples));
  }
  cv_.notify_one();
}

// Buffers queued before the close stay; next hands them out one by one and reports the end only
// when the queue is empty.
void PushedAudio::close() {
  {
    std::lock_guard g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool PushedAudio::next(std::vector<float>& out, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return !queue_.empty() || closed_; });
  // An empty queue here means either a time-out (true, with nothing added to `out`) or a closed
  // source (false), so callers must check `out` as well as the result.
  if (queue_.empty()) return !closed_;
  out.insert(out.end(), queue_.front().begin(), queue_.front().end());
  queue_.pop_front();
  return true;
}

void PushedAudio::take_waiting(std::vector<float>& out) {
  std::lock_guard g(mu_);
  for (auto& b : queue_) out.insert(out.end(), b.begin(), b.end());
  queue_.clear();
}

void PushedAudio::discard_waiting() {
  std::lock_guard g(mu_);
  queue_.clear();
}

// The rate is read from stream_, since the parameter has been moved from by then. pump_ is the
// last member declared, so the stream, queue and stop flag exist before the thread touches them;
// keep that order.
MicSource::MicSource(voice::audio_io::InputStream stream)
    : stream_(std::move(stream)), rate_(stream_.sample_rate), pump_([this] { pump(); }) {}

MicSource::~MicSource() {
  stopping_.store(true);
  // The thread uses the stream and the queue, so it must have ended before either is destroyed; it
  // sees the flag after at most one sleep.
  if (pump_.joinable()) pump_.join();
  if (const auto dropped = stream_.samples.dropped())
    paperloom_core::log::warn(kDictationTarget, "microphone samples dropped",
                              {{"samples", std::to_string(dropped)}});
}

void MicSource::pump() {
  std::vector<float> got;
  while (!stopping_.load()) {
    got.clear();
    stream_.samples.drain_into(got);
    // Passes a copy, so `got` keeps its capacity for the next round.
    if (!got.empty()) queue_.push(got);
    // Loss of the device counts only after an empty drain, so what the ring still held is
    // delivered first.
    if (got.empty() && stream_.status && stream_.status->lost.load()) break;
    // A tenth of the ring's two seconds: the ring never fills while this runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Lets next return false after the last queued buffer, which ends capture_loop when the
  // microphone is gone.
  queue_.close();
}

bool MicSource::next(std::vector<float>& out, std::chrono::milliseconds wait) { return queue_.next(out, wait); }
void MicSource::take_waiting(std::vector<float>& out) { queue_.take_waiting(out); }
void MicSource::discard_waiting() { queue_.discard_waiting(); }

std::expected<std::unique_ptr<MicSource>, std::string> open_mic(const std::string& device) {
  constexpr std::string_view kOpenFailure = "Couldn't open the microphone stream: ";
  namespace audio_io = voice::audio_io;
  const std::string found = audio_io::find(device, audio_io::Direction::Capture);
  if (found != "default") {
    auto listed = audio_io::open_input(found, kOpenFailure);
    if (listed) return std::make_unique<MicSource>(std::move(*listed));
    paperloom_core::log::warn(kDictationTarget,
                              fmt::format("microphone {} unavailable ({}); using the system default", device,
                                          listed.error()));
  }
  auto fallback = audio_io::open_input("default", kOpenFailure);
  if (!fallback) return std::unexpected(fallback.error());
  return std::make_unique<MicSource>(std::move(*fallback));
}

namespace {

// Low-pass below the 8 kHz Nyquist limit, then linear resampling to 16 kHz.
struct Conditioner {
  // One-pole filter coefficient and input samples per output sample. At 48000 Hz, a is about 0.61
  // and step is 3; at 16000 Hz, a is about 0.94 and step is 1. A rate of 0 counts as 1, so nothing
  // divides by zero.
  explicit Conditioner(std::uint32_t rate)
      : a(static_cast<float>(1.0 - std::exp(-2.0 * M_PI * 7200.0 / static_cast<double>(std::max(rate, 1u))))),
        step(static_cast<double>(std::max(rate, 1u)) / 16000.0) {}
  void run(const std::vector<float>& in, std::vector<float>& batch) {
    for (float x : in) {
      // The first sample sets the filter directly, so the output does not climb from zero.
      y = primed ? y + a * (x - y) : x;
      primed = true;
      buf.push_back(y);
    }
    // Interpolation needs a right-hand neighbour, so the last sample may wait for the next buffer:
    // at 16 kHz a first buffer of 1600 gives 1599 samples, later ones 1600.
    while (static_cast<std::size_t>(std::floor(p)) + 1 < buf.size()) {
      const auto i = static_cast<std::size_t>(std::floor(p));
      const float f = static_cast<float>(p - static_cast<double>(i));
      batch.push_back((1.0f - f) * buf[i] + f * buf[i + 1]);
      p += step;
    }
    // With a step above 1, p can pass the end of the buffer. With 5 samples and step 3, outputs
    // come from 0 and 3, p is 6, 5 samples are dropped and p becomes 1, so the spacing carries
    // over into the next buffer.
    const std::size_t drop = std::min(buf.size(), static_cast<std::size_t>(std::floor(p)));
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(drop));
    p -= static_cast<double>(drop);
  }
  float a;
  double step;
  float y = 0;
  bool primed = false;
  std::vector<float> buf;
  double p = 0;
};

void send_text(const Send& send, std::string_view type, const std::string& text, float rms, float no_speech) {
  Json m = Json::object();
  m["type"] = std::string(type);
  m["text"] = text;
  m["rms"] = number(rms);
  m["noSpeech"] = number(no_speech);
  send(m);
}

}  // namespace

// The cleaned text only decides; what is returned is the original, trimmed, so "[Music] Hello
// there" keeps its tag.
std::optional<std::string> accepted(std::string_view text, float no_speech) {
  const std::string cleaned = voice::transcript::clean(text);
  if (voice::transcript::normalize(cleaned).empty()) return std::nullopt;
  if (voice::transcript::doubted(cleaned, no_speech)) return std::nullopt;
  return std::string(paperloom_core::text::unicode::trim(text));
}

// A missing or blank language means English, and so does "auto" on a model that is not
// multilingual. An explicit language passes through without a check against the model.
std::string normalize_lang(std::optional<std::string_view> language, bool multilingual) {
  const std::string_view t = language ? paperloom_core::text::unicode::trim(*language) : std::string_view();
  if (t.empty()) return "en";
  if (t == "auto") return multilingual ? "auto" : "en";
  return std::string(t);
}

// Runs until the source ends or `stop` is set, and returns the segment still open so that the
// caller can pass it to flush_segment. Decoding happens on this thread, so audio piles up in the
// source meanwhile.
SegmentState capture_loop(const Send& send, AudioSource& source, std::uint32_t rate, const Transcribe& transcribe,
                          const std::atomic<bool>& stop, const std::atomic<bool>& muted) {
  SegmentState s;
  if (stop.load()) return s;
  Conditioner cond(rate);
  std::vector<float> in, batch;
  while (true) {
    in.clear();
    // The 100 ms limit is what lets a stop be noticed when no audio arrives.
    if (!source.next(in, std::chrono::milliseconds(100))) break;
    if (in.empty()) {
      if (stop.load()) break;
      continue;
    }
    if (muted.load()) {
      source.discard_waiting();
      // Muting throws away the utterance in progress too, without a final; after unmuting, speech
      // has to open a new segment.
      s = SegmentState{};
      if (stop.load()) break;
      continue;
    }
    batch.clear();
    cond.run(in, batch);
    in.clear();
    // Catches up after a slow decode: the whole backlog joins this batch, so it costs one decision
    // below rather than one per buffer.
    source.take_waiting(in);
    if (!in.empty()) cond.run(in, batch);
    if (!batch.empty()) {
      for (std::size_t off = 0; off < batch.size(); off += kChunk) {
        // The last chunk of a batch may be shorter than 20 ms; its level is taken over its real
        // length.
        const std::size_t len = std::min(kChunk, batch.size() - off);
        const std::span<const float> chunk(batch.data() + off, len);
        s.samples.insert(s.samples.end(), chunk.begin(), chunk.end());
        double sq = 0;
        for (float x : chunk) sq += static_cast<double>(x) * x;
        const float rms = static_cast<float>(std::sqrt(sq / static_cast<double>(len)));
        const bool loud = rms >= kLoudRms;
        if (s.in_speech) {
          if (loud) {
            s.voiced += len;
            s.peak = std::max(s.peak, rms);
            s.silence = 0;
          } else {
            s.silence += len;
          }
          s.since_partial += len;
        } else if (loud) {
          ++s.loud_run;
          s.peak = std::max(s.peak, rms);
          // The fifth loud chunk in a row opens the segment, so clicks under about 100 ms do not.
          if (s.loud_run > 4) {
            s.in_speech = true;
            s.voiced = s.loud_run * kChunk;
            s.silence = 0;
            s.since_partial = 0;
            // Skips the trimming below. At this point the segment holds up to 4800 samples of
            // pre-roll and the five loud chunks, 6400 in all.
            continue;
          }
        } else {
          s.loud_run = 0;
          s.peak = 0;
        }
        if (!s.in_speech) {
          // Before speech, only the pre-roll and the current loud run are kept: 4800 samples in
          // silence, 6080 after four loud chunks.
          const std::size_t keep = s.loud_run * kChunk + kPreRoll;
          if (s.samples.size() > keep)
            s.samples.erase(s.samples.begin(), s.samples.end() - static_cast<std::ptrdiff_t>(keep));
        }
      }
      if (s.in_speech) {
        // Checked once per batch, not per chunk, so a segment can exceed twelve seconds by up to a
        // batch. At most one of final, speech and partial is sent each time.
        if (s.samples.size() >= kMaxSegment || s.silence >= kEndSilence) {
          const Transcription t = transcribe(s.samples);
          if (auto text = accepted(t.text, t.no_speech)) send_text(send, "final", *text, s.peak, t.no_speech);
          s = SegmentState{};
        } else if (!s.speech_sent && s.voiced >= kPreRoll) {
          // Sent once per segment, after 300 ms of loud chunks, so a short noise that opened a
          // segment is not announced.
          s.speech_sent = true;
          Json m = Json::object();
          m["type"] = "speech";
          m["active"] = true;
          m["rms"] = number(s.peak);
          send(m);
        } else if (s.since_partial >= kPartialEvery) {
          s.since_partial = 0;
          // A partial decodes the whole segment so far, not just the new audio, so each one takes
          // in more than the last.
          const Transcription t = transcribe(s.samples);
          if (auto text = accepted(t.text, t.no_speech)) send_text(send, "partial", *text, s.peak, t.no_speech);
        }
      }
    }
    if (stop.load()) break;
  }
  return s;
}

// Sends the final for a segment cut off by a stop or by the end of the source. One that never
// opened holds only pre-roll and is dropped.
void flush_segment(const Send& send, const Transcribe& transcribe, const SegmentState& segment) {
  if (!segment.in_speech || segment.samples.empty()) return;
  const Transcription t = transcribe(segment.samples);
  if (auto text = accepted(t.text, t.no_speech)) send_text(send, "final", *text, segment.peak, t.no_speech);
}

// ---- the one dictation ------------------------------------------------------

namespace {

struct ActiveDictation {
  std::shared_ptr<PushedAudio> pushed;
  std::string session_id;
  // Shared with the session thread; the address of `stop` also tells apart two sessions that use
  // the same id.
  std::shared_ptr<std::atomic<bool>> stop, muted;
};
// Guards g_active, and is held whenever the engine's dictating flag changes, so the two agree.
std::mutex g_active_mu;
std::optional<ActiveDictation> g_active;

// Errors are sent as messages and end the session early; the caller sends "done" in either case.
void run_session(const AppPaths& paths, const Send& send, const SttStartArgs& args, const std::atomic<bool>& stop,
                 const std::atomic<bool>& muted, PushedAudio* pushed) {
  auto status = [&](std::string_view state) { send(Json{{"type", "status"}, {"state", std::string(state)}}); };
  auto error = [&](const std::string& text) { send(Json{{"type", "error"}, {"message", text}}); };
  status("loading_model");
  auto dir = stt_models::whisper_models_dir(paths);
  if (!dir) return error(dir.error());
  auto loaded = engine().load_ctx_in(*dir, args.model);
  if (!loaded) return error(loaded.error());
  auto decoder = Decoder::make(loaded->ctx);
  if (!decoder) return error("Couldn't initialise the voice model: whisper.cpp could not make a decoding state");
  const std::string lang = normalize_lang(args.language, whisper_is_multilingual(loaded->ctx.get()) != 0);
  const int threads = decode_threads();
  const Transcribe decode = [&](std::span<const float> samples) { return transcribe(*decoder, samples, lang, threads); };
  // Only a fresh load needs the warm-up, 1.1 seconds of silence; a stop during the load skips it.
  if (loaded->loaded_now && !stop.load()) {
    status("warming_up");
    const std::vector<float> silence(kWarmupSamples, 0.0f);
    (void)decode(silence);
  }
  if (pushed) {
    pushed->discard_waiting();  // audio pushed while the model loaded is not transcribed
    const std::uint32_t rate = std::max<std::uint32_t>(1, args.input_sample_rate.value_or(16000));
    status("listening");
    // capture_loop is an argument, so it runs to its end before flush_segment starts.
    flush_segment(send, decode, capture_loop(send, *pushed, rate, decode, stop, muted));
    return;
  }
  std::expected<std::unique_ptr<MicSource>, std::string> mic;
  {
    voice::audio_io::QuietAlsa quiet;
    // The microphone opens only after loading and warm-up, so nothing said during them is
    // captured.
    mic = open_mic(args.device.value_or(""));
  }
  if (!mic) return error(mic.error());
  status("listening");
  flush_segment(send, decode, capture_loop(send, **mic, (*mic)->rate(), decode, stop, muted));
}

}  // namespace

std::expected<void, std::string> start_dictation(const AppPaths& paths, const SttStartArgs& args, Send send, Send end) {
  if (auto can = voice::cpu::require_recogniser(); !can) return std::unexpected(can.error());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto muted = std::make_shared<std::atomic<bool>>(false);
  auto pushed = args.external ? std::make_shared<PushedAudio>() : nullptr;
  {
    std::lock_guard g(g_active_mu);
    // The check and the claim share one lock, so two starts cannot both succeed. Claiming before
    // the thread exists also lets an immediate stop find the session.
    if (g_active) return std::unexpected(std::string("Already recording - stop the current dictation first."));
    g_active = ActiveDictation{pushed, args.session_id, stop, muted};
    engine().set_dictating(true);
  }
  try {
    // The thread is detached and outlives this call, so it owns copies of all it uses.
    std::thread([paths, send = std::move(send), end = std::move(end), args, stop, muted, pushed]() mutable {
      run_session(paths, send, args, *stop, *muted, pushed.get());
      // Renews the last use before the dictating flag is cleared, so the idle check does not find
      // a free engine with an old time.
      engine().touch();
      {
        std::lock_guard g(g_active_mu);
        if (g_active && g_active->session_id == args.session_id && g_active->stop == stop) {
          if (g_active->pushed) g_active->pushed->close();
          g_active.reset();
          engine().set_dictating(false);
        }
      }
      // Sent after the slot is freed, so a page that starts again on "done" is not refused.
      end(Json{{"type", "done"}});
    }).detach();
  } catch (const std::system_error& e) {
    // No thread runs to give the slot back, so it is undone here.
    std::lock_guard g(g_active_mu);
    g_active.reset();
    engine().set_dictating(false);
    return std::unexpected(std::string("Couldn't start the dictation: ") + e.what());
  }
  return {};
}

// Only sets a flag: the session ends after its current wait or decode, and still flushes an open
// segment.
void stop_dictation(std::string_view session_id) {
  std::lock_guard g(g_active_mu);
  if (g_active && g_active->session_id == session_id) g_active->stop->store(true);
}

// Applies to whichever dictation runs and is not remembered: the next one starts unmuted.
void set_dictation_muted(bool muted) {
  std::lock_guard g(g_active_mu);
  if (g_active) g_active->muted->store(muted);
}

void push_dictation_audio(std::string_view bytes) {
  if (bytes.size() < 4) return;
  // Bytes after the last whole sample are dropped: 7 bytes give one sample.
  std::vector<float> samples(bytes.size() / 4);
  // The bytes may not be aligned for floats, so they are copied rather than cast.
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  std::lock_guard g(g_active_mu);
  if (g_active && g_active->pushed) g_active->pushed->push(std::move(samples));
}

}  // namespace paperloom_lib::commands::stt
