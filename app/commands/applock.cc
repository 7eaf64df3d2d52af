// The app lock's commands: the passcode is hashed by app/crypto/passcode.h and
// kept in the keychain store.
#include "app/commands/applock.h"

#include <fmt/format.h>

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/keychain/secret_store.h"
#include "app/crypto/passcode.h"

namespace paperloom_lib::commands::applock {

namespace passcode = paperloom_lib::crypto::passcode;

namespace {

// The lock must not open because the keychain could not be asked: a failed read
// is an error here, never "no passcode".
Result<bool> cmd_has_passcode(CommandContext&, const NoArgs&) {
  return on_blocking_pool([]() -> Result<bool> {
    auto stored = secret_store::store::lookup(kPasscodeKey);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return stored->has_value();
  });
}

struct ApplockSetPasscodeArgs {
  std::string passcode;
};

Result<std::nullptr_t> cmd_set_passcode(CommandContext&, const ApplockSetPasscodeArgs& args) {
  if (passcode::count_chars(args.passcode) < kMinPasscodeChars) {
    return std::unexpected(
        Error::msg(fmt::format("passcode must be at least {} characters", kMinPasscodeChars)));
  }
  return on_blocking_pool([&]() -> Result<std::nullptr_t> {
    auto phc = passcode::hash_passcode(args.passcode);
    if (!phc) return std::unexpected(Error::msg("passcode hash failed: " + phc.error().display()));
    PL_TRY(secret_store::secret_store_set(kPasscodeKey, *phc));
    return nullptr;
  });
}

struct ApplockVerifyPasscodeArgs {
  std::string passcode;
};

Result<bool> cmd_verify_passcode(CommandContext&, const ApplockVerifyPasscodeArgs& args) {
  return on_blocking_pool([&]() -> Result<bool> {
    auto stored = secret_store::store::lookup(kPasscodeKey);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!stored->has_value()) return false;
    auto phc = passcode::parse_phc(**stored);
    if (!phc) return std::unexpected(Error::msg("stored hash invalid: " + phc.error().display()));
    return passcode::verify_against(*phc, args.passcode);
  });
}

Result<std::nullptr_t> cmd_clear_passcode(CommandContext&, const NoArgs&) {
  return on_blocking_pool([]() -> Result<std::nullptr_t> {
    PL_TRY(secret_store::secret_store_delete(kPasscodeKey));
    return nullptr;
  });
}

// No biometric check exists on this platform.
struct ApplockBiometricAuthenticateArgs {
  std::string reason;
};

Result<bool> cmd_biometric_authenticate(CommandContext&, const ApplockBiometricAuthenticateArgs&) {
  return false;
}

// Screen capture cannot be refused on this desktop; the flag is read and dropped.
struct ApplockSetSecureWindowArgs {
  bool secure = false;
};

Result<std::nullptr_t> applock_set_secure_window(CommandContext&, const ApplockSetSecureWindowArgs&) { return nullptr; }

}  // namespace

// Argon2 holds 19 MiB for a noticeable moment and the keychain waits on D-Bus:
// all of these but the window flag run off the toolkit's main thread.
}  // namespace paperloom_lib::commands::applock

PL_ARGS_RECORD(paperloom_lib::commands::applock::ApplockSetPasscodeArgs, field("passcode", &T::passcode));
PL_ARGS_RECORD(paperloom_lib::commands::applock::ApplockVerifyPasscodeArgs, field("passcode", &T::passcode));
PL_ARGS_RECORD(paperloom_lib::commands::applock::ApplockBiometricAuthenticateArgs, field("reason", &T::reason));
PL_ARGS_RECORD(paperloom_lib::commands::applock::ApplockSetSecureWindowArgs, field("secure", &T::secure));

namespace paperloom_lib::commands::applock {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"applock_has_passcode", Mode::Async, command<&cmd_has_passcode>},
      {"applock_set_passcode", Mode::Async, command<&cmd_set_passcode>},
      {"applock_verify_passcode", Mode::Async, command<&cmd_verify_passcode>},
      {"applock_clear_passcode", Mode::Async, command<&cmd_clear_passcode>},
      {"applock_biometric_authenticate", Mode::Async, command<&cmd_biometric_authenticate>},
      {"applock_set_secure_window", Mode::Sync, command<&applock_set_secure_window>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::applock
