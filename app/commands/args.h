// Reading a command's named arguments through the typed JSON reader, with the
// shell's texts for a missing or unreadable argument.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "app/commands/command.h"

namespace paperloom_lib::commands {

inline Error missing_arg(std::string_view command, std::string_view key) {
  return Error::invalid(
      fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command, key));
}

inline Error bad_arg(std::string_view command, std::string_view key, std::string_view reason) {
  return Error::invalid(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// A required argument: absent (or the payload is no object) is the missing-key
// error; null reads as null, so only std::optional arguments accept it.
template <class T>
Result<T> arg(const Json& args, std::string_view command, std::string_view key) {
  if (!args.is_object()) return std::unexpected(missing_arg(command, key));
  auto it = args.find(std::string(key));
  if (it == args.end()) {
    if constexpr (paperloom_core::json::is_optional<T>::value) {
      return T{};
    } else {
      return std::unexpected(missing_arg(command, key));
    }
  }
  auto r = paperloom_core::json::read<T>(*it);
  if (!r) return std::unexpected(bad_arg(command, key, r.error().display()));
  return std::move(*r);
}

// An optional argument: absent or null gives nothing.
template <class T>
Result<std::optional<T>> opt_arg(const Json& args, std::string_view command, std::string_view key) {
  return arg<std::optional<T>>(args, command, key);
}

}  // namespace paperloom_lib::commands
