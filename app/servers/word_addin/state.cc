// Namespace paperloom_lib::commands::word_addin::state, the path its callers name; it lives in app/servers/word_addin/.
#include "app/servers/word_addin/state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "app/crypto/random.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::word_addin::state {

namespace {

// Carries a pairing request from start to answer and checks connection tokens afterwards.
// begin_pairing stores one pending request and returns a ticket that shares its PairChannel;
// answer_pairing or cancel_pairing takes the request out and settles the channel, which runs the
// on_reply callback. Accepting stores no connection: add_connection is a separate call, and verify
// then matches tokens against the stored digests. Settings, last-use times and pairing each have
// their own mutex, and settings_mu_ is taken before last_used_mu_ where both are held.
constexpr auto kRateWindow = std::chrono::seconds(600);
constexpr std::size_t kRateCount = 5;

// At most the first 60 code points, trimmed; "Microsoft Word" when nothing is left.
std::string clean_label(const std::optional<std::string>& label) {
  namespace uni = paperloom_core::text::unicode;
  // Cuts by code point so no multi-byte character is split, and before trimming: 60 spaces
  // followed by "text" end up empty and get the default.
  std::u32string cps = uni::decode(label.value_or(""));
  if (cps.size() > 60) cps.resize(60);
  std::string t(uni::trim(uni::encode(cps)));
  return t.empty() ? "Microsoft Word" : t;
}

bool good_code(const std::string& code) {
  if (code.size() < 4 || code.size() > 8) return false;
  return std::all_of(code.begin(), code.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

// The first outcome wins and later ones are ignored. It is kept in value_ for a callback
// registered afterwards.
void PairChannel::settle(std::optional<bool> v) {
  std::function<void(std::optional<bool>)> cb;
  {
    std::lock_guard lock(mu_);
    if (settled_) return;
    settled_ = true;
    value_ = v;
    cb = std::move(cb_);
  }
  // Runs after the lock is released, since mu_ is not recursive and the callback may call this
  // channel again.
  if (cb) cb(v);
}

bool PairChannel::send(bool accept) {
  bool alive;
  {
    std::lock_guard lock(mu_);
    // Must be read before settle, which sets settled_ and would make this false every time.
    alive = receiver_alive_ && !settled_;
  }
  settle(accept);
  return alive;
}

void PairChannel::close() { settle(std::nullopt); }

void PairChannel::on_reply(std::function<void(std::optional<bool>)> cb) {
  std::optional<bool> v;
  {
    std::lock_guard lock(mu_);
    if (!settled_) {
      cb_ = std::move(cb);
      return;
    }
    v = value_;
  }
  // Already settled, so the callback runs here on the caller's thread.
  cb(v);
}

// Leaves the channel unsettled; begin_pairing takes the dead receiver as leave to replace the
// request.
void PairChannel::drop_receiver() {
  std::lock_guard lock(mu_);
  receiver_alive_ = false;
  cb_ = nullptr;
}

bool PairChannel::receiver_alive() const {
  std::lock_guard lock(mu_);
  return receiver_alive_;
}

WordCore::WordCore(Clock clock) : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// Checks run in the order format, busy, rate, and only an admitted request enters recent_, so
// refusals use up none of the quota.
std::variant<PairTicket, PairRefusal> WordCore::begin_pairing(const std::string& code, const std::optional<std::string>& label) {
  if (!good_code(code)) return PairRefusal::BadCode;
  std::optional<Pending> replaced;
  PairTicket ticket;
  {
    std::lock_guard lock(pairing_mu_);
    if (pending_ && pending_->reply->receiver_alive()) return PairRefusal::Busy;
    const auto now = clock_();
    while (!recent_.empty()) {
      const auto age = now > recent_.front() ? now - recent_.front() : std::chrono::steady_clock::duration::zero();
      // Strictly greater: an entry 600 s old still counts, one 601 s old is dropped. Entries are
      // in time order, so the first young one ends the loop.
      if (age > kRateWindow) {
        recent_.pop_front();
      } else {
        break;
      }
    }
    if (recent_.size() >= kRateCount) return PairRefusal::RateLimited;
    recent_.push_back(now);
    ticket.id = new_id();
    ticket.code = code;
    ticket.label = clean_label(label);
    ticket.reply = std::make_shared<PairChannel>();
    // Kept so the old channel can be closed once pairing_mu_ is released.
    replaced = std::move(pending_);
    pending_ = Pending{ticket.id, ticket.code, ticket.label, ticket.reply};
  }
  if (replaced) replaced->reply->close();
  return ticket;
}

bool WordCore::answer_pairing(const std::string& id, bool accept) {
  std::shared_ptr<PairChannel> reply;
  {
    std::lock_guard lock(pairing_mu_);
    if (!pending_ || pending_->id != id) return false;
    // Taking the request out under the lock lets just one answer or cancel reach the channel,
    // which is settled after unlocking so its callback may call the core.
    reply = std::move(pending_->reply);
    pending_.reset();
  }
  return reply->send(accept);
}

void WordCore::cancel_pairing(const std::string& id) {
  std::shared_ptr<PairChannel> reply;
  {
    std::lock_guard lock(pairing_mu_);
    if (!pending_ || pending_->id != id) return;
    reply = std::move(pending_->reply);
    pending_.reset();
  }
  reply->close();
}

std::optional<WordPairRequest> WordCore::pending_pairing() const {
  std::lock_guard lock(pairing_mu_);
  if (!pending_ || !pending_->reply->receiver_alive()) return std::nullopt;
  return WordPairRequest{pending_->id, pending_->code, pending_->label};
}

std::optional<std::string> WordCore::verify(const std::string& token) {
  if (token.empty()) return std::nullopt;
  const std::string digest = sha256_hex(token);
  std::shared_lock lock(settings_mu_);
  std::optional<std::string> found;
  // Every stored digest is compared in full, so the time says nothing about
  // which connection or which byte matched.
  for (const auto& c : settings_.connections) {
    // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // sides.
    const bool same =
        c.token_sha256.size() == digest.size() && CRYPTO_memcmp(c.token_sha256.data(), digest.data(), digest.size()) == 0;
    if (same && !found) found = c.id;
  }
  if (found) {
    // The shared settings lock is still held, so reset cannot clear the times between the match
    // and this write.
    std::lock_guard used(last_used_mu_);
    last_used_at_[*found] = now_secs();
  }
  return found;
}

std::optional<std::uint64_t> WordCore::last_used(const std::string& id) const {
  std::lock_guard lock(last_used_mu_);
  auto it = last_used_at_.find(id);
  if (it == last_used_at_.end()) return std::nullopt;
  return it->second;
}

WordAddinSettings WordCore::set_enabled(bool on) {
  std::unique_lock lock(settings_mu_);
  settings_.enabled = on;
  return settings_;
}

std::optional<WordAddinSettings> WordCore::disconnect(const std::string& id) {
  std::unique_lock lock(settings_mu_);
  auto& c = settings_.connections;
  const auto before = c.size();
  // Removes every record with this id; an unchanged size means there was none, and the caller gets
  // nullopt.
  std::erase_if(c, [&](const ConnectionRecord& r) { return r.id == id; });
  if (c.size() == before) return std::nullopt;
  return settings_;
}

WordAddinSettings WordCore::reset() {
  std::unique_lock lock(settings_mu_);
  settings_.connections.clear();
  settings_.enabled = false;
  std::lock_guard used(last_used_mu_);
  last_used_at_.clear();
  return settings_;
}

void WordCore::replace_settings(WordAddinSettings s) {
  std::unique_lock lock(settings_mu_);
  settings_ = std::move(s);
}

WordAddinSettings WordCore::settings() const {
  std::shared_lock lock(settings_mu_);
  return settings_;
}

bool WordCore::enabled() const {
  std::shared_lock lock(settings_mu_);
  return settings_.enabled;
}

WordAddinSettings WordCore::add_connection(ConnectionRecord record) {
  std::unique_lock lock(settings_mu_);
  settings_.connections.push_back(std::move(record));
  return settings_;
}

std::string new_id() {
  auto b = crypto::random_bytes(16);
  // Sets the version and variant bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF on the next
  // line.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    out.push_back(hex[x >> 4]);
    out.push_back(hex[x & 15]);
  }
  return out;
}

// Gives 64 hex characters, with 244 random bits once the six fixed bits of each id are taken off.
std::string new_token() { return new_id() + new_id(); }

std::string sha256_hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::uint64_t now_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A system clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace paperloom_lib::commands::word_addin::state
