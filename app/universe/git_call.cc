#include "app/universe/git_call.h"

namespace paperloom_lib::universe {

paperloom_core::Result<git_cli::RawOutput> run_git(const std::filesystem::path& dir, std::vector<std::string> args,
                                                   std::chrono::milliseconds limit) {
  auto r = git_cli::run_with(dir, std::move(args), {}, std::nullopt, git_cli::Limits{limit, std::nullopt});
  if (!r) return std::unexpected(paperloom_core::Error::msg(r.error().text()));
  return std::move(*r);
}

}  // namespace paperloom_lib::universe
