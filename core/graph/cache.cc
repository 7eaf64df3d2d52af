#include "core/graph/cache.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/db/connections.h"
#include "core/graph/assemble.h"
#include "core/graph/follow.h"
#include "core/graph/notes_scan.h"
#include "core/runtime.h"

namespace paperloom_core::graph::cache {

namespace fs = std::filesystem;
using namespace types;

namespace {

void put_text(SipHasher13& h, std::string_view s) {
  h.write(s);
  h.write_u8(0xff);
}
void put_opt_text(SipHasher13& h, const std::optional<std::string>& s) {
  if (s) {
    h.write_u64(1);
    put_text(h, *s);
  } else {
    h.write_u64(0);
  }
}
void put_opt_i32(SipHasher13& h, const std::optional<std::int32_t>& v) {
  if (v) {
    h.write_u64(1);
    h.write_u32(static_cast<std::uint32_t>(*v));
  } else {
    h.write_u64(0);
  }
}

// What a stored graph is valid for: the request's key and fingerprint, and the
// stamps of what the graph is made of (the fingerprint less the index's
// shared-memory file, whose stamp moves with readers' marks while the rows stay
// the same, and with an empty write-ahead file counted as none, as a
// connection's open makes it).
struct Entry {
  std::string key;
  std::string fingerprint;
  std::string made_of;
  std::shared_ptr<const ResearchGraphData> graph;
  std::shared_ptr<const std::string> head;
};
struct Store {
  std::mutex mu;
  bool poisoned = false;
  std::vector<Entry> entries;
};
Store& CACHE() {
  static Store* s = new Store;
  return *s;
}
std::atomic<std::size_t> g_assemblies{0};

}  // namespace

void hash_root(const GraphRoot& root, SipHasher13& h) {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, GlobalRoot>) {
          h.write_u8(0);
        } else if constexpr (std::is_same_v<R, PaperRoot>) {
          h.write_u8(1);
          put_text(h, r.paper_id);
        } else if constexpr (std::is_same_v<R, NoteRoot>) {
          h.write_u8(2);
          put_text(h, r.abs_path);
        } else {
          h.write_u8(3);
          put_text(h, r.label);
          for (const auto& ref : r.refs) {
            put_opt_text(h, ref.paper_id);
            put_opt_text(h, ref.canon);
            put_opt_text(h, ref.label);
            put_opt_i32(h, ref.year);
          }
        }
      },
      root.v);
}

namespace {

using stamps::FileStamp;

void hash_stamp(const FileStamp& s, SipHasher13& h) {
  if (!s.exists) {
    h.write_u8(0);
    return;
  }
  h.write_u8(1);
  h.write_u64(s.size);
  if (s.sec >= 0) {
    h.write_u64(static_cast<std::uint64_t>(s.sec));
    h.write_u32(s.nsec);
  }
}

}  // namespace

void hash_file_meta(const fs::path& path, SipHasher13& h) { hash_stamp(stamps::stamp_of(path.c_str()), h); }

namespace {

// Both hashes in one pass over the inputs: the fingerprint, and the same stream
// without the index's shared-memory stamp (what the graph is made of).
struct Fingerprints {
  std::string fingerprint;
  std::string made_of;
};

struct TwoHashers {
  SipHasher13 all, made_of;
  void text(std::string_view s) {
    put_text(all, s);
    put_text(made_of, s);
  }
  void opt_text(const std::optional<std::string>& s) {
    put_opt_text(all, s);
    put_opt_text(made_of, s);
  }
  void u64(std::uint64_t v) {
    all.write_u64(v);
    made_of.write_u64(v);
  }
  void stamp(const FileStamp& s) {
    hash_stamp(s, all);
    hash_stamp(s, made_of);
  }
};

// `followed`: the notes' and papers' notes' stamps from the library's watch where
// it vouches for them; otherwise every one is looked up.
Fingerprints fingerprints(const std::string& root_path, const std::vector<PaperBrief>& papers, const GraphRoot& root,
                          const std::vector<ManualLinkSeed>& manual_links, bool followed = true) {
  TwoHashers h;
  hash_root(root, h.all);
  hash_root(root, h.made_of);

  std::vector<std::pair<std::string, std::string>> links;
  links.reserve(manual_links.size());
  for (const auto& m : manual_links) links.emplace_back(std::min(m.a, m.b), std::max(m.a, m.b));
  std::sort(links.begin(), links.end());
  links.erase(std::unique(links.begin(), links.end()), links.end());
  h.u64(links.size());
  for (const auto& [a, b] : links) {
    h.text(a);
    h.text(b);
  }

  const fs::path db = fs::path(root_path) / ".paperloom" / "index.db";
  h.stamp(stamps::stamp_of(db.c_str()));
  // The write-ahead file that a connection's open makes empty holds no rows: for
  // what the graph is made of it is the same as none.
  const FileStamp wal = stamps::stamp_of((db.native() + "-wal").c_str());
  hash_stamp(wal, h.all);
  hash_stamp(wal.exists && wal.size == 0 ? FileStamp{} : wal, h.made_of);
  hash_stamp(stamps::stamp_of((db.native() + "-shm").c_str()), h.all);

  std::vector<const PaperBrief*> sorted;
  sorted.reserve(papers.size());
  for (const auto& p : papers) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](const PaperBrief* a, const PaperBrief* b) { return a->id < b->id; });

  // The index's stamps are always looked up: its shared-memory file is written
  // through a mapping, which no watch sees.
  const follow::InputStamps found =
      followed ? follow::input_stamps(root_path, sorted) : follow::look_up(root_path, sorted);

  h.u64(found.notes.size());
  for (const auto& [text, stamp] : found.notes) {
    h.text(text);
    h.stamp(stamp);
  }
  h.u64(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const PaperBrief* p = sorted[i];
    h.text(p->id);
    h.text(p->folder_path);
    h.opt_text(p->title);
    h.opt_text(p->published);
    h.stamp(found.papers[i]);
  }
  return {h.all.hex(), h.made_of.hex()};
}

// The stored graph whose request and inputs match; when only the fingerprint
// moved, the entry takes the new one (the graph itself is the same).
std::optional<SharedGraph> lookup(const std::string& key, const Fingerprints& f) {
  auto& s = CACHE();
  std::lock_guard lock(s.mu);
  if (s.poisoned) return std::nullopt;
  try {
    for (auto& e : s.entries) {
      if (e.key == key && e.made_of == f.made_of) {
        if (e.fingerprint != f.fingerprint) e.fingerprint = f.fingerprint;
        return SharedGraph{e.graph, f.fingerprint, e.head};
      }
    }
  } catch (...) {
    s.poisoned = true;
  }
  return std::nullopt;
}

void store(std::string key, const Fingerprints& f, std::shared_ptr<const ResearchGraphData> graph,
           std::shared_ptr<const std::string> head) {
  auto& s = CACHE();
  std::lock_guard lock(s.mu);
  if (s.poisoned) return;
  try {
    std::erase_if(s.entries, [&](const Entry& e) { return e.key == key; });
    if (s.entries.size() >= kCapacity) s.entries.erase(s.entries.begin());
    s.entries.push_back({std::move(key), f.fingerprint, f.made_of, std::move(graph), std::move(head)});
  } catch (...) {
    // A store that failed half-way is not trusted again.
    s.poisoned = true;
  }
}

}  // namespace

std::string input_fingerprint(const std::string& root_path, const std::vector<PaperBrief>& papers,
                              const GraphRoot& root, const std::vector<ManualLinkSeed>& manual_links) {
  return fingerprints(root_path, papers, root, manual_links).fingerprint;
}

std::string full_input_fingerprint(const std::string& root_path, const std::vector<PaperBrief>& papers,
                                   const GraphRoot& root, const std::vector<ManualLinkSeed>& manual_links) {
  return fingerprints(root_path, papers, root, manual_links, false).fingerprint;
}

std::string cache_key(const std::string& root_path, const GraphRoot& root) {
  SipHasher13 h;
  hash_root(root, h);
  return root_path + "\x01" + h.hex();
}

std::optional<ResearchGraphData> cache_get(const std::string& key, const std::string& fingerprint) {
  auto& s = CACHE();
  std::lock_guard lock(s.mu);
  if (s.poisoned) return std::nullopt;
  try {
    for (const auto& e : s.entries) {
      if (e.key == key && e.fingerprint == fingerprint) return *e.graph;
    }
  } catch (...) {
    s.poisoned = true;
  }
  return std::nullopt;
}

void cache_put(std::string key, std::string fingerprint, ResearchGraphData graph) {
  std::shared_ptr<const ResearchGraphData> shared;
  std::shared_ptr<const std::string> head;
  try {
    head = std::make_shared<const std::string>(answer_head(graph));
    shared = std::make_shared<const ResearchGraphData>(std::move(graph));
  } catch (...) {
    return;
  }
  // Stored by hand: valid for exactly this fingerprint.
  store(std::move(key), {fingerprint, "\x01" + fingerprint}, std::move(shared), std::move(head));
}

SharedGraph build_shared(const std::string& root_path, const std::vector<PaperBrief>& papers, const GraphRoot& root,
                         const std::vector<ManualLinkSeed>& manual_links) {
  Fingerprints prints;
  if (auto f = runtime::run_blocking([&] { return fingerprints(root_path, papers, root, manual_links); })) {
    prints = std::move(*f);
  }
  const std::string& fingerprint = prints.fingerprint;
  const std::string key = cache_key(root_path, root);
  if (!fingerprint.empty()) {
    if (auto hit = lookup(key, prints)) return std::move(*hit);
  }

  const fs::path rp(root_path);
  // The root comes from the front end: only an index that already exists is
  // read, so a request never creates ".paperloom/index.db" in some folder.
  std::error_code ec;
  const bool has_index = rp.is_absolute() && fs::is_regular_file(rp / ".paperloom" / "index.db", ec);
  using Edges = Result<std::vector<db::connections::InternalEdge>>;
  using External = Result<db::connections::ExternalIndex>;
  std::future<Edges> internal_f;
  std::future<External> external_f;
  if (has_index) {
    internal_f = std::async(std::launch::async, [&] { return db::connections::internal_edges(rp); });
    external_f = std::async(std::launch::async, [&] { return db::connections::external_index(rp); });
  }
  notes_scan::NotesScan notes;
  if (rp.is_absolute()) notes = notes_scan::scan(rp, papers);
  Edges internal = has_index ? internal_f.get() : Edges{};
  External external = has_index ? external_f.get() : External{};

  auto g = std::make_shared<ResearchGraphData>(
      assemble::assemble(papers, root, internal ? *internal : std::vector<db::connections::InternalEdge>{},
                         external ? *external : db::connections::ExternalIndex{}, notes, manual_links));
  ++g_assemblies;
  g->meta.fingerprint = fingerprint;
  auto head = std::make_shared<const std::string>(answer_head(*g));
  std::shared_ptr<const ResearchGraphData> out = std::move(g);
  if (!fingerprint.empty()) store(key, prints, out, head);
  return {std::move(out), fingerprint, std::move(head)};
}

json::Json answer(const SharedGraph& g) { return json::json_text({*g.head, g.fingerprint, kAnswerTail}); }

ResearchGraphData build(const std::string& root_path, const std::vector<PaperBrief>& papers, const GraphRoot& root,
                        const std::vector<ManualLinkSeed>& manual_links) {
  SharedGraph shared = build_shared(root_path, papers, root, manual_links);
  ResearchGraphData g = *shared.graph;
  g.meta.fingerprint = std::move(shared.fingerprint);
  return g;
}

void reset_for_tests() {
  auto& s = CACHE();
  std::lock_guard lock(s.mu);
  s.entries.clear();
  s.poisoned = false;
  g_assemblies = 0;
  follow::forget_for_tests();
}

std::size_t assemblies_for_tests() { return g_assemblies; }

}  // namespace paperloom_core::graph::cache
