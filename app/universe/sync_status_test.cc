/*
 * Pins down the edges of the git synchronisation records: which counts, peer heads, paths and
 * remotes are accepted, which single error a loop memo puts into a status, and the exact JSON
 * written and read. Tables of inputs and expected results drive several tests, and their checks
 * print the input on failure so that the failing row can be told. Each test builds its own values,
 * so they share no state and need no order.
 */
#include "app/universe/sync_status.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace paperloom_lib::universe::sync_status {
namespace {

TEST(SyncRecords, LeftRightCountsAreTwoPlainNumbers) {
  using P = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    std::string text;
    P want;
  } cases[] = {{"0\t0\n", P({0, 0})},   {"3 5 7", std::nullopt},          {"+3 5", P({3, 5})},
               {"-1 5", std::nullopt},  {"4294967296 0", std::nullopt},   {"", std::nullopt},
               {"+ 5", std::nullopt},   {"4294967295\u00a05", P({4294967295u, 5})}, {"1 ++2", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_left_right(c.text), c.want) << c.text;
}

TEST(SyncRecords, PeerHeadsAreCleanedDeduplicatedAndCapped) {
  // Trimmed and lower-cased, the first entry equals the second, so one head is left; xyz is not
  // hexadecimal and is dropped.
  EXPECT_EQ(sanitize_peer_heads({"  ABCDEF1  ", "abcdef1", "xyz"}), std::vector<std::string>{"abcdef1"});
  std::vector<std::string> many;
  // Starting at 10 keeps each suffix at two digits, so all 20 heads are distinct and 8 characters
  // long; the cap then keeps abcdef10 to abcdef25.
  for (int i = 0; i < 20; ++i) many.push_back("abcdef" + std::to_string(10 + i));
  auto kept = sanitize_peer_heads(many);
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front(), many.front());
  EXPECT_EQ(kept.back(), many[15]);
  // Six digits are too few and 65 too many; abcdefg has an accepted length, but g is no hex digit.
  EXPECT_TRUE(sanitize_peer_heads({"abc123", std::string(65, 'a'), "abcdefg"}).empty());
}

TEST(SyncRecords, SafeRelativePaths) {
  // Letter case does not get .GIT or .Paperloom past the check, while a .gitignore inside a folder
  // is an ordinary name. The last row gives its length, 3, because a plain literal would end at
  // the NUL and test only the acceptable name a.
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {{"notes/a.md", true},  {"/etc/x", false},    {"a//b", false},       {"a/", false},
               {"a/./b", false},      {"../a", false},      {"a\\b", false},       {".GIT/config", false},
               {".Paperloom/x", false}, {"a/.gitignore", true}, {"", false},        {std::string("a\0b", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << c.path;
}

TEST(SyncRecords, PorcelainChangesSkipTheBranchHeaderAndBlankLines) {
  EXPECT_EQ(count_porcelain_changes("## main...origin/main\n M notes/a.md\r\n?? papers/\n\n"), 2u);
  EXPECT_EQ(count_porcelain_changes("x\n   \n##x"), 2u);
  EXPECT_EQ(count_porcelain_changes(""), 0u);
}

TEST(SyncRecords, RemotesAreTrimmedAndRefusedWithTheirTexts) {
  using paperloom_testing::HasError;
  using paperloom_testing::IsOkAndHolds;
  EXPECT_THAT(validate_remote("  origin ", " https://x/y.git\n"),
              IsOkAndHolds(std::pair<std::string, std::string>{"origin", "https://x/y.git"}));
  // When both parts are bad the name is the one reported, as the third row shows. U+0085 is a
  // control character outside ASCII, so a check for ASCII control bytes alone would let that name
  // through.
  const struct {
    const char* name;
    const char* url;
    const char* error;
  } refused[] = {
      {"-origin", "u", "Invalid remote name."},           {"origin", "https://x/a b", "Invalid remote URL."},
      {"", "", "Invalid remote name."},                   {"o\u0085x", "u", "Invalid remote name."},
      {"o", "u\x7f", "Invalid remote URL."},
  };
  for (const auto& c : refused) EXPECT_THAT(validate_remote(c.name, c.url), HasError(c.error)) << c.name << " " << c.url;
}

TEST(SyncRecords, TheLoopMemoPicksOneErrorInOrder) {
  GitSyncStatus s;
  LoopSyncInfo m;
  m.last_push_error = "push broke";
  m.last_pull_error = "pull broke";
  m.last_pull_at = 5;
  m.apply(s);
  EXPECT_EQ(s.last_error, "push broke");
  EXPECT_EQ(s.error_kind, "push");
  EXPECT_EQ(s.last_pull_at, 5);
  // The push and pull errors are still set here; the pause outranks them and brings its own fixed
  // text.
  m.paused = true;
  m.apply(s);
  EXPECT_EQ(s.error_kind, "conflict");
  EXPECT_EQ(s.last_error, "Local and remote changes conflict.");
  EXPECT_TRUE(s.paused);
  m.last_commit_error = "commit broke";
  m.apply(s);
  EXPECT_EQ(s.error_kind, "commit");
  // An empty memo wipes the error left by the earlier calls, so apply overwrites the status
  // instead of adding to it.
  LoopSyncInfo{}.apply(s);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.error_kind, std::nullopt);
}

TEST(SyncRecords, StatusAndStatesAreWrittenWithTheirKeys) {
  EXPECT_EQ(state_of(false, 3, 3), GitSyncState::NoUpstream);
  EXPECT_EQ(state_of(true, 0, 0), GitSyncState::InSync);
  EXPECT_EQ(state_of(true, 1, 0), GitSyncState::Ahead);
  EXPECT_EQ(state_of(true, 0, 1), GitSyncState::Behind);
  EXPECT_EQ(state_of(true, 2, 1), GitSyncState::Diverged);
  EXPECT_EQ(to_json(GitSyncStatus{}).dump(),
            R"({"isGit":false,"branch":null,"head":null,"upstreamHead":null,"remoteUrl":null,"ahead":0,"behind":0,)"
            R"("dirty":0,"state":"notGit","lastCommitAt":null,"lastPullAt":null,"lastPushAt":null,"lastError":null,)"
            R"("errorKind":null,"paused":false,"autoSync":false,"peers":[]})");
  GitSyncStatus fresh;
  fresh.is_git = true;
  fresh.state = GitSyncState::NoUpstream;
  fresh.peers.push_back({"abcdef1", false, 0, 0});
  const auto j = to_json(fresh);
  EXPECT_EQ(j["state"], "noUpstream");
  EXPECT_EQ(j["peers"].dump(), R"([{"head":"abcdef1","known":false,"missing":0,"extra":0}])");
  MergePreview p{"h", "u", false, {ConflictedFile{"a.md", std::nullopt, "x", std::nullopt, false, false, true, true}}};
  EXPECT_EQ(to_json(std::optional<MergePreview>(p)).dump(),
            R"({"head":"h","upstream":"u","unrelated":false,"files":[{"path":"a.md","base":null,"ours":"x",)"
            R"("theirs":null,"binary":false,"baseExists":false,"oursExists":true,"theirsExists":true}]})");
  EXPECT_EQ(to_json(std::optional<MergePreview>()).dump(), "null");
}

TEST(SyncRecords, ResolutionsAreReadFromObjectsOrArrays) {
  using Json = paperloom_core::json::Json;
  auto ours = read_resolved(Json{{"kind", "ours"}});
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->kind, Resolved::Kind::Ours);
  auto text = read_resolved(Json{{"kind", "text"}, {"text", "merged"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "merged");
  struct Bad {
    Json value;
    std::string message;
  } bad[] = {{Json{{"kind", "text"}}, "missing field `text`"},
             {Json{{"text", "x"}}, "missing field `kind`"},
             {Json{{"kind", "mine"}}, "unknown variant `mine`"}};
  for (const auto& b : bad) {
    auto r = read_resolved(b.value);
    ASSERT_FALSE(r) << b.value.dump();
    // Only a part of the message is matched, so the reader may put more text around it.
    EXPECT_NE(r.error().display().find(b.message), std::string::npos) << r.error().display();
  }
  auto f = read_file_resolution(Json{{"path", "a.md"}, {"resolved", {{"kind", "deleted"}}}, {"unknown", 1}});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->copy_ours_to, std::nullopt);
  auto arr = read_file_resolution(Json::array({"a.md", {{"kind", "theirs"}}, "keep/ours.md", nullptr}));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->copy_ours_to, "keep/ours.md");
  EXPECT_FALSE(read_file_resolution(Json::array({"a.md", {{"kind", "theirs"}}})));
  EXPECT_FALSE(read_file_resolution(Json{{"resolved", {{"kind", "ours"}}}}));

  auto args = read_merge_resolved_args(
      Json{{"rootPath", "/r"}, {"head", "h"}, {"upstream", "u"}, {"resolutions", Json::array({Json{{"path", "a.md"}, {"resolved", {{"kind", "ours"}}}}})}});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->resolutions.size(), 1u);
  // The resolutions may be an empty list, as the last check shows, but they may not be left out in
  // either form.
  EXPECT_FALSE(read_merge_resolved_args(Json{{"rootPath", "/r"}, {"head", "h"}, {"upstream", "u"}}));
  EXPECT_FALSE(read_merge_resolved_args(Json::array({"/r", "h", "u"})));
  EXPECT_TRUE(read_merge_resolved_args(Json::array({"/r", "h", "u", Json::array()})));
}

}  // namespace
}  // namespace paperloom_lib::universe::sync_status
