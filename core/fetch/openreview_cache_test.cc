/*
 * Exercises the cache against real files in temporary folders. Small builders produce forum views
 * and replies through the forum module's own serialisers; tests store them with write_snapshot or
 * record, then check both the raw file text and what the readers return. Malformed files are
 * planted directly, past the writers. The forum locks and the cache epoch are process-wide state
 * behind free functions, so a test that removes a cache takes the epoch before the removal and
 * hands it to the later write.
 */
#include "core/fetch/openreview_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fetch/openreview_forum.h"
#include "testing/fixtures.h"

namespace paperloom_core::fetch::openreview_cache {
namespace {

using paperloom_testing::TempDir;

// Puts raw bytes on disk without going through write_snapshot, so a test can plant text that the
// writers would not produce. The temporary stream is closed at the end of the statement, so the
// content is complete before the next read.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison, not an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace forum = openreview_forum;

// Whole forum records in the writers' form, as the refresh stores them.
Json view(std::string forum_id, std::int64_t cdate, Json replies) {
  forum::ForumView v;
  v.forum_id = forum_id;
  // The venue details come from the id alone; the digest test relies on this giving the short name
  // "ICLR 2025".
  v.venue = forum::VenueInfo::fallback("ICLR.cc/2025/Conference");
  v.number = 7;
  v.title = "T " + forum_id;
  v.status = {forum::StatusKind::UnderReview, "Under review"};
  v.forum_url = "https://openreview.example/forum?id=" + forum_id;
  v.cdate_ms = cdate;
  Json j = forum::to_json(v);
  // Replies are set after serialisation because callers pass notes that are already JSON.
  j["replies"] = std::move(replies);
  return j;
}

Json reply(std::string id, std::string kind, std::int64_t cdate, std::optional<double> rating, bool by_authors = false) {
  forum::ForumNote n;
  n.id = id;
  // The result is dereferenced unchecked, so `kind` must be a name that read_note_kind accepts.
  n.kind = *forum::read_note_kind(Json(kind));
  n.invitation = "ICLR.cc/2025/Conference/Submission7/-/Official_" + kind;
  n.invitation_label = kind;
  n.author = {by_authors ? forum::AuthorRole::Authors : forum::AuthorRole::Reviewer, "Reviewer " + id, std::nullopt, "sig"};
  if (rating) n.rating = forum::Score{*rating, "x", 10};
  n.cdate_ms = cdate;
  // Equal creation and modification times make the note look unedited; review() below overrides
  // the second one.
  n.tmdate_ms = cdate;
  n.by_authors = by_authors;
  return forum::to_json(n);
}

TEST(OpenReviewCache, AccountVenueAndForumFilesAreNamedSafely) {
  TempDir root;
  const fs::path account = profile_dir(root.path(), "~Ada_Lovelace1");
  EXPECT_EQ(account.filename().string(), sha256_hex("~Ada_Lovelace1"));
  EXPECT_EQ(account.filename().string().size(), 64u);
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A venue id contains slashes, so it is hashed into a single file name, whereas a valid forum id
  // is used as it stands.
  EXPECT_EQ(venue_path(account, "ICLR.cc/2025/Conference"),
            account / "venues" / (sha256_hex("ICLR.cc/2025/Conference") + ".json"));
  EXPECT_EQ(*forum_path(account, "AbC-d_9"), account / "forums" / "AbC-d_9.json");
  // Ids that would be squeezed into another forum's file, or out of the folder, are refused.
  for (std::string bad : {"abc/../x.y", "abc.", "", "a b", "é"}) EXPECT_FALSE(forum_path(account, bad).has_value()) << bad;
  // Compares addresses: two separately built but equal paths must reach the same mutex, or two
  // updates of one forum would not exclude each other.
  EXPECT_EQ(&forum_lock(account / "forums" / "A.json"), &forum_lock(account / "forums" / "A.json"));
  EXPECT_NE(&forum_lock(account / "forums" / "A.json"), &forum_lock(account / "forums" / "B.json"));
}

TEST(OpenReviewCache, SnapshotsReadOnlyWhenWholeAndOfVersionOne) {
  TempDir root;
  const fs::path file = root / "forums" / "F.json";
  Snapshot s;
  s.version = 1;
  s.view = view("F", 5, Json::array());
  s.fetched_at_ms = 10;
  s.seen_at_ms = 9;
  s.history = {{"R1", "Reviewer R1", std::nullopt, 6, 3}, {"R1", "Reviewer R1", 6, 8, 11}};
  s.notified = {"b", "a"};
  s.polls = 2;
  ASSERT_TRUE(write_snapshot(file, s).has_value());
  // These 12 characters pin the version as the first key. The next check ends in the closing
  // brace, which pins "polls" as the last one and shows the keys written in sorted order.
  EXPECT_EQ(read(file).substr(0, 12), R"({"version":1)");
  EXPECT_NE(read(file).find(R"("notified":["a","b"],"polls":2})"), std::string::npos);
  Snapshot back = read_snapshot(file);
  EXPECT_EQ(to_json(back), to_json(s));

  const std::string base = to_json(s).dump();
  // Replaces the first occurrence of `from`, which must be present in the base text: otherwise
  // find returns npos and replace throws.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // One defect per text: another version, a negative count, a missing field, a repeated key,
  // trailing characters, no JSON at all, and a string where a number belongs. Version 0 marks the
  // default snapshot that the reader falls back to.
  const std::vector<std::string> rejected = {
      with(R"("version":1)", R"("version":2)"), with(R"("polls":2)", R"("polls":-1)"), with(R"("seenAtMs":9,)", ""),
      with(R"("polls":2)", R"("polls":2,"polls":3)"), base + " x", "not json", with(R"("to":8)", R"("to":"8")")};
  for (const auto& text : rejected) {
    write(file, text);
    EXPECT_EQ(read_snapshot(file).version, 0u) << text;
  }
  // Unsorted or repeated keys and an unknown member are tolerated, unlike the defects above.
  write(file, with(R"("notified":["a","b"])", R"("notified":["b","a","b"],"extra":{"k":1})"));
  EXPECT_EQ(read_snapshot(file).notified, (std::set<std::string>{"a", "b"}));
  // A null view is a valid state, so the version stays 1. The search text matches because ordered
  // JSON dumps the view the same way on its own as inside the snapshot.
  write(file, with(R"("view":)" + s.view->dump(), R"("view":null)"));
  Snapshot no_view = read_snapshot(file);
  EXPECT_EQ(no_view.version, 1u);
  EXPECT_FALSE(no_view.view.has_value());
  EXPECT_EQ(read_snapshot(root / "missing.json").version, 0u);
}

TEST(OpenReviewCache, DigestsCountUnseenRepliesAndRatingChanges) {
  TempDir root;
  Snapshot s;
  s.version = 1;
  s.seen_at_ms = 100;
  // With the last visit at 100, R1 (created at 90) is not new and the authors' own C1 at 130 is
  // not counted. R2 at 120, C2 at 140 and the rating event at 110 make 3 unseen.
  s.view = view("F", 50, Json::array({reply("R1", "review", 90, 6), reply("R2", "review", 120, std::nullopt),
                                      reply("C1", "comment", 130, std::nullopt, true), reply("C2", "comment", 140, std::nullopt)}));
  s.history = {{"R1", "r", std::nullopt, 5, 90}, {"R1", "r", 5, 6, 110}};
  ASSERT_TRUE(write_snapshot(*forum_path(root.path(), "F"), s).has_value());
  auto d = digest_of(s);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)["reviewCount"], 2);
  EXPECT_EQ((*d)["unseen"], 3);  // R2 and C2 after the visit, and R1's changed rating
  EXPECT_EQ((*d)["lastActivityMs"], 140);
  ASSERT_EQ((*d)["scores"].size(), 1u);
  EXPECT_EQ((*d)["scores"][0]["previous"], 5.0);
  EXPECT_EQ((*d)["scores"][0]["changedAtMs"], 110);
  EXPECT_EQ(d->dump().substr(0, 70), R"({"forumId":"F","title":"T F","venueShort":"ICLR 2025","number":7,"stat)");

  // 200 lies after the latest reply (140) and the rating change (110), so nothing stays unseen.
  // Marking a forum seen does not count as a poll.
  auto seen = mark_seen(root.path(), "F", 200);
  ASSERT_TRUE(seen.has_value() && seen->has_value());
  EXPECT_EQ((**seen)["unseen"], 0);
  EXPECT_EQ(read_snapshot(*forum_path(root.path(), "F")).polls, 0u);
  // Nothing cached: no digest, no file, no folder.
  TempDir other;
  EXPECT_FALSE(mark_seen(other.path(), "G", 5)->has_value());
  EXPECT_FALSE(fs::exists(other / "forums"));

  Snapshot older = s;
  older.view = view("E", 10, Json::array());
  ASSERT_TRUE(write_snapshot(*forum_path(root.path(), "E"), older).has_value());
  // Both files hold a readable snapshot, so it is their names that keep them out of the list: an
  // upper-case extension, and nothing before the dot.
  write(root / "forums" / "x.JSON", read(*forum_path(root.path(), "E")));
  write(root / "forums" / ".json", read(*forum_path(root.path(), "E")));
  auto list = digests(root.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["forumId"], "F");
  EXPECT_EQ(list[1]["forumId"], "E");
  EXPECT_TRUE(digests(root / "nobody").empty());
}

TEST(OpenReviewCache, AVenueEntryServesForLessThanADay) {
  TempDir root;
  const fs::path file = venue_path(root.path(), "V");
  auto settings = forum::VenueInfo::fallback("V");
  settings.short_name = "V 25";
  ASSERT_TRUE(store_venue(file, VenueEntry{forum::to_json(settings), 1000}).has_value());
  auto entry = read_venue(file);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->info, forum::to_json(settings));
  // A day is 86,400,000 ms. Fetched at 1000, the entry serves up to an age of 86,399,999 and is
  // out at exactly one day.
  EXPECT_TRUE(venue_current(*entry, "V", 1000 + 86'399'999));
  EXPECT_FALSE(venue_current(*entry, "V", 1000 + 86'400'000));
  EXPECT_TRUE(venue_current(*entry, "V", 0));  // fetched "in the future"
  // Fresh, but refused because the stored id names another venue.
  EXPECT_FALSE(venue_current(*entry, "W", 1000));
}

TEST(OpenReviewCache, RemovingTheCacheWaitsForUpdatesAndLateWritesAreRefused) {
  TempDir config;
  const fs::path root = config / "openreview";
  const fs::path account = profile_dir(root, "~A1");
  const fs::path file = *forum_path(account, "F");
  Snapshot s;
  s.version = 1;
  s.view = view("F", 1, Json::array());
  ASSERT_TRUE(write_snapshot(file, s).has_value());

  // A refresh that began before the sign-out and writes after it.
  const std::uint64_t began = cache_epoch();
  std::thread signing_out;
  {
    // This thread plays an update in progress. The lock must be held before the removal starts, or
    // the removal could finish first.
    std::unique_lock lock(forum_lock(file));
    signing_out = std::thread([&] { EXPECT_TRUE(remove_cache_root(root).has_value()); });
    // The removal has begun (its epoch is out) and waits for this update's lock.
    for (int i = 0; i < 20000 && cache_epoch() == began; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(cache_epoch(), began);
    // The epoch moves on before any file goes, so an update still holding its lock already has its
    // write refused while the file exists.
    EXPECT_TRUE(fs::exists(file));
    // Called with the forum lock held, so write_snapshot must not take that lock itself:
    // std::mutex is not recursive.
    auto late = write_snapshot(file, s, began);
    EXPECT_FALSE(late.has_value());
  }
  // Joined only after the block has released the lock; joining inside it would deadlock, as the
  // removal waits for that lock.
  signing_out.join();
  EXPECT_FALSE(fs::exists(root));
  // No forum lock is involved for a venue file, so the epoch alone refuses this write, and the
  // refusal must not bring the folder back.
  auto stale = store_venue(venue_path(account, "V"), VenueEntry{Json{{"id", "V"}}, 1}, began);
  EXPECT_FALSE(stale.has_value());
  EXPECT_FALSE(fs::exists(root));
  // A new update after the sign-out writes as usual.
  EXPECT_TRUE(write_snapshot(file, s, cache_epoch()).has_value());
  EXPECT_TRUE(remove_cache_root(root).has_value());
  EXPECT_TRUE(remove_cache_root(root).has_value());  // nothing there: fine
}

}  // namespace
}  // namespace paperloom_core::fetch::openreview_cache

namespace paperloom_core::fetch::openreview_cache {
namespace {

// The creation time stays at 10 while `tmdate` varies, so a test can edit a review without making
// it a new one.
Json review(std::string id, std::optional<double> rating, std::int64_t tmdate, std::vector<std::string> texts = {},
            bool authors = false) {
  Json r = reply(id, "review", 10, rating, authors);
  r["tmdateMs"] = tmdate;
  Json fields = Json::array();
  for (const auto& t : texts) fields.push_back(forum::to_json(forum::NoteField{"summary", "Summary", forum::FieldKind::Markdown, t, {}, false}));
  r["fields"] = std::move(fields);
  return r;
}

TEST(OpenReviewRefresh, TheFirstRefreshRecordsRatingsAndLaterOnesReportChangesOnce) {
  TempDir account;
  auto first = record(account.path(), view("F", 1, Json::array({review("R1", 5, 10), review("R2", std::nullopt, 10)})), 1000);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ((*first)["first"], true);
  EXPECT_TRUE((*first)["changes"].empty());
  Snapshot s = read_snapshot(*forum_path(account.path(), "F"));
  // The first refresh sets the visit to its own time, so a newly cached forum does not start out
  // full of unseen replies.
  EXPECT_EQ(s.seen_at_ms, 1000);
  EXPECT_EQ(s.polls, 1u);
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.history[0].at_ms, 10);  // the review's creation time

  // Against the stored view, R1 goes from 5 to 6 with edit time 20, giving "rating:R1:20:6". Its
  // text is unchanged, so no edit is reported beside it. R2 gains text at 30, giving "edit:R2:30";
  // C1 and D1 are new.
  Json changed = view("F", 1, Json::array({review("R1", 6, 20), review("R2", std::nullopt, 30, {"new text"}),
                                           reply("C1", "comment", 40, std::nullopt, true), reply("D1", "decision", 50, std::nullopt)}));
  changed["status"] = {{"kind", "accepted"}, {"label", "Accept (poster)"}};
  auto second = record(account.path(), changed, 2000);
  ASSERT_TRUE(second.has_value());
  std::vector<std::string> keys;
  for (const auto& c : (*second)["changes"]) keys.push_back(c["key"].get<std::string>());
  // No status change beside a decision.
  EXPECT_EQ(keys, (std::vector<std::string>{"rating:R1:20:6", "edit:R2:30", "new:C1", "new:D1"}));
  EXPECT_EQ((*second)["changes"][0]["from"], 5.0);
  EXPECT_EQ((*second)["toNotify"].size(), 3u);  // the authors' comment is not announced
  s = read_snapshot(*forum_path(account.path(), "F"));
  EXPECT_EQ(s.history.back().from, 5.0);
  // A later rating change is dated by the refresh that found it (2000), not by the review's edit
  // time (20); only the first rating took the review's creation time.
  EXPECT_EQ(s.history.back().at_ms, 2000);
  EXPECT_EQ(s.seen_at_ms, 1000);
  // The keys of all four changes are kept, including the one that is not announced.
  EXPECT_EQ(s.notified.size(), 4u);

  // The same forum again: nothing new; a deleted reply and a later status are listed.
  auto third = record(account.path(), changed, 3000);
  EXPECT_TRUE((*third)["changes"].empty());
  // R1 is as stored, so what remains is three missing replies and the status, now reported because
  // the decision is gone. Deletions are listed as changes but not announced, which leaves one
  // notification.
  Json withdrawn = view("F", 1, Json::array({review("R1", 6, 20)}));
  withdrawn["status"] = {{"kind", "withdrawn"}, {"label", "Withdrawn"}};
  auto fourth = record(account.path(), withdrawn, 4000);
  keys.clear();
  for (const auto& c : (*fourth)["changes"]) keys.push_back(c["key"].get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"deleted:R2", "deleted:C1", "deleted:D1", "status:Withdrawn"}));
  ASSERT_EQ((*fourth)["toNotify"].size(), 1u);
  EXPECT_EQ((*fourth)["toNotify"][0]["label"], "Withdrawn");
  EXPECT_EQ((*fourth)["forum"]["digest"]["forumId"], "F");
  // One poll for each of the four record calls, including the third, which found no changes.
  EXPECT_EQ(read_snapshot(*forum_path(account.path(), "F")).polls, 4u);

  // A refresh that began before the cache was removed writes nothing.
  const std::uint64_t began = cache_epoch();
  ASSERT_TRUE(remove_cache_root(account.path()).has_value());
  // The view differs in nothing that matters here: the passed epoch refuses the write, and record
  // turns that into an error without recreating the folder.
  auto late = record(account.path(), changed, 5000, began);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().message.starts_with("Couldn't save the discussion on this device: "));
  EXPECT_FALSE(fs::exists(account.path()));
}

}  // namespace
}  // namespace paperloom_core::fetch::openreview_cache
