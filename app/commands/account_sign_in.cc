// The account's browser sign-in commands; the sign-in itself is app/account/sign_in.
#include "app/commands/account_sign_in.h"

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/shell/host.h"

namespace paperloom_lib::commands::account_sign_in {

namespace {

// The shell's opener when there is a desktop; GIO's default handler otherwise.
Opener opener_of(const CommandContext& ctx) {
  if (ctx.host == nullptr) return {};
  return [host = ctx.host](const std::string& url) -> paperloom_core::Status {
    auto opened = host->opener().open(url);
    if (!opened) return std::unexpected(Error::msg(opened.error().display()));
    return {};
  };
}

struct AccountBrowserSignInArgs {
  std::string site;
};

Result<BrowserSignInResult> cmd_browser_sign_in(CommandContext& ctx, const AccountBrowserSignInArgs& args) {
  const Opener opener = opener_of(ctx);
  // The wait lasts up to ten minutes: it belongs on the blocking pool, not on
  // one of the few asynchronous runtime threads.
  return on_blocking_pool([&] { return browser_sign_in(opener, args.site); });
}

Result<std::nullptr_t> cmd_cancel_browser_sign_in(CommandContext&, const NoArgs&) {
  cancel_waiting_sign_ins();
  return nullptr;
}

}  // namespace

}  // namespace paperloom_lib::commands::account_sign_in

PL_ARGS_RECORD(paperloom_lib::commands::account_sign_in::AccountBrowserSignInArgs, field("site", &T::site));
PL_ANSWER_RECORD(paperloom_lib::account::BrowserSignInResult, field("code", &T::code),
                 field("codeVerifier", &T::code_verifier), field("redirectUri", &T::redirect_uri));

namespace paperloom_lib::commands::account_sign_in {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"account_browser_sign_in", Mode::Async, command<&cmd_browser_sign_in>},
      {"account_cancel_browser_sign_in", Mode::Async, command<&cmd_cancel_browser_sign_in>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::account_sign_in
