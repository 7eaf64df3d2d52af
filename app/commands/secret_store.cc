// secret_store_get, secret_store_set, secret_store_delete: the page's secrets in
// the desktop keychain (app/keychain/secret_store.h).
#include "app/keychain/secret_store.h"

#include "app/commands/args.h"
#include "app/commands/blocking.h"

namespace paperloom_lib::commands::secret_store {
namespace {

struct SecretStoreGetArgs {
  std::string key;
};

// A key with no entry answers null, while a keychain that fails answers an error, so the page can
// tell the two apart.
Result<std::optional<std::string>> cmd_get(CommandContext&, const SecretStoreGetArgs& args) {
  return on_blocking_pool([&]() -> Result<std::optional<std::string>> { return secret_store_get(args.key); });
}

// Both fields are required; a call without `value` is refused before the keychain is asked.
struct SecretStoreSetArgs {
  std::string key;
  std::string value;
};

Result<std::nullptr_t> cmd_set(CommandContext&, const SecretStoreSetArgs& args) {
  // The lambda borrows `args`, which works because its result is returned here and the work has
  // therefore finished by then.
  return on_blocking_pool([&]() -> Result<std::nullptr_t> {
    // A failure leaves the lambda at this point with the keychain's error; null is answered only
    // after the value is stored.
    PL_TRY(secret_store_set(args.key, args.value));
    return nullptr;
  });
}

struct SecretStoreDeleteArgs {
  std::string key;
};

// Deleting a key that was never stored also succeeds and answers null, so the page need not look
// first.
Result<std::nullptr_t> cmd_delete(CommandContext&, const SecretStoreDeleteArgs& args) {
  return on_blocking_pool([&]() -> Result<std::nullptr_t> {
    PL_TRY(secret_store_delete(args.key));
    return nullptr;
  });
}

}  // namespace

// Keychain calls wait on D-Bus, so they never run on the toolkit's main thread.
}  // namespace paperloom_lib::commands::secret_store

PL_ARGS_RECORD(paperloom_lib::commands::secret_store::SecretStoreGetArgs, field("key", &T::key));
PL_ARGS_RECORD(paperloom_lib::commands::secret_store::SecretStoreSetArgs, field("key", &T::key), field("value", &T::value));
PL_ARGS_RECORD(paperloom_lib::commands::secret_store::SecretStoreDeleteArgs, field("key", &T::key));

namespace paperloom_lib::commands::secret_store {

std::span<const CommandSpec> table() {
  // The entries are static because the caller receives only a span over them.
  static const CommandSpec t[] = {
      {"secret_store_get", Mode::Async, command<&cmd_get>},
      {"secret_store_set", Mode::Async, command<&cmd_set>},
      {"secret_store_delete", Mode::Async, command<&cmd_delete>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::secret_store
