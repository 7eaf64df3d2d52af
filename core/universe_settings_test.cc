/*
 * Checks how a library's settings pass between the record, its JSON and the file: when a load
 * falls back to defaults, what a save keeps, replaces or refuses, and how JSON arguments fill the
 * record. The disk tests each work in a temporary library or folder, prepare the old state by hand
 * or with a save, and then compare the loaded record or the text left on disk. Tests about logging
 * start their LogCapture before the load they judge. The last test also times saves, so its result
 * depends on growth between two sizes and not on the speed of the machine.
 */
#include "core/universe_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/fixtures.h"

namespace paperloom_core::universe_settings {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::file_mode;
using paperloom_testing::LogCapture;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

// Has to match the message in load letter for letter, since warnings are counted by it: after a
// rewording there, the cases that expect a warning would count none.
constexpr const char* kWarning = "universe settings parse failed; using defaults";

// Keys in the order the object holds them. The ordered JSON type keeps the order of the parsed
// text, so comparing with a list checks the order on disk as well as the names.
std::vector<std::string> keys_of(const json::Json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(UniverseSettingsLoad, NoFileGivesDefaultsSilently) {
  TempLibrary lib;
  LogCapture logs;
  auto s = UniverseSettings::load(lib.root());
  EXPECT_EQ(s, UniverseSettings{});
  // Spelled out besides the comparison above, which would still hold if a default in the header
  // changed, because both sides would change with it.
  EXPECT_EQ(s.zotero.sync_mode, "off");
  EXPECT_EQ(s.zotero.sync_conflict, "zotero");
  EXPECT_EQ(s.zotero.sync_interval_minutes, 15u);
  EXPECT_EQ(s.git_autocommit.interval_minutes, 5u);
  EXPECT_TRUE(s.git_autocommit.pull);
  EXPECT_EQ(s.obsidian_export.subfolder, "Papers");
  EXPECT_TRUE(s.ocr_scanned_pdfs);
  EXPECT_TRUE(s.readme_index);
  EXPECT_TRUE(logs.records().empty());
}

// A file that exists but is empty or blank is parsed and warned about, unlike a missing one. Each
// row gets a library of its own, so no file carries over to the next.
TEST(UniverseSettingsLoad, FilesThatGiveDefaults) {
  struct Case {
    const char* content;
    bool warns;
  };
  // The rows with a bad interval also turn git_autocommit on, so equality with the defaults proves
  // that one bad member discards the whole record, not just its section. 4294967296 is 2^32, one
  // more than the field's 32 bits hold. Duplicate keys are refused even inside "x", which the
  // record does not know.
  const Case cases[] = {
      {"{}", false},
      {"", true},
      {"   \n", true},
      {R"({"git_autocommit":{"enabled":true},"zotero":{"sync_interval_minutes":"15"}})", true},
      {R"({"git_autocommit":{"enabled":true},"zotero":{"sync_interval_minutes":-1}})", true},
      {R"({"git_autocommit":{"enabled":true},"zotero":{"sync_interval_minutes":1.5}})", true},
      {R"({"git_autocommit":{"enabled":true},"zotero":{"sync_interval_minutes":4294967296}})", true},
      {R"({"zotero":null})", true},
      {R"({"readme_index":true,"readme_index":false})", true},
      {R"({"x":{"a":1,"a":2}})", true},
      {R"({} trailing)", true},
  };
  for (const auto& c : cases) {
    TempLibrary lib;
    write_file(lib.hidden() / "settings.json", c.content);
    LogCapture logs;
    EXPECT_EQ(UniverseSettings::load(lib.root()), UniverseSettings{}) << c.content;
    EXPECT_EQ(logs.count(log::Level::Warn, kWarning), c.warns ? 1u : 0u) << c.content;
    if (c.warns) {
      auto r = logs.records().front();
      EXPECT_EQ(r.target, "paperloom_core::universe_settings");
      ASSERT_NE(r.field("error"), nullptr);
      // Errors of type and range must carry a position too, not only broken syntax: each warning
      // row passes through here.
      EXPECT_NE(r.field("error")->find(" at line "), std::string::npos) << *r.field("error");
      EXPECT_EQ(*r.field("path"), (lib.hidden() / "settings.json").string());
    }
    EXPECT_EQ(read_file(lib.hidden() / "settings.json"), c.content);  // load never changes the file
  }
}

// A section given in part keeps the defaults of its other members, and a section left out keeps
// all of its own.
TEST(UniverseSettingsLoad, PartialSectionsKeepOtherDefaults) {
  TempLibrary lib;
  write_file(lib.hidden() / "settings.json", R"({"zotero":{"sync_mode":"two_way"}})");
  auto s = UniverseSettings::load(lib.root());
  EXPECT_EQ(s.zotero.sync_mode, "two_way");
  EXPECT_EQ(s.zotero.sync_conflict, "zotero");
  EXPECT_EQ(s.zotero.sync_interval_minutes, 15u);
  EXPECT_TRUE(s.zotero.sync_import_new);
  EXPECT_EQ(s.git_autocommit, GitAutocommitSettings{});
}

TEST(UniverseSettingsLoad, InvalidUtf8GivesDefaultsWithoutWarning) {
  TempLibrary lib;
  // The byte 0xff cannot occur in UTF-8. The load tests the encoding before it parses, and that
  // way out logs nothing.
  write_file(lib.hidden() / "settings.json", "{\"epo\":{\"consumer_key\":\"\xff\"}}");
  LogCapture logs;
  EXPECT_EQ(UniverseSettings::load(lib.root()), UniverseSettings{});
  EXPECT_EQ(logs.count(log::Level::Warn, kWarning), 0u);
}

// Here the path exists, so it is the read that must fail. Were the folder read as an empty text,
// the load would warn, as it does for the empty row above.
TEST(UniverseSettingsLoad, UnreadablePathGivesDefaultsWithoutWarning) {
  TempLibrary lib;
  fs::create_directories(lib.hidden() / "settings.json");  // a folder where the file should be
  LogCapture logs;
  EXPECT_EQ(UniverseSettings::load(lib.root()), UniverseSettings{});
  EXPECT_TRUE(logs.records().empty());
}

TEST(UniverseSettingsSave, WritesSortedPrettyOwnerOnly) {
  TempDir dir;
  fs::path root = dir / "new-root";  // neither the root nor .paperloom exists yet
  ASSERT_TRUE(UniverseSettings{}.save(root));
  fs::path file = root / ".paperloom" / "settings.json";
  EXPECT_EQ(file_mode(file), 0600u);
  std::string text = read_file(file);
  // The text ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  auto parsed = json::Json::parse(text);
  // Alphabetical at both depths, while to_json gives declaration order: the save sorts after
  // merging.
  EXPECT_EQ(keys_of(parsed), (std::vector<std::string>{"epo", "git_autocommit", "obsidian_export", "ocr_scanned_pdfs",
                                                       "openalex", "readme_index", "semantic_scholar", "zotero"}));
  EXPECT_EQ(keys_of(parsed["zotero"]),
            (std::vector<std::string>{"api_key", "data_dir", "source", "sync_conflict", "sync_import_new",
                                      "sync_interval_minutes", "sync_mode", "user_id"}));
  EXPECT_EQ(keys_of(parsed["git_autocommit"]),
            (std::vector<std::string>{"commit_message", "enabled", "interval_minutes", "pull", "push"}));
  EXPECT_NE(text.find("{\n  \"epo\": {\n    \"consumer_key\": \"\",\n"), std::string::npos) << text;
}

// The old file would not load, since "readme_index" and "epo" have the wrong types, yet the save
// still keeps its unknown keys: it reads the old text as plain JSON, not as a record. "epo" is
// text there and an object in the record, so nothing is merged and the record's object stands.
TEST(UniverseSettingsSave, KeepsUnknownKeysAndReplacesKnownOnes) {
  TempLibrary lib;
  write_file(lib.hidden() / "settings.json",
             R"({"zz_other":{"keep":1},"readme_index":"yes","zotero":{"extra":"stay","sync_mode":"two_way"},"epo":"text"})");
  UniverseSettings s;
  s.openalex.polite_mailto = "me@example.org";
  s.epo.consumer_key = "ключ";
  ASSERT_TRUE(s.save(lib.root()));
  std::string text = read_file(lib.hidden() / "settings.json");
  auto written = json::Json::parse(text);
  EXPECT_EQ(written["zz_other"]["keep"], 1);
  EXPECT_EQ(written["readme_index"], true);
  EXPECT_EQ(written["zotero"]["extra"], "stay");
  EXPECT_EQ(written["zotero"]["sync_mode"], "off");  // the record's value, not the old file's
  EXPECT_EQ(written["epo"]["consumer_key"], "ключ");
  EXPECT_NE(text.find("ключ"), std::string::npos);  // UTF-8 as it is, not escaped
  EXPECT_EQ(UniverseSettings::load(lib.root()).openalex.polite_mailto, "me@example.org");
}

// The two texts take different ways to the same end: the first does not parse, so no merge is
// tried, and the second parses but is no object, so the merge returns at once. Only the record's 8
// members remain.
TEST(UniverseSettingsSave, BrokenOldFileIsReplaced) {
  for (const char* old : {"not json", "[1,2,3]"}) {
    TempLibrary lib;
    write_file(lib.hidden() / "settings.json", old);
    ASSERT_TRUE(UniverseSettings{}.save(lib.root()));
    auto written = json::Json::parse(read_file(lib.hidden() / "settings.json"));
    EXPECT_EQ(written.size(), 8u) << old;
  }
}

// With a plain file named .paperloom in the way, creating the folder fails first, so the error
// carries that step's prefix and not the one of the write.
TEST(UniverseSettingsSave, UnwritableFolderReportsContext) {
  TempDir dir;
  write_file(dir / "root" / ".paperloom", "a file where the folder should be");
  auto r = UniverseSettings{}.save(dir / "root");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("create settings dir: ", 0), 0u) << r.error().display();
}

TEST(UniverseSettingsRecord, IpcAnswerAndArgumentReading) {
  std::string answer = UniverseSettings{}.to_compact_text();
  EXPECT_EQ(answer.rfind(R"({"openalex":{"api_key":"","polite_mailto":""},"git_autocommit":{"enabled":false,)", 0), 0u) << answer;
  EXPECT_EQ(keys_of(json::Json::parse(answer)),
            (std::vector<std::string>{"openalex", "git_autocommit", "zotero", "semantic_scholar", "epo", "ocr_scanned_pdfs",
                                      "readme_index", "obsidian_export"}));
  // A record may also be given as an array, matched by position to the field list: element 0 is
  // openalex, and fields past the end keep their defaults.
  auto arr = UniverseSettings::from_json(json::Json::parse(R"([{"api_key":"k"}])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->openalex.api_key, "k");
  EXPECT_EQ(arr->zotero, ZoteroCreds{});
  EXPECT_TRUE(UniverseSettings::from_json(json::Json::array()));
  // Nine elements for eight fields: the first eight fit their types, so it is the extra one that
  // is refused.
  EXPECT_FALSE(UniverseSettings::from_json(json::Json::parse("[{},{},{},{},{},true,true,{},1]")));
  // The same positional rule inside a section: true goes to enabled, false to pull, and push keeps
  // its default of true.
  auto sec = UniverseSettings::from_json(json::Json::parse(R"({"git_autocommit":[true,false]})"));
  ASSERT_TRUE(sec);
  EXPECT_TRUE(sec->git_autocommit.enabled);
  EXPECT_FALSE(sec->git_autocommit.pull);
  EXPECT_TRUE(sec->git_autocommit.push);
}

// Unknown keys survive only from the old file. "novel" is dropped when the argument becomes a
// record, and the zotero section left out of it is written with its defaults, so the stored "123"
// becomes an empty text.
TEST(UniverseSettingsRecord, OmittedSectionSavesDefaultsAndUnknownArgumentKeysAreDropped) {
  TempLibrary lib;
  UniverseSettings before;
  before.zotero.user_id = "123";
  ASSERT_TRUE(before.save(lib.root()));
  auto from_arg = UniverseSettings::from_json(json::Json::parse(R"({"readme_index":false,"novel":"x"})"));
  ASSERT_TRUE(from_arg);
  ASSERT_TRUE(from_arg->save(lib.root()));
  auto written = json::Json::parse(read_file(lib.hidden() / "settings.json"));
  EXPECT_EQ(written["zotero"]["user_id"], "");
  EXPECT_FALSE(written.contains("novel"));
  EXPECT_EQ(written["readme_index"], false);
}

TEST(MergePreservingUnknown, NeverReplacesAndAddsWhereBothAreObjects) {
  auto target = json::Json::parse(R"({"a":{"x":1},"b":2,"c":{"d":"new"}})");
  auto existing = json::Json::parse(R"({"a":{"x":9,"y":8},"b":{"obj":true},"c":{"d":"old","e":[1]},"z":null})");
  merge_preserving_unknown(target, existing);
  // In "a", x stays 1 and y is added; "b" stays 2 because only one side is an object; "z" is added
  // although it is null, since the key itself was missing. Sorting first keeps the check
  // independent of where members are appended.
  EXPECT_EQ(json::dump_compact(json::sorted(target)), R"({"a":{"x":1,"y":8},"b":2,"c":{"d":"new","e":[1]},"z":null})");
  json::Json scalar = 5;
  merge_preserving_unknown(scalar, existing);
  EXPECT_EQ(scalar, 5);
}

// A file with many keys the record does not know saves in time that grows with
// the keys, not with their square (100,000 keys took 35 s before), and a file
// past the size bound is neither read nor replaced. The growth is judged from
// saves of 25,000 and 100,000 keys taken in turns, three of each, by their
// medians: a machine that is busy for a while slows rounds of both sizes, and
// one slow round is not the code. Four times the keys take about four times as
// long; their square would take sixteen.
TEST(UniverseSettingsSave, ManyUnknownKeysSaveQuicklyAndTheSizeIsBounded) {
  TempLibrary lib;
  UniverseSettings s;
  s.openalex.polite_mailto = "me@example.org";
  auto file_of = [](int keys) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
    return text;
  };
  const std::string small = file_of(25000), large = file_of(100000);
  // The old file is written anew before each save and outside the timed span, so each round merges
  // the record into the same starting text.
  auto save_over = [&](const std::string& text) {
    write_file(lib.hidden() / "settings.json", text);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.save(lib.root()));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> smalls, larges;
  for (int round = 0; round < 3; ++round) {
    smalls.push_back(save_over(small));
    larges.push_back(save_over(large));
  }
  const auto median = [](std::vector<double> v) {
    // Sorts its own copy, so the samples stay in order of time; of three values, index 1 is the
    // median.
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ratio = median(larges) / median(smalls);
  // The limit of 8 lies a factor of two from both the expected 4 and the quadratic 16.
  EXPECT_LT(ratio, 8.0) << "100,000 keys took " << ratio << " times as long as 25,000 (medians "
                        << median(larges) << " s and " << median(smalls) << " s)";
  std::printf("saves of 25,000 and 100,000 keys: medians %.3f s and %.3f s, %.2f times\n", median(smalls),
              median(larges), ratio);
  // Read back with the program's reader: the ordered map's own parser is
  // itself quadratic in the keys.
  const std::string saved = read_file(lib.hidden() / "settings.json");
  auto written = json::parse_value(saved);
  ASSERT_TRUE(written.has_value());
  // The last save was over the large file: its 100,000 keys and the record's own 8.
  EXPECT_EQ(written->size(), 100000u + 8u);
  EXPECT_NE(saved.find("\"k99999\": 99999"), std::string::npos);
  EXPECT_EQ(UniverseSettings::load(lib.root()).openalex.polite_mailto, "me@example.org");

  // Past the bound: the save says why and keeps the file; loading gives defaults.
  std::string huge = R"({"openalex":{"polite_mailto":"old@example.org"},"pad":")" + std::string(kMaxSettingsBytes, 'x') + "\"}";
  // The text is valid JSON with an address in it, so only its size can make the load below return
  // an empty one.
  write_file(lib.hidden() / "settings.json", huge);
  auto refused = s.save(lib.root());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "universe settings write: settings.json is larger than 8388608 bytes (" + std::to_string(huge.size()) +
                " bytes); it was left as it is");
  EXPECT_EQ(read_file(lib.hidden() / "settings.json").size(), huge.size());
  EXPECT_EQ(UniverseSettings::load(lib.root()).openalex.polite_mailto, "");
  // A save that would grow past it is refused before anything is written.
  fs::remove(lib.hidden() / "settings.json");
  // With the old file gone, the check of its size has nothing to refuse. The address alone fills
  // the limit, so it is the finished text that is too long, and no file may appear.
  UniverseSettings big;
  big.openalex.polite_mailto = std::string(kMaxSettingsBytes, 'm');
  auto too_big = big.save(lib.root());
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().display().starts_with("universe settings write: the settings would take ")) << too_big.error().display();
  EXPECT_FALSE(fs::exists(lib.hidden() / "settings.json"));
}

}  // namespace
}  // namespace paperloom_core::universe_settings
