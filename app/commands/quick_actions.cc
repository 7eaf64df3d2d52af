// quick_action_take_pending: home-screen quick actions belong to other
// platforms; this desktop has no source of them, so none is ever pending.
#include "app/commands/args.h"

namespace paperloom_lib::commands::quick_actions {

// The answer's shape where a platform has quick actions: {"action": …, "id": …}.
struct QuickActionDto {
  std::string action;
  std::int64_t id = 0;
};

namespace {
Result<std::optional<QuickActionDto>> quick_action_take_pending(CommandContext&, const NoArgs&) { return std::nullopt; }
}  // namespace

}  // namespace paperloom_lib::commands::quick_actions

PL_ANSWER_RECORD(paperloom_lib::commands::quick_actions::QuickActionDto, field("action", &T::action),
                 field("id", &T::id));

namespace paperloom_lib::commands::quick_actions {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"quick_action_take_pending", Mode::Sync, command<&quick_action_take_pending>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::quick_actions
