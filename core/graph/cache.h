// The cached way of building the research graph: a cheap fingerprint of the
// request and of the stamps (size and modification time) of the index files and
// of every note, and a small process-wide store of the last graphs, each valid
// only for the fingerprint it was built with.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/siphash.h"
#include "core/graph/types.h"
#include "core/json/json_text.h"

namespace paperloom_core::graph::cache {

inline constexpr std::size_t kCapacity = 8;

void hash_root(const types::GraphRoot& root, SipHasher13& h);
void hash_file_meta(const std::filesystem::path& path, SipHasher13& h);

// Sixteen hexadecimal digits; never fails (unreadable files count as missing).
std::string input_fingerprint(const std::string& root_path, const std::vector<types::PaperBrief>& papers,
                              const types::GraphRoot& root, const std::vector<types::ManualLinkSeed>& manual_links);
// The same fingerprint with every file's stamp looked up, whatever a watch of
// the library vouches for (see core/graph/follow.h).
std::string full_input_fingerprint(const std::string& root_path, const std::vector<types::PaperBrief>& papers,
                                   const types::GraphRoot& root, const std::vector<types::ManualLinkSeed>& manual_links);
std::string cache_key(const std::string& root_path, const types::GraphRoot& root);

std::optional<types::ResearchGraphData> cache_get(const std::string& key, const std::string& fingerprint);
void cache_put(std::string key, std::string fingerprint, types::ResearchGraphData graph);

// Answers from the store when nothing changed; otherwise reads the index and the
// notes, assembles and stores. Never fails.
types::ResearchGraphData build(const std::string& root_path, const std::vector<types::PaperBrief>& papers,
                               const types::GraphRoot& root, const std::vector<types::ManualLinkSeed>& manual_links);
// The same, without copying a stored graph: the graph is shared with the store
// and never changes, and `fingerprint` is the request's (the graph's own
// "fingerprint" may be older). A stored graph stays valid while what it is made
// of is unchanged: the request, the notes' stamps, and the index's database and
// write-ahead stamps (not its shared-memory file, whose stamp readers move).
struct SharedGraph {
  std::shared_ptr<const types::ResearchGraphData> graph;
  std::string fingerprint;
  // The graph's JSON text up to its fingerprint (types::answer_head), written
  // once when the graph is made and kept with it.
  std::shared_ptr<const std::string> head;
};
SharedGraph build_shared(const std::string& root_path, const std::vector<types::PaperBrief>& papers,
                         const types::GraphRoot& root, const std::vector<types::ManualLinkSeed>& manual_links);

// The answer as the command hands it back: the stored text with the request's
// fingerprint, carried as JSON text (nothing is written again per call).
json::Json answer(const SharedGraph& g);

// Tests: empties the store (and has followed libraries take every stamp afresh)
// and counts assemblies.
void reset_for_tests();
std::size_t assemblies_for_tests();

}  // namespace paperloom_core::graph::cache
