// Namespace paperloom_lib::commands::tts, the path its callers name; it lives in app/voice/.
// The Kokoro synthesis engine: text normalisation, espeak-ng's phonemes in the
// model's symbol table, the loaded model and voice, and the idle unloader.
#include "app/voice/tts.h"

#include <espeak-ng/speak_lib.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "app/voice/engines.h"
#include "app/voice/local_models.h"
#include "app/voice/onnx.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::tts {

namespace fs = std::filesystem;
namespace u = paperloom_core::text::unicode;

namespace vocab {
namespace {

// Each pair is a code point and the id the model gets for it. The ids have gaps and 0 is not among
// them, which matters because synth_with uses 0 as the pad at both ends. Keep kSize equal to the
// number of pairs: more pairs do not compile, and fewer would leave {0, 0} entries that give
// U+0000 the id 0.
constexpr std::pair<char32_t, std::int64_t> kTable[kSize] = {
    {0x003B, 1},   {0x003A, 2},   {0x002C, 3},   {0x002E, 4},   {0x0021, 5},   {0x003F, 6},   {0x2014, 9},
    {0x2026, 10},  {0x0022, 11},  {0x201C, 14},  {0x201D, 15},  {0x0020, 16},  {0x0303, 17},  {0x02A3, 18},
    {0x02A5, 19},  {0x02A6, 20},  {0x02A8, 21},  {0x1D5D, 22},  {0xAB67, 23},  {0x0041, 24},  {0x0049, 25},
    {0x004F, 31},  {0x0051, 33},  {0x0053, 35},  {0x0054, 36},  {0x0057, 39},  {0x0059, 41},  {0x1D4A, 42},
    {0x0061, 43},  {0x0062, 44},  {0x0063, 45},  {0x0064, 46},  {0x0065, 47},  {0x0066, 48},  {0x0068, 50},
    {0x0069, 51},  {0x006A, 52},  {0x006B, 53},  {0x006C, 54},  {0x006D, 55},  {0x006E, 56},  {0x006F, 57},
    {0x0070, 58},  {0x0071, 59},  {0x0072, 60},  {0x0073, 61},  {0x0074, 62},  {0x0075, 63},  {0x0076, 64},
    {0x0077, 65},  {0x0078, 66},  {0x0079, 67},  {0x007A, 68},  {0x0251, 69},  {0x0250, 70},  {0x0252, 71},
    {0x00E6, 72},  {0x03B2, 75},  {0x0254, 76},  {0x0255, 77},  {0x00E7, 78},  {0x0256, 80},  {0x00F0, 81},
    {0x02A4, 82},  {0x0259, 83},  {0x025A, 85},  {0x025B, 86},  {0x025C, 87},  {0x025F, 90},  {0x0261, 92},
    {0x0265, 99},  {0x0268, 101}, {0x026A, 102}, {0x029D, 103}, {0x026F, 110}, {0x0270, 111}, {0x014B, 112},
    {0x0273, 113}, {0x0272, 114}, {0x0274, 115}, {0x00F8, 116}, {0x0278, 118}, {0x03B8, 119}, {0x0153, 120},
    {0x0279, 123}, {0x027E, 125}, {0x027B, 126}, {0x0281, 128}, {0x027D, 129}, {0x0282, 130}, {0x0283, 131},
    {0x0288, 132}, {0x02A7, 133}, {0x028A, 135}, {0x028B, 136}, {0x028C, 138}, {0x0263, 139}, {0x0264, 140},
    {0x03C7, 142}, {0x028E, 143}, {0x0292, 147}, {0x0294, 148}, {0x02C8, 156}, {0x02CC, 157}, {0x02D0, 158},
    {0x02B0, 162}, {0x02B2, 164}, {0x2193, 169}, {0x2192, 171}, {0x2197, 172}, {0x2198, 173}, {0x1D7B, 177},
};

// Built on first use and only read afterwards, so lookups from several threads need no lock. A
// code point listed twice would keep just one of its ids.
const std::unordered_map<char32_t, std::int64_t>& table() {
  static const std::unordered_map<char32_t, std::int64_t> map(std::begin(kTable), std::end(kTable));
  return map;
}

}  // namespace

// Gives nullopt for a character outside the table, which tokens() then drops. Look-alikes count as
// different: the ASCII g (U+0067) has no id, while the IPA ɡ (U+0261) has 92.
std::optional<std::int64_t> id(char32_t c) {
  const auto& t = table();
  const auto it = t.find(c);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

}  // namespace vocab

namespace {

constexpr std::string_view kTarget = "tts";

// Unicode's Uppercase, as far as simple case mappings tell: a letter whose lower
// case is another character.
bool is_upper(char32_t c) { return u::is_alphabetic(c) && u::simple_lower(c) != c; }

// The punctuation of the model's table.
bool is_clause_mark(char32_t c) {
  // These eleven marks are the ones kTable also holds. A mark added here without an id there would
  // still split clauses in G2p::phonemize, but tokens() would drop it before the model.
  return std::u32string_view(U";:,.!?\u2014\u2026\"\u201C\u201D").find(c) != std::u32string_view::npos;
}

}  // namespace

// Lowers a word when it has at least five letters and all of them are capitals; other words pass
// through unchanged. "SHOUT," has five letters, so it becomes "shout,", while "NASA" with four
// stays. A letter without a lower case of its own counts as not upper and so blocks the change.
std::string normalize(std::string_view text) {
  const std::u32string cps = u::decode(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < cps.size()) {
    // At a whitespace character the word is empty and end equals i. The loop still moves on,
    // because that one character is copied and skipped below; this is how "A  B" keeps both
    // spaces.
    std::size_t end = i;
    while (end < cps.size() && !u::is_whitespace(cps[end])) ++end;
    const std::u32string_view word(cps.data() + i, end - i);
    std::size_t letters = 0;
    bool all_upper = true;
    for (char32_t c : word) {
      if (!u::is_alphabetic(c)) continue;
      ++letters;
      if (!is_upper(c)) all_upper = false;
    }
    // The count also covers words without letters: for "1999" all_upper is still true, but letters
    // is 0.
    if (letters >= 5 && all_upper) {
      for (char32_t c : word) u::append(out, u::simple_lower(c));
    } else {
      for (char32_t c : word) u::append(out, c);
    }
    if (end < cps.size()) u::append(out, cps[end++]);  // the word's one whitespace character
    i = end;
  }
  return out;
}

// Rewrites IPA from left to right, taking the first entry of kMap that matches at the current
// byte. Replacements go straight to the output and are not scanned again. The order of kMap
// decides the result: with "ɜː" before "ɜːɹ", the latter would come out as "ɜɹɹ" instead of "ɜɹ",
// and with "ː" before "ɜː" nothing would change, since they start differently.
std::string kokoro_phonemes(std::string_view ipa) {
  // Longest first where one is the start of another.
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"ʔn̩", "tᵊn"}, {"n̩", "ᵊn"}, {"l̩", "ᵊl"}, {"m̩", "ᵊm"}, {"oʊ", "O"}, {"əʊ", "O"}, {"eɪ", "A"},
      {"aɪ", "I"},   {"aʊ", "W"}, {"ɔɪ", "Y"}, {"dʒ", "ʤ"}, {"tʃ", "ʧ"}, {"ɜːɹ", "ɜɹ"}, {"ɜː", "ɜɹ"},
      {"ɾ", "T"},    {"ː", ""},   {"r", "ɹ"},  {"ɬ", "l"},  {"ɫ", "l"},  {"\u0329", ""}, {"\u0361", ""},
  };
  std::string out;
  out.reserve(ipa.size());
  std::size_t i = 0;
  while (i < ipa.size()) {
    bool matched = false;
    for (const auto& [from, to] : kMap) {
      if (ipa.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        matched = true;
        break;
      }
    }
    // Copies a single byte, so an unmapped multi-byte character passes through over several turns.
    // No entry can match in the middle of one, since each key begins with the first byte of a
    // UTF-8 character.
    if (!matched) out += ipa[i++];
  }
  return out;
}

// Characters without an id are left out silently, so the result can be shorter than the text or
// empty. The length limit is applied later, in synth_with.
std::vector<std::int64_t> tokens(std::string_view phonemes) {
  std::vector<std::int64_t> ids;
  for (char32_t c : u::decode(phonemes))
    if (auto id = vocab::id(c)) ids.push_back(*id);
  return ids;
}

// No speed means 1.0, and the rest is held to 0.5 through 2.0: 3.0 becomes 2.0 and 0.1 becomes
// 0.5.
float clamp_speed(std::optional<float> speed) {
  const float s = speed.value_or(1.f);
  // Written as a negation because each comparison with NaN is false; s < 0.5f would let NaN
  // through to the model.
  if (!(s >= 0.5f)) return 0.5f;  // NaN too
  return std::min(s, 2.f);
}

// espeak-ng keeps its voice in process-wide state: it is started once, never
// stopped, and every conversion holds one process-wide lock (engines made by
// tests share it with the program's own).
class G2p {
 public:
  // The lambda runs once per process, and its outcome is kept in a static. A failed start is
  // therefore not tried again: later calls get the same error until the program restarts.
  // Concurrent first calls wait for the one that runs it.
  static std::expected<std::unique_ptr<G2p>, std::string> create() {
    static const std::string failure = [] {
      namespace en = voice::engines;
      auto initialize = en::function<decltype(espeak_Initialize)>(en::Engine::EspeakNg, "espeak_Initialize");
      if (!initialize) return initialize.error();
      auto set_voice = en::function<decltype(espeak_SetVoiceByName)>(en::Engine::EspeakNg, "espeak_SetVoiceByName");
      if (!set_voice) return set_voice.error();
      auto to_phonemes = en::function<decltype(espeak_TextToPhonemes)>(en::Engine::EspeakNg, "espeak_TextToPhonemes");
      if (!to_phonemes) return to_phonemes.error();
      text_to_phonemes_ = *to_phonemes;
      // Without DONT_EXIT a missing data folder ends the process.
      if ((*initialize)(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT) < 0)
        return std::string("espeak-ng could not start (is espeak-ng-data installed?)");
      // The voice can only be set after a successful start. Nothing later in this class changes
      // it, so all text is read as American English.
      if ((*set_voice)("en-us") != EE_OK) return std::string("espeak-ng has no American English voice");
      return std::string();
    }();
    if (!failure.empty()) return std::unexpected(failure);
    return std::unique_ptr<G2p>(new G2p);
  }

  // Phonemes of each clause, with the clause's punctuation kept: espeak-ng
  // drops it, and the model paces its speech by it.
  std::expected<std::string, std::string> phonemize(std::string_view text) {
    std::string out;
    std::string run;
    // Converts the text gathered since the last mark and appends it to out. A run of nothing but
    // whitespace is dropped, as happens between two marks in a row.
    auto flush = [&] {
      if (u::trim(run).empty()) {
        run.clear();
        return;
      }
      const std::string clause(run);
      run.clear();
      // The converter moves ptr forward through the clause on each call and sets it to null at the
      // end. The clause is a separate string so that the memory ptr walks through stays put while
      // run is already cleared.
      const void* ptr = clause.c_str();
      std::string phon;
      // Bounds the loop in case ptr never becomes null.
      int guard = 0;
      while (ptr != nullptr && guard++ < 100000) {
        const char* p = text_to_phonemes_(&ptr, espeakCHARS_UTF8, espeakPHONEMES_IPA);
        if (p == nullptr) break;
        std::string piece = std::string(u::trim(p));
        std::replace(piece.begin(), piece.end(), '\n', ' ');
        if (piece.empty()) continue;
        if (!phon.empty()) phon += ' ';
        phon += piece;
      }
      // Separates two clauses when the mark between them had no whitespace after it: "wait...now"
      // gets a space after its last dot. Where the loop below already added one, there is no
      // second.
      if (!out.empty() && out.back() != ' ' && !phon.empty()) out += ' ';
      out += kokoro_phonemes(phon);
    };
    // Taken after TtsEngine's g2p_mu_, when called from there. Keep that order, and do not call
    // back into an engine while holding it.
    static std::mutex espeak_mu;
    std::lock_guard lock(espeak_mu);
    const std::u32string cps = u::decode(text);
    // True only with a letter or digit on both sides. In "3.5" the dot is inside; the last dot of
    // "e.g." has nothing alphanumeric after it and ends a clause. The first and last characters of
    // the text are never inside.
    auto inside_word = [&](std::size_t i) {
      return i > 0 && i + 1 < cps.size() && u::is_alphanumeric(cps[i - 1]) && u::is_alphanumeric(cps[i + 1]);
    };
    for (std::size_t i = 0; i < cps.size(); ++i) {
      const char32_t c = cps[i];
      // Punctuation the model knows ends a clause and is kept; inside a word
      // ("3.5", "1,000", "e.g") it is the converter's to read.
      if (is_clause_mark(c) && !inside_word(i)) {
        flush();
        u::append(out, c);
        // Whitespace after a mark becomes one plain space, whatever character it was. The original
        // character still goes into the next run, where trimming removes it.
        if (i + 1 < cps.size() && u::is_whitespace(cps[i + 1])) out += ' ';
        continue;
      }
      u::append(run, c);
    }
    // The text after the last mark has nothing else to flush it; without this, a sentence with no
    // final punctuation would lose its end.
    flush();
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

 private:
  // Private, so that create() is the only way to an instance and text_to_phonemes_ is set before
  // phonemize can use it.
  G2p() = default;
  // Set once by create(), before any G2p exists.
  static inline decltype(&espeak_TextToPhonemes) text_to_phonemes_ = nullptr;
};

TtsEngine::TtsEngine() = default;
// Defined here because g2p_ owns a G2p, and deleting one needs the full class, which is defined in
// this file.
TtsEngine::~TtsEngine() = default;

// Never destroyed on purpose: the detached idle thread may still call it while the process is
// shutting down.
TtsEngine& engine() {
  static auto* e = new TtsEngine;
  return *e;
}

// Drops the model only if it is the one named. synth_with keeps loaded_mu_ during inference, so
// this call waits for a running utterance, and the session is gone when it returns.
void TtsEngine::unload_if_spec(std::string_view spec) {
  std::lock_guard g(loaded_mu_);
  if (loaded_ && loaded_->spec == spec) loaded_.reset();
}

// Ends one hold() and counts the idle time from now. Calls must pair up: an extra release takes
// the count off zero, and unload_if_idle then refuses to unload.
void TtsEngine::release() {
  holds_.fetch_sub(1);
  std::lock_guard g(loaded_mu_);
  if (loaded_) loaded_->last_used = std::chrono::steady_clock::now();
}

// Takes the time as an argument so that a caller can ask about a later moment without waiting for
// it.
bool TtsEngine::unload_if_idle(std::chrono::steady_clock::time_point now) {
  if (holds_.load() != 0) return false;
  std::lock_guard g(loaded_mu_);
  // The cast cuts off fractions, so 299.9 seconds count as 299 and keep the model; it goes from
  // 300 seconds on. A last_used later than now gives a negative or zero count and keeps it too.
  if (!loaded_ || std::chrono::duration_cast<std::chrono::seconds>(now - loaded_->last_used).count() <= 299)
    return false;
  loaded_.reset();
  return true;
}

// Returns a copy, since the model may be unloaded as soon as the lock is released. The call waits
// while a synthesis is running.
std::optional<std::string> TtsEngine::loaded_spec() const {
  std::lock_guard g(loaded_mu_);
  return loaded_ ? std::optional<std::string>(loaded_->spec) : std::nullopt;
}

bool TtsEngine::has_g2p() const {
  std::lock_guard g(g2p_mu_);
  return g2p_ != nullptr;
}

// Reads the whole voice file as one flat array of floats, in the machine's own byte order;
// synth_with cuts it into rows of kStyleWidth.
std::expected<std::vector<float>, std::string> load_voice(const fs::path& dir, std::string_view voice) {
  // The id becomes a file name in dir, so separators and double dots are refused. That includes
  // harmless-looking ids such as "x..y".
  if (voice.empty() || voice.find('/') != std::string_view::npos || voice.find('\\') != std::string_view::npos ||
      voice.find("..") != std::string_view::npos)
    return std::unexpected(std::string("Invalid voice id."));
  const fs::path file = dir / (std::string(voice) + ".bin");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    return std::unexpected(fmt::format("Voice '{}' isn't downloaded. Get it in Settings → Voice & audio.", voice));
  std::ifstream in(file, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
  // Catches a file that could not be opened: that sets the fail bit without the end-of-file bit,
  // and errno still holds the cause.
  if (!in && !in.eof()) return std::unexpected(fmt::format("Couldn't read voice '{}': {}", voice, std::strerror(errno)));
  // 1024 bytes are 256 floats. The empty file needs its own test because 0 % 1024 is 0, and
  // synth_with subtracts one from the row count.
  if (bytes.empty() || bytes.size() % 1024 != 0)
    return std::unexpected(fmt::format("Voice file '{}' looks corrupt.", voice));
  std::vector<float> styles(bytes.size() / 4);
  std::memcpy(styles.data(), bytes.data(), bytes.size());
  return styles;
}

// Makes the converter on first use and holds g2p_mu_ for the whole conversion. After a failure
// g2p_ stays null, so the next call asks create() again and gets its stored error.
std::expected<std::string, std::string> TtsEngine::phonemize(std::string_view text) {
  std::lock_guard g(g2p_mu_);
  if (!g2p_) {
    auto made = G2p::create();
    if (!made) return std::unexpected("Phonemization failed: " + made.error());
    g2p_ = std::move(*made);
  }
  auto p = g2p_->phonemize(text);
  if (!p) return std::unexpected("Phonemization failed: " + p.error());
  return p;
}

// Turns text into samples: normalised text, phonemes, ids, then one inference with the voice's
// style row and the speed. Conversion happens before loaded_mu_ is taken, so the two locks are not
// nested. From there loaded_mu_ is held to the end, so an engine speaks one utterance at a time
// and cannot lose its model midway.
std::expected<std::vector<float>, std::string> synth_with(TtsEngine& e, const fs::path& dir,
                                                          const TtsSynthArgs& request, Ort::RunOptions* run) {
  auto phonemes = e.phonemize(normalize(request.text));
  if (!phonemes) return std::unexpected(phonemes.error());
  std::vector<std::int64_t> ids = tokens(*phonemes);
  // Text with nothing to say succeeds with no samples before the model is looked at, even if no
  // model is there.
  if (ids.empty()) return std::vector<float>{};
  const std::size_t n = std::min(ids.size(), kMaxTokens);
  // The model gets a 0 before and after the ids: {50, 51} becomes {0, 50, 51, 0}. Ids beyond
  // kMaxTokens are not spoken.
  std::vector<std::int64_t> input(n + 2, 0);
  std::copy_n(ids.begin(), n, input.begin() + 1);

  std::lock_guard g(e.loaded_mu_);
  // The old model is freed before the new one loads, so both are not in memory together. If the
  // new load fails, nothing is loaded.
  if (e.loaded_ && e.loaded_->spec != request.model) e.loaded_.reset();
  if (e.loaded_) {
    if (e.loaded_->voice != request.voice) {
      // Read into a local first, so a failure leaves the loaded model with its previous voice. The
      // counter goes up for failed attempts too.
      auto styles = load_voice(dir, request.voice);
      e.voice_loads_.fetch_add(1);
      if (!styles) return std::unexpected(styles.error());
      e.loaded_->styles = std::move(*styles);
      e.loaded_->voice = request.voice;
    }
  } else {
    const std::string& model = request.model;
    std::error_code ec;
    // The model must be a bare file name in dir; it is also the spec that later calls compare
    // against.
    const bool plain = !model.empty() && model.find('/') == std::string::npos &&
                       model.find('\\') == std::string::npos && model != "." && model != "..";
    if (!plain || !fs::is_regular_file(dir / model, ec))
      return std::unexpected(
          std::string("The Kokoro voice model isn't downloaded yet. Get it in Settings → Voice & audio."));
    // Must come before the first Ort object, because even SessionOptions calls into the runtime.
    if (auto runtime = voice::engines::onnx_runtime(); !runtime)
      return std::unexpected(runtime.error());
    LoadedModel loaded;
    // Names the setup call in progress for the error text. It is null once setup is done, which
    // tells the handler that loading the model itself failed.
    const char* step = "ONNX init failed: ";
    try {
      Ort::SessionOptions options;
      step = "ONNX log level setup failed: ";
      options.SetLogSeverityLevel(2);
      step = "ONNX optimization setup failed: ";
      options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
      // Idle pool threads sleep instead of spinning: the machine is shared with
      // the rest of the program between utterances.
      options.AddConfigEntry("session.intra_op.allow_spinning", "0");
      options.AddConfigEntry("session.inter_op.allow_spinning", "0");
      step = nullptr;
      e.model_loads_.fetch_add(1);
      loaded.session = std::make_unique<Ort::Session>(voice::onnx::env(), (dir / model).c_str(), options);
    } catch (const Ort::Exception& ex) {
      if (step != nullptr) return std::unexpected(step + std::string(ex.what()));
      return std::unexpected(fmt::format("Failed to load the Kokoro model '{}': {}", model, ex.what()));
    }
    auto styles = load_voice(dir, request.voice);
    e.voice_loads_.fetch_add(1);
    if (!styles) return std::unexpected(styles.error());
    loaded.spec = model;
    loaded.voice = request.voice;
    loaded.styles = std::move(*styles);
    loaded.last_used = std::chrono::steady_clock::now();
    // Stored only when session and voice are both ready, so a failed load leaves no half-filled
    // model behind.
    e.loaded_ = std::move(loaded);
    spawn_idle_unloader();
  }

  LoadedModel& m = *e.loaded_;
  const std::size_t rows = m.styles.size() / kStyleWidth;
  // The token count picks the row, and a voice with fewer rows uses its last. For 510 tokens, 600
  // rows give row 510 and 2 rows give row 1.
  const std::size_t row = std::min(n, rows - 1);
  std::array<float, kStyleWidth> style{};
  std::copy_n(m.styles.begin() + static_cast<std::ptrdiff_t>(row * kStyleWidth), kStyleWidth, style.begin());
  float speed = clamp_speed(request.speed);

  // The tensors below borrow their memory rather than copy it, so input, style and speed must stay
  // alive and in place until Run returns.
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> inputs;
  try {
    const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(input.size())};
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, input.data(), input.size(), shape.data(), 2));
  } catch (const Ort::Exception& ex) {
    return std::unexpected(fmt::format("input_ids tensor failed: {}", ex.what()));
  }
  try {
    const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(kStyleWidth)};
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, style.data(), style.size(), shape.data(), 2));
  } catch (const Ort::Exception& ex) {
    return std::unexpected(fmt::format("style tensor failed: {}", ex.what()));
  }
  try {
    const std::array<std::int64_t, 1> shape{1};
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, &speed, 1, shape.data(), 1));
  } catch (const Ort::Exception& ex) {
    return std::unexpected(fmt::format("speed tensor failed: {}", ex.what()));
  }
  std::vector<Ort::Value> outputs;
  try {
    // The order must match the order in which the tensors were pushed into inputs.
    static const char* const in_names[] = {"input_ids", "style", "speed"};
    Ort::AllocatorWithDefaultOptions allocator;
    // The output's name is asked of the model, so it may differ between models; only the first
    // output is read. out_name owns the string and must outlive Run.
    const auto out_name = m.session->GetOutputNameAllocated(0, allocator);
    const char* out_names[] = {out_name.get()};
    Ort::RunOptions none{nullptr};
    outputs = m.session->Run(run != nullptr ? *run : none, in_names, inputs.data(), inputs.size(), out_names, 1);
  } catch (const Ort::Exception& ex) {
    return std::unexpected(fmt::format("Kokoro inference failed: {}", ex.what()));
  }
  std::vector<float> samples;
  try {
    // Thrown only to reach the handler below, which gives these cases the same error prefix as the
    // runtime's own.
    if (outputs.empty() || !outputs[0].IsTensor())
      throw Ort::Exception("the model gave no tensor", ORT_INVALID_ARGUMENT);
    const auto info = outputs[0].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      throw Ort::Exception("the first output is not a 32-bit float tensor", ORT_INVALID_ARGUMENT);
    const float* data = outputs[0].GetTensorData<float>();
    // Copied because the tensor's memory goes away with outputs.
    samples.assign(data, data + info.GetElementCount());
  } catch (const Ort::Exception& ex) {
    return std::unexpected(fmt::format("Reading audio output failed: {}", ex.what()));
  }
  // Stamped at the end, so a long utterance does not use up its own idle time. Failed runs return
  // earlier and leave the old stamp.
  m.last_used = std::chrono::steady_clock::now();
  return samples;
}

std::expected<fs::path, std::string> kokoro_dir(const AppPaths& paths) {
  return local_models::model_folder(paths, "kokoro-tts", "Couldn't create kokoro dir: ");
}

// Removes the ending as often as it occurs: "a.bin.bin" becomes "a", and a name without it is
// unchanged.
std::string voice_name(std::string_view file) {
  while (file.ends_with(".bin")) file.remove_suffix(4);
  return std::string(file);
}

// Passes no run options, so the caller has no handle to stop the inference.
std::expected<std::vector<float>, std::string> synth_blocking(const AppPaths& paths, const TtsSynthArgs& request) {
  auto dir = kokoro_dir(paths);
  if (!dir) return std::unexpected(dir.error());
  return synth_with(engine(), *dir, request, nullptr);
}

// Speaks a short text and discards the audio, which loads converter, model and voice and runs the
// session once. A failure is only logged.
void prewarm_synthesizer(const fs::path& dir, const std::string& voice, const std::string& model) {
  const auto started = std::chrono::steady_clock::now();
  auto r = synth_with(engine(), dir, TtsSynthArgs{"Hi.", voice, 1.0f, model}, nullptr);
  if (!r) {
    paperloom_core::log::warn(kTarget, "couldn't warm the voice: " + r.error());
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  paperloom_core::log::info(kTarget, "voice warmed in " + std::to_string(ms.count()) + " ms");
}

// Called after each model load, but starts only one thread. That thread watches engine() alone;
// other TtsEngine instances are not unloaded by it.
void spawn_idle_unloader() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        // The time is read before the lock is waited for. If a synthesis finishes meanwhile, its
        // stamp is later than this time and the model stays.
        if (engine().unload_if_idle(std::chrono::steady_clock::now()))
          paperloom_core::log::info(kTarget, "Kokoro model unloaded after idle time");
      }
    }).detach();
  });
}

}  // namespace paperloom_lib::commands::tts
