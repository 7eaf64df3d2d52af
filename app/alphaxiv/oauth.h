// Namespace paperloom_lib::commands::alphaxiv, the path its callers name; it lives in app/alphaxiv/.
// Signing in to alphaXiv in the browser: dynamic client registration, PKCE
// (S256), the reply on a loopback listener, the token exchange and a profile
// lookup; and renewing the access token with the refresh token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/sign_in.h"
#include "app/alphaxiv/state.h"

namespace paperloom_lib::commands::alphaxiv {

// The browser sign-in's pieces are shared with the account's own sign-in.
using account::callback_page;
using account::open_in_browser;
using account::Opener;
using account::Pkce;
using account::random_token;

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
};

std::int64_t now_ms();
// "alphaXiv: " and the error's description (or the error) of an OAuth error
// answer; the fallback for anything else.
std::string oauth_error(std::string_view body, std::string_view fallback);
const account::SignInWording& wording();

Result<std::string> register_client(const std::string& redirect_uri);
std::string authorize_url(const std::string& client_id, const std::string& redirect_uri, const Pkce& pkce);
Result<TokenResponse> exchange_code(const std::string& client_id, const std::string& redirect_uri,
                                    const std::string& code, const std::string& verifier);
// New credentials when they were due (or `force`) and the service renewed
// them; the current ones when not due; nothing otherwise.
std::optional<Credentials> refresh(bool force);

// Given the sign-in address when no browser could be opened (and why), for the
// user to open it by hand; the sign-in keeps waiting for the reply meanwhile.
using ShowAddress = std::function<void(const std::string& url, const std::string& reason)>;

// The whole sign-in; `wait` bounds the wait for the browser's reply. Without
// `show`, a browser that cannot be opened ends the sign-in with its message.
Result<AlphaxivAccount> sign_in(const Opener& opener, std::chrono::milliseconds wait = std::chrono::seconds(600),
                                const ShowAddress& show = {});
void cancel_sign_in();

// True for paperloom://oauth/alphaxiv, which this module claims and ignores:
// a sign-in completes only through the loopback reply.
bool handle_oauth_deep_link(std::string_view url);

}  // namespace paperloom_lib::commands::alphaxiv
