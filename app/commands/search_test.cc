// The search family's commands through the command table: argument records,
// the raw byte protocol of the preview cache, answers at once for blank input.
#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "core/search/catalogues.h"
#include "core/search/epo.h"
#include "core/search/notes.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::IsOk;

using testing::call;
using testing::error_text;
namespace search = paperloom_core::search;
namespace fs = std::filesystem;

// Covers how argument records are read: defaults, the array form by position, number ranges, null
// and duplicate fields.
TEST(SearchArgs, Records) {
  using paperloom_core::json::read;
  auto arxiv = read<search::ArxivSearchArgs>(Json::parse(R"({"query":"q","page":3})"));
  ASSERT_TRUE(arxiv);
  // The unknown field `page` is ignored, and the limit left out becomes 25. An explicit 0, as in
  // the next check, is kept and not replaced by the default.
  EXPECT_EQ(arxiv->limit, 25u);
  EXPECT_EQ(read<search::ArxivSearchArgs>(Json::parse(R"({"query":"q","limit":0})"))->limit, 0u);
  EXPECT_EQ(read<search::ArxivSearchArgs>(Json::parse(R"(["q"])"))->query, "q");
  // Array items fill the fields in order. Two items leave the third, the required rootPath,
  // without a value, so the read fails.
  EXPECT_FALSE(read<search::CatalogueSearchArgs>(Json::parse(R"(["q", 5])")));
  EXPECT_TRUE(read<search::CatalogueSearchArgs>(Json::parse(R"(["q", 5, "/r"])")));
  auto no_root = read<search::CatalogueSearchArgs>(Json::parse(R"({"query":"q"})"));
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().display(), "missing field `rootPath`");
  // A limit must be a whole number that fits 32 unsigned bits: 4294967296 is 2^32, one more than
  // the largest. Numbers in quotes are not converted.
  for (const char* bad : {R"({"query":"q","limit":-1})", R"({"query":"q","limit":1.5})",
                          R"({"query":"q","limit":4294967296})", R"({"query":"q","limit":"5"})"}) {
    EXPECT_FALSE(read<search::ArxivSearchArgs>(Json::parse(bad))) << bad;
  }
  auto works = read<search::OpenAlexAuthorWorksArgs>(Json::parse(R"({"rootPath":"/r","name":"n","sort":null})"));
  ASSERT_TRUE(works);
  EXPECT_FALSE(works->sort);
  EXPECT_FALSE(works->limit);
  EXPECT_TRUE(works->dois.empty());
  // Duplicates can be caught only while reading the text, since a parsed object holds one value
  // for each name.
  auto dup = paperloom_core::json::read_text<search::CatalogueSearchArgs>(R"({"query":"a","query":"b","rootPath":"/r"})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().display().find("duplicate field `query`"), std::string::npos);
}

TEST(SearchCommands, RefusedArgumentsAndBlankQueries) {
  CommandContext ctx;
  EXPECT_NE(error_text(call(ctx, "crossref_search", Json::parse(R"({"args":{"query":"q"}})"))).find("rootPath"),
            std::string::npos);
  // A secret of one space counts as not entered.
  EXPECT_EQ(error_text(call(ctx, "epo_check_credentials", Json::parse(R"({"args":{"consumerKey":"k","consumerSecret":" "}})"))),
            "Enter both the consumer key and the consumer secret.");
  paperloom_testing::TempLibrary lib;
  for (const char* name : {"arxiv_search", "crossref_search", "openalex_search", "semantic_scholar_search"}) {
    // A blank query is answered with an empty list and not with an error.
    auto r = call(ctx, name, Json{{"args", Json{{"query", "  "}, {"rootPath", lib.root().string()}}}});
    ASSERT_THAT(r, IsOk()) << name;
    EXPECT_EQ(*r, Json::array()) << name;
  }
  // The root does not exist, yet the call succeeds: a blank query is answered without needing the
  // folder.
  auto notes = call(ctx, "notes_search", Json{{"args", Json{{"query", " "}, {"rootPath", "/no/such/root"}}}});
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->dump(), R"({"hits":[],"scanned":0,"truncated":false})");
  auto dups = call(ctx, "library_find_duplicates", Json{{"args", Json{{"rootPath", lib.root().string()}}}});
  ASSERT_THAT(dups, IsOk());
  EXPECT_EQ(*dups, Json::array());
}

// Walks through the protocol: a miss answers a 0 byte and the key, put stores the image under that
// key, and the next get answers a 1 byte and the image.
TEST(PreviewCacheCommands, GetPutRoundTrip) {
  paperloom_testing::TempDir dir;
  CommandContext ctx;
  ctx.paths.app_cache_dir = dir / "cache" / "com.paperloom";
  fs::path source = dir / "doc.pdf";
  paperloom_testing::write_file(source, "pdf");
  Json get_args{{"sourcePath", source.string()}, {"variant", "p1"}};
  auto miss = call(ctx, "preview_cache_get", get_args);
  ASSERT_THAT(miss, IsOk());
  ASSERT_TRUE(miss->is_binary());
  const auto& bytes = miss->get_binary();
  // One flag byte and a key of 64 characters.
  ASSERT_EQ(bytes.size(), 65u);
  EXPECT_EQ(bytes[0], 0);
  std::string key(bytes.begin() + 1, bytes.end());

  std::map<std::string, std::string> headers;
  ctx.headers = &headers;
  std::string body = "IMG";
  ctx.raw_body = &body;
  // In turn a key of 63 characters, one of 65, and one of the right length with a capital letter
  // in it.
  for (std::string bad : {key.substr(1), key + "0", key.substr(1) + "A"}) {
    headers["x-preview-key"] = bad;
    EXPECT_EQ(error_text(call(ctx, "preview_cache_put")), "preview_cache_put needs a valid x-preview-key header");
  }
  headers["x-preview-key"] = key;
  std::string empty;
  // The key is valid from here on, so these calls get as far as the check of the body.
  ctx.raw_body = &empty;
  EXPECT_EQ(error_text(call(ctx, "preview_cache_put")), "preview_cache_put got an empty body");
  // Without a raw body the bytes are taken from the JSON arguments, which must be an array of byte
  // values; an object is refused.
  ctx.raw_body = nullptr;
  EXPECT_EQ(error_text(call(ctx, "preview_cache_put", Json::object())), "preview_cache_put expects the image bytes as its body");
  // 256 does not fit in a byte, so the whole array is refused.
  EXPECT_EQ(error_text(call(ctx, "preview_cache_put", Json::parse("[1, 256]"))),
            "preview_cache_put expects the image bytes as its body");
  // An empty array is of the right kind but has no bytes, hence the other message.
  EXPECT_EQ(error_text(call(ctx, "preview_cache_put", Json::array())), "preview_cache_put got an empty body");
  // The bytes of "IMG" and a zero, which shows that the image is not cut off at a zero byte.
  auto put = call(ctx, "preview_cache_put", Json::parse("[73, 77, 71, 0]"));
  ASSERT_THAT(put, IsOk());
  EXPECT_TRUE(fs::exists(ctx.paths.app_cache_dir / "page-previews" / key));

  ctx.headers = nullptr;
  auto hit = call(ctx, "preview_cache_get", get_args);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->get_binary(), (std::vector<std::uint8_t>{1, 'I', 'M', 'G', 0}));
  // A source file that is gone gives an error, not a miss, so no key is handed out for it.
  EXPECT_FALSE(call(ctx, "preview_cache_get", Json{{"sourcePath", (dir / "gone.pdf").string()}, {"variant", "p1"}}));
}

}  // namespace
}  // namespace paperloom_lib::commands
