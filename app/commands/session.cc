// set_session_token: the front end hands over the backend session after sign-in
// (core/account/session.h keeps it).
#include "core/account/session.h"

#include "app/commands/args.h"

namespace paperloom_lib::commands::session {

namespace {
struct SetSessionTokenArgs {
  std::optional<std::string> token;
  std::optional<std::string> site;
};

Result<std::nullptr_t> set_session_token(CommandContext&, const SetSessionTokenArgs& args) {
  paperloom_core::account::session::store_session(args.token, args.site);
  return nullptr;
}
}  // namespace

}  // namespace paperloom_lib::commands::session

PL_ARGS_RECORD(paperloom_lib::commands::session::SetSessionTokenArgs, field("token", &T::token), field("siteUrl", &T::site));

namespace paperloom_lib::commands::session {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"set_session_token", Mode::Sync, command<&set_session_token>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::session
