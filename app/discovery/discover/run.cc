// Namespace paperloom_lib::commands::discover, the path its callers name; it lives in app/discovery/discover/.
#include "app/discovery/discover/run.h"

#include <algorithm>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "app/alphaxiv/search_papers.h"
#include "app/discovery/discover/library_index.h"
#include "core/runtime.h"
#include "core/search/catalogues.h"
#include "core/search/epo.h"
#include "core/tasks.h"
#include "core/text/unicode.h"
#include "core/universe_settings.h"

namespace paperloom_lib::commands::discover {

namespace s = paperloom_core::search;
namespace tasks = paperloom_core::tasks;
namespace rt = paperloom_core::runtime;

// Dispatches in two passes: the first switch answers the sources that need no library, the second
// those whose request depends on the root. Without a root, a source of the second group gives an
// empty list and no error, so discover() names it neither among the sources nor among the source
// errors.
Result<std::vector<SearchHit>> search_one(DiscoverSource source, const std::string& query,
                                          const std::optional<std::string>& root, std::uint32_t limit) {
  switch (source) {
    case DiscoverSource::Arxiv:
      return s::arxiv_search({query, limit});
    case DiscoverSource::Alphaxiv:
      return alphaxiv::search_papers(query, limit);
    default:
      break;
  }
  if (!root) return std::vector<SearchHit>{};
  switch (source) {
    case DiscoverSource::OpenAlex:
      return s::openalex_search({query, limit, *root});
    case DiscoverSource::Crossref:
      return s::crossref_search({query, limit, *root});
    case DiscoverSource::SemanticScholar:
      return s::semantic_scholar_search({query, limit, *root});
    case DiscoverSource::Epo: {
      const auto settings = paperloom_core::universe_settings::UniverseSettings::load(*root);
      return s::epo::search_patents(query, settings.epo, limit);
    }
    default:
      return std::vector<SearchHit>{};
  }
}

// The permit is taken or the job queued under one lock, so release() cannot slip in between and
// leave a queued job with a free permit. With 2 permits and 3 jobs, the third waits until one of
// the first two calls release().
void Gate::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (permits_ == 0) {
      waiting_.push_back(std::move(job));
      return;
    }
    --permits_;
  }
  // The lock is dropped first because start() may run the job on this very thread, and the job's
  // own release() would then lock mu_ a second time.
  start(std::move(job));
}

// Hands the permit straight to the oldest waiter and leaves permits_ as it is; the count grows
// only when nobody waits. A submit() arriving in between therefore cannot overtake the queue.
void Gate::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      ++permits_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  start(std::move(next));
}

// The job sits behind a shared pointer so that the posted wrapper and the fallback call reach the
// same function, even after the wrapper was moved into the refused post.
void Gate::start(std::function<void()> job) {
  // A job the stopped pool refuses is run here, so its permit and its answer
  // are never lost (it then finds the pool gone and reports that).
  auto shared = std::make_shared<std::function<void()>>(std::move(job));
  if (!rt::post_blocking([shared] { (*shared)(); })) (*shared)();
}

std::string task_label(std::size_t queries, std::size_t sources) {
  return fmt::format("Discovering papers ({} quer{}, {} source{})", queries, queries == 1 ? "y" : "ies", sources,
                     sources == 1 ? "" : "s");
}

namespace {

struct RunShared {
  explicit RunShared(std::size_t permits, tasks::TaskCtx c, std::uint64_t n) : gate(permits), ctx(std::move(c)), total(n) {}
  Gate gate;
  tasks::TaskCtx ctx;
  std::atomic<std::uint64_t> finished{0};
  std::uint64_t total;
};

}  // namespace

// Blocks the caller until every submitted search has answered, which is what lets the jobs hold
// `search` by reference. With no usable query or no source it returns before a task is started.
DiscoverResponse discover(const DiscoverArgs& args, paperloom_core::events::SinkPtr sink, const SearchFn& search) {
  DiscoverResponse out;
  for (const auto& q : args.queries) {
    auto t = paperloom_core::text::unicode::trim(q);
    if (!t.empty()) out.queries.emplace_back(t);
  }
  std::vector<DiscoverSource> sources;
  for (auto src : args.sources) {
    if (std::find(sources.begin(), sources.end(), src) == sources.end()) sources.push_back(src);
  }
  if (out.queries.empty() || sources.empty()) return out;

  // A limit of 0 becomes 1 and one of 200 becomes 50.
  const std::uint32_t limit = std::clamp<std::uint32_t>(args.per_source_limit, 1, 50);
  // At least one permit is needed: with none, the gate would queue all jobs, start none, and the
  // wait on the futures below would not end.
  const std::size_t permits = std::max<std::uint32_t>(args.concurrency.value_or(6), 1);
  std::optional<std::string> root;
  if (args.root_path && !args.root_path->empty()) root = args.root_path;

  tasks::TaskBuilder builder;
  builder.kind = "discover";
  builder.label = task_label(out.queries.size(), sources.size());
  builder.root_path = root;
  builder.cancellable = true;
  builder.meta = tasks::TaskMeta{};
  builder.meta->query_count = out.queries.size();
  builder.meta->source_count = sources.size();
  auto task = builder.start(std::move(sink));

  const std::uint64_t total = out.queries.size() * sources.size();
  auto shared = std::make_shared<RunShared>(permits, task.ctx(), total);
  std::vector<std::future<std::optional<TaggedList>>> jobs;
  jobs.reserve(total);
  // The futures are read back in this submission order, so fusion sees the same order of lists
  // whichever search finishes first.
  for (const auto& query : out.queries) {
    for (auto source : sources) {
      auto promise = std::make_shared<std::promise<std::optional<TaggedList>>>();
      jobs.push_back(promise->get_future());
      shared->gate.submit([shared, promise, query, source, root, limit, &search] {
        // Cancellation is looked at once, before the search: a search already running completes
        // and its hits count. A skipped job must still give back its permit and answer, or the
        // waiters and the caller would hang.
        if (shared->ctx.is_cancelled()) {
          shared->gate.release();
          promise->set_value(std::nullopt);
          return;
        }
        TaggedList list;
        list.query = query;
        list.source = source;
        // A search that throws is that source's failure, not a silent empty list.
        auto call = [&] { return search(source, query, root, limit); };
        // Two layers of result: the outer one fails when the call threw, the inner one when the
        // search itself reported an error.
        auto hits = rt::detail::guarded(call);
        if (!hits) {
          list.error = fmt::format("{} search stopped unexpectedly: {}", source_name(source), hits.error().display());
        } else if (!*hits) {
          list.error = hits->error().display();
        } else {
          list.hits = std::move(**hits);
        }
        const auto done = shared->finished.fetch_add(1) + 1;
        shared->ctx.progress(done, shared->total);
        shared->gate.release();
        promise->set_value(std::move(list));
      });
    }
  }

  std::vector<TaggedList> outcomes;
  for (auto& job : jobs) {
    if (auto list = job.get()) outcomes.push_back(std::move(*list));
  }

  out.papers = fuse_hits(outcomes);
  const LibraryIndex index = root ? load_library_index(*root) : LibraryIndex{};
  for (auto& paper : out.papers) {
    paper.in_library = index.is_known(paper.hit);
    if (paper.in_library) ++out.known_count;
  }
  // Papers new to the library come first; within both groups the fused ranking is kept.
  std::stable_partition(out.papers.begin(), out.papers.end(), [](const RankedHit& r) { return !r.in_library; });
  // Replaces the requested sources by those that delivered at least one hit, in order of first
  // appearance.
  for (const auto& list : outcomes) {
    if (!list.hits.empty() && std::find(out.sources.begin(), out.sources.end(), list.source) == out.sources.end()) {
      out.sources.push_back(list.source);
    }
  }
  // Keeps the first message per source, so one that fails for five queries is reported once. A
  // source can appear here and in the sources list when some of its queries worked.
  for (const auto& list : outcomes) {
    if (!list.error) continue;
    const bool reported = std::any_of(out.source_errors.begin(), out.source_errors.end(),
                                      [&](const DiscoverSourceError& e) { return e.source == list.source; });
    if (!reported) out.source_errors.push_back({list.source, *list.error});
  }
  task.done();
  return out;
}

}  // namespace paperloom_lib::commands::discover
