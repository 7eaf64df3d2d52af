/*
 * Starts, replaces and stops voice sessions, and warms up the models they use. A start asks its
 * setup maker for devices and models, waits for replaced sessions to let go of the microphone,
 * starts the new session in a blocking job and then registers it. The engine's mutex guards the
 * registry of sessions and a counter for each webview label; it is released during the slow part,
 * so the counter is compared again afterwards to notice a webview that closed meanwhile. A session
 * leaves the registry through its own event sink when it reports that it stopped.
 */
#include "app/voice/commands.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "app/voice/cpu.h"
#include "app/voice/local_models.h"
#include "app/voice/stt.h"
#include "app/voice/stt_models.h"
#include "app/voice/tts.h"
#include "app/voice/models.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text/uuid.h"

namespace paperloom_lib::voice::commands {
namespace {

namespace fs = std::filesystem;
using types::VoiceEchoMode;
using types::VoiceSessionMode;

constexpr std::string_view kTarget = "paperloom_lib::voice::commands";

}  // namespace

// ---- voice models and their warm-up ------------------------------------------

namespace {
// silero_vad.onnx of the v6 release.
constexpr std::string_view kSileroSha256 = "1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3";
// Guards g_digest, a replacement for the built-in digest. While that is empty, silero_sha256
// answers the constant.
std::mutex g_digest_mu;
std::optional<std::string> g_digest;

// True for a name that stays a single path component when joined to a folder: "a..b.bin" passes,
// "../a.bin" and ".." don't.
bool plain_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos;
}
}  // namespace

std::expected<fs::path, std::string> voice_models_dir(const AppPaths& paths) {
  return paperloom_lib::commands::local_models::model_folder(paths, "voice-models",
                                                             "Couldn't create the voice models dir: ");
}

// Answers the model's file name if both it and the voice's .bin file are in the folder. Nothing is
// no error to the callers: prewarm skips the warm-up and build_setup leaves the synthesizer unset.
std::optional<std::string> kokoro_model(const fs::path& folder, std::string_view model, std::string_view voice) {
  // A blank name means model.onnx. Any other name is used as it stands, surrounding blanks
  // included.
  const bool blank = model.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
  const std::string name = blank ? std::string("model.onnx") : std::string(model);
  if (!plain_name(name) || !plain_name(voice)) return std::nullopt;
  // With an error code, a file that can't be examined counts as missing instead of throwing.
  std::error_code ec;
  if (!fs::is_regular_file(folder / name, ec)) return std::nullopt;
  if (!fs::is_regular_file(folder / (std::string(voice) + ".bin"), ec)) return std::nullopt;
  return name;
}

std::string silero_sha256() {
  std::lock_guard g(g_digest_mu);
  return g_digest.value_or(std::string(kSileroSha256));
}
// An empty optional brings the built-in digest back.
void set_silero_sha256(std::optional<std::string> digest) {
  std::lock_guard g(g_digest_mu);
  g_digest = std::move(digest);
}

namespace {

// Runs body on a thread nobody joins. The catch covers starting the thread, in which case the work
// is silently left out; an exception that leaves body itself would end the process. name is kept
// as a pointer, so it must outlive the thread, as a literal does.
template <class F>
void detached(const char* name, F body) {
  try {
    std::thread([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

// Returns without waiting for the warm-ups. An error means that a model folder couldn't be had; a
// model that isn't installed is passed over. The threads get copies of the paths and names,
// because the arguments may be gone before they run.
std::expected<void, std::string> prewarm(const AppPaths& paths, const std::string& stt_model, const std::string& voice,
                                         const std::string& tts_model) {
  auto whisper = paperloom_lib::commands::stt_models::whisper_models_dir(paths);
  if (!whisper) return std::unexpected(whisper.error());
  auto kokoro = paperloom_lib::commands::tts::kokoro_dir(paths);
  if (!kokoro) return std::unexpected(kokoro.error());
  std::error_code ec;
  if (plain_name(stt_model) && fs::is_regular_file(*whisper / stt_model, ec))
    detached("voice-prewarm-asr", [dir = *whisper, spec = stt_model] { paperloom_lib::commands::stt::prewarm_recognizer(dir, spec); });
  if (auto model = kokoro_model(*kokoro, tts_model, voice))
    detached("voice-prewarm-tts", [dir = *kokoro, voice, model = *model] {
      paperloom_lib::commands::tts::prewarm_synthesizer(dir, voice, model);
    });
  return {};
}

// ---- sessions ---------------------------------------------------------------

VoiceEngine& engine() {
  // Not deleted even at exit, so a sink called late from a session's thread still finds a live
  // mutex.
  static VoiceEngine* e = new VoiceEngine();  // lives until the process ends
  return *e;
}

// Null for an unknown id. The caller shares ownership, so the session stays valid even if its
// registry entry is erased meanwhile.
std::shared_ptr<Session> VoiceEngine::get(const std::string& session_id) {
  std::lock_guard g(mu);
  auto it = registry.sessions.find(session_id);
  return it == registry.sessions.end() ? nullptr : it->second.second;
}

// Raising the counter and sending the stops happen under one lock. A start already under way for
// this label isn't in the registry yet; it finds the counter changed (say 0 before, 1 now) and
// gives up. Entries are left in place for their sinks to erase.
void stop_webview_sessions(const std::string& label) {
  auto& e = engine();
  std::lock_guard g(e.mu);
  e.registry.epochs[label] += 1;
  for (auto& [id, entry] : e.registry.sessions)
    if (entry.first == label) entry.second->send(session::StopMsg{"closed"});
}

// Chooses from a given device list, so the result depends on the arguments alone. A microphone is
// required in every mode, a speaker just in a conversation.
std::expected<session::ChosenDevices, std::string> choose_in(const devices::VoiceDevices& listed,
                                                             std::string_view input, std::string_view output,
                                                             bool prefer_built_in_mic, VoiceEchoMode echo_mode,
                                                             VoiceSessionMode mode) {
  session::ChosenDevices out;
  auto in = devices::choose_input(listed.inputs, input, prefer_built_in_mic, mode == VoiceSessionMode::Wake);
  if (!in) return std::unexpected(std::string("No microphone was found."));
  out.input = std::move(*in);
  // Without an output device there are no headphones to detect, so Auto counts as speakers here.
  if (mode != VoiceSessionMode::Conversation) {
    out.speakers = echo_mode != VoiceEchoMode::Headphones;
    return out;
  }
  auto o = devices::choose_output(listed.outputs, output);
  if (!o) return std::unexpected(std::string("No speaker was found."));
  switch (echo_mode) {
    case VoiceEchoMode::Speakers: out.speakers = true; break;
    case VoiceEchoMode::Headphones: out.speakers = false; break;
    // An output that doesn't say whether it is headphones is treated as speakers. This has to be
    // read before the device is moved into the result.
    case VoiceEchoMode::Auto: out.speakers = !o->headphones.value_or(false); break;
  }
  out.output = std::move(*o);
  return out;
}

// Lists the devices anew at each call, so a session that chooses again sees those present at that
// time.
std::expected<session::ChosenDevices, std::string> choose(std::string_view input, std::string_view output,
                                                          bool prefer_built_in_mic, VoiceEchoMode echo_mode,
                                                          VoiceSessionMode mode) {
  auto listed = devices::list();
  if (!listed) return std::unexpected(listed.error());
  return choose_in(*listed, input, output, prefer_built_in_mic, echo_mode, mode);
}

// Loads nothing itself: the work happens when the returned function is called. The function keeps
// its captures unchanged, so it can be called again.
asr::RecognizerFactory recognizer_loader(fs::path models_dir, std::string model, std::string language) {
  return [models_dir = std::move(models_dir), model = std::move(model),
          language = std::move(language)]() -> std::expected<std::unique_ptr<asr::Recognizer>, std::string> {
    auto& stt = paperloom_lib::commands::stt::engine();
    // Taken before the load, so the engine is already held while the model comes in.
    stt.hold();
    // A shared_ptr runs its deleter even for a null pointer, so this one serves purely as a guard:
    // release is called once, when the last copy goes. On success it is handed to the recognizer.
    std::shared_ptr<void> hold(nullptr, [](void*) { paperloom_lib::commands::stt::engine().release(); });
    auto loaded = stt.load_ctx_in(models_dir, model);
    if (!loaded) return std::unexpected(loaded.error());  // `hold` lets go here
    auto r = asr::WhisperRecognizer::create(loaded->ctx, language, std::move(hold));
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<asr::Recognizer>(std::move(*r));
  };
}

// Stops at the first thing that a session can't do without: devices, model folders and, except for
// a meter, an installed speech model. A missing Silero file or Kokoro voice leaves its field unset
// instead.
std::expected<session::SessionSetup, std::string> build_setup(const AppPaths& paths, const types::VoiceStartArgs& a,
                                                              std::string session_id) {
  namespace lm = paperloom_lib::commands::local_models;
  session::SessionSetup s;
  s.session_id = std::move(session_id);
  auto chosen = choose(a.input_device, a.output_device, a.prefer_built_in_mic, a.echo_mode, a.mode);
  if (!chosen) return std::unexpected(chosen.error());
  // Captures copies, because the chooser is kept in the setup and may be called after the start
  // arguments are gone.
  s.chooser = [in = a.input_device, out = a.output_device, prefer = a.prefer_built_in_mic, echo = a.echo_mode,
               mode = a.mode] { return choose(in, out, prefer, echo, mode); };
  auto whisper_dir = paperloom_lib::commands::stt_models::whisper_models_dir(paths);
  if (!whisper_dir) return std::unexpected(whisper_dir.error());
  std::vector<std::string> listed;
  for (const auto& m : lm::list_installed_in(*whisper_dir, "bin")) listed.push_back(m.file);
  auto has = [&](const std::string& name) { return std::find(listed.begin(), listed.end(), name) != listed.end(); };
  if (a.mode != VoiceSessionMode::Meter) {
    std::string model = a.stt_model;
    if (a.mode == VoiceSessionMode::Wake) {
      // The first installed name wins: the requested wake model, then tiny, base, small. With just
      // base and small installed, base is taken; with none of them, the session's ordinary speech
      // model stays.
      std::optional<std::string> pick;
      if (a.wake_model && has(*a.wake_model)) pick = *a.wake_model;
      for (const char* name : {"ggml-tiny.en.bin", "ggml-base.en.bin", "ggml-small.en.bin"})
        if (!pick && has(name)) pick = name;
      if (pick) model = *pick;
    }
    // Also settles that the name is one of the listed files before the loader gets it.
    if (!has(model))
      return std::unexpected("Speech recognition isn't set up yet: the voice model '" + model + "' isn't downloaded.");
    s.recognizer_loader = recognizer_loader(*whisper_dir, model, a.language);
  }
  auto vad_dir = voice_models_dir(paths);
  if (!vad_dir) return std::unexpected(vad_dir.error());
  std::error_code ec;
  if (fs::is_regular_file(*vad_dir / "silero_vad.onnx", ec)) s.silero_model = *vad_dir / "silero_vad.onnx";
  if (a.mode == VoiceSessionMode::Wake) {
    // An absent list and an empty one both fall back to the default phrase.
    s.wake_phrases = a.wake_phrases && !a.wake_phrases->empty() ? *a.wake_phrases : std::vector<std::string>{"orvanta"};
  } else if (a.mode == VoiceSessionMode::Conversation) {
    auto kokoro = paperloom_lib::commands::tts::kokoro_dir(paths);
    if (!kokoro) return std::unexpected(kokoro.error());
    if (auto model = kokoro_model(*kokoro, a.tts_model, a.voice))
      s.synthesizer = std::make_unique<synth::KokoroSynth>(*kokoro, a.voice, *model, a.speed);
  }
  s.input = chosen->input;
  s.output = chosen->output;
  s.speakers = chosen->speakers;
  s.end_silence_ms = types::end_silence_ms(a.responsiveness);
  s.vocabulary = a.vocabulary.value_or("");
  s.barge_in = a.barge_in;
  s.cues = a.cues;
  s.mode = a.mode;
  return s;
}

// Blocks until the session runs or has failed. make_setup is called inside the blocking job, with
// the new session's id.
std::expected<types::VoiceSessionInfo, std::string> start_session(const std::string& label, VoiceSessionMode mode,
                                                                  const SetupMaker& make_setup,
                                                                  std::function<void(const types::VoiceEvent&)> send) {
  // A session that listens runs the recogniser: refused before it replaces anything.
  if (mode != VoiceSessionMode::Meter) {
    if (auto can = cpu::require_recogniser(); !can) return std::unexpected(can.error());
  }
  auto& e = engine();
  std::vector<std::shared_ptr<Session>> replaced;
  std::uint64_t epoch = 0;
  {
    std::lock_guard g(e.mu);
    // Ended sessions go first, so that none of them is told to stop or waited for below.
    std::erase_if(e.registry.sessions, [](const auto& kv) { return kv.second.second->finished(); });
    if (mode == VoiceSessionMode::Conversation) {
      // A conversation takes over from wake sessions and other conversations under any label;
      // meters keep running.
      for (auto& [id, entry] : e.registry.sessions) {
        if (entry.second->mode() == VoiceSessionMode::Meter) continue;
        entry.second->send(session::StopMsg{"replaced"});
        replaced.push_back(entry.second);
      }
    }
    // Read under the same lock as the replacements. A label that was never closed has no entry and
    // counts as 0.
    if (auto it = e.registry.epochs.find(label); it != e.registry.epochs.end()) epoch = it->second;
  }
  const std::string session_id = paperloom_core::text::new_uuid_v4();
  // The event is passed on before the entry goes, and without the lock held. Erasing an id that
  // was never registered does nothing.
  types::VoiceEventSink sink = [send = std::move(send), session_id](const types::VoiceEvent& ev) {
    send(ev);
    if (std::holds_alternative<types::event::Stopped>(ev)) {
      auto& reg = engine();
      std::lock_guard g(reg.mu);
      reg.registry.sessions.erase(session_id);
    }
  };
  // The job captures locals by reference, which holds because its result is awaited here before
  // they go out of scope.
  auto job = paperloom_core::runtime::run_blocking(
      [&]() -> std::expected<std::pair<std::shared_ptr<Session>, types::VoiceSessionInfo>, std::string> {
        auto setup = make_setup(session_id);
        if (!setup) return std::unexpected(setup.error());
        for (const auto& old : replaced) {
          // Waits up to two seconds for each replaced session; after that the new one starts
          // regardless.
          if (!old->wait_input_closed(std::chrono::seconds(2)))
            paperloom_core::log::warn(kTarget, "a replaced voice session still has the microphone open");
        }
        auto started = Session::start(std::move(*setup), sink);
        // Lets go of the old sessions inside the job, so if these are the last references their
        // destructors run here.
        replaced.clear();
        return started;
      });
  // Two layers of failure: the job itself didn't complete, or it completed and answered a setup or
  // start error.
  if (!job) return std::unexpected("The voice session failed to start: " + job.error().display());
  if (!*job) return std::unexpected(job->error());
  auto [started, info] = std::move(**job);
  std::lock_guard g(e.mu);
  std::uint64_t now = 0;
  if (auto it = e.registry.epochs.find(label); it != e.registry.epochs.end()) now = it->second;
  if (now != epoch) {
    // This session was never registered, so it has to be told directly; a stop sent through the
    // registry couldn't reach it.
    started->send(session::StopMsg{"closed"});
    return std::unexpected(std::string("The voice session was closed before it started."));
  }
  // Another start may have registered its session while the lock was released, so the replacement
  // is repeated. The new session isn't in the registry yet and doesn't stop itself.
  if (mode == VoiceSessionMode::Conversation) {
    for (auto& [id, entry] : e.registry.sessions)
      if (entry.second->mode() != VoiceSessionMode::Meter) entry.second->send(session::StopMsg{"replaced"});
  }
  // A session that already ended (its "stopped" passed before this point) is
  // not registered: nothing would ever remove it.
  if (!started->finished()) e.registry.sessions[info.session_id] = {label, started};
  return info;
}

}  // namespace paperloom_lib::voice::commands
