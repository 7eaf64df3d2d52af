// The Word add-in's commands for the front end (Settings, Integrations,
// Microsoft Word): its switch, connections, pairing answers and manifest
// (app/servers/word_addin/word_addin.h).
#include "app/servers/word_addin/word_addin.h"

#include "app/commands/args.h"

namespace paperloom_lib::commands::word_addin {

// The answer starts as a refusal, so a pairing is allowed only where allow was set to true.
struct PairRespondArgs {
  std::string id;
  bool allow = false;
};
struct DisconnectArgs {
  std::string id;
};

}  // namespace paperloom_lib::commands::word_addin

PL_ANSWER_RECORD(paperloom_lib::commands::word_addin::WordConnection, field("id", &T::id), field("label", &T::label),
                 field("createdAt", &T::created_at), field("lastUsedAt", &T::last_used_at));
PL_ANSWER_RECORD(paperloom_lib::commands::word_addin::WordCertificate, field("expiresAt", &T::expires_at),
                 field("trusted", &T::trusted));
// The answer of the enable, status, disconnect and remove commands alike, so the page can redraw
// from any of these replies without asking again.
PL_ANSWER_RECORD(paperloom_lib::commands::word_addin::WordAddinStatus, field("enabled", &T::enabled),
                 field("usesCertificate", &T::uses_certificate), field("httpsPort", &T::https_port),
                 field("httpPort", &T::http_port), field("manifestInstalled", &T::manifest_installed),
                 field("certificate", &T::certificate), field("connections", &T::connections),
                 field("pending", &T::pending), field("manifestUrl", &T::manifest_url));
PL_ARGS_RECORD(paperloom_lib::commands::word_addin::PairRespondArgs, field("id", &T::id), field("allow", &T::allow));
PL_ARGS_RECORD(paperloom_lib::commands::word_addin::DisconnectArgs, field("id", &T::id));

namespace paperloom_lib::commands::word_addin {

namespace {

// The shared end of the commands that change settings. The core has made its change and handed
// back the settings to store; they are saved first, and a failed save returns its error from here,
// so the page gets a status only once the settings are stored.
Result<WordAddinStatus> saved_status(CommandContext& ctx, const state::WordAddinSettings& settings) {
  PL_TRY(persist(ctx.paths, settings));
  return status();
}

// set_enabled runs before saved_status is entered, so the status read at the end already shows the
// switch on.
Result<WordAddinStatus> word_addin_enable(CommandContext& ctx, const NoArgs&) {
  return saved_status(ctx, instance().core->set_enabled(true));
}

Result<WordAddinStatus> word_addin_status(CommandContext&, const NoArgs&) { return status(); }

// Passes on the core's yes or no as it stands. Unlike the commands around it, it neither saves
// settings nor answers with a status.
Result<bool> word_addin_pair_respond(CommandContext&, const PairRespondArgs& a) {
  return instance().core->answer_pairing(a.id, a.allow);
}

Result<WordAddinStatus> word_addin_disconnect(CommandContext& ctx, const DisconnectArgs& a) {
  auto changed = instance().core->disconnect(a.id);
  // An empty result means the core has no new settings to store, so the file is left alone and the
  // present status is answered as a success.
  if (!changed) return status();
  return saved_status(ctx, *changed);
}

Result<WordAddinStatus> word_addin_remove(CommandContext& ctx, const NoArgs&) {
  // No secure listener is ever held on this platform: the reset and the save are all.
  return saved_status(ctx, instance().core->reset());
}

// Always fails, with a text meant for the user. Keeping the command in the table lets the page
// show that explanation on this platform.
Result<WordAddinStatus> word_addin_add_to_word(CommandContext&, const NoArgs&) {
  return std::unexpected(Error::msg("Add to Word is for the Mac. Save the manifest and upload it in Word instead."));
}

Result<std::string> word_addin_manifest(CommandContext&, const NoArgs&) { return manifest(); }

}  // namespace

std::span<const CommandSpec> table() {
  // The three commands that end in saved_status, and so write the settings file, go through
  // blocking_command; the rest, which save nothing, go through command.
  static const CommandSpec t[] = {
      {"word_addin_add_to_word", Mode::Async, command<&word_addin_add_to_word>},
      {"word_addin_disconnect", Mode::Async, blocking_command<&word_addin_disconnect>},
      {"word_addin_enable", Mode::Async, blocking_command<&word_addin_enable>},
      {"word_addin_manifest", Mode::Sync, command<&word_addin_manifest>},
      {"word_addin_pair_respond", Mode::Sync, command<&word_addin_pair_respond>},
      {"word_addin_remove", Mode::Async, blocking_command<&word_addin_remove>},
      {"word_addin_status", Mode::Async, command<&word_addin_status>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::word_addin
