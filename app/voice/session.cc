/*
 * Runs a voice session on a DSP thread. Session::start opens the devices and hands them to that
 * thread in a DspInit; afterwards speech requests, vocabulary and control messages reach it and
 * its workers through SessionShared. The loop in Dsp::run empties the audio rings, feeds the
 * loudspeaker's frames and then the microphone's to the echo canceller, and passes windows of
 * cleaned sound to the turn-taking. The actions that come back become events, recognition jobs and
 * mixer changes in handle. Shutdown closes the microphone first and sends Stopped after the
 * recognition and synthesis threads have ended.
 */
#include "app/voice/session.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "app/voice/aec.h"
#include "app/voice/turns.h"
#include "app/voice/vad.h"
#include "core/log.h"

namespace paperloom_lib::voice::session {
namespace {

using namespace std::chrono_literals;
namespace event = types::event;

constexpr std::string_view kTarget = "paperloom_lib::voice::session";
// 10 ms at 16 kHz: the step in which the far end and the microphone are both processed.
constexpr std::size_t kFrame = 160;
constexpr std::size_t kHistory = 19200;  // 1.2 s at 16 kHz
// The microphone's samples the loop has not processed yet wait in `mic16_`, up
// to 30 s of them: a loop starved for a while (a busy machine) works them off
// afterwards instead of losing what was said. The capture ring keeps as much
// again (audio_io.h) for a loop that does not even take from it for a while;
// past both bounds the ring drops the newest samples, and the session says so.
constexpr std::size_t kBacklog = 30 * 16000;
// Frames processed between two intakes while the loop is behind: one, so the
// ring is emptied after every 10 ms of audio however long a frame took (a frame
// held up for a second on a starved machine must not cost the ring its samples).
constexpr std::size_t kSliceFrames = 1;

// Linux refuses names of more than 15 characters, and the result is not looked at here;
// "voice-devices", the longest name passed in this file, has 13.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The squares are summed in double, so small samples still count in a long sum. An empty span
// gives 0 instead of a division by zero.
float rms_of(std::span<const float> s) {
  double sq = 0;
  for (float v : s) sq += static_cast<double>(v) * v;
  return s.empty() ? 0.f : static_cast<float>(std::sqrt(sq / static_cast<double>(s.size())));
}

SessionMode turn_mode(VoiceSessionMode m) {
  switch (m) {
    case VoiceSessionMode::Conversation: return SessionMode::Conversation;
    case VoiceSessionMode::Wake: return SessionMode::Wake;
    case VoiceSessionMode::Meter: return SessionMode::Meter;
  }
  // Reached only by a value that matches no enumerator, which then counts as conversation.
  return SessionMode::Conversation;
}

// An origin that still lies ahead gives 0: cast to unsigned, a negative gap would become an
// enormous time.
std::uint64_t ns_since(std::chrono::steady_clock::time_point origin) {
  const auto d = std::chrono::steady_clock::now() - origin;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The names of the devices in use. The DSP thread writes them after a reopen while the watcher
// compares against them, so both take the mutex.
struct WatchNames {
  std::mutex mu;
  std::string input;
  std::optional<std::string> output;
};

// The device watcher ("voice-devices"): compares a fresh device choice with the
// devices in use every two seconds and raises a flag; it never reopens anything.
struct DeviceWatch {
  // The thread gets its own copies of these pointers and no pointer to the DeviceWatch itself.
  std::shared_ptr<std::atomic<bool>> changed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;

  static std::unique_ptr<DeviceWatch> spawn(DeviceChooser chooser, std::shared_ptr<WatchNames> names, bool outputs) {
    auto w = std::make_unique<DeviceWatch>();
    try {
      w->thread = std::thread([chooser = std::move(chooser), names, outputs, changed = w->changed, stop = w->stop] {
        name_thread("voice-devices");
        audio_io::QuietAlsa quiet;
        auto last = std::chrono::steady_clock::now();
        // The loop sleeps in steps of 100 ms although it compares every two seconds, so the join
        // in the destructor waits for one step, or for a chooser call in progress, and not for the
        // whole interval.
        while (!stop->load()) {
          std::this_thread::sleep_for(100ms);
          if (stop->load()) break;
          if (std::chrono::steady_clock::now() - last < 2s) continue;
          last = std::chrono::steady_clock::now();
          if (!chooser) continue;
          auto chosen = chooser();
          // A failed choice raises no flag. A device that is really gone shows in its stream's own
          // lost flag, which run reads separately.
          if (!chosen) continue;
          std::lock_guard g(names->mu);
          bool differs = chosen->input.name != names->input;
          // Outside conversation mode no speaker is open, so a new default output must not cause a
          // reopen.
          if (outputs) {
            const std::optional<std::string> out =
                chosen->output ? std::optional<std::string>(chosen->output->name) : std::nullopt;
            differs = differs || out != names->output;
          }
          if (differs) changed->store(true);
        }
      });
    } catch (const std::system_error& e) {
      paperloom_core::log::warn(kTarget, std::string("the voice session runs without a device watcher: ") + e.what());
      // The session goes on without a watcher, so run tests the pointer before it reads the flag.
      return nullptr;
    }
    return w;
  }
  // The stop flag has to be set before the join, or the loop would never end. After a failed
  // thread start there is nothing to join.
  ~DeviceWatch() {
    stop->store(true);
    if (thread.joinable()) thread.join();
  }
};

// An echo canceller for loudspeakers, or none when its engine could not be
// opened or made: an inactive one must not be reported, nor relied on, as working.
std::unique_ptr<aec::EchoCanceller> working_canceller() {
  auto echo = std::make_unique<aec::EchoCanceller>();
  if (!echo->active()) return nullptr;
  return echo;
}

// Everything Session::start built for the DSP thread.
struct DspInit {
  SessionSetup setup;
  std::shared_ptr<SessionShared> shared;
  std::optional<audio_io::InputStream> input;
  std::optional<SpeakerStream> speaker;
  std::unique_ptr<vad::SpeechDetector> detector;
  std::unique_ptr<aec::EchoCanceller> echo;
  TurnSettings tuning;
  VoiceEventSink sink;
  // Conversation mode: the synthesis thread's side of the channel whose sender
  // Session::start already put in place, so speech asked for as soon as the
  // session exists waits for that thread instead of being dropped.
  std::optional<synth::RequestReceiver> synth_requests;
};

// Built, run and destroyed on the DSP thread, so its plain fields need no lock; what the other
// threads use as well is held through shared pointers.
class Dsp {
 public:
  explicit Dsp(DspInit init);
  void run();

 private:
  void handle();
  void update_stats();
  void intake();
  void report_drops();
  void far_end();
  void capture(std::size_t max_frames);
  void playback_events();
  bool control();  // false: shut down (reason_ set)
  bool reopen();   // false: shut down
  void cut_speech_for_reopen();
  void shutdown();
  bool playback_now() const;

  SessionSetup setup_;
  std::shared_ptr<SessionShared> shared_;
  VoiceEventSink sink_;
  std::unique_ptr<aec::EchoCanceller> echo_;
  bool aec_active_ = false;
  std::optional<audio_io::InputStream> input_;
  resample::StreamResampler input_resampler_;
  std::optional<OutputParts> output_;
  std::vector<float> mic16_, far16_, scratch_;
  std::array<float, kFrame> last_frame_{};
  TurnTaking turn_;
  std::unique_ptr<vad::SpeechDetector> detector_;
  std::vector<DspAction> actions_;
  std::vector<float> window_;
  std::vector<float> history_;
  // Set as soon as one frame gathered for the current window was captured during playback, and
  // cleared when that window is handed on.
  bool playback_in_window_ = false;
  bool listening_ = true;
  float mic_peak_ = 0.f, far_peak_ = 0.f;
  std::uint64_t level_samples_ = 0;
  // Sums of squared samples before and after cancellation, kept for the whole session;
  // session_summary turns their ratio into decibels.
  double echo_in_ = 0, echo_out_ = 0;
  std::uint64_t echo_frames_ = 0;
  // Mixer events already taken from the ring whose time, at_ns, may not have come yet.
  std::deque<mixer::MixerEvent> events_;
  std::optional<std::uint32_t> current_segment_;
  VoiceDeviceInfo input_info_;
  std::optional<VoiceDeviceInfo> output_info_;
  bool speakers_ = false;
  std::shared_ptr<WatchNames> watch_names_ = std::make_shared<WatchNames>();
  std::unique_ptr<DeviceWatch> watch_;
  std::shared_ptr<mixer::SpeechSlot> slot_ = std::make_shared<mixer::SpeechSlot>();
  std::shared_ptr<asr::AsrQueue> queue_ = std::make_shared<asr::AsrQueue>();
  std::shared_ptr<std::atomic<bool>> partial_abort_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> recognition_failed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> synth_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread asr_thread_, tts_thread_;
  std::string reason_;
  VoiceSessionMode mode_;
  bool cues_;
  // Microphone samples the ring dropped: counted so far, and not yet reported.
  std::uint64_t drops_seen_ = 0, drops_unreported_ = 0;
  bool listened_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_drop_report_;
};

// Members are initialised in the order they are declared: input_ must stand before
// input_resampler_, which reads its rate, and setup_ before mode_ and cues_, which read from it.
// Without an input both rates are 16000 and the resampler just passes samples through.
Dsp::Dsp(DspInit init)
    : setup_(std::move(init.setup)),
      shared_(std::move(init.shared)),
      sink_(std::move(init.sink)),
      echo_(std::move(init.echo)),
      input_(std::move(init.input)),
      input_resampler_(input_ ? input_->sample_rate : 16000, 16000),
      turn_(init.tuning),
      detector_(std::move(init.detector)),
      mode_(setup_.mode),
      cues_(setup_.cues) {
  std::optional<synth::RequestReceiver> synth_requests = std::move(init.synth_requests);
  // A canceller that could not be made cancels nothing: the turn-taking must not
  // count on it.
  if (echo_ && !echo_->active()) echo_.reset();
  aec_active_ = echo_ != nullptr;
  speakers_ = setup_.speakers;
  input_info_ = setup_.input;
  output_info_ = setup_.output;
  // 2. The speaker's speech goes through the slot.
  if (init.speaker) output_ = attach_output(*slot_, std::move(*init.speaker));
  // 3.
  sink_(event::Status{mode_ == VoiceSessionMode::Meter ? "ready" : "loading"});
  // 5. Recognition.
  if (setup_.recognizer_loader) {
    std::optional<std::vector<std::string>> phrases;
    // In the other modes the optional stays empty; in wake mode a setup without phrases falls back
    // to a list of one.
    if (mode_ == VoiceSessionMode::Wake) phrases = setup_.wake_phrases.value_or(std::vector<std::string>{"orvanta"});
    try {
      asr_thread_ = std::thread([loader = std::move(setup_.recognizer_loader), queue = queue_, abort = partial_abort_,
                                 phrases = std::move(phrases), vocabulary = shared_->vocabulary, sink = sink_,
                                 failed = recognition_failed_]() mutable {
        name_thread("voice-asr");
        asr::run(std::move(loader), queue, abort, std::move(phrases), vocabulary, sink, failed);
      });
    } catch (const std::system_error& e) {
      sink_(event::Error{std::string("Couldn't start speech recognition: ") + e.what(), true});
      // The first pass of run finds this flag and ends the session with the reason "error", so a
      // failure here needs no other way out of the constructor.
      recognition_failed_->store(true);
    }
    setup_.recognizer_loader = nullptr;
  }
  // 6. Synthesis, in conversation mode (without a synthesiser the thread
  // still drains, and says once that no voice is installed).
  if (mode_ == VoiceSessionMode::Conversation && synth_requests) {
    try {
      tts_thread_ = synth::spawn(std::move(setup_.synthesizer), std::move(*synth_requests),
                                 synth::SynthContext{shared_->mixer, slot_, shared_->cancel, synth_stop_, sink_});
    } catch (const std::system_error& e) {
      sink_(event::Error{std::string("Couldn't start speech output: ") + e.what(), false});
      std::lock_guard g(shared_->synth_mu);
      // Without a sender, speak and end_speech return at once instead of queueing requests that no
      // thread would take. The session itself continues, as the false in the error event says.
      shared_->synth_tx.reset();
    }
  }
  // 7. The device watcher.
  watch_names_->input = input_info_.name;
  if (mode_ == VoiceSessionMode::Conversation && output_info_) watch_names_->output = output_info_->name;
  watch_ = DeviceWatch::spawn(setup_.chooser, watch_names_, mode_ == VoiceSessionMode::Conversation);
  // 8.
  mic16_.reserve(4096);
  far16_.reserve(4096);
  actions_.reserve(16);
  window_.reserve(kWindow * 2);
  history_.reserve(kHistory * 2);
}

// Playback counts for another 300 ms after the last audible sound, because sound already handed on
// can still be in the device or the room. If that sound was at 5.0 s on the mixer's clock, the
// answer stays true until 5.3 s. Both times are nanoseconds since the mixer was created.
bool Dsp::playback_now() const {
  if (!output_) return false;
  const auto& m = *shared_->mixer;
  if (m.playing.load()) return true;
  return ns_since(m.created) < m.last_audible_ns.load() + 300'000'000ull;
}

// The ways out of this loop set reason_ first, because shutdown sends it with Stopped. Control
// messages come before the device checks, so a stop that is already waiting does not have to sit
// through a reopen.
void Dsp::run() {
  auto stats_clock = std::chrono::steady_clock::now();
  while (true) {
    if (!control()) break;
    if (recognition_failed_->load()) {
      reason_ = "error";
      break;
    }
    const bool mic_lost = input_ && input_->status && input_->status->lost.load();
    const bool out_lost = output_ && output_->stream.status && output_->stream.status->lost.load();
    // The exchange takes the flag down while reading it, so one report leads to one reopen. The
    // watcher raises it again if the names still differ later.
    const bool changed = watch_ && watch_->changed->exchange(false);
    if (mic_lost || out_lost || changed) {
      if (!reopen()) break;
    }
    intake();
    report_drops();
    // The far end goes before the microphone: the canceller has to know what was played before it
    // gets the frame that may contain its echo.
    far_end();
    capture(kSliceFrames);
    playback_events();
    if (std::chrono::steady_clock::now() - stats_clock >= 500ms) {
      stats_clock = std::chrono::steady_clock::now();
      update_stats();
    }
    // Behind the microphone: go on at once and catch up.
    if (mic16_.size() >= kFrame) continue;
    // sleep_for resumes after signals until the whole time has passed.
    std::this_thread::sleep_for(output_ ? 5ms : 10ms);
  }
  shutdown();
}

// Takes the waiting messages in order. A stop returns at once and leaves whatever stands behind it
// unread.
bool Dsp::control() {
  while (auto m = shared_->control->try_recv()) {
    if (auto* stop = std::get_if<StopMsg>(&*m)) {
      reason_ = stop->reason;
      return false;
    }
    if (auto* l = std::get_if<ListeningMsg>(&*m)) {
      // Only a change acts: a repeated message must not reset the turn-taking. Switching off
      // resets it, and handle then passes on whatever actions that reset produced.
      if (l->on != listening_) {
        listening_ = l->on;
        if (!listening_) turn_.reset(actions_);
        handle();
      }
      continue;
    }
    if (auto* c = std::get_if<CueMsg>(&*m)) {
      // A cue that finds its ring full is dropped; the loop must not wait for the speaker.
      if (cues_ && output_) (void)output_->rings.cues.push_one(static_cast<std::uint8_t>(c->cue));
    }
  }
  return true;
}

void Dsp::intake() {
  if (input_) {
    // Only as much as the backlog has room for; the rest waits in the ring.
    const std::size_t room16 = mic16_.size() < kBacklog ? kBacklog - mic16_.size() : 0;
    // The backlog is counted at 16 kHz and the ring at the device's rate: with 16,000 places free
    // and a 48 kHz microphone, up to 48,000 samples may be taken. Multiplying first keeps the
    // integer division from losing the ratio.
    const std::size_t room = room16 * input_->sample_rate / 16000;
    scratch_.resize(std::min(room, input_->samples.size()));
    // The first resize sets how many samples may be taken, the second cuts the buffer to how many
    // the ring gave.
    scratch_.resize(input_->samples.pop(scratch_));
    if (!scratch_.empty()) input_resampler_.process(scratch_, mic16_);
  }
  if (output_) {
    auto& rings = output_->rings;
    // The buffer still holds microphone samples, and drain_into appends; without the clear they
    // would enter the far end.
    scratch_.clear();
    rings.far_end.drain_into(scratch_);
    if (!scratch_.empty()) output_->far_end_resampler.process(scratch_, far16_);
    mixer::MixerEvent ev;
    while (rings.events.pop_one(ev)) events_.push_back(ev);
    // The speaker's callback never frees: what it hands back is freed here.
    mixer::MixerItem item;
    while (rings.returned.pop_one(item)) item = mixer::MixerItem{};
  }
}

void Dsp::report_drops() {
  if (!input_) return;
  const std::uint64_t dropped = input_->samples.dropped();
  // What the ring could not keep before the loop first listened (the stream
  // runs while the session loads its detector) was never the session's to hear.
  if (!listened_) {
    listened_ = true;
    drops_seen_ = dropped;
  }
  // The ring's counter only grows, so the difference is what was lost since the last look. It is
  // gathered even when no report is due, and joins the next one.
  if (dropped > drops_seen_) {
    drops_unreported_ += dropped - drops_seen_;
    drops_seen_ = dropped;
  }
  if (drops_unreported_ == 0) return;
  // At most one report a second, with what was lost since the last one.
  const auto now = std::chrono::steady_clock::now();
  if (last_drop_report_ && now - *last_drop_report_ < 1s) return;
  last_drop_report_ = now;
  // The ring drops samples before they are resampled, so the device's rate gives the time: 24,000
  // lost samples at 48 kHz are 0.5 s. The lower bound of 1 guards the division.
  const double seconds = static_cast<double>(drops_unreported_) / std::max<std::uint32_t>(input_->sample_rate, 1);
  drops_unreported_ = 0;
  const std::string text =
      fmt::format("The voice session could not keep up with the microphone: {:.1f} s of sound were lost.", seconds);
  paperloom_core::log::warn(kTarget, text);
  sink_(event::Error{text, false});
}

// Takes whole frames and leaves the rest for the next pass: of 400 samples, two frames are used
// and 80 stay. far_peak_ gathers the loudest frame until capture sends a level and clears it.
void Dsp::far_end() {
  std::size_t at = 0;
  for (; at + kFrame <= far16_.size(); at += kFrame) {
    std::span<const float> frame(far16_.data() + at, kFrame);
    if (echo_) (void)echo_->render(frame);
    const float rms = rms_of(frame);
    turn_.push_far_rms(rms);
    far_peak_ = std::max(far_peak_, rms);
  }
  far16_.erase(far16_.begin(), far16_.begin() + static_cast<std::ptrdiff_t>(at));
}

void Dsp::capture(std::size_t max_frames) {
  std::size_t at = 0;
  std::array<float, kFrame> cleaned{};
  for (std::size_t frames = 0; frames < max_frames && at + kFrame <= mic16_.size(); ++frames, at += kFrame) {
    std::span<const float> raw(mic16_.data() + at, kFrame);
    if (setup_.frame_hook) setup_.frame_hook(raw);
    const bool playback = playback_now();
    bool took = false;
    if (echo_) took = echo_->capture(raw, cleaned);
    // Without a canceller, or when it did not take the frame, the raw samples go on as they are.
    if (!took) std::copy(raw.begin(), raw.end(), cleaned.begin());
    last_frame_ = cleaned;
    // Only frames with playback and without detected speech are measured: the user's own voice is
    // no echo, and would make the suppression look smaller than it is.
    if (echo_ && playback && !turn_.speaking()) {
      for (std::size_t i = 0; i < kFrame; ++i) {
        echo_in_ += static_cast<double>(raw[i]) * raw[i];
        echo_out_ += static_cast<double>(cleaned[i]) * cleaned[i];
      }
      ++echo_frames_;
    }
    mic_peak_ = std::max(mic_peak_, rms_of(cleaned));
    level_samples_ += kFrame;
    // 800 samples are 50 ms, so one level goes out for every five frames, with the loudest frame
    // of either side.
    if (level_samples_ >= 800) {
      actions_.emplace_back(action::Level{types::level_of(mic_peak_), types::level_of(far_peak_)});
      mic_peak_ = far_peak_ = 0.f;
      level_samples_ = 0;
    }
    // A meter needs nothing but the levels, so the history, the detector and the turn-taking are
    // left out.
    if (mode_ != VoiceSessionMode::Meter) {
      history_.insert(history_.end(), cleaned.begin(), cleaned.end());
      // Trimmed only at 38,400 samples, back to the newest 19,200. The move then happens once in
      // 120 frames instead of on each of them.
      if (history_.size() >= 2 * kHistory)
        history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(kHistory));
      window_.insert(window_.end(), cleaned.begin(), cleaned.end());
      playback_in_window_ = playback_in_window_ || playback;
      if (window_.size() >= kWindow) {
        // What the newest frame brought beyond the window. These samples stay in window_ as the
        // start of the next one, and are left off the history so that it ends where the window
        // ends.
        const std::size_t rest = window_.size() - kWindow;
        const bool played = playback_in_window_;
        playback_in_window_ = false;
        std::span<const float> w(window_.data(), kWindow);
        // Without a detector the probability is 0, which reads as no speech.
        const float p = detector_ ? detector_->probability(w) : 0.f;
        // The history as of the window's last sample, at most 1.2 s of it.
        std::span<const float> hist(history_.data(), history_.size() - rest);
        if (hist.size() > kHistory) hist = hist.subspan(hist.size() - kHistory);
        turn_.step(w, p, played, aec_active_, listening_, hist, actions_);
        window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(kWindow));
      }
    }
    handle();
  }
  mic16_.erase(mic16_.begin(), mic16_.begin() + static_cast<std::ptrdiff_t>(at));
}

// Carries out the collected actions in order and empties the list. Its callers run it right after
// the step or reset that filled the list, so that events leave in the order they arose.
void Dsp::handle() {
  for (auto& a : actions_) {
    if (auto* s = std::get_if<action::SpeechStart>(&a)) {
      sink_(event::SpeechStart{s->during_playback});
    } else if (auto* d = std::get_if<action::Duck>(&a)) {
      shared_->mixer->ducked.store(d->on);
      sink_(event::Duck{d->on});
    } else if (std::holds_alternative<action::BargeIn>(a)) {
      // speak stamps its segments with the generation of the moment, so raising it marks what was
      // asked for before as outdated. The drain request goes too, or the interrupted speech could
      // still be announced as drained.
      shared_->mixer->generation.fetch_add(1);
      shared_->cancel->cancel();
      shared_->drain_requested.store(false);
      sink_(event::BargeIn{});
    } else if (auto* p = std::get_if<action::Partial>(&a)) {
      queue_->offer_partial(std::move(p->utterance));
    } else if (auto* f = std::get_if<action::Final>(&a)) {
      if (mode_ == VoiceSessionMode::Conversation) {
        sink_(event::SpeechEnd{});
        queue_->push_final(*partial_abort_, std::move(f->utterance));
      } else if (mode_ == VoiceSessionMode::Wake) {
        // Wake mode recognises only utterances of 300 to 5,000 ms that were not capped: 8,000
        // samples are 500 ms and pass, 4,000 are 250 ms and are dropped. No SpeechEnd is sent in
        // this mode.
        const std::size_t ms = f->utterance.samples.size() * 1000 / 16000;
        if (!f->capped && ms >= 300 && ms <= 5000) queue_->push_final(*partial_abort_, std::move(f->utterance));
      }
    } else if (auto* l = std::get_if<action::Level>(&a)) {
      if (mode_ != VoiceSessionMode::Wake) sink_(event::Level{l->mic, l->out});
    }
  }
  // Needed because handle runs again after the next frame and would otherwise repeat these
  // actions, with utterances already moved away.
  actions_.clear();
}

void Dsp::playback_events() {
  if (!output_ && events_.empty()) return;
  const std::uint64_t now = ns_since(shared_->mixer->created);
  // Events are held until their time on the mixer's clock has come, so a segment is announced when
  // it is due and not when it was mixed. Only the front is tested, which keeps their order.
  while (!events_.empty() && events_.front().at_ns <= now) {
    const mixer::MixerEvent ev = events_.front();
    events_.pop_front();
    switch (ev.kind) {
      case mixer::MixerEventKind::Started: {
        current_segment_ = ev.id;
        std::optional<std::string> id;
        {
          // The lock covers just the lookup; the sink is called after it is released. Started
          // leaves the entry in place, because Finished still needs it and is the one to remove
          // it.
          std::lock_guard g(shared_->segment_mu);
          if (auto it = shared_->segment_ids.find(ev.id); it != shared_->segment_ids.end()) id = it->second;
        }
        if (id) sink_(event::SegmentStart{*id});
        break;
      }
      case mixer::MixerEventKind::Finished: {
        // Another segment may already have become the current one, so the field is cleared only if
        // it still names the finished one.
        if (current_segment_ == ev.id) current_segment_.reset();
        std::optional<std::string> id;
        {
          std::lock_guard g(shared_->segment_mu);
          if (auto it = shared_->segment_ids.find(ev.id); it != shared_->segment_ids.end()) {
            id = std::move(it->second);
            shared_->segment_ids.erase(it);
          }
        }
        if (id) sink_(event::SegmentEnd{*id});
        break;
      }
      case mixer::MixerEventKind::Drained:
        // The exchange lets one request give at most one SpeechDrained. If the mixer runs dry with
        // no request open, nothing is sent.
        if (shared_->drain_requested.exchange(false)) sink_(event::SpeechDrained{});
        break;
    }
  }
}

void Dsp::update_stats() {
  const std::uint32_t in = input_ && input_->status ? input_->status->latency_us.load() : 0;
  const std::uint32_t out = output_ && output_->stream.status ? output_->stream.status->latency_us.load() : 0;
  // The echo's path is both latencies together, in whole milliseconds: 12,000 µs in and 30,000 µs
  // out give 42.
  if (echo_) echo_->set_delay_ms((in + out) / 1000);
  std::lock_guard g(shared_->stats_mu);
  auto& s = shared_->stats;
  s.erle_db = std::nullopt;
  if (echo_)
    if (auto e = echo_->erle_db()) s.erle_db = *e;
  s.echo_in = echo_in_;
  s.echo_out = echo_out_;
  s.echo_frames = echo_frames_;
  s.residual_db = turn_.erl_baseline();
  s.latency_in_ms = static_cast<float>(in) / 1000.f;
  s.latency_out_ms = static_cast<float>(out) / 1000.f;
}

// Ends the current speech as far as the listener can tell. With the output closed and the waiting
// events cleared, the usual Finished and Drained will not arrive, so SegmentEnd for the playing
// segment and an awaited SpeechDrained are sent from here.
void Dsp::cut_speech_for_reopen() {
  {
    std::lock_guard g(slot_->mu);
    slot_->chunks.reset();
  }
  output_.reset();
  shared_->mixer->generation.fetch_add(1);
  shared_->cancel->cancel();
  // The closed stream can no longer bring these back down. A playing flag left true would make
  // playback_now report sound as soon as a new output is attached.
  shared_->mixer->queued.store(0);
  shared_->mixer->playing.store(false);
  if (current_segment_) {
    const std::uint32_t n = *current_segment_;
    current_segment_.reset();
    std::optional<std::string> id;
    {
      std::lock_guard g(shared_->segment_mu);
      if (auto it = shared_->segment_ids.find(n); it != shared_->segment_ids.end()) {
        id = std::move(it->second);
        shared_->segment_ids.erase(it);
      }
    }
    if (id) sink_(event::SegmentEnd{*id});
  }
  if (shared_->drain_requested.exchange(false)) sink_(event::SpeechDrained{});
  events_.clear();
}

// Replaces the microphone and, in conversation mode, the speaker as well, even if only one of them
// was lost or changed. A failure is final: it sends an error, sets the reason to "device-lost" and
// answers false, which ends run.
bool Dsp::reopen() {
  auto chosen = setup_.chooser ? setup_.chooser() : std::unexpected(std::string("no device choice"));
  if (!chosen) {
    sink_(event::Error{"No microphone is available.", true});
    reason_ = "device-lost";
    return false;
  }
  // The old stream closes before the new one opens, since a device may admit only one at a time.
  input_.reset();
  const bool conversation = mode_ == VoiceSessionMode::Conversation;
  if (conversation) cut_speech_for_reopen();
  auto in = audio_io::open_input(chosen->input.name);
  if (!in) {
    sink_(event::Error{in.error(), true});
    reason_ = "device-lost";
    return false;
  }
  input_ = std::move(*in);
  // The new ring counts its drops from zero; with this cleared, report_drops takes that count as
  // its new starting point instead of comparing it with the old stream's.
  listened_ = false;
  input_resampler_ = resample::StreamResampler(input_->sample_rate, 16000);
  // Samples of the old devices must not be joined to those of the new ones.
  mic16_.clear();
  far16_.clear();
  speakers_ = false;
  if (conversation && chosen->output) {
    auto out = open_speaker(chosen->output->name, shared_->mixer);
    if (!out) {
      sink_(event::Error{out.error(), true});
      reason_ = "device-lost";
      return false;
    }
    output_ = attach_output(*slot_, std::move(*out));
    speakers_ = chosen->speakers;
  }
  // Both states have to be read before turn_.reset below changes them. If someone was speaking and
  // playback was not ducked, SpeechEnd and an empty Partial follow, so the unfinished text does
  // not stay on display.
  const bool was_speaking = turn_.speaking();
  const bool discarded = conversation && was_speaking && !turn_.ducking();
  turn_.reset(actions_);
  // The canceller is made anew, and the echo baseline forgotten, because what was learned belongs
  // to the old devices and the path between them. Headphones get none.
  echo_ = speakers_ ? working_canceller() : nullptr;
  aec_active_ = echo_ != nullptr;
  turn_.forget_echo();
  if (detector_) detector_->reset();
  window_.clear();
  playback_in_window_ = false;
  handle();
  if (discarded) {
    sink_(event::SpeechEnd{});
    sink_(event::Partial{std::string()});
  }
  input_info_ = chosen->input;
  output_info_ = conversation ? chosen->output : std::nullopt;
  {
    // The watcher compares with these names. Left at the old ones, they would make it raise its
    // flag again at its next comparison, and the devices would be reopened over and over.
    std::lock_guard g(watch_names_->mu);
    watch_names_->input = input_info_.name;
    watch_names_->output = output_info_ ? std::optional<std::string>(output_info_->name) : std::nullopt;
  }
  sink_(event::Devices{input_info_, output_info_, speakers_ ? "speakers" : "headphones"});
  return true;
}

// The order matters: the statistics are read while the streams still exist, the microphone closes
// before the slow part, the workers are told to end before they are joined, and the output closes
// when synthesis can no longer send to it.
void Dsp::shutdown() {
  update_stats();
  input_.reset();
  {
    std::lock_guard g(shared_->input_mu);
    // Set under the mutex that wait_input_closed holds while it tests the flag, so the
    // notification cannot fall between its test and its wait.
    shared_->input_closed = true;
  }
  shared_->input_cv.notify_all();
  {
    SessionStats s;
    {
      std::lock_guard g(shared_->stats_mu);
      s = shared_->stats;
    }
    paperloom_core::log::info(kTarget, "voice session ended: " + session_summary(s));
  }
  watch_.reset();
  // Both workers get their signals before the first join; otherwise the join could wait for a
  // thread that nobody had told to end.
  synth_stop_->store(true);
  shared_->cancel->cancel();
  {
    std::lock_guard g(shared_->synth_mu);
    shared_->synth_tx.reset();
  }
  queue_->close(*partial_abort_);
  if (tts_thread_.joinable()) tts_thread_.join();
  if (asr_thread_.joinable()) asr_thread_.join();
  {
    std::lock_guard g(slot_->mu);
    slot_->chunks.reset();
  }
  output_.reset();
  // Both workers hold a copy of the sink but have ended by now, so neither can send an event after
  // this one.
  sink_(event::Stopped{reason_});
  echo_.reset();
  detector_.reset();
}

}  // namespace

std::string session_summary(const SessionStats& s) {
  auto whole = [](std::optional<double> v) { return v ? fmt::format("{}", std::lround(*v)) : std::string("none"); };
  std::optional<double> suppression;
  // These are energies, hence 10 and not 20 times the logarithm: 100 in and 1 out are 20 dB. With
  // no frames measured, or nothing left after cancellation, the summary says "none".
  if (s.echo_frames > 0 && s.echo_out > 0) suppression = 10.0 * std::log10(s.echo_in / s.echo_out);
  return fmt::format("echo suppression {} dB, ERLE {} dB, residual {} dB, latency in {:.1f} ms / out {:.1f} ms",
                     whole(suppression), whole(s.erle_db), s.residual_db, s.latency_in_ms, s.latency_out_ms);
}

// Opens the devices on the caller's thread, so that a failure comes back as the result instead of
// as an event. The recogniser is started later by the Dsp constructor; the session is returned
// without waiting for it.
std::expected<std::pair<std::shared_ptr<Session>, VoiceSessionInfo>, std::string> Session::start(SessionSetup setup,
                                                                                                  VoiceEventSink sink) {
  auto mixer_state = std::make_shared<mixer::MixerShared>();
  auto input = audio_io::open_input(setup.input.name);
  if (!input) return std::unexpected(input.error());
  std::optional<SpeakerStream> output;
  if (setup.mode == VoiceSessionMode::Conversation && setup.output) {
    auto out = open_speaker(setup.output->name, mixer_state);
    if (!out) return std::unexpected(out.error());  // the microphone closes with `input`
    output = std::move(*out);
  }
  std::unique_ptr<vad::SpeechDetector> detector =
      setup.silero_model ? vad::choose_detector(*setup.silero_model) : std::make_unique<vad::EnergyVad>();
  // The detector itself is asked, because a model in the setup does not settle which kind was
  // chosen.
  const std::string vad_kind = detector->kind() == vad::DetectorKind::Silero ? "silero" : "energy";
  // The one synthesiser kind there is, Kokoro, is reported as "kokoro".
  const std::string tts_kind =
      setup.mode == VoiceSessionMode::Conversation && setup.synthesizer ? "kokoro" : "none";

  auto shared = std::make_shared<SessionShared>();
  shared->mixer = mixer_state;
  shared->vocabulary->set(setup.vocabulary);

  TurnSettings tuning;
  tuning.mode = turn_mode(setup.mode);
  // Wake mode uses a fixed 500 ms and ignores the setting.
  tuning.end_silence_ms = setup.mode == VoiceSessionMode::Wake ? 500 : setup.end_silence_ms;
  tuning.barge_in = setup.barge_in;

  std::unique_ptr<aec::EchoCanceller> echo;
  if (output && setup.speakers) echo = working_canceller();
  const bool aec = echo != nullptr;

  // Filled in here because the setup is moved into the DspInit further down, and the caller's copy
  // of these facts has to be taken before that.
  VoiceSessionInfo info;
  info.session_id = setup.session_id;
  info.input = setup.input;
  info.output = setup.mode == VoiceSessionMode::Conversation ? setup.output : std::nullopt;
  info.echo_mode = setup.speakers ? "speakers" : "headphones";
  info.aec = aec;
  info.vad = vad_kind;
  info.tts = tts_kind;

  std::shared_ptr<Session> session(new Session());
  session->shared_ = shared;
  session->mode_ = setup.mode;
  auto init = std::make_shared<DspInit>();
  init->setup = std::move(setup);
  init->shared = shared;
  init->input = std::move(*input);
  init->speaker = std::move(output);
  init->detector = std::move(detector);
  init->echo = std::move(echo);
  init->tuning = tuning;
  init->sink = std::move(sink);
  if (init->setup.mode == VoiceSessionMode::Conversation) {
    auto [tx, rx] = synth::make_request_channel();
    std::lock_guard g(shared->synth_mu);
    shared->synth_tx = std::move(tx);
    init->synth_requests = std::move(rx);
  }
  try {
    std::lock_guard g(session->thread_mu_);
    session->dsp_thread_ = std::thread([init, done = session->dsp_done_]() mutable {
      name_thread("voice-dsp");
      {
        Dsp dsp(std::move(*init));
        init.reset();
        dsp.run();
      }
      // Set after the inner block has destroyed the Dsp, so once finished sees it, the thread's
      // streams and worker threads are gone.
      done->store(true);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("Couldn't start the voice session: ") + e.what());
  }
  return std::pair{session, info};
}

Session::~Session() {
  std::lock_guard g(thread_mu_);
  // Detached instead of joined, so the destructor does not wait. The thread uses no member of
  // Session: it holds its own references to the shared state and to the done flag.
  if (dsp_thread_.joinable()) dsp_thread_.detach();
}

bool Session::finished() const {
  std::lock_guard g(thread_mu_);
  return !dsp_thread_.joinable() || dsp_done_->load();
}

bool Session::wait_input_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->input_mu);
  // The predicate also covers a microphone closed before the call, which returns at once. A false
  // result means the limit passed first.
  shared_->input_cv.wait_for(lock, limit, [&] { return shared_->input_closed; });
  return shared_->input_closed;
}

void Session::end_speech() {
  std::lock_guard g(shared_->synth_mu);
  if (!shared_->synth_tx) return;
  // Set before End is sent: the Drained event could otherwise arrive first, find no request and
  // pass unannounced.
  shared_->drain_requested.store(true);
  (void)shared_->synth_tx->send(synth::End{shared_->mixer->generation.load()});
}

void Session::speak(const std::vector<types::VoiceSegment>& segments) {
  // Held for the whole loop, so the segments of two calls do not mix and the sender cannot be
  // taken away between them.
  std::lock_guard g(shared_->synth_mu);
  if (!shared_->synth_tx) return;
  // Read once for the whole list: if stop_speech comes in between, the segments still to be sent
  // carry the old generation too.
  const std::uint32_t generation = shared_->mixer->generation.load();
  for (const auto& s : segments) {
    const std::uint32_t n = shared_->next_segment_id.fetch_add(1);
    {
      std::lock_guard ids(shared_->segment_mu);
      // Recorded before the segment is sent, so that its Started event finds the caller's id.
      shared_->segment_ids[n] = s.id;
    }
    (void)shared_->synth_tx->send(synth::Segment{s.text, n, generation});
  }
}

void Session::set_vocabulary(std::string text) { shared_->vocabulary->set(std::move(text)); }

// Takes the same steps as a barge-in but sends no event.
void Session::stop_speech() {
  shared_->mixer->generation.fetch_add(1);
  shared_->cancel->cancel();
  shared_->drain_requested.store(false);
}

}  // namespace paperloom_lib::voice::session
