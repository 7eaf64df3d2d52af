#pragma once
// The app lock's passcode, kept as an Argon2 hash (app/crypto/passcode.h) in the
// application's keychain store. The lock screen itself belongs to the front end.

#include <cstddef>
#include <span>
#include <string_view>

#include "app/commands/command.h"

namespace paperloom_lib::commands::applock {

inline constexpr std::string_view kPasscodeKey = "applock.passcode.v1";
inline constexpr std::size_t kMinPasscodeChars = 4;

std::span<const CommandSpec> table();

}  // namespace paperloom_lib::commands::applock
