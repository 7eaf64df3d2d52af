// Namespace paperloom_lib::commands::topics, the path its callers name; it lives in app/discovery/topics/.
#include "app/discovery/topics/aggregate.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/feeds/items.h"
#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/fs/read.h"
#include "core/json/read.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::topics {

namespace {

using paperloom_core::json::Json;

// Counts which OpenAlex topics a library's papers carry, from the openalex.json in each paper's
// folder. topics_of_library lists papers and folders from the index, and aggregate_topics reads
// each sidecar's topics, groups papers by topic id and sorts the result. Parsed sidecars stay in a
// process-wide memo, guarded by a mutex, and are reused while the file's modification time and
// size are unchanged.
struct TopicMeta {
  std::string id, name;
  std::optional<std::string> subfield, field, domain;
};

// Two equal stamps are taken to mean the same file content. The length helps to notice a rewrite
// that leaves the modification time as it was.
struct Stamp {
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;  // seconds, nanoseconds
  std::uint64_t len = 0;
  bool operator==(const Stamp&) const = default;
};

// A sidecar that parses to no topics is stored as well, with an empty list, so it is not parsed
// again on each call.
struct MemoEntry {
  Stamp stamp;
  std::vector<TopicMeta> topics;
  std::optional<std::string> primary_id;
};

struct Memo {
  std::mutex mu;
  std::map<std::filesystem::path, MemoEntry> entries;
};
// A function-local static is built on first use, and C++ makes that initialization thread-safe.
Memo& memo() {
  static Memo m;
  return m;
}

bool blank(std::string_view s) { return paperloom_core::text::unicode::trim(s).empty(); }

std::optional<std::string> level_name(const Json& topic, const char* key) {
  auto it = topic.find(key);
  if (it == topic.end() || !it->is_object()) return std::nullopt;
  auto n = it->find("display_name");
  if (n == it->end() || !n->is_string() || blank(n->get_ref<const std::string&>())) return std::nullopt;
  return n->get<std::string>();
}

// A topic needs a recognized id and a non-blank name, otherwise it is dropped whole. The three
// levels above it are optional, and a blank level name counts as absent.
std::optional<TopicMeta> topic_meta(const Json& t) {
  if (!t.is_object()) return std::nullopt;
  auto id = t.find("id");
  if (id == t.end() || !id->is_string()) return std::nullopt;
  auto tid = feeds::topic_id(id->get_ref<const std::string&>());
  if (!tid) return std::nullopt;
  auto name = t.find("display_name");
  if (name == t.end() || !name->is_string() || blank(name->get_ref<const std::string&>())) return std::nullopt;
  return TopicMeta{*tid, name->get<std::string>(), level_name(t, "subfield"), level_name(t, "field"),
                   level_name(t, "domain")};
}

MemoEntry read_topics(std::string_view text) {
  MemoEntry e;
  auto doc = paperloom_core::json::parse_value(text);
  if (!doc || !doc->is_object()) return e;
  auto work = doc->find("work");
  if (work == doc->end() || !work->is_object()) return e;
  std::optional<TopicMeta> primary;
  if (auto p = work->find("primary_topic"); p != work->end()) primary = topic_meta(*p);
  if (primary) e.primary_id = primary->id;
  // Keeps the first topic seen for an id, so a paper is counted at most once under a topic.
  auto add = [&](TopicMeta m) {
    if (std::none_of(e.topics.begin(), e.topics.end(), [&](const TopicMeta& x) { return x.id == m.id; })) {
      e.topics.push_back(std::move(m));
    }
  };
  if (auto ts = work->find("topics"); ts != work->end() && ts->is_array()) {
    for (const auto& t : *ts) {
      if (auto m = topic_meta(t)) add(std::move(*m));
    }
  }
  // Added last, so it only matters when the list omits it: topics T1 and T2 with primary T3 give
  // T1, T2, T3. A set primary_id therefore has a matching entry in topics.
  if (primary) add(*primary);
  return e;
}

// base must already be canonical, because only folder is resolved here before the two are compared
// by spelling.
bool inside(const std::filesystem::path& base, const std::filesystem::path& folder) {
  std::error_code ec;
  const auto dir = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  const auto rel = dir.lexically_relative(base);
  return !rel.empty() && !rel.native().starts_with("..");
}

}  // namespace

namespace sidecar_memo {
std::size_t size() {
  std::lock_guard lock(memo().mu);
  return memo().entries.size();
}
}  // namespace sidecar_memo

LibraryTopicsReport aggregate_topics(const std::vector<std::pair<std::string, std::string>>& papers,
                                     const std::filesystem::path& root) {
  LibraryTopicsReport out;
  // Counts all papers passed in, including those skipped below for lack of a readable sidecar.
  out.paper_count = static_cast<std::uint32_t>(papers.size());
  std::error_code ec;
  const auto base = std::filesystem::canonical(root, ec);
  std::vector<LibraryTopic> topics;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& [id, folder] : papers) {
    // ec still holds the result of resolving root. If that failed, every paper is skipped and the
    // report has only paper_count.
    if (ec || !inside(base, folder)) continue;
    const std::filesystem::path path = std::filesystem::path(folder) / "openalex.json";
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    // Taken before the file is read. If the file changes in between, the memo holds the older
    // stamp, so the next call sees a mismatch and reads again.
    Stamp stamp{std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec},
                static_cast<std::uint64_t>(st.st_size)};
    std::optional<MemoEntry> entry;
    {
      std::lock_guard lock(memo().mu);
      auto it = memo().entries.find(path);
      // The entry is copied out so that the lock is not held during file reading, parsing or
      // counting. Two threads may then parse the same file, and the later store replaces the
      // earlier.
      if (it != memo().entries.end() && it->second.stamp == stamp) entry = it->second;
    }
    if (!entry) {
      auto text = paperloom_core::files::read_sidecar(path);
      // A failed read is not memoized, so the next call tries the file again.
      if (!text) continue;
      entry = read_topics(*text);
      entry->stamp = stamp;
      std::lock_guard lock(memo().mu);
      memo().entries.insert_or_assign(path, *entry);
    }
    if (entry->topics.empty()) continue;
    ++out.papers_with_topics;
    for (const auto& m : entry->topics) {
      // Stores a position rather than a pointer, since push_back may move the elements. size() is
      // read before the push and so equals the index of the new topic, whose name and levels come
      // from the first paper that has it.
      auto [pos, fresh] = at.try_emplace(m.id, topics.size());
      if (fresh) topics.push_back(LibraryTopic{m.id, m.name, m.subfield, m.field, m.domain, {}, 0});
      LibraryTopic& t = topics[pos->second];
      t.paper_ids.push_back(id);
      // An empty primary_id compares unequal to any id, so a paper without a primary topic raises
      // no count.
      if (entry->primary_id == m.id) ++t.primary_count;
    }
  }
  // Sorting must wait until all papers are counted, because it invalidates the positions held in
  // at. Topics go by number of papers, then by primary count, then by name: 3 papers with 1
  // primary come before 3 with none. Full ties keep the order of first appearance.
  std::stable_sort(topics.begin(), topics.end(), [](const LibraryTopic& a, const LibraryTopic& b) {
    if (a.paper_ids.size() != b.paper_ids.size()) return a.paper_ids.size() > b.paper_ids.size();
    if (a.primary_count != b.primary_count) return a.primary_count > b.primary_count;
    return a.name < b.name;
  });
  out.topics = std::move(topics);
  return out;
}

paperloom_core::Result<LibraryTopicsReport> topics_of_library(const std::string& root_path) {
  using paperloom_core::Error;
  auto conn = paperloom_core::db::open(root_path);
  if (!conn) return std::unexpected(Error::msg(conn.error().display()));
  auto rows = paperloom_core::db::papers::list_match_keys(*conn);
  if (!rows) return std::unexpected(Error::msg(rows.error().display()));
  std::vector<std::pair<std::string, std::string>> papers;
  papers.reserve(rows->size());
  for (auto& r : *rows) papers.emplace_back(std::move(r.id), std::move(r.folder_path));
  return aggregate_topics(papers, root_path);
}

}  // namespace paperloom_lib::commands::topics
