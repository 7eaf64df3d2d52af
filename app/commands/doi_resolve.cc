// resolve_dois_for_import: which DOIs of an import are arXiv papers, looked up
// one after another at OpenAlex under a cancellable "import.doi" task, with a
// progress message on the caller's channel before each DOI and at the end.
#include <atomic>
#include <chrono>
#include <thread>

#include "app/ipc/channel.h"
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/log.h"
#include "core/pipeline/openalex.h"
#include "core/tasks.h"
#include "core/universe_settings.h"

namespace paperloom_lib::commands::doi_resolve {
struct ResolveDoisArgs {
  std::string root_path;
  std::vector<std::string> dois;
};
struct ResolveDoisCall {
  ChannelArg channel;
  ResolveDoisArgs args;
};
}  // namespace paperloom_lib::commands::doi_resolve

namespace paperloom_core::json {
template <>
struct Record<paperloom_lib::commands::doi_resolve::ResolveDoisArgs> {
  using T = paperloom_lib::commands::doi_resolve::ResolveDoisArgs;
  static constexpr std::string_view name = "ResolveDoisArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path), field("dois", &T::dois));
};
}  // namespace paperloom_core::json

PL_ARGS_RECORD(paperloom_lib::commands::doi_resolve::ResolveDoisCall, field("channel", &T::channel), field("args", &T::args));

namespace paperloom_lib::commands::doi_resolve {

// Batch numbers of this process, from 1.
std::atomic<std::uint64_t> BATCH_COUNTER{1};

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::doi_resolve";
// About nine lookups a second at most, well inside OpenAlex's polite limits.
constexpr auto kPacing = std::chrono::milliseconds(110);

Json progress(std::uint64_t batch, std::size_t completed, std::size_t total, const std::string* current) {
  Json m = Json::object();
  m["batchId"] = batch;
  m["completed"] = completed;
  m["total"] = total;
  m["current"] = current ? Json(*current) : Json(nullptr);
  m["done"] = current == nullptr;
  return m;
}

// One DOI of the batch: its arXiv id when OpenAlex knows one, or the lookup's failure.
struct DoiResolution {
  std::string doi;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> error;
};

}  // namespace
}  // namespace paperloom_lib::commands::doi_resolve

PL_ANSWER_RECORD(paperloom_lib::commands::doi_resolve::DoiResolution, field("doi", &T::doi),
                 field("arxivId", &T::arxiv_id), field("error", &T::error));

namespace paperloom_lib::commands::doi_resolve {
namespace {

Result<std::vector<DoiResolution>> resolve_dois_for_import(CommandContext& ctx, const ResolveDoisCall& call) {
  Channel channel = Channel::open(ctx, call.channel);
  const ResolveDoisArgs& a = call.args;

  const auto settings = paperloom_core::universe_settings::UniverseSettings::load(a.root_path);
  const paperloom_core::universe_settings::OpenAlexCreds creds = settings.openalex;
  const std::size_t n = a.dois.size();
  const std::uint64_t batch = BATCH_COUNTER.fetch_add(1);

  paperloom_core::tasks::TaskBuilder builder;
  builder.kind = "import.doi";
  builder.label = "Resolving " + std::to_string(n) + " DOI" + (n == 1 ? "" : "s");
  builder.cancellable = true;
  builder.root_path = a.root_path;
  builder.meta = paperloom_core::tasks::TaskMeta{batch};
  auto task = builder.start(ctx.events ? ctx.events : paperloom_core::events::null_sink());

  std::vector<DoiResolution> results;
  std::optional<std::chrono::steady_clock::time_point> previous_start;
  for (std::size_t i = 0; i < n; ++i) {
    if (task.is_cancelled()) break;
    const std::string& doi = a.dois[i];
    task.progress(i, n);
    (void)channel.send(progress(batch, i, n, &doi));  // a page that is gone does not stop the batch
    if (previous_start) {
      const auto next = *previous_start + kPacing;
      if (std::chrono::steady_clock::now() < next) std::this_thread::sleep_until(next);
    }
    previous_start = std::chrono::steady_clock::now();
    auto found = paperloom_core::pipeline::openalex::resolve_doi_to_arxiv(creds, doi);
    if (found) {
      results.push_back(DoiResolution{doi, *found, std::nullopt});
    } else {
      paperloom_core::log::warn(kTarget, "[doi-resolve] OpenAlex lookup failed",
                                {{"error", found.error().display()}, {"doi", doi}});
      results.push_back(DoiResolution{doi, std::nullopt, found.error().display()});
    }
  }
  (void)channel.send(progress(batch, n, n, nullptr));
  task.done();
  return results;
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"resolve_dois_for_import", Mode::Async, blocking_command<&resolve_dois_for_import>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::doi_resolve
