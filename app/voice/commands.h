#pragma once

// The front door of voice sessions: the process's registry of running sessions,
// the turning of the page's start arguments into a resolved session set-up, and
// the closing of the sessions of a web view whose page loads anew.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/process/paths.h"
#include "app/voice/session.h"

namespace paperloom_lib::voice::commands {

using session::Session;

struct Registry {
  std::unordered_map<std::string, std::pair<std::string, std::shared_ptr<Session>>> sessions;
  std::unordered_map<std::string, std::uint64_t> epochs;
};

class VoiceEngine {
 public:
  std::shared_ptr<Session> get(const std::string& session_id);
  // Only for the registry's own operations; held briefly, never while waiting.
  std::mutex mu;
  Registry registry;
};

// The process's registry (made on first use).
VoiceEngine& engine();

// The sessions that the web view `label` started are told to close; a start
// that it has under way fails when it finishes.
void stop_webview_sessions(const std::string& label);

std::expected<session::ChosenDevices, std::string> choose(std::string_view input, std::string_view output,
                                                          bool prefer_built_in_mic, types::VoiceEchoMode echo_mode,
                                                          types::VoiceSessionMode mode);
// The same over given device lists (no ALSA), for tests.
std::expected<session::ChosenDevices, std::string> choose_in(const devices::VoiceDevices& listed,
                                                             std::string_view input, std::string_view output,
                                                             bool prefer_built_in_mic, types::VoiceEchoMode echo_mode,
                                                             types::VoiceSessionMode mode);

// The recogniser loader: holds the dictation engine, loads (or shares) the model
// and makes a whisper recogniser on it.
asr::RecognizerFactory recognizer_loader(std::filesystem::path models_dir, std::string model, std::string language);

std::expected<session::SessionSetup, std::string> build_setup(const AppPaths& paths, const types::VoiceStartArgs& args,
                                                              std::string session_id);

// Starts a session for the web view `label`, reporting on `sink`; `on_stopped`
// is not needed: the registry forgets the session when "stopped" passes.
// `make_setup` stands in for build_setup in tests (real devices, a test recogniser).
using SetupMaker = std::function<std::expected<session::SessionSetup, std::string>(const std::string& session_id)>;
std::expected<types::VoiceSessionInfo, std::string> start_session(const std::string& label,
                                                                  types::VoiceSessionMode mode,
                                                                  const SetupMaker& make_setup,
                                                                  std::function<void(const types::VoiceEvent&)> send);

}  // namespace paperloom_lib::voice::commands
