// Helpers of the command tests: calling a command through the command table, and
// the switch for tests that need the private desktop session.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "app/commands/command.h"
#include "core/json/output.h"

namespace paperloom_lib::commands::testing {

inline Result<Json> call(CommandContext& ctx, std::string_view name, const Json& args = Json::object()) {
  const CommandSpec* command = find_command(name);
  if (command == nullptr) return std::unexpected(Error::msg("no such command in the table"));
  auto r = command->call(ctx, args);
  // An answer written as text is read back, as the page reads it.
  if (r) *r = paperloom_core::json::expand_json_text(std::move(*r));
  return r;
}

// The same with a context of its own whose events go to `sink` (or nowhere).
inline Result<Json> call(std::string_view name, const Json& args = Json::object(),
                         paperloom_core::events::SinkPtr sink = nullptr) {
  CommandContext ctx;
  ctx.events = sink ? sink : paperloom_core::events::null_sink();
  return call(ctx, name, args);
}

// The error text a failed call answers the front end.
inline std::string error_text(const Result<Json>& r) { return r ? std::string() : r.error().display(); }

inline bool in_desktop_session() { return std::getenv("PAPERLOOM_TEST_DESKTOP_SESSION") != nullptr; }

}  // namespace paperloom_lib::commands::testing

#define PL_REQUIRE_DESKTOP_SESSION()                                                  \
  do {                                                                                \
    if (!::paperloom_lib::commands::testing::in_desktop_session())                    \
      GTEST_SKIP() << "runs under testing/with-desktop-session.sh (its own CTest entry)"; \
  } while (0)
