// The account's browser sign-in commands. The sign-in (PKCE, the loopback
// listener for the browser's return, the cancel signal) is app/account/sign_in;
// its names are reachable here too.
#pragma once

#include <span>

#include "app/account/sign_in.h"
#include "app/commands/command.h"

namespace paperloom_lib::commands::account_sign_in {

using account::random_token;
using account::base64url_nopad;
using account::s256_challenge;
using account::Pkce;
using account::redirect_uri_for;
using account::authorize_url;
using account::RedirectOutcome;
using account::parse_redirect;
using account::form_urlencode;
using account::callback_page;
using account::Opener;
using account::open_with_desktop;
using account::open_in_browser;
using account::BrowserSignInResult;
using account::browser_sign_in;
using account::cancel_waiting_sign_ins;
using account::handle_oauth_deep_link;

std::span<const CommandSpec> table();

}  // namespace paperloom_lib::commands::account_sign_in
