#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace paperloom_testing {

// A whisper model in ggml's file format with random weights: 32 wide, one
// layer each in encoder and decoder, the English vocabulary's 51,864 tokens
// (about 4 MB). whisper.cpp loads and runs it in well under a second; what it
// "recognises" is nonsense, which is all the engine, queue and unloading
// tests need.
void write_tiny_whisper_model(const std::filesystem::path& file, std::uint32_t seed = 1);

// The Silero speech detector's model shipped by the voice engines' npm folder.
std::filesystem::path silero_model_path();

// The sentence as espeak-ng (en-us) says it, converted by sox to mono float
// samples at `rate`. Empty when either program fails.
std::vector<float> spoken(const std::string& text, unsigned rate);

// The tiny stand-in for a Kokoro model (testing/voice/tiny_kokoro.py, built by
// Debian's python3-onnx in a fraction of a second) as `dir`/`model`, and for each
// (voice, rows) a voice file "<voice>.bin" whose row r is all r/1000. The model
// gives 240 samples per input id: sin(2 pi k / 48) * (0.05 + 0.001 id) * speed
// plus the style row's first value. False when the generator fails.
bool write_tiny_kokoro(const std::filesystem::path& dir, const std::string& model,
                       const std::vector<std::pair<std::string, int>>& voices);
inline constexpr std::size_t kTinyKokoroPerToken = 240;

// `seconds` of 16 kHz noise at the given peak, from a fixed seed.
std::vector<float> noise_16k(double seconds, float peak, std::uint32_t seed = 7);

// An ALSA configuration of the test's own, installed through ALSA_CONFIG_PATH
// for the object's lifetime: the default device (and "testmic"/"testspk") is a
// microphone read from a named pipe that this object feeds and a speaker that
// writes into a named pipe that it drains. ALSA's file device has no clock of
// its own, so the feeding sets the pace: 48 kHz stereo floats, 10 ms per
// `pace`, and silence whenever nothing is queued, at 10 ms per 10 ms as a
// microphone gives it. Deterministic: what is queued reaches the microphone
// sample for sample.
class AlsaPipes {
 public:
  explicit AlsaPipes(const std::filesystem::path& dir, std::chrono::microseconds pace = std::chrono::microseconds(1000));
  ~AlsaPipes();
  AlsaPipes(const AlsaPipes&) = delete;
  AlsaPipes& operator=(const AlsaPipes&) = delete;

  // Queues mono samples at 48 kHz after what is queued already.
  void feed(std::span<const float> mono);
  void feed_silence(double seconds);
  // Whether everything queued so far has gone into the pipe.
  bool fed_all() const;
  // 48 kHz frames that went into the pipe so far.
  std::uint64_t frames_fed() const { return fed_.load(); }

 private:
  void feeder();
  void drainer();
  std::filesystem::path dir_;
  std::chrono::microseconds pace_;
  std::string saved_;
  bool had_ = false;
  int mic_fd_ = -1, spk_fd_ = -1;
  mutable std::mutex mu_;
  std::deque<float> queue_;
  std::atomic<std::uint64_t> fed_{0};
  std::atomic<bool> stop_{false};
  std::thread feed_thread_, drain_thread_;
};

// A speaker for ALSA's file device that plays at the sound's own pace. The file
// device has no clock and takes samples as fast as they come, so a stream left
// open writes its silence into a plain file at the speed of the disk. Here the
// device writes into a named pipe that this object empties into `file()` at
// `bytes_per_second` (48 kHz stereo floats by default): a full pipe holds the
// stream back as a sound card would, and the file grows by what the same
// seconds of sound hold, never more.
class PacedSpeaker {
 public:
  explicit PacedSpeaker(const std::filesystem::path& dir, std::size_t bytes_per_second = 48000 * 2 * sizeof(float));
  ~PacedSpeaker();
  PacedSpeaker(const PacedSpeaker&) = delete;
  PacedSpeaker& operator=(const PacedSpeaker&) = delete;

  // An ALSA configuration line for a playback device `name` that plays here.
  std::string device(const std::string& name) const;
  // What was played so far, as raw samples.
  const std::filesystem::path& file() const { return file_; }
  std::uint64_t bytes() const { return written_.load(); }
  // Waits (up to `within`) until what the device wrote so far has played, that
  // is, until the pipe is empty: the device's drain ends when the pipe holds
  // its last samples, a moment before they are played. False on time-out.
  bool played_all(std::chrono::milliseconds within = std::chrono::milliseconds(5000)) const;
  // The largest magnitude among the float samples played so far, read from the
  // file a block at a time once what was written has played.
  float peak() const;

 private:
  void player();
  std::filesystem::path fifo_, file_;
  std::size_t rate_;
  int in_fd_ = -1, out_fd_ = -1;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace paperloom_testing
