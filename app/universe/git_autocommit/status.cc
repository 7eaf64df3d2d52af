// The sync status of a library root and the confirmed reset to the remote.
#include <charconv>
#include <set>

#include "app/universe/git_autocommit/cycle.h"
#include "app/universe/git_autocommit/merge.h"

namespace paperloom_lib::universe::git_autocommit {

using sync_status::GitSyncState;
using sync_status::GitSyncStatus;
using sync_status::PeerHeadRelation;
using paperloom_core::json::Json;

namespace {

// Accepts a number only if it fills the whole text: "+12" gives 12, while "12x", "", "+" and
// values beyond 64 bits give nothing. The plus is removed by hand because from_chars rejects it.
std::optional<std::int64_t> read_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Saturates instead of wrapping: 4294967296 becomes 4294967295, not 0.
std::uint32_t clamp_u32(std::size_t n) { return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n); }

}  // namespace

// Compares this device's HEAD with a commit another device reported. `known` stays false when
// there is no HEAD, the commit isn't in this repository or the count fails; `missing` and `extra`
// are filled in only when it is true.
PeerHeadRelation peer_relation(const std::string& root, const std::optional<std::string>& head, const std::string& peer) {
  PeerHeadRelation r;
  r.head = peer;
  // The suffix makes git accept only something that resolves to a commit, so the id of a file or
  // folder object fails like an absent one.
  auto e = run_git_limited(root, {"cat-file", "-e", peer + "^{commit}"}, milliseconds(5000));
  const bool exists = e && e->code == 0;
  if (head && exists) {
    if (auto lr = left_right(root, *head, peer)) {
      r.known = true;
      // The first number counts commits only HEAD has, which the peer lacks; the second counts
      // those only the peer has.
      r.missing = lr->first;
      r.extra = lr->second;
    }
  }
  return r;
}

// Builds the status step by step, and a git call that fails leaves its field at the default
// instead of failing the whole answer. A missing folder or a subfolder of a repository returns the
// untouched default, which is the NotGit state.
GitSyncStatus sync_status_of(const std::string& root, const std::vector<std::string>& peer_heads) {
  GitSyncStatus s;
  std::error_code ec;
  if (!fs::exists(root, ec) || ec) return s;
  if (!is_git_toplevel(root)) return s;
  s.is_git = true;
  if (auto b = run_git_limited(root, {"rev-parse", "--abbrev-ref", "HEAD"}, milliseconds(5000)); b && b->code == 0) {
    std::string name = trimmed(b->out);
    // On a detached HEAD git prints the word "HEAD" here. The branch then stays empty, which leads
    // to NoUpstream below.
    if (!name.empty() && name != "HEAD") s.branch = std::move(name);
  }
  s.head = rev_parse(root, "HEAD");
  for (const auto& r : list_remotes(root)) {
    if (!r.url.empty()) {
      s.remote_url = r.url;
      break;
    }
  }
  if (!s.branch || !upstream_resolves(root)) {
    s.state = GitSyncState::NoUpstream;
  } else {
    s.upstream_head = rev_parse(root, "@{upstream}");
    if (auto lr = left_right(root, "HEAD", "@{upstream}")) {
      // Two local commits against one new upstream commit give ahead 2 and behind 1, which is
      // Diverged.
      s.ahead = lr->first;
      s.behind = lr->second;
    }
    s.state = s.upstream_head ? sync_status::state_of(true, s.ahead, s.behind) : GitSyncState::NoUpstream;
  }
  // A plain status may take the index lock to save refreshed file times; the option prevents that,
  // so reading the status does not get in the way of a git that is writing.
  if (auto st = run_git_limited(root, {"--no-optional-locks", "status", "--porcelain"}, milliseconds(20000)); st && st->code == 0) {
    s.dirty = sync_status::count_porcelain_changes(st->out);
  }
  if (s.head) {
    if (auto t = run_git_limited(root, {"show", "-s", "--format=%ct", "HEAD"}, milliseconds(5000)); t && t->code == 0) {
      std::string text = trimmed(t->out);
      std::string_view v = text;
      bool neg = false;
      if (!v.empty() && v.front() == '-') {
        neg = true;
        v.remove_prefix(1);
      }
      // git gives seconds and the field holds milliseconds. A minus sign is set aside and put
      // back, so "-5" becomes -5000, a time before 1970.
      if (auto n = read_i64(v)) s.last_commit_at = (neg ? -*n : *n) * 1000;
    }
  }
  if (auto info = loop_sync_info(root)) {
    // Set from a running loop, not from the saved settings.
    s.auto_sync = true;
    info->apply(s);
  }
  for (const auto& h : sync_status::sanitize_peer_heads(peer_heads)) s.peers.push_back(peer_relation(root, s.head, h));
  return s;
}

Json to_json(const ResetPreview& p) { return paperloom_core::json::write(p); }

Result<ResetPreview> reset_preview(const std::string& root, const std::string& upstream_arg) {
  if (!is_git_toplevel(root)) return std::unexpected(Error::msg("Not a git repository."));
  const std::string upstream = trimmed(upstream_arg);
  // Requiring a plain id keeps out names such as "HEAD~1", whose meaning shifts as commits are
  // made, and text git would take for an option.
  if (!is_hex_id(upstream)) return std::unexpected(Error::msg("Not a commit id."));
  ResetPreview p;
  p.head = rev_parse(root, "HEAD");
  // The range holds the commits reachable from HEAD but not from the upstream, which are the ones
  // a reset takes off the branch.
  auto log = run_git_limited(root, {"log", "--format=%ct", upstream + "..HEAD"}, milliseconds(20000));
  if (!log) return std::unexpected(log.error());
  if (log->code != 0) return std::unexpected(Error::msg(trimmed(log->err)));
  std::size_t n = 0;
  for (auto line : lines_of(log->out)) {
    std::string t = trimmed(line);
    std::string_view v = t;
    bool neg = false;
    if (!v.empty() && v.front() == '-') {
      neg = true;
      v.remove_prefix(1);
    }
    auto x = read_i64(v);
    if (!x) continue;
    const std::int64_t ms = (neg ? -*x : *x) * 1000;
    ++n;
    // The minimum is searched for because log order need not follow commit times when device
    // clocks differ.
    if (!p.oldest_at || ms < *p.oldest_at) p.oldest_at = ms;
  }
  p.commits = clamp_u32(n);
  // A set, because one path can come from both lists: a file the upstream has but this index lacks
  // shows up in the diff and, if present on disk, as untracked too.
  std::set<std::string> paths;
  // Diffing against one commit compares it with the work tree, so uncommitted edits count as well.
  // NUL separators keep names with tabs or quotes unescaped.
  if (auto d = run_git_limited(root, {"diff", "--name-only", "-z", upstream}, milliseconds(20000)); d && d->code == 0) {
    for (auto f : nul_fields(d->out)) paths.emplace(f);
  }
  if (auto o = run_git_limited(root, {"ls-files", "-z", "--others", "--exclude-standard"}, milliseconds(20000)); o && o->code == 0) {
    for (auto f : nul_fields(o->out)) paths.emplace(f);
  }
  p.files = clamp_u32(paths.size());
  return p;
}

// The stamp is in UTC: 1000000000 gives "2001-09-09-014640" after the prefix, and if that is
// taken, the same with "-2". The name is only found free, not reserved, so the caller must expect
// it to be taken before use.
std::string fresh_ref_name(const std::string& root, std::string_view prefix, std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  const auto len = std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M%S", &tm);
  const std::string base = std::string(prefix) + "/" + std::string(buf, len);
  for (int i = 1;; ++i) {
    const std::string name = i == 1 ? base : base + "-" + std::to_string(i);
    if (!rev_parse(root, name)) return name;
  }
}

// Needs the run lock held and pending edits committed, since the backup covers only what HEAD
// reaches. An empty answer means that nothing was touched because the upstream is no longer the
// confirmed commit or the histories don't diverge any more.
Result<std::optional<std::string>> reset_to_upstream(const std::string& root, const std::string& upstream) {
  using Answer = std::optional<std::string>;
  if (rev_parse(root, "@{upstream}") != upstream) return Answer{};
  if (upstream_state(root) != UpstreamState::Diverged) return Answer{};
  // A backup is never written over: the name is new, and update-ref refuses
  // (empty old value) should one appear in the meantime.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string name = fresh_ref_name(root, kBackupRefs, std::time(nullptr));
    auto u = run_git_limited(root, {"update-ref", "-m", "before reset to the remote", name, "HEAD", ""}, milliseconds(10000));
    if (!u) return std::unexpected(u.error());
    if (u->code != 0) {
      // If the name exists now, something else took it first and a new one is tried; otherwise the
      // failure is a real one.
      if (rev_parse(root, name)) continue;
      return std::unexpected(Error::msg(git_failure("Could not keep a copy of the local commits", u->err)));
    }
    // Runs only once the backup reference exists. If the reset fails, that reference stays.
    auto r = run_git_limited(root, {"reset", "--hard", upstream}, milliseconds(30000));
    if (!r) return std::unexpected(r.error());
    if (r->code != 0) return std::unexpected(Error::msg(trimmed(r->err)));
    return Answer(name);
  }
  return std::unexpected(Error::msg(git_failure("Could not keep a copy of the local commits", "")));
}

}  // namespace paperloom_lib::universe::git_autocommit
