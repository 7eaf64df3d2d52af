#include "app/keychain/secret_service.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"

namespace paperloom_lib::keychain {
namespace {

struct Store {
  SecretService* service = nullptr;  // owned; replaced when the keyring restarts
  std::string init_error;
};

std::once_flag g_once;
Store g_store;
// Guards `g_store.service` once set-up has run: a reconnection swaps it while
// other threads may be starting calls.
std::mutex g_service_mu;

std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// True when the keyring answered that it no longer knows this process's
// session, or that nobody owns its bus name any more: the keyring daemon was
// restarted (or replaced) since the connection was made. A new connection
// negotiates a new session with whoever serves the keyring now.
bool session_lost(const GError* error) {
  if (error == nullptr) return false;
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    const std::string remote = name != nullptr ? name : "";
    g_free(name);
    if (remote == "org.freedesktop.Secret.Error.NoSession" || remote == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        remote == "org.freedesktop.DBus.Error.NameHasNoOwner" || remote == "org.freedesktop.DBus.Error.UnknownObject") {
      return true;
    }
  }
  if (error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_DISCONNECTED ||
       error->code == G_DBUS_ERROR_UNKNOWN_OBJECT)) {
    return true;
  }
  const std::string text = error->message != nullptr ? error->message : "";
  return text.find("session") != std::string::npos && text.find("does not exist") != std::string::npos;
}

// The connection for one call, with a reference of the caller's own.
SecretService* acquire_service() {
  std::lock_guard lock(g_service_mu);
  return g_store.service != nullptr ? static_cast<SecretService*>(g_object_ref(g_store.service)) : nullptr;
}

// Drops the connection `stale` and makes a new one, unless another thread did
// so already. True when a new connection is in place to try again on.
bool reconnect(SecretService* stale) {
  std::lock_guard lock(g_service_mu);
  if (g_store.service != stale) return g_store.service != nullptr;
  // The process-wide default connection goes, so the next one is new and
  // opens a session of its own.
  secret_service_disconnect();
  GError* error = nullptr;
  SecretService* fresh = secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &error);
  if (fresh == nullptr) {
    paperloom_core::log::warn("paperloom_lib::keychain", "reconnecting to the keychain failed: " + take_message(error));
    return false;
  }
  paperloom_core::log::info("paperloom_lib::keychain", "the keychain's session was gone (the keyring restarted); reconnected");
  g_object_unref(g_store.service);
  g_store.service = fresh;
  return true;
}

struct ServiceRef {
  SecretService* service;
  ~ServiceRef() {
    if (service != nullptr) g_object_unref(service);
  }
};

void init_store() {
  GError* error = nullptr;
  // OPEN_SESSION negotiates the encrypted transfer session
  // (dh-ietf1024-sha256-aes128-cbc-pkcs7), so secrets cross the bus encrypted.
  SecretService* service = secret_service_get_sync(
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &error);
  if (service == nullptr) {
    g_store.init_error = take_message(error);
    paperloom_core::log::warn("paperloom_lib::keychain", "secret-service store init failed: " + g_store.init_error);
    return;
  }
  g_store.service = service;
}

// The lookup attributes of an entry; no schema is passed to libsecret, so the item
// carries exactly these two attributes and nothing else.
GHashTable* attributes_for(const Entry& entry) {
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attrs, g_strdup("service"), g_strdup(entry.service.c_str()));
  g_hash_table_insert(attrs, g_strdup("username"), g_strdup(entry.account.c_str()));
  return attrs;
}

struct AttrsGuard {
  GHashTable* table;
  ~AttrsGuard() { g_hash_table_unref(table); }
};

std::atomic<long long> g_wait_limit_ms{kDefaultWaitLimit.count()};

// A cancellable for one keychain call that cancels itself once the wait limit
// has passed. libsecret answers a cancelled call at once and dismisses the
// prompt that call had open, so the keyring's window goes away with it.
class Deadline {
 public:
  Deadline() : limit_(g_wait_limit_ms.load()), cancellable_(g_cancellable_new()) {
    watch_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (!done_cv_.wait_for(lock, limit_, [this] { return done_; })) {
        fired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    watch_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  std::chrono::milliseconds limit() const { return limit_; }
  // True once the limit passed while the call was still waiting.
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::chrono::milliseconds limit_;
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread watch_;
};

std::string describe_limit(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  if (count >= 60000 && count % 60000 == 0) {
    const auto minutes = count / 60000;
    return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
  }
  const auto seconds = std::max<long long>(1, (count + 999) / 1000);
  return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

}  // namespace

std::string explain_write_error(std::string_view text) {
  const auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
  if (text.empty()) return "the keyring's password prompt was dismissed";
  if (has("/org/freedesktop/secrets/collection/") && (has("does not exist") || has("No such object"))) {
    return fmt::format(
        "there is no login keyring yet: the keyring's prompt to create it was cancelled or could not be shown ({})",
        text);
  }
  if (has("cancelled") || has("canceled") || has("dismissed")) {
    return fmt::format("the keyring's password prompt was cancelled ({})", text);
  }
  // gnome-keyring's words for a keyring file it could not write, or a
  // collection that went with a restart of the keyring.
  if (has("error occurred on the device") || has("Couldn't create item")) {
    return "the keyring could not save it: unlock the login keyring (Passwords and Keys) and check that the disk has room, "
           "then try again";
  }
  return std::string(text);
}

void set_wait_limit(std::chrono::milliseconds limit) { g_wait_limit_ms = limit.count(); }

std::string timed_out_text(std::chrono::milliseconds limit, std::string_view what) {
  return fmt::format("the keychain did not answer within {}: {}", describe_limit(limit), what);
}

std::string label_for(const Entry& entry) {
  return fmt::format("keyring:{}@{}", entry.account, entry.service);
}

paperloom_core::Status ensure_store() {
  std::call_once(g_once, init_store);
  if (g_store.service == nullptr) return std::unexpected(paperloom_core::Error::msg(g_store.init_error));
  return {};
}

std::expected<std::optional<std::string>, ReadError> read(const Entry& entry) {
  if (auto ready = ensure_store(); !ready) {
    return std::unexpected(ReadError{ReadError::Kind::Unavailable, ready.error().display()});
  }
  AttrsGuard attrs{attributes_for(entry)};
  GError* error = nullptr;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              SECRET_SEARCH_LOAD_SECRETS);
  Deadline deadline;
  GList* items = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ServiceRef service{acquire_service()};
    items = secret_service_search_sync(service.service, nullptr, attrs.table, flags, deadline.cancellable(), &error);
    if (attempt > 0 || deadline.fired() || !session_lost(error) || !reconnect(service.service)) break;
    g_clear_error(&error);
    g_list_free_full(items, g_object_unref);
    items = nullptr;
  }
  if (error != nullptr) {
    if (deadline.fired()) {
      g_error_free(error);
      g_list_free_full(items, g_object_unref);
      return std::unexpected(
          ReadError{ReadError::Kind::TimedOut, timed_out_text(deadline.limit(), "its prompt to unlock the keyring was left unanswered")});
    }
    return std::unexpected(ReadError{ReadError::Kind::Refused, take_message(error)});
  }
  std::expected<std::optional<std::string>, ReadError> result = std::optional<std::string>{};
  const guint count = g_list_length(items);
  if (count > 1) {
    result = std::unexpected(ReadError{
        ReadError::Kind::Refused,
        fmt::format("{} keychain items match service {} and account {}", count, entry.service,
                    entry.account)});
  } else if (count == 1) {
    auto* item = static_cast<SecretItem*>(items->data);
    SecretValue* value = secret_item_get_secret(item);
    if (secret_item_get_locked(item) || value == nullptr) {
      result = std::unexpected(ReadError{ReadError::Kind::Refused, "the keychain item is locked"});
    } else {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      if (!g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
        result = std::unexpected(
            ReadError{ReadError::Kind::Refused, "the keychain item does not hold UTF-8 text"});
      } else {
        result = std::optional<std::string>{std::string(bytes, length)};
      }
    }
    if (value != nullptr) secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  return result;
}

std::expected<void, WriteError> write(const Entry& entry, std::string_view secret) {
  if (auto ready = ensure_store(); !ready) {
    return std::unexpected(WriteError{WriteError::Kind::Unavailable, ready.error().display()});
  }
  AttrsGuard attrs{attributes_for(entry)};
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  const std::string label = label_for(entry);
  GError* error = nullptr;
  // Stored with the Replace flag: an existing item with the same attributes keeps
  // its place and gets the new secret.
  Deadline deadline;
  gboolean ok = FALSE;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ServiceRef service{acquire_service()};
    ok = secret_service_store_sync(service.service, nullptr, attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value, deadline.cancellable(), &error);
    if (ok || attempt > 0 || deadline.fired() || !session_lost(error) || !reconnect(service.service)) break;
    g_clear_error(&error);
  }
  secret_value_unref(value);
  if (!ok && deadline.fired()) {
    if (error != nullptr) g_error_free(error);
    return std::unexpected(WriteError{
        WriteError::Kind::TimedOut,
        timed_out_text(deadline.limit(),
                       "its password prompt (to create or unlock the keyring) was left unanswered, so nothing was stored")});
  }
  // A dismissed prompt ends the store without an error of its own.
  if (!ok) {
    const std::string text = error != nullptr ? take_message(error) : std::string();
    // The keyring's own words stay in the log; the page shows the program's.
    if (!text.empty()) paperloom_core::log::warn("paperloom_lib::keychain", "the keyring refused a write: " + text);
    return std::unexpected(WriteError{WriteError::Kind::Refused, explain_write_error(text)});
  }
  return {};
}

std::expected<void, WriteError> remove(const Entry& entry) {
  if (auto ready = ensure_store(); !ready) {
    return std::unexpected(WriteError{WriteError::Kind::Unavailable, ready.error().display()});
  }
  AttrsGuard attrs{attributes_for(entry)};
  GError* error = nullptr;
  Deadline deadline;
  // FALSE without an error means nothing matched, which is what the caller wanted.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ServiceRef service{acquire_service()};
    secret_service_clear_sync(service.service, nullptr, attrs.table, deadline.cancellable(), &error);
    if (attempt > 0 || deadline.fired() || !session_lost(error) || !reconnect(service.service)) break;
    g_clear_error(&error);
  }
  if (error != nullptr) {
    if (deadline.fired()) {
      g_error_free(error);
      return std::unexpected(WriteError{
          WriteError::Kind::TimedOut,
          timed_out_text(deadline.limit(), "its prompt to unlock the keyring was left unanswered, so nothing was deleted")});
    }
    return std::unexpected(WriteError{WriteError::Kind::Refused, take_message(error)});
  }
  return {};
}

}  // namespace paperloom_lib::keychain
