#pragma once

// A running voice session: its microphone and speaker streams, the state its
// threads share, the control messages its DSP thread reads, and the DSP thread
// itself ("voice-dsp"), which conditions the microphone against the speaker,
// drives turn taking, hands utterances to recognition and, when the session
// ends, shuts its other threads down in order.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/voice/asr.h"
#include "app/voice/audio_io.h"
#include "app/voice/mixer.h"
#include "app/voice/resample.h"
#include "app/voice/speaker.h"
#include "app/voice/synth.h"
#include "app/voice/types.h"

namespace paperloom_lib::voice::session {

using types::VoiceDeviceInfo;
using types::VoiceEventSink;
using types::VoiceSessionInfo;
using types::VoiceSessionMode;

// ---- devices ----------------------------------------------------------------

struct ChosenDevices {
  VoiceDeviceInfo input;
  std::optional<VoiceDeviceInfo> output;
  bool speakers = false;
};

// Runs the session's device choice again with the requests it started with.
using DeviceChooser = std::function<std::expected<ChosenDevices, std::string>()>;

// ---- shared state ---------------------------------------------------------------

struct StopMsg {
  std::string reason;
};
struct ListeningMsg {
  bool on = false;
};
struct CueMsg {
  cues::VoiceCue cue = cues::VoiceCue::Listening;
};
using SessionControl = std::variant<StopMsg, ListeningMsg, CueMsg>;

// An unbounded queue of control messages: commands never wait on the session.
class ControlChannel {
 public:
  void send(SessionControl m) {
    std::lock_guard g(mu_);
    queue_.push_back(std::move(m));
  }
  std::optional<SessionControl> try_recv() {
    std::lock_guard g(mu_);
    if (queue_.empty()) return std::nullopt;
    SessionControl m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::deque<SessionControl> queue_;
};

struct SessionStats {
  std::optional<double> erle_db;
  double echo_in = 0, echo_out = 0;
  std::uint64_t echo_frames = 0;
  float residual_db = 0.f;
  float latency_in_ms = 0.f, latency_out_ms = 0.f;
};

struct SessionShared {
  std::shared_ptr<ControlChannel> control = std::make_shared<ControlChannel>();
  std::shared_ptr<mixer::MixerShared> mixer;
  std::mutex segment_mu;
  std::unordered_map<std::uint32_t, std::string> segment_ids;
  std::shared_ptr<asr::Vocabulary> vocabulary = std::make_shared<asr::Vocabulary>();
  std::atomic<bool> drain_requested{false};
  std::mutex stats_mu;
  SessionStats stats;
  std::shared_ptr<synth::CancelToken> cancel = std::make_shared<synth::CancelToken>();
  // The synthesis thread's request queue while that thread runs; dropped (which
  // closes the queue) when the session stops.
  std::mutex synth_mu;
  std::optional<synth::RequestSender> synth_tx;
  std::mutex input_mu;
  std::condition_variable input_cv;
  bool input_closed = false;
  std::atomic<std::uint32_t> next_segment_id{1};
};

// ---- set-up ------------------------------------------------------------------------

struct SessionSetup {
  std::string session_id;
  VoiceDeviceInfo input;
  std::string vocabulary;
  std::optional<VoiceDeviceInfo> output;
  std::optional<std::filesystem::path> silero_model;
  std::optional<std::vector<std::string>> wake_phrases;
  DeviceChooser chooser;
  asr::RecognizerFactory recognizer_loader;  // empty in meter mode
  std::unique_ptr<synth::Synthesizer> synthesizer;  // conversation with an installed voice only
  std::uint32_t end_silence_ms = 700;
  bool speakers = false;
  bool barge_in = false;
  bool cues = false;
  VoiceSessionMode mode = VoiceSessionMode::Conversation;
  // Sees each raw microphone frame (160 samples at 16 kHz) on the DSP thread as
  // the loop takes it up; empty in the application. Tests listen with it, or
  // hold the loop back.
  std::function<void(std::span<const float>)> frame_hook;
};

class Session {
 public:
  // Opens the streams, picks the speech detector and starts the DSP thread.
  static std::expected<std::pair<std::shared_ptr<Session>, VoiceSessionInfo>, std::string> start(SessionSetup setup,
                                                                                                  VoiceEventSink sink);
  ~Session();

  bool finished() const;
  // True once the DSP thread has released the microphone; false when `limit` passes first.
  bool wait_input_closed(std::chrono::milliseconds limit) const;
  void end_speech();
  void speak(const std::vector<types::VoiceSegment>& segments);
  void set_vocabulary(std::string text);
  void stop_speech();
  void send(SessionControl m) { shared_->control->send(std::move(m)); }

  VoiceSessionMode mode() const { return mode_; }
  const std::shared_ptr<SessionShared>& shared() const { return shared_; }

 private:
  Session() = default;
  std::shared_ptr<SessionShared> shared_;
  mutable std::mutex thread_mu_;
  std::thread dsp_thread_;
  std::shared_ptr<std::atomic<bool>> dsp_done_ = std::make_shared<std::atomic<bool>>(false);
  VoiceSessionMode mode_ = VoiceSessionMode::Conversation;
};

// The end-of-session log line's numbers: echo suppression and ERLE in whole dB
// when there is a measurement.
std::string session_summary(const SessionStats& stats);

}  // namespace paperloom_lib::voice::session
