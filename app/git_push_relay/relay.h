// The local relay between git's pushes and the backend's git service: git is
// configured to push to it (with a per-run access header); it forwards each
// request to the same path under the backend's site with the session's bearer
// token, and sends a push body over 1 MiB as an upload in 1 MiB pieces that one
// small receive-pack request then commits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace paperloom_core::net {
class Client;
}

namespace paperloom_lib::git_push_relay {

inline constexpr std::size_t kPieceSize = 1'048'576;
inline constexpr std::string_view kAccessHeader = "X-Orvanta-Relay";

// The backend sign-in the relay forwards with.
struct Session {
  std::string token;
  std::string site_url;
};
using SessionFn = std::function<std::optional<Session>()>;

// Where the relay listens and the access value of this run; set once.
struct Endpoint {
  std::string base_url;  // "http://127.0.0.1:<port>"
  std::string secret;    // 32 lower-case hex digits
};
const Endpoint* endpoint();

struct Options {
  SessionFn session;              // the current backend session, or none
  std::optional<std::string> ca_file;  // certificate authorities for the backend (tests)
  // The longest wait for the next data of the backend's answer.
  std::chrono::milliseconds read_limit{std::chrono::seconds(300)};
};

// A running relay; stops when dropped.
class Relay {
 public:
  ~Relay();
  const Endpoint& address() const;
  struct Impl;

 private:
  friend std::unique_ptr<Relay> start(Options options);
  std::unique_ptr<Impl> impl_;
};

// Starts a relay on 127.0.0.1 (port chosen by the system). Failures are logged
// ("git push relay failed to start: …") and give nothing.
std::unique_ptr<Relay> start(Options options);

// The process's relay: started once, its address published in endpoint().
void spawn(SessionFn session);

}  // namespace paperloom_lib::git_push_relay
