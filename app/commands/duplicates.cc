// Likely duplicates among a library's papers (core/search/duplicates.h).
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/search/duplicates.h"

namespace paperloom_lib::commands::duplicates {

namespace {

namespace s = paperloom_core::search;

// The lambda borrows the call's arguments by reference. That holds because its result is what this
// function returns, so the arguments outlive the work.
Result<std::vector<s::DuplicateGroup>> library_find_duplicates(CommandContext&, const InArgs<s::FindDuplicatesArgs>& call) {
  return on_blocking_pool([&]() -> Result<std::vector<s::DuplicateGroup>> { return s::find_duplicates(call.args.root_path); });
}

}  // namespace

std::span<const CommandSpec> table() {
  // Static, since the returned span only points at the array.
  static const CommandSpec t[] = {
      {"library_find_duplicates", Mode::Async, command<&library_find_duplicates>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::duplicates
