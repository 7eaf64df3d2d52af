/*
 * Carries text from a request channel through synthesis, trimming and resampling into the mixer's
 * chunk ring, one request at a time. spawn moves the receiving end into run, and run gives each
 * finished chunk to SynthContext::push. The stop flag and the mixer's generation decide whether
 * work is still wanted, so run reads them again between its slow steps and push does so while it
 * waits. The cancel token reaches a synthesis already under way and is reset before each one.
 */
#include "app/voice/synth.h"

#include <onnxruntime_cxx_api.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "app/voice/tts.h"
#include "app/voice/tts_playback.h"
#include "app/voice/engines.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace paperloom_lib::voice::synth {

namespace fs = std::filesystem;
namespace tts = paperloom_lib::commands::tts;
namespace u = paperloom_core::text::unicode;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kTarget = "paperloom_lib::voice::synth";
}

// ---- cancel token --------------------------------------------------------

void CancelToken::cancel() {
  // The flag is set before the lock is taken, while begin_run stores its run before reading the
  // flag. Whichever comes first, either begin_run sees the cancel or this finds the run to
  // terminate.
  cancelled_.store(true);
  std::lock_guard g(mu_);
  if (!run_) return;
  try {
    run_->SetTerminate();
  } catch (const Ort::Exception&) {
  }
}

void CancelToken::reset() {
  cancelled_.store(false);
  std::lock_guard g(mu_);
  run_.reset();
}

bool CancelToken::begin_run(std::shared_ptr<Ort::RunOptions> run) {
  {
    std::lock_guard g(mu_);
    run_ = std::move(run);
  }
  return cancelled_.load();
}

// ---- Kokoro --------------------------------------------------------------

KokoroSynth::KokoroSynth(fs::path kokoro_dir, std::string voice, std::string model, float speed)
    : dir_(std::move(kokoro_dir)),
      voice_(std::move(voice)),
      model_(std::move(model)),
      cache_{dir_ / "phrases"},
      speed_(tts::clamp_speed(speed)) {
  // Paired with the release in the destructor; copying is deleted, so the two stay balanced.
  tts::engine().hold();
  std::error_code ec;
  const auto size = fs::file_size(dir_ / model_, ec);
  // A file of 1000 bytes named m.onnx gives "m.onnx:1000"; if its size can't be read, the tag ends
  // in ":0".
  model_tag_ = model_ + ":" + std::to_string(ec ? 0 : size);
}

KokoroSynth::~KokoroSynth() { tts::engine().release(); }

std::expected<Audio, std::string> KokoroSynth::synth(std::string_view text, CancelToken& token) {
  const auto key = phrase_cache::PhraseCache::key(model_tag_, voice_, speed_, text);
  if (key) {
    // A hit returns before the runtime or the token is consulted, so a cached phrase plays even
    // when the runtime is unavailable.
    if (auto hit = cache_.get(*key)) return Audio{std::move(*hit), tts::kSampleRate};
  }
  // Must precede the RunOptions below, whose constructor already calls into ONNX Runtime.
  if (auto runtime = engines::onnx_runtime(); !runtime) return std::unexpected(runtime.error());
  // Shared with the token, so a cancel from another thread can't touch options that this call has
  // already let go.
  std::shared_ptr<Ort::RunOptions> run;
  try {
    run = std::make_shared<Ort::RunOptions>();
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (token.begin_run(run)) return std::unexpected(std::string("cancelled"));
  auto samples = tts::synth_with(tts::engine(), dir_, tts::TtsSynthArgs{std::string(text), voice_, speed_, model_}, run.get());
  if (!samples) return std::unexpected(samples.error());
  // Audio finished under a cancelled token may be cut short, so it is not kept for later requests.
  if (key && !token.cancelled()) cache_.put(*key, *samples);
  return Audio{std::move(*samples), tts::kSampleRate};
}

std::function<void()> KokoroSynth::warmer() {
  // Captures copies instead of this, because the job runs on a detached thread and may outlive the
  // synthesizer.
  return [dir = dir_, voice = voice_, model = model_, speed = speed_] {
    (void)tts::synth_with(tts::engine(), dir, tts::TtsSynthArgs{"Hi.", voice, speed, model}, nullptr);
  };
}

// ---- request channel -----------------------------------------------------

RequestSender::RequestSender(std::shared_ptr<detail::RequestChannel> ch) : ch_(std::move(ch)) {
  if (ch_) {
    std::lock_guard g(ch_->mu);
    ++ch_->senders;
  }
}
RequestSender::RequestSender(const RequestSender& other) : RequestSender(other.ch_) {}
RequestSender& RequestSender::operator=(const RequestSender& other) {
  if (this != &other) {
    // Giving up the old channel first is harmless even when both share it: with two senders the
    // count goes 2, 1, 2 and never reaches 0, since other still holds its place.
    close();
    *this = RequestSender(other.ch_);
  }
  return *this;
}
// The sender count moves along with the pointer; the emptied source has nothing to subtract when
// it closes.
RequestSender::RequestSender(RequestSender&& other) noexcept : ch_(std::move(other.ch_)) {}
RequestSender& RequestSender::operator=(RequestSender&& other) noexcept {
  if (this != &other) {
    close();
    ch_ = std::move(other.ch_);
  }
  return *this;
}
RequestSender::~RequestSender() { close(); }

bool RequestSender::send(SynthRequest request) {
  if (!ch_) return false;
  {
    std::lock_guard g(ch_->mu);
    // Tested under the lock the receiver's destructor takes, so nothing is queued after it has
    // cleared the items.
    if (ch_->receiver_gone) return false;
    ch_->items.push_back(std::move(request));
  }
  ch_->cv.notify_one();
  return true;
}

void RequestSender::close() {
  if (!ch_) return;
  {
    std::lock_guard g(ch_->mu);
    --ch_->senders;
  }
  // Wakes a waiting recv, which otherwise would notice the last sender leaving only when its wait
  // ran out.
  ch_->cv.notify_all();
  ch_.reset();
}

RequestReceiver::~RequestReceiver() {
  if (!ch_) return;
  std::lock_guard g(ch_->mu);
  ch_->receiver_gone = true;
  ch_->items.clear();
}

RequestReceiver::Status RequestReceiver::recv(SynthRequest& out, std::chrono::milliseconds wait) {
  std::unique_lock lock(ch_->mu);
  ch_->cv.wait_for(lock, wait, [&] { return !ch_->items.empty() || ch_->senders == 0; });
  // Items come before the closed test, so requests queued before the last sender left are still
  // delivered.
  if (!ch_->items.empty()) {
    out = std::move(ch_->items.front());
    ch_->items.pop_front();
    return Status::Got;
  }
  return ch_->senders == 0 ? Status::Closed : Status::Timeout;
}

std::pair<RequestSender, RequestReceiver> make_request_channel() {
  auto ch = std::make_shared<detail::RequestChannel>();
  return {RequestSender(ch), RequestReceiver(ch)};
}

// ---- the thread ----------------------------------------------------------

bool SynthContext::push(mixer::MixerItem item, std::uint32_t generation) const {
  // End markers carry no speech and stay out of queued, so they don't use up the two chunks that
  // run allows ahead.
  const bool speech = !item.drain;
  while (true) {
    if (stop->load() || mixer->generation.load() != generation) return false;
    {
      std::lock_guard g(slot->mu);
      if (!slot->chunks) return false;
      // Counted before the chunk enters the ring, so the consumer can't meet a chunk that is not
      // yet in the count; taken back below when there is no room.
      if (speech) mixer->queued.fetch_add(1);
      // One producer: room seen here is room the push finds.
      if (slot->chunks->free_space() > 0) {
        slot->chunks->push_one(std::move(item));
        return true;
      }
      if (speech) mixer->queued.fetch_sub(1);
    }
    // Sleeps with the slot unlocked, so others can drain, replace or detach the ring meanwhile.
    std::this_thread::sleep_for(10ms);
  }
}

std::uint32_t pause_ms(std::string_view text) {
  // Decoding lets a dash or ellipsis of several bytes compare as one character. Only the very last
  // one counts: text ending in a full stop and then a closing quote gets 50.
  const std::u32string cps = u::decode(u::trim_end(text));
  if (cps.empty()) return 50;
  switch (cps.back()) {
    case U',':
    case U';':
    case U':':
    case U'\u2014': return 70;
    case U'.':
    case U'!':
    case U'?':
    case U'\u2026': return 160;
    default: return 50;
  }
}

std::vector<float> trim_silence(const std::vector<float>& samples, std::uint32_t rate) {
  float peak = 0.f;
  for (float v : samples)
    if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
  if (samples.empty() || peak <= 0.f) return {};
  // A peak of 0.5 gives 0.01; a peak of 0.02 would give 0.0004 and is raised to 0.001.
  const float threshold = std::max(peak * 0.02f, 0.001f);
  auto loud = [&](float v) { return std::fabs(v) > threshold; };
  const auto first_it = std::find_if(samples.begin(), samples.end(), loud);
  // Reached when the peak is above zero but no higher than the floor, such as 0.0005.
  if (first_it == samples.end()) return {};
  const auto first = static_cast<std::size_t>(first_it - samples.begin());
  // The distance from the reverse match to rend counts the samples up to and including the last
  // loud one, hence the minus one for its index.
  const auto last = static_cast<std::size_t>(samples.rend() - std::find_if(samples.rbegin(), samples.rend(), loud)) - 1;
  const std::size_t before = static_cast<std::size_t>(rate) * 30 / 1000;
  const std::size_t after = static_cast<std::size_t>(rate) * 60 / 1000;
  // The min keeps the unsigned subtraction from wrapping. At 24000 Hz the lead is 720 samples: a
  // first loud sample at 1000 starts the cut at 280, one at 500 starts it at 0.
  const std::size_t from = first - std::min(first, before);
  const std::size_t to = std::min(samples.size(), last + after + 1);
  return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(from),
                            samples.begin() + static_cast<std::ptrdiff_t>(to));
}

void run(std::unique_ptr<Synthesizer> synth, RequestReceiver requests, SynthContext ctx) {
  if (synth) {
    if (auto job = synth->warmer()) {
      try {
        // Detached, so the first segment doesn't wait for the warm-up; if no thread can be
        // started, the warm-up is simply skipped.
        std::thread([job = std::move(job)] {
          pthread_setname_np(pthread_self(), "voice-warm");
          job();
        }).detach();
      } catch (const std::system_error&) {
      }
    }
  }
  bool told_no_voice = false;
  while (!ctx.stop->load()) {
    SynthRequest request;
    // The short wait bounds how long a stop goes unnoticed while no requests arrive.
    const auto status = requests.recv(request, 50ms);
    if (status == RequestReceiver::Status::Timeout) continue;
    if (status == RequestReceiver::Status::Closed) break;
    if (const auto* end = std::get_if<End>(&request)) {
      mixer::MixerItem marker;
      marker.drain = true;
      marker.generation = end->generation;
      // Sent from the same thread as the speech, so the marker enters the ring behind the segments
      // requested before it.
      ctx.push(std::move(marker), end->generation);
      continue;
    }
    auto& segment = std::get<Segment>(request);
    auto stale = [&] { return ctx.stop->load() || ctx.mixer->generation.load() != segment.generation; };
    // Two chunks ahead of playback at most.
    bool dropped = false;
    while (ctx.mixer->queued.load() >= 2) {
      // Without this test a stop or a new generation would leave the thread here for as long as
      // the count stayed at two.
      if (stale()) {
        dropped = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (dropped || stale()) continue;
    // Without a voice, segments are still consumed and end markers still pass through; the error
    // is raised once per run.
    if (!synth) {
      if (!told_no_voice) {
        told_no_voice = true;
        if (ctx.events)
          ctx.events(types::event::Error{"No voice is installed. Get one in Settings → Voice & audio.", false});
      }
      continue;
    }
    ctx.cancel->reset();
    // The reset may have wiped a cancel meant for this segment. If the generation or stop flag
    // changed before that cancel, this test still catches it.
    if (stale()) continue;
    auto audio = synth->synth(segment.text, *ctx.cancel);
    if (!audio) {
      // An error after a cancel or on stale speech is an expected ending, so it goes to the debug
      // log and not to the user.
      if (!stale() && !ctx.cancel->cancelled() && ctx.events) ctx.events(types::event::Error{audio.error(), false});
      else paperloom_core::log::debug(kTarget, "synthesis ended early: " + audio.error());
      continue;
    }
    if (stale()) continue;
    std::uint32_t rate = 0;
    {
      // Only the rate is read under the lock, so resampling doesn't block the slot; push checks
      // again that an output is attached.
      std::lock_guard g(ctx.slot->mu);
      if (!ctx.slot->chunks) continue;
      rate = ctx.slot->rate;
    }
    std::vector<float> kept = trim_silence(audio->samples, audio->rate);
    if (kept.empty()) continue;
    std::vector<float> out = paperloom_lib::commands::tts_playback::resample(kept, audio->rate, rate);
    kept = {};
    // The pause is zeros at the output rate: at 48000 Hz, a full stop's 160 ms adds 7680 samples.
    out.resize(out.size() + static_cast<std::size_t>(rate) * pause_ms(segment.text) / 1000, 0.f);
    out.shrink_to_fit();
    mixer::MixerItem chunk;
    chunk.samples = std::move(out);
    chunk.id = segment.id;
    chunk.generation = segment.generation;
    ctx.push(std::move(chunk), segment.generation);
  }
}

std::thread spawn(std::unique_ptr<Synthesizer> synth, RequestReceiver requests, SynthContext ctx) {
  // The lambda is mutable so that its captures can be moved on into run. The caller must join or
  // detach the returned thread, as destroying a joinable std::thread ends the process.
  return std::thread([synth = std::move(synth), requests = std::move(requests), ctx = std::move(ctx)]() mutable {
    pthread_setname_np(pthread_self(), "voice-tts");
    run(std::move(synth), std::move(requests), std::move(ctx));
  });
}

}  // namespace paperloom_lib::voice::synth
