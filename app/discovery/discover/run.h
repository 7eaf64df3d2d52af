// Namespace paperloom_lib::commands::discover, the path its callers name; it lives in app/discovery/discover/.
// The discovery search: every query against every chosen catalogue, a bounded
// number of searches at once on the blocking pool, one background task with
// progress after each finished search, the lists fused and checked against the
// library. A failing source is reported in the answer, never as the command's
// failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/discovery/discover/fusion.h"
#include "core/error.h"
#include "core/events.h"

namespace paperloom_lib::commands::discover {

using paperloom_core::Result;

struct DiscoverArgs {
  std::vector<std::string> queries;
  std::vector<DiscoverSource> sources;
  std::uint32_t per_source_limit = 25;
  std::optional<std::string> root_path;
  std::optional<std::uint32_t> concurrency;
};

struct DiscoverSourceError {
  DiscoverSource source = DiscoverSource::Arxiv;
  std::string message;
};

struct DiscoverResponse {
  std::vector<std::string> queries;
  std::vector<DiscoverSource> sources;
  std::vector<RankedHit> papers;
  std::uint32_t known_count = 0;
  std::vector<DiscoverSourceError> source_errors;
};

// One catalogue search: the hits in the catalogue's order or the message.
using SearchFn = std::function<Result<std::vector<SearchHit>>(DiscoverSource source, const std::string& query,
                                                              const std::optional<std::string>& root,
                                                              std::uint32_t limit)>;

// The real searches. The catalogues that read the library's settings (OpenAlex,
// Crossref, Semantic Scholar, EPO) give an empty list without a root.
Result<std::vector<SearchHit>> search_one(DiscoverSource source, const std::string& query,
                                          const std::optional<std::string>& root, std::uint32_t limit);

// A counting gate whose waiters hold no thread: a job waiting for a permit is a
// queued function, posted to the blocking pool once a permit frees.
class Gate {
 public:
  explicit Gate(std::size_t permits) : permits_(permits) {}
  // Runs `job` (which must call release() when done) on the blocking pool now
  // or once a permit is free. False when the pool refused it.
  void submit(std::function<void()> job);
  void release();

 private:
  void start(std::function<void()> job);
  std::mutex mu_;
  std::size_t permits_;
  std::deque<std::function<void()>> waiting_;
};

// The "Discovering papers (…)" label of the run's task.
std::string task_label(std::size_t queries, std::size_t sources);

DiscoverResponse discover(const DiscoverArgs& args, paperloom_core::events::SinkPtr sink,
                          const SearchFn& search = search_one);

}  // namespace paperloom_lib::commands::discover

PL_JSON_RECORD(paperloom_lib::commands::discover::DiscoverArgs, field("queries", &T::queries),
               field("sources", &T::sources), opt_field("perSourceLimit", &T::per_source_limit),
               field("rootPath", &T::root_path), field("concurrency", &T::concurrency));
PL_JSON_RECORD(paperloom_lib::commands::discover::DiscoverSourceError, field("source", &T::source),
               field("message", &T::message));
PL_JSON_RECORD(paperloom_lib::commands::discover::DiscoverResponse, field("queries", &T::queries),
               field("sources", &T::sources), field("papers", &T::papers), field("knownCount", &T::known_count),
               field("sourceErrors", &T::source_errors));
