#include "app/universe/git_call.h"

namespace paperloom_lib::universe {

std::expected<git_cli::RawOutput, std::string> run_git(const std::filesystem::path& dir, std::vector<std::string> args,
                                                       std::chrono::milliseconds limit) {
  auto r = git_cli::run_with(dir, std::move(args), {}, std::nullopt, git_cli::Limits{limit, std::nullopt});
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace paperloom_lib::universe
