#pragma once
// Browser sign-in to the backend account: OAuth 2 authorization code with PKCE
// (S256) and a one-shot HTTP listener on 127.0.0.1 for the browser's return.
// The token exchange is the caller's; nothing here is stored.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_lib::account {

using paperloom_core::Result;
using paperloom_core::Status;

// n random bytes in URL-safe Base64 without padding (48 bytes give 64 characters).
std::string random_token(std::size_t n);
std::string base64url_nopad(std::span<const std::uint8_t> bytes);
// URL-safe Base64 (no padding) of SHA-256 of the verifier's text.
std::string s256_challenge(std::string_view verifier);

struct Pkce {
  std::string verifier;   // 64 characters
  std::string challenge;  // 43 characters
  std::string state;      // 22 characters
  // Fresh values from the system random source (the PKCE "new").
  static Pkce generate();
};

std::string redirect_uri_for(std::uint16_t port);

// The backend's sign-in page with redirect_uri, state, code_challenge and
// code_challenge_method=S256, or the message for a site that is no web address.
Result<std::string> authorize_url(std::string_view site, std::string_view redirect_uri, const Pkce& pkce);

struct RedirectOutcome {
  enum class Kind { NotCallback, Code, Failed } kind = Kind::NotCallback;
  std::string value;  // the code for Code, the user's message for Failed
};

// What a sign-in says in the browser and to the user, per service.
struct SignInWording {
  std::string signed_in_title;
  std::string signed_in_message;
  std::string failed_title;
  std::string no_code;  // a reply without a code
  // The message of an "error" reply other than access_denied (the description may be absent).
  std::function<std::string(const std::string& error, const std::optional<std::string>& description)> error_message;
};
// The account's own sign-in.
const SignInWording& account_wording();

RedirectOutcome parse_redirect(std::string_view target, std::string_view expected_path,
                               std::string_view expected_state);
RedirectOutcome parse_redirect(std::string_view target, std::string_view expected_path,
                               std::string_view expected_state, const SignInWording& wording);

// Form-urlencoding (application/x-www-form-urlencoded) of one name or value.
std::string form_urlencode(std::string_view text);

// The small page shown in the browser at the end; title and message are escaped.
std::string callback_page(std::string_view title, std::string_view message);

// Opens a URL in the desktop's default browser. The shell supplies its opener;
// the default goes through GIO's default handler for the URI.
using Opener = std::function<Status(const std::string& url)>;
Status open_with_desktop(const std::string& url);
// Runs the opener and prefixes a failure with "Couldn't open the browser: ".
Status open_in_browser(const Opener& opener, const std::string& url);

struct BrowserSignInResult {
  std::string code;
  std::string code_verifier;
  std::string redirect_uri;
};

// The whole attempt: listen, open the browser, wait for the callback, a cancel
// or the time limit. The listener is closed before it returns.
Result<BrowserSignInResult> browser_sign_in(
    const Opener& opener, std::string_view site,
    std::chrono::milliseconds time_limit = std::chrono::minutes(10));

// The one-shot listener on 127.0.0.1 (a port the system picks) that receives
// the browser's return at "/callback". Closed when the object goes.
class LoopbackListener {
 public:
  // "Couldn't listen for the sign-in reply: ..." when no port can be had.
  static Result<LoopbackListener> bind();
  LoopbackListener(LoopbackListener&&) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) noexcept;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }
  std::string redirect_uri() const { return redirect_uri_for(port_); }
  // Serves the browser's requests until the callback, a cancel or the time
  // limit; the code, or the message the sign-in ends with. Closes the listener.
  Result<std::string> wait_for_code(std::string_view expected_state, const SignInWording& wording,
                                    std::chrono::milliseconds time_limit);

 private:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  void close();
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Wakes every sign-in waiting at this moment; later ones are not affected.
void cancel_waiting_sign_ins();

// True for the account's OAuth return link, paperloom://oauth/orvanta (any query),
// which the deep-link router then handles no further.
bool handle_oauth_deep_link(std::string_view url);
// True for paperloom://oauth<path> (any query): the OAuth return links of the
// program's sign-ins.
bool is_oauth_deep_link(std::string_view url, std::string_view path);

}  // namespace paperloom_lib::account
