// Namespace paperloom_lib::commands::word_addin::state, the path its callers name; it lives in app/servers/word_addin/.
// The Word add-in's core state: stored connections, the enabled flag, the one
// pairing request that waits for the user, the rate limit of pairing requests
// and last-use times. Tokens are kept only as SHA-256 digests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/json/record.h"

namespace paperloom_lib::commands::word_addin::state {

struct ConnectionRecord {
  std::string id;
  std::string label;
  std::uint64_t created_at = 0;
  std::string token_sha256;
  bool operator==(const ConnectionRecord&) const = default;
};

struct WordAddinSettings {
  bool enabled = false;
  std::vector<ConnectionRecord> connections;
  bool operator==(const WordAddinSettings&) const = default;
};

struct WordPairRequest {
  std::string id;
  std::string code;
  std::string label;
};

// The one-shot reply channel of a pairing request. The receiver registers a
// callback that gets the value, or nothing when the sender went away.
class PairChannel {
 public:
  // The sender's side: true when a receiver still waited.
  bool send(bool accept);
  void close();  // the sender is dropped without an answer
  // The receiver's side: `cb` runs once, at once when the outcome is known.
  void on_reply(std::function<void(std::optional<bool>)> cb);
  void drop_receiver();
  bool receiver_alive() const;

 private:
  void settle(std::optional<bool> v);
  mutable std::mutex mu_;
  bool settled_ = false;
  std::optional<bool> value_;
  bool receiver_alive_ = true;
  std::function<void(std::optional<bool>)> cb_;
};

struct PairTicket {
  std::string id, code, label;
  std::shared_ptr<PairChannel> reply;
  WordPairRequest request() const { return {id, code, label}; }
};

enum class PairRefusal { Busy, RateLimited, BadCode };

class WordCore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit WordCore(Clock clock = nullptr);

  std::variant<PairTicket, PairRefusal> begin_pairing(const std::string& code, const std::optional<std::string>& label);
  bool answer_pairing(const std::string& id, bool accept);
  void cancel_pairing(const std::string& id);
  std::optional<WordPairRequest> pending_pairing() const;
  std::optional<std::string> verify(const std::string& token);
  std::optional<std::uint64_t> last_used(const std::string& id) const;
  WordAddinSettings set_enabled(bool on);
  std::optional<WordAddinSettings> disconnect(const std::string& id);
  WordAddinSettings reset();
  void replace_settings(WordAddinSettings s);
  WordAddinSettings settings() const;
  bool enabled() const;
  // The append of an accepted pairing; the settings as they are after it.
  WordAddinSettings add_connection(ConnectionRecord record);

 private:
  struct Pending {
    std::string id, code, label;
    std::shared_ptr<PairChannel> reply;
  };
  Clock clock_;
  mutable std::shared_mutex settings_mu_;
  WordAddinSettings settings_;
  mutable std::mutex last_used_mu_;
  std::map<std::string, std::uint64_t> last_used_at_;
  mutable std::mutex pairing_mu_;
  std::deque<std::chrono::steady_clock::time_point> recent_;
  std::optional<Pending> pending_;
};

std::string new_token();
std::string new_id();  // a random version-4 UUID in simple lower-case form
std::string sha256_hex(std::string_view text);
std::uint64_t now_secs();

}  // namespace paperloom_lib::commands::word_addin::state

PL_JSON_RECORD(paperloom_lib::commands::word_addin::state::ConnectionRecord, field("id", &T::id),
               field("label", &T::label), field("createdAt", &T::created_at), field("tokenSha256", &T::token_sha256));
PL_JSON_RECORD(paperloom_lib::commands::word_addin::state::WordAddinSettings, opt_field("enabled", &T::enabled),
               opt_field("connections", &T::connections));
PL_JSON_RECORD(paperloom_lib::commands::word_addin::state::WordPairRequest, field("id", &T::id), field("code", &T::code),
               field("label", &T::label));
