// The shell's own commands of the application: platform answers, quitting and
// opening main windows.
#include <cstdlib>

#include "app/app.h"
#include "app/commands/args.h"
#include "app/state.h"
#include "app/windows/session.h"
#include "app/windows/windows.h"
#include "core/log.h"

namespace paperloom_lib::commands::app {

namespace {

// Gathers the parts of the context that the window and session functions take. The host may be
// null in a process without a desktop shell, and callers that use it directly have to check.
AppHandle app_handle(const CommandContext& ctx) { return AppHandle{ctx.host, ctx.state, ctx.config, ctx.paths}; }

// What this desktop build offers; the front end hides what it lacks.
// `biometric_auth` is false: this desktop has no system prompt behind
// applock_biometric_authenticate, which always answers false here, so the lock
// screen offers no button that cannot work.
struct Capabilities {
  // The initialisers are the answer itself: nothing is probed at run time, so a feature that is
  // added or dropped has to be changed here by hand.
  bool terminal_local = true;
  bool embedded_webview = true;
  bool region_paste = false;
  bool local_latex = true;
  bool wasm_latex = false;
  bool native_watcher = true;
  bool local_zotero = true;
  bool import_server = true;
  bool auto_updater = true;
  bool filesystem_arbitrary = true;
  bool monaco_editor = true;
  bool git_system_binary = true;
  // app_platform answers the same word from its own literal, so the two must be changed together.
  std::string platform = "linux";
  bool is_mobile = false;
  bool native_dictation = true;
  bool apple_vision_ocr = false;
  bool apple_foundation_model = false;
  // Must stay in step with applock_biometric_authenticate. Set to true while that command still
  // answers false, it would bring up an unlock button that cannot succeed.
  bool biometric_auth = false;
  bool native_share = false;
  bool native_email_attachments = true;
  bool system_voice_bridge = false;
  bool voice_engine = true;
  bool kokoro = true;
};

// Each call answers a fresh default-constructed value, the same for every window.
Result<Capabilities> app_capabilities(CommandContext&, const NoArgs&) { return Capabilities{}; }

Result<std::string> app_platform(CommandContext&, const NoArgs&) { return std::string("linux"); }
// Always null on this desktop, which is a successful answer and not an error.
Result<std::optional<std::string>> app_documents_dir(CommandContext&, const NoArgs&) { return std::nullopt; }

// Saves which windows are open, then asks the event loop to end with exit code 0. The null answer
// means that the exit was requested, not that it has taken place.
Result<std::nullptr_t> app_quit(CommandContext& ctx, const NoArgs&) {
  const AppHandle app = app_handle(ctx);
  // Comes before the exit request, because the list is taken from the windows as they are now and
  // the process may end at any point after it. It also comes before the host check, so the write
  // is attempted even when the command then fails for want of a shell.
  write_session_labels(app.paths, session_labels(app));
  if (!ctx.host) return std::unexpected(Error::msg("no desktop shell in this process"));
  // False means that no event loop is running to carry out the request, so waiting for it would
  // leave the process open for good.
  if (!ctx.host->request_exit(0)) {
    paperloom_core::log::error("paperloom_lib", "failed to exit: the event loop is not running");
    // Ends the process at once, without destructors or atexit handlers. Whatever has to be kept
    // must be written before this line, as the session labels and the log entry are.
    std::_Exit(0);
  }
  return nullptr;
}

// Answers null on success, while app_open_seeded_window gives back the new window's label.
Result<std::nullptr_t> app_open_new_window(CommandContext& ctx, const NoArgs&) {
  auto r = open_new_orvanta_window(app_handle(ctx));
  if (!r) return std::unexpected(std::move(r.error()));
  return nullptr;
}

struct AppOpenSeededWindowArgs {
  // The contents the new window starts with, passed on in the order the page sent them.
  std::vector<SeedEntry> seeds;
};

Result<std::string> app_open_seeded_window(CommandContext& ctx, const AppOpenSeededWindowArgs& args) {
  auto label = open_seeded_orvanta_window(app_handle(ctx), args.seeds);
  // The error is moved into the command's own Result, so the page sees the message of the window
  // code unchanged.
  if (!label) return std::unexpected(std::move(label.error()));
  return std::move(*label);
}

}  // namespace

}  // namespace paperloom_lib::commands::app

PL_ARGS_RECORD(paperloom_lib::commands::app::AppOpenSeededWindowArgs, field("seeds", &T::seeds));
// A member added to Capabilities reaches the page only when it is listed here too. The strings are
// the page's spelling, "isMobile" for is_mobile for example, and can differ from the member names.
PL_ANSWER_RECORD(paperloom_lib::commands::app::Capabilities,
                 field("terminalLocal", &T::terminal_local),
                 field("embeddedWebview", &T::embedded_webview),
                 field("regionPaste", &T::region_paste),
                 field("localLatex", &T::local_latex),
                 field("wasmLatex", &T::wasm_latex),
                 field("nativeWatcher", &T::native_watcher),
                 field("localZotero", &T::local_zotero),
                 field("importServer", &T::import_server),
                 field("autoUpdater", &T::auto_updater),
                 field("filesystemArbitrary", &T::filesystem_arbitrary),
                 field("monacoEditor", &T::monaco_editor),
                 field("gitSystemBinary", &T::git_system_binary),
                 field("platform", &T::platform),
                 field("isMobile", &T::is_mobile),
                 field("nativeDictation", &T::native_dictation),
                 field("appleVisionOcr", &T::apple_vision_ocr),
                 field("appleFoundationModel", &T::apple_foundation_model),
                 field("biometricAuth", &T::biometric_auth),
                 field("nativeShare", &T::native_share),
                 field("nativeEmailAttachments", &T::native_email_attachments),
                 field("systemVoiceBridge", &T::system_voice_bridge),
                 field("voiceEngine", &T::voice_engine),
                 field("kokoro", &T::kokoro));

namespace paperloom_lib::commands::app {

// None of these goes through blocking_command. The two that open windows are Async, the rest Sync.
std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"app_capabilities", Mode::Sync, command<&app_capabilities>},
      {"app_platform", Mode::Sync, command<&app_platform>},
      {"app_documents_dir", Mode::Sync, command<&app_documents_dir>},
      {"app_quit", Mode::Sync, command<&app_quit>},
      {"app_open_new_window", Mode::Async, command<&app_open_new_window>},
      {"app_open_seeded_window", Mode::Async, command<&app_open_seeded_window>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::app
