/*
 * Turns finished utterances and snapshots of ongoing speech into text with whisper. The
 * turn-taking side puts audio into AsrQueue; run makes the recognizer, then takes one job at a
 * time, decodes it and sends the result to the sink as an event. Sequence numbers tie the two
 * sides together: pushing a final raises high_seq_ and sets the abort flag, so a snapshot it
 * overtakes is stopped or its result dropped. Finals are not cancelled by that flag. The
 * recognizer has a single whisper state and no lock, so its decodes must not overlap.
 */
#include "app/voice/asr.h"

#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "app/voice/transcript.h"
#include "app/voice/wake.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace paperloom_lib::voice::asr {
namespace {

namespace unicode = paperloom_core::text::unicode;

std::atomic<int> g_test_decode_limit{0};

// The pointer leads to the AbortCheck on decode's stack, which outlives the whisper call that uses
// it.
bool abort_callback(void* data) { return should_abort(*static_cast<const AbortCheck*>(data)); }

// whisper.cpp takes NUL-terminated text: a NUL inside ends it there.
std::string c_text(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

// Copies well-formed sequences and replaces each byte that doesn't fit with U+FFFD, then resumes
// at the next byte. A three-byte character cut after two bytes therefore gives two replacement
// characters.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that can't start a
    // character.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

void set_test_decode_limit(int max_tokens) { g_test_decode_limit.store(max_tokens); }

// Allows 50 encoder positions for each second of audio plus a margin of 128. The shortest input,
// 16800 samples, gives 53 + 128 = 181; from about 27.4 seconds the cap of 1500 applies.
int audio_ctx_for(std::size_t n) {
  const int ctx = static_cast<int>(std::ceil(static_cast<double>(n) / 16000.0 * 50.0)) + 128;
  return std::clamp(ctx, 128, 1500);
}

// An empty optional makes decode pass whisper a null language, which asks it to detect one.
std::optional<std::string> settle_language(std::string_view setting, bool multilingual) {
  const std::string t(unicode::trim(setting));
  if (t.empty()) return std::string("en");
  if (t == "auto") return multilingual ? std::nullopt : std::optional<std::string>("en");
  return t;
}

std::expected<std::unique_ptr<WhisperRecognizer>, std::string> WhisperRecognizer::create(whisper::Context ctx,
                                                                                         std::string_view language,
                                                                                         std::shared_ptr<void> hold,
                                                                                         int n_threads) {
  std::unique_ptr<WhisperRecognizer> r(new WhisperRecognizer());
  r->state_ = whisper_init_state(ctx.get());
  // The early return destroys r with a null state_, which the destructor skips.
  if (r->state_ == nullptr) return std::unexpected("Couldn't initialise the voice model: whisper_init_state failed");
  r->ctx_ = std::move(ctx);
  r->hold_ = std::move(hold);
  r->language_ = settle_language(language, whisper_is_multilingual(r->ctx_.get()) != 0);
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0 when it can't tell, hence the fallback of 4. A machine with
  // 16 cores gets 8 threads.
  r->n_threads_ = n_threads > 0 ? n_threads : cores == 0 ? 4 : static_cast<int>(std::min(cores, 8u));
  // The first decodes of a fresh state allocate its buffers: done here, before
  // the user's first words wait on them.
  const std::vector<float> silence(kMinSamples, 0.f);
  // The results of both warm-up decodes are dropped, so a failure in them doesn't fail the
  // creation.
  const std::atomic<bool> never{false};
  (void)r->decode(silence, DecodeMode::Partial, "", never);
  (void)r->decode(silence, DecodeMode::Final, "", never);
  return r;
}

// The destructor's body runs before the members are destroyed, so the state is freed while its
// context still exists.
WhisperRecognizer::~WhisperRecognizer() {
  if (state_ != nullptr) whisper_free_state(state_);
}

std::expected<Recognition, std::string> WhisperRecognizer::decode(std::span<const float> samples, DecodeMode mode,
                                                                  const std::string& prompt,
                                                                  const std::atomic<bool>& abort) {
  // Declared out here because samples may point into it until whisper returns.
  std::vector<float> padded;
  if (samples.size() < kMinSamples) {
    padded.assign(samples.begin(), samples.end());
    padded.resize(kMinSamples, 0.f);
    samples = padded;
  }
  auto p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = g_test_decode_limit.load() > 0 ? 1 : n_threads_;
  p.translate = false;
  // Snapshots and finals share one state; without this, text from an earlier decode would steer
  // the next one.
  p.no_context = true;
  p.no_timestamps = true;
  p.single_segment = mode != DecodeMode::Final;
  p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
  // 0 keeps the model's full encoder context. Snapshots and wake phrases trade that for speed.
  p.audio_ctx = mode == DecodeMode::Final ? 0 : audio_ctx_for(samples.size());
  // The parameters hold bare pointers, so prompt_c and lang must live until the whisper call is
  // over.
  const std::string prompt_c = c_text(prompt);
  p.initial_prompt = prompt_c.empty() ? nullptr : prompt_c.c_str();
  const std::string lang = mode == DecodeMode::WakeFinal ? std::string("en") : language_ ? c_text(*language_) : "";
  p.language = mode != DecodeMode::WakeFinal && !language_ ? nullptr : lang.c_str();
  // Setting this would make whisper stop after naming the language, with no text; the null
  // language above is enough for detection.
  p.detect_language = false;
  p.suppress_blank = true;
  p.suppress_nst = true;
  // Only a normal final may be retried at higher temperatures; the other modes get a single
  // attempt.
  p.temperature_inc = mode == DecodeMode::Final ? 0.2f : 0.f;
  p.no_speech_thold = 0.6f;
  if (const int limit = g_test_decode_limit.load(); limit > 0) {
    p.max_tokens = limit;
    p.temperature_inc = 0.f;
  }
  AbortCheck check{&abort, std::nullopt};
  // Only snapshots have a deadline. Wake finals watch the flag alone, and normal finals install no
  // callback at all, so they run to the end.
  if (mode == DecodeMode::Partial) check.deadline = std::chrono::steady_clock::now() + partial_limit_;
  if (mode != DecodeMode::Final) {
    p.abort_callback = &abort_callback;
    p.abort_callback_user_data = &check;
  }
  const int rc = whisper_full_with_state(ctx_.get(), state_, p, samples.data(), static_cast<int>(samples.size()));
  if (rc != 0) {
    // The return code doesn't tell a cancelled decode from a broken one, so the abort conditions
    // are asked again.
    const bool aborted = mode != DecodeMode::Final && should_abort(check);
    return std::unexpected(aborted ? std::string("Recognition failed: the decode was cancelled")
                                   : fmt::format("Recognition failed: whisper_full returned {}", rc));
  }
  Recognition out;
  double weighted = 0, weights = 0;
  const int segments = whisper_full_n_segments_from_state(state_);
  for (int i = 0; i < segments; ++i) {
    const char* t = whisper_full_get_segment_text_from_state(state_, i);
    const std::string text = valid_utf8(t ? t : "");
    // Longer segments weigh more: 30 characters at 0.1 and 10 at 0.5 average to 0.2. The minimum
    // of 1 keeps the total above zero when all segments are empty.
    const double w = std::max<double>(static_cast<double>(unicode::char_count(text)), 1.0);
    weighted += w * whisper_full_get_segment_no_speech_prob_from_state(state_, i);
    weights += w;
    out.text += text;
  }
  out.no_speech = segments == 0 ? 1.f : static_cast<float>(weighted / weights);
  return out;
}

bool should_abort(const AbortCheck& check) {
  if (check.flag != nullptr && check.flag->load(std::memory_order_relaxed)) return true;
  if (!check.deadline) return false;
  return std::chrono::steady_clock::now() >= *check.deadline;
}

void AsrQueue::offer_partial(PartialUtterance p) {
  {
    std::lock_guard lock(mu_);
    // Once final 5 is pushed, a snapshot numbered 5 or less has nothing left to show. A newer one
    // replaces the snapshot still waiting, so at most one is queued.
    if (p.seq <= high_seq_) return;
    partial_ = std::move(p);
  }
  cv_.notify_one();
}

void AsrQueue::push_final(std::atomic<bool>& partial_abort, FinalUtterance f) {
  {
    std::lock_guard lock(mu_);
    high_seq_ = std::max(high_seq_, f.seq);
    if (partial_ && partial_->seq <= high_seq_) partial_.reset();
    finals_.push_back(std::move(f));
    // Set after high_seq_ is raised and under the same lock; the second staleness check in run
    // relies on this order.
    partial_abort.store(true);
  }
  cv_.notify_one();
}

bool AsrQueue::is_stale(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  return high_seq_ >= seq;
}

void AsrQueue::close(std::atomic<bool>& partial_abort) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  partial_abort.store(true);
  cv_.notify_all();
}

Job AsrQueue::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return closed_ || !finals_.empty() || partial_.has_value(); };
  // The predicate covers spurious wake-ups; on a timeout the job comes back empty.
  if (!ready()) cv_.wait_for(lock, wait, ready);
  Job job;
  // Closing comes first, so finals still queued at that point are not handed out.
  if (closed_) {
    job.closed = true;
  } else if (!finals_.empty()) {
    job.final = std::move(finals_.front());
    finals_.pop_front();
  } else if (partial_) {
    job.partial = std::move(partial_);
    partial_.reset();
  }
  return job;
}

std::string wake_prompt(const std::vector<std::string>& phrases) {
  std::string out;
  for (const auto& raw : phrases) {
    const auto phrase = unicode::trim(raw);
    if (phrase.empty()) continue;
    // Measured in bytes of the first character, not assumed to be one, so an accented first letter
    // is capitalised whole. The phrases "orvanta" and "blue fox" give "Hey Orvanta. Hey Blue fox."
    const std::size_t first_len = unicode::first_chars(phrase, 1).size();
    if (!out.empty()) out += ' ';
    out += "Hey " + unicode::to_upper(phrase.substr(0, first_len)) + std::string(phrase.substr(first_len)) + ".";
  }
  return out;
}

std::string vocabulary_prompt(std::string_view vocabulary) {
  std::string_view v = unicode::trim(vocabulary);
  if (v.size() <= 600) return std::string(v);
  // With 1000 bytes the cut falls at byte 400, possibly inside a character, so continuation bytes
  // are skipped next.
  std::size_t start = v.size() - 600;
  while (start < v.size() && (static_cast<unsigned char>(v[start]) & 0xc0) == 0x80) ++start;
  std::string_view tail = v.substr(start);
  // Start at a whole word: drop the piece before the first white space.
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (tail[i] == ' ' || tail[i] == '\t' || tail[i] == '\n' || tail[i] == '\r' || tail[i] == '\f' || tail[i] == '\v')
      return std::string(unicode::trim_start(tail.substr(i + 1)));
  }
  return std::string(tail);
}

void run(RecognizerFactory loader, std::shared_ptr<AsrQueue> queue, std::shared_ptr<std::atomic<bool>> partial_abort,
         std::optional<std::vector<std::string>> wake_phrases, std::shared_ptr<Vocabulary> vocabulary,
         types::VoiceEventSink sink, std::shared_ptr<std::atomic<bool>> recognition_failed) {
  using namespace types;
  const auto started = std::chrono::steady_clock::now();
  auto made = loader();
  // Releases whatever the loader captured now, not when the session ends.
  loader = nullptr;
  if (!made) {
    // The flag is true here because the thread ends; a failed decode below sends false and the
    // loop goes on.
    sink(event::Error{made.error(), true});
    recognition_failed->store(true);
    return;
  }
  std::unique_ptr<Recognizer> recognizer = std::move(*made);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  paperloom_core::log::info("voice", fmt::format("recognizer ready in {} ms", ms));
  sink(event::Status{"ready"});
  const bool wake = wake_phrases.has_value();
  const std::string fixed_prompt = wake ? wake_prompt(*wake_phrases) : std::string();
  const DecodeMode final_mode = wake ? DecodeMode::WakeFinal : DecodeMode::Final;
  const std::atomic<bool> never{false};
  while (true) {
    Job job = queue->next();
    if (job.closed) break;
    if (!job.final && !job.partial) continue;
    // Read again for each job, so a changed vocabulary takes effect at the next decode.
    const std::string prompt = wake ? fixed_prompt : vocabulary_prompt(vocabulary->get());
    if (job.partial) {
      const std::uint64_t seq = job.partial->seq;
      if (queue->is_stale(seq)) continue;
      partial_abort->store(false);
      // Checked again because clearing the flag may have wiped out an abort set just before. A
      // final pushed earlier shows up here; one pushed later sets the flag again and stops the
      // decode.
      if (queue->is_stale(seq)) continue;
      auto r = recognizer->decode(job.partial->samples, DecodeMode::Partial, prompt, *partial_abort);
      // A final may have arrived during the decode, and its text must not be followed by an older
      // guess. Failed snapshots are dropped silently.
      if (!r || queue->is_stale(seq)) continue;
      if (auto text = transcript::interim_text(r->text)) sink(event::Partial{std::move(*text)});
      continue;
    }
    const FinalUtterance& u = *job.final;
    // 24000 samples give 1500 ms.
    const auto duration_ms = static_cast<std::uint32_t>(u.samples.size() * 1000 / 16000);
    auto r = recognizer->decode(u.samples, final_mode, prompt, never);
    if (!r) {
      sink(event::Error{r.error(), false});
      continue;
    }
    if (wake) {
      const std::string text = transcript::collapse_repeats(transcript::clean(r->text));
      // Speech without a wake phrase produces no event.
      if (auto rest = wake::match_wake(text, *wake_phrases)) sink(event::Wake{text, std::move(*rest)});
      continue;
    }
    // When final_text yields nothing, an empty partial goes out instead, so interim text already
    // sent doesn't linger.
    if (auto text = transcript::final_text(r->text, u.speech_ms, r->no_speech, u.mean_prob))
      sink(event::Utterance{std::move(*text), duration_ms, r->no_speech});
    else
      sink(event::Partial{std::string()});
  }
}

}  // namespace paperloom_lib::voice::asr
