/*
 * Signs a user in through the browser and returns an authorization code together with the PKCE
 * verifier that belongs to it. The loopback listener is bound first, because its port goes into
 * the redirect URI; then the browser is opened, and a poll loop waits for the callback, a cancel
 * or the deadline. Each request's target is judged by parse_redirect, and that outcome decides
 * both the answer to the browser and whether the loop goes on. Waiting attempts share one
 * process-wide notifier, through which a cancel reaches them. The deep-link checks at the end
 * stand apart and only compare addresses.
 */
#include "app/account/sign_in.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/crypto/random.h"
#include "core/net/curl_library.h"
#include "core/text/utf8.h"
#include "core/text/base64.h"

namespace paperloom_lib::account {

namespace cancel_signal {

// A notifier without a stored permit: a cancel reaches the waiters registered at
// the moment it fires, and nobody who registers afterwards.
class Notifier {
 public:
  // Registers an eventfd for as long as the object lives. Copying is deleted because two owners
  // would close the same descriptor.
  class Waiter {
   public:
    // Non-blocking, because notify_waiters writes while it holds the mutex and must not stall
    // there. If eventfd fails, fd_ is -1, an entry poll ignores, so the wait then ends by callback
    // or deadline.
    explicit Waiter(Notifier& owner) : owner_(owner), fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
      std::lock_guard lock(owner_.mutex_);
      owner_.fds_.push_back(fd_);
    }
    ~Waiter() {
      {
        // The descriptor leaves the list before it is closed. notify_waiters writes under the same
        // mutex, so it can't hit a number that has been closed and given to another file.
        std::lock_guard lock(owner_.mutex_);
        std::erase(owner_.fds_, fd_);
      }
      if (fd_ >= 0) ::close(fd_);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    int fd() const { return fd_; }

   private:
    Notifier& owner_;
    int fd_;
  };

  // Nothing reads the eventfds back, so a written one stays readable: a cancel that lands between
  // two polls of a registered waiter is still seen by the next one.
  void notify_waiters() {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) {
      // An eventfd takes writes of an 8-byte integer, hence the fixed-width type.
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<int> fds_;
};

// Never destroyed, so a sign-in still waiting while the process exits is safe.
Notifier& CANCEL() {
  static Notifier* notifier = new Notifier;
  return *notifier;
}

}  // namespace cancel_signal

namespace {

using Clock = std::chrono::steady_clock;

// For example, EADDRINUSE, 98 on Linux, gives "Address already in use (os error 98)".
std::string errno_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

// Move-only owner of a descriptor, where -1 means it holds none. Early returns in bind and
// serve_callback rely on the destructor to close the socket.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the very descriptor it should keep.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership without closing; bind uses it to hand the socket to the LoopbackListener.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// An address parsed by libcurl; h is null when the library could not be opened,
// which every user treats as an address that does not parse.
struct CurlUrl {
  // Must stay declared before h, whose initializer reads it; members are initialized in
  // declaration order.
  const paperloom_core::net::curl::Library* lib = paperloom_core::net::curl::library().value_or(nullptr);
  CURLU* h = lib ? lib->url() : nullptr;
  ~CurlUrl() {
    if (h) lib->url_cleanup(h);
  }
  CURLUcode set(CURLUPart part, const char* text, unsigned flags) const {
    // A null handle reports an error code, so callers that compare with CURLUE_OK need no separate
    // check here.
    return h ? lib->url_set(h, part, text, flags) : CURLUE_OUT_OF_MEMORY;
  }
  // Empty when the handle is null or the part is absent. The text is allocated by libcurl, so it
  // is copied and then released with the library's own free.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (!h || lib->url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    lib->free(out);
    return s;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%2Fb+c" into "a/b c". An escape that is cut short or not hexadecimal, such as "%zz", is
// kept as it stands. UTF-8 is repaired only after all bytes are joined, because one character may
// arrive as several escapes, such as "%C3%A9".
std::string form_decode(std::string_view in) {
  std::string bytes;
  bytes.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
               hex_value(in[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return paperloom_core::text::to_valid_utf8(bytes);
}

// The search text must not be empty, since an empty one matches at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text; otherwise the "&" in a fresh "&amp;" would be found and
    // replaced again without end.
    pos += to.size();
  }
  return text;
}

// The ampersand goes first, in the innermost call. Done last, it would turn the "&lt;" made from
// "<" into "&amp;lt;". Quotes stay as they are, so the result suits element text, not attribute
// values.
std::string escape_html(std::string_view text) {
  return replace_all(replace_all(replace_all(std::string(text), "&", "&amp;"), "<", "&lt;"), ">",
                     "&gt;");
}

// Never negative, because poll takes a negative timeout as "wait forever". The upper bound,
// 1073741824 ms or about 12 days, keeps the value inside an int.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a closed connection an
// error return instead of a SIGPIPE, which would end the process by default.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away; nothing to do about it
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void respond(int fd, std::string_view status, std::string_view body) {
  std::string response = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\nCache-Control: no-store\r\n\r\n",
      status, body.size());
  response += body;
  send_all(fd, response);
  ::shutdown(fd, SHUT_WR);
  // Read what the browser still sends (the rest of a long request) until it
  // closes, briefly: closing with unread data would reset the connection and
  // could cost the browser its page.
  char sink[4096];
  // One limit for the whole drain, not for each read, so a client that keeps sending can't hold up
  // the sign-in for longer.
  const auto until = Clock::now() + std::chrono::milliseconds(250);
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(until)) <= 0) break;
    if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
  }
}

// The request target of a GET request line; empty for any other method.
std::string request_target(std::string_view raw) {
  // The views below point into this string, so it has to outlive them; the result is copied out on
  // return.
  const std::string text = paperloom_core::text::to_valid_utf8(raw);
  std::string_view line = text;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  // Stops after two words: "GET /callback?code=x HTTP/1.1" gives "GET" and "/callback?code=x", and
  // the version is not looked at.
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.empty() || words[0] != "GET") return {};
  return words.size() > 1 ? std::string(words[1]) : std::string{};
}

// How the loop ended. The value is the code for Code and the user's message for Message, and stays
// empty for the other two.
struct LoopEnd {
  enum class Kind { Code, Message, Cancelled, TimedOut } kind;
  std::string value;
};

// One connection at a time: read once (5 s limit), judge, answer, close.
LoopEnd serve_callback(int listener, std::string_view state, const SignInWording& wording, int cancel_fd,
                       Clock::time_point deadline) {
  constexpr int kReadLimitMs = 5000;
  while (true) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, remaining_ms(deadline));
    // After an interrupted poll the loop starts over with the time left until the same deadline,
    // so signals don't lengthen the wait.
    if (ready < 0 && errno == EINTR) continue;
    // Checked before the timeout and the listener, so a cancel wins when a connection is ready at
    // the same moment.
    if (fds[1].revents & POLLIN) return {LoopEnd::Kind::Cancelled, {}};
    if (ready == 0) return {LoopEnd::Kind::TimedOut, {}};
    Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      const int err = errno;
      // The connection vanished between poll and accept, or a signal came in; neither says
      // anything about the listener, so waiting goes on.
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
      return {LoopEnd::Kind::Message, "The sign-in reply didn't arrive: " + errno_text(err)};
    }
    // The nearer limit counts: with 2 s left overall, a silent client gets 2 s and not 5.
    const auto read_deadline =
        std::min(deadline, Clock::now() + std::chrono::milliseconds(kReadLimitMs));
    std::string buffer(16384, '\0');
    // Stays -1 when the poll below times out, so a silent client takes the same path as a failed
    // read.
    ssize_t got = -1;
    while (true) {
      pollfd cfds[2] = {{conn.get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
      const int r = ::poll(cfds, 2, remaining_ms(read_deadline));
      if (r < 0 && errno == EINTR) continue;
      // The cancel descriptor is polled here too; otherwise a client that connects and sends
      // nothing would delay a cancel by up to the read limit.
      if (cfds[1].revents & POLLIN) return {LoopEnd::Kind::Cancelled, {}};
      if (r <= 0) break;
      got = ::recv(conn.get(), buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    // Zero bytes are not an error here: the buffer becomes empty, the target too, and the client
    // gets the 404.
    if (got < 0) {
      if (Clock::now() >= deadline) return {LoopEnd::Kind::TimedOut, {}};
      continue;  // silent or broken client: drop it and keep listening
    }
    buffer.resize(static_cast<std::size_t>(got));
    const auto outcome = parse_redirect(request_target(buffer), "/callback", state, wording);
    switch (outcome.kind) {
      case RedirectOutcome::Kind::NotCallback:
        respond(conn.get(), "404 Not Found", "");
        // Continues the outer while loop. A browser may ask for other paths, such as an icon,
        // before or besides the callback, and these must not end the sign-in.
        continue;
      case RedirectOutcome::Kind::Code:
        // The page goes out before the return, because leaving this scope closes the connection.
        respond(conn.get(), "200 OK", callback_page(wording.signed_in_title, wording.signed_in_message));
        return {LoopEnd::Kind::Code, outcome.value};
      case RedirectOutcome::Kind::Failed:
        respond(conn.get(), "200 OK", callback_page(wording.failed_title, outcome.value));
        // The same message appears in the browser page and in the error the caller gets.
        return {LoopEnd::Kind::Message, outcome.value};
    }
  }
}

}  // namespace

std::string base64url_nopad(std::span<const std::uint8_t> bytes) {
  namespace b64 = paperloom_core::text::base64;
  return b64::encode(bytes, b64::Alphabet::UrlSafe, b64::Padding::Without);
}

std::string random_token(std::size_t n) {
  const auto bytes = crypto::random_bytes(n);
  return base64url_nopad(bytes);
}

std::string s256_challenge(std::string_view verifier) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The 32 digest bytes are 256 bits, which at 6 bits a character come to 43 characters.
  return base64url_nopad(digest);
}

// The challenge and state go out in the browser's address, while the verifier stays in the process
// until browser_sign_in returns it. The 16 bytes of state are 128 random bits.
Pkce Pkce::generate() {
  Pkce p;
  p.verifier = random_token(48);
  p.challenge = s256_challenge(p.verifier);
  p.state = random_token(16);
  return p;
}

std::string redirect_uri_for(std::uint16_t port) {
  // Must agree with three other places: the IPv4 loopback address in bind, the host check in
  // parse_redirect and the "/callback" path in serve_callback.
  return fmt::format("http://127.0.0.1:{}/callback", port);
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes above 127 format as two hex digits and not as negative numbers.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::string> authorize_url(std::string_view site, std::string_view redirect_uri, const Pkce& pkce) {
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);
  const std::string text = std::string(site) + "/app/sign-in";
  // A libcurl that cannot be opened says why, rather than passing for a bad address.
  if (auto lib = paperloom_core::net::curl::library(); !lib)
    return std::unexpected(paperloom_core::Error::msg(lib.error()));
  CurlUrl url;
  // The flag lets schemes libcurl doesn't support parse as well, so that such an address reaches
  // the scheme check and gets its more exact message.
  if (url.h == nullptr ||
      url.set(CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::unexpected(paperloom_core::Error::msg("The Orvanta server address isn't a valid URL."));
  }
  std::string scheme = url.get(CURLUPART_SCHEME).value_or("");
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(paperloom_core::Error::msg("The Orvanta server address isn't a web address."));
  }
  // The fragment is taken off and put back at the very end, because parameters appended behind a
  // "#" would not be sent to the server.
  const auto fragment = url.get(CURLUPART_FRAGMENT);
  const bool has_query = url.get(CURLUPART_QUERY).has_value();
  url.set(CURLUPART_FRAGMENT, nullptr, 0);
  auto base = url.get(CURLUPART_URL);
  if (!base) return std::unexpected(paperloom_core::Error::msg("The Orvanta server address isn't a valid URL."));
  std::string out = *base;
  out += has_query ? '&' : '?';
  out += "redirect_uri=" + form_urlencode(redirect_uri);
  out += "&state=" + form_urlencode(pkce.state);
  out += "&code_challenge=" + form_urlencode(pkce.challenge);
  out += "&code_challenge_method=S256";
  if (fragment) out += "#" + *fragment;
  return out;
}

// Allocated once and never freed, so the reference stays valid until the process ends. The error
// message leaves out the description: "server_error" gives "The sign-in didn't finish
// (server_error)."
const SignInWording& account_wording() {
  static const SignInWording* w = new SignInWording{
      "You're signed in to Orvanta", "You can close this tab and go back to the app.", "Orvanta sign-in didn't finish",
      "The website sent no sign-in code.",
      [](const std::string& error, const std::optional<std::string>&) { return "The sign-in didn't finish (" + error + ")."; }};
  return *w;
}

RedirectOutcome parse_redirect(std::string_view target, std::string_view expected_path,
                               std::string_view expected_state) {
  return parse_redirect(target, expected_path, expected_state, account_wording());
}

RedirectOutcome parse_redirect(std::string_view target, std::string_view expected_path,
                               std::string_view expected_state, const SignInWording& wording) {
  using Kind = RedirectOutcome::Kind;
  // A request target is only a path and query, so a fixed origin is put in front to make it a full
  // address that libcurl can parse.
  const std::string text = "http://127.0.0.1" + std::string(target);
  CurlUrl url;
  if (url.h == nullptr || url.set(CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return {Kind::NotCallback, {}};
  }
  // The host is checked as well because the target is glued to it: "@other/callback" would make
  // "other" the host and still have the right path.
  if (url.get(CURLUPART_HOST) != std::optional<std::string>("127.0.0.1") ||
      url.get(CURLUPART_PATH) != std::optional<std::string>(std::string(expected_path))) {
    return {Kind::NotCallback, {}};
  }
  // Optionals keep an absent parameter apart from an empty one. When a name comes twice, the last
  // value wins.
  std::optional<std::string> code, state, error, description;
  std::string_view query;
  const auto raw_query = url.get(CURLUPART_QUERY);
  // The view points into raw_query, which therefore has to live until the loop is done.
  if (raw_query) query = *raw_query;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // A piece without "=" is a name with an empty value: for npos, substr takes the whole piece.
    const auto eq = piece.find('=');
    const std::string key = form_decode(piece.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1));
    if (key == "code") code = value;
    else if (key == "state") state = value;
    else if (key == "error") error = value;
    else if (key == "error_description") description = value;
  }
  // Comes before error and code are looked at, so a reply belonging to another attempt can neither
  // deliver a code nor choose the message.
  if (!state || *state != expected_state) {
    return {Kind::Failed, "The sign-in reply didn't match this sign-in. Try again."};
  }
  if (error) {
    if (*error == "access_denied") return {Kind::Failed, "Sign-in cancelled."};
    return {Kind::Failed, wording.error_message(*error, description)};
  }
  // An empty code counts as none, so a Code outcome always carries text.
  if (!code || code->empty()) return {Kind::Failed, wording.no_code};
  return {Kind::Code, *code};
}

// The styles are inline, so the page needs nothing more from the listener, which closes soon
// after. Both texts are escaped because the message can contain the error text from the query.
std::string callback_page(std::string_view title, std::string_view message) {
  const std::string t = escape_html(title);
  const std::string m = escape_html(message);
  return "<!doctype html><meta charset=utf-8>"
         "<meta name=viewport content=\"width=device-width\">"
         "<title>" + t + "</title><style>"
         "body{font:15px/1.5 -apple-system,system-ui,sans-serif;max-width:28rem;margin:18vh auto;"
         "padding:0 1rem;color:#222}@media(prefers-color-scheme:dark){body{background:#161616;"
         "color:#ddd}}h1{font-size:1.2rem}"
         "</style><h1>" + t + "</h1><p>" + m + "</p>";
}

Status open_with_desktop(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // The message is copied before the GError that owns it is freed.
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(paperloom_core::Error::msg(std::move(text)));
  }
  return {};
}

Status open_in_browser(const Opener& opener, const std::string& url) {
  // An empty opener selects the desktop default.
  auto opened = opener ? opener(url) : open_with_desktop(url);
  if (!opened) return std::unexpected(paperloom_core::Error::msg("Couldn't open the browser: " + opened.error().display()));
  return {};
}

Result<LoopbackListener> LoopbackListener::bind() {
  // Held in an Fd until the last step, so each early return below closes the socket.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) {
    return std::unexpected(paperloom_core::Error::msg("Couldn't listen for the sign-in reply: " + errno_text(errno)));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Bound to loopback only, so other machines can't connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname below reads back which it was.
  addr.sin_port = 0;
  // Listening starts here, before any browser is opened, so a callback that arrives before
  // wait_for_code runs is queued by the kernel.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return std::unexpected(paperloom_core::Error::msg("Couldn't listen for the sign-in reply: " + errno_text(errno)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(paperloom_core::Error::msg(errno_text(errno)));
  }
  return LoopbackListener(listener.release(), ntohs(addr.sin_port));
}

// The source is left with -1 and closes nothing when it goes.
LoopbackListener::LoopbackListener(LoopbackListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
  }
  return *this;
}
LoopbackListener::~LoopbackListener() { close(); }
// Resetting to -1 lets wait_for_code close early and the destructor call this again without
// closing a number that may by then belong to another file.
void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Works once per listener: whatever the outcome, the socket is closed, and a second call gets the
// "listener is closed" message.
Result<std::string> LoopbackListener::wait_for_code(std::string_view expected_state, const SignInWording& wording,
                                                    std::chrono::milliseconds time_limit) {
  if (fd_ < 0) return std::unexpected(paperloom_core::Error::msg("The sign-in reply didn't arrive: the listener is closed"));
  // Registered before the loop starts and removed on return, which bounds the time in which a
  // cancel reaches this attempt.
  cancel_signal::Notifier::Waiter waiter(cancel_signal::CANCEL());
  // Fixed once, so stray requests and dropped clients use up the limit and don't renew it.
  const auto deadline = Clock::now() + time_limit;
  LoopEnd end = serve_callback(fd_, expected_state, wording, waiter.fd(), deadline);
  close();
  switch (end.kind) {
    case LoopEnd::Kind::Code: return std::move(end.value);
    case LoopEnd::Kind::Message: return std::unexpected(paperloom_core::Error::msg(std::move(end.value)));
    case LoopEnd::Kind::Cancelled: return std::unexpected(paperloom_core::Error::msg("Sign-in cancelled."));
    case LoopEnd::Kind::TimedOut: break;
  }
  return std::unexpected(paperloom_core::Error::msg("The sign-in took too long. Try again."));
}

Result<BrowserSignInResult> browser_sign_in(
    const Opener& opener, std::string_view site, std::chrono::milliseconds time_limit) {
  // The order matters: the port must be known before the redirect URI, and the URI and challenge
  // before the address the browser opens. A failing step returns its error, and the listener's
  // destructor closes the socket.
  PL_ASSIGN_OR_RETURN(LoopbackListener listener, LoopbackListener::bind());
  const std::string redirect_uri = listener.redirect_uri();
  const Pkce pkce = Pkce::generate();
  PL_ASSIGN_OR_RETURN(const std::string url, authorize_url(site, redirect_uri, pkce));
  PL_TRY(open_in_browser(opener, url));
  PL_ASSIGN_OR_RETURN(std::string code, listener.wait_for_code(pkce.state, account_wording(), time_limit));
  // The token exchange has to repeat the redirect URI and prove the challenge with the verifier,
  // so both travel with the code.
  return BrowserSignInResult{std::move(code), pkce.verifier, redirect_uri};
}

void cancel_waiting_sign_ins() { cancel_signal::CANCEL().notify_waiters(); }

bool handle_oauth_deep_link(std::string_view url) { return is_oauth_deep_link(url, "/orvanta"); }

bool is_oauth_deep_link(std::string_view url, std::string_view expected_path) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "paperloom") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // no host at all
  rest.remove_prefix(2);
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto port = authority.rfind(':'); port != std::string_view::npos) {
    authority = authority.substr(0, port);
  }
  if (authority != "oauth") return false;
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  // An exact comparison, so "/orvanta/" with a trailing slash doesn't match "/orvanta".
  return path == expected_path;
}

}  // namespace paperloom_lib::account
