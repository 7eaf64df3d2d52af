// openreview_sign_in, openreview_mfa_send_code, openreview_mfa_verify,
// openreview_account, openreview_sign_out: the OpenReview account
// (app/openreview/account.h). Every step waits on the network or the keychain,
// so each runs on the blocking pool.
#include "app/openreview/account.h"

#include "app/commands/args.h"
#include "app/commands/blocking.h"

// No field is marked to be left out, so a caller can count on all eight keys, including for an
// expired account.
PL_ANSWER_RECORD(paperloom_lib::commands::openreview_account::OpenReviewAccount, field("profileId", &T::profile_id),
                 field("name", &T::name), field("email", &T::email), field("usernames", &T::usernames),
                 field("expiresAtMs", &T::expires_at_ms), field("expired", &T::expired),
                 field("remembered", &T::remembered), field("passwordRemembered", &T::password_remembered));
// kind is written in every reply and tells which other keys to expect. Absent differs from null: a
// passkey-only reply is just {"kind":"passkeyOnly"}, while a challenge without a usable preference
// does carry "preferred":null.
PL_ANSWER_RECORD(paperloom_lib::commands::openreview_account::SignInReply, field("kind", &T::kind),
                 field("account", &T::account).omit_if_absent(),
                 field("pendingToken", &T::pending_token).omit_if_absent(),
                 field("methods", &T::methods).omit_if_absent(), field("preferred", &T::preferred).omit_if_absent(),
                 field("error", &T::error).omit_if_absent());
PL_ARGS_RECORD(paperloom_lib::commands::openreview_account::SignInArgs, field("email", &T::email),
               field("password", &T::password), field("rememberPassword", &T::remember_password));
PL_ARGS_RECORD(paperloom_lib::commands::openreview_account::MfaSendCodeArgs, field("pendingToken", &T::pending_token));
PL_ARGS_RECORD(paperloom_lib::commands::openreview_account::MfaVerifyArgs, field("pendingToken", &T::pending_token),
               field("method", &T::method), field("code", &T::code));

namespace paperloom_lib::commands::openreview_account {
namespace {

// The lambda captures args by reference, which holds because the pool call hands back the lambda's
// own result and so cannot return before it has run. A refused sign-in is a reply of kind
// "failed", not an error.
Result<SignInReply> cmd_sign_in(CommandContext&, const SignInArgs& args) {
  return on_blocking_pool([&]() -> Result<SignInReply> { return sign_in(args); });
}

Result<std::nullptr_t> cmd_mfa_send_code(CommandContext&, const MfaSendCodeArgs& args) {
  return on_blocking_pool([&]() -> Result<std::nullptr_t> {
    auto sent = send_mfa_code(args);
    // The error's JSON form, as text: the page reads code, message and status from it.
    if (!sent) return std::unexpected(Error::msg(api::api_error_to_json(sent.error()).dump()));
    return nullptr;
  });
}

Result<SignInReply> cmd_mfa_verify(CommandContext&, const MfaVerifyArgs& args) {
  return on_blocking_pool([&]() -> Result<SignInReply> { return verify_mfa(args); });
}

// No account is a normal answer: the empty optional reaches the page as null.
Result<std::optional<OpenReviewAccount>> cmd_account(CommandContext&, const NoArgs&) {
  return on_blocking_pool([&]() -> Result<std::optional<OpenReviewAccount>> { return current_account(); });
}

Result<std::nullptr_t> cmd_sign_out(CommandContext& ctx, const NoArgs&) {
  return on_blocking_pool([&]() -> Result<std::nullptr_t> {
    // sign_out gets the config folder and the event sink because it also clears the OpenReview
    // folder there and announces the new state. Its error is passed on as plain text, unlike the
    // JSON text of cmd_mfa_send_code.
    PL_TRY(sign_out(ctx.paths.config_dir, ctx.events));
    return nullptr;
  });
}

}  // namespace

std::span<const CommandSpec> table() {
  // Plain command is used here because each handler makes the hop to the blocking pool in its own
  // body; a new handler in this table has to do the same.
  static const CommandSpec t[] = {
      {"openreview_account", Mode::Async, command<&cmd_account>},
      {"openreview_mfa_send_code", Mode::Async, command<&cmd_mfa_send_code>},
      {"openreview_mfa_verify", Mode::Async, command<&cmd_mfa_verify>},
      {"openreview_sign_in", Mode::Async, command<&cmd_sign_in>},
      {"openreview_sign_out", Mode::Async, command<&cmd_sign_out>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::openreview_account
