/*
 * Checks each identifier finder against tables of input texts and expected results, with nullopt
 * for texts that must not match. The NeurIPS test also rebuilds links from the parsed parts.
 */
#include "core/references/identifiers.h"

#include <gtest/gtest.h>

namespace paperloom_core::references::identifiers {
namespace {

// Covers link forms, version removal, old-style ids and bare ids. The upper-case host does not
// match the link pattern, so that row passes through the search of the whole text; the "listing"
// row reaches it because its link holds no id.
TEST(FindArxivId, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"https://arxiv.org/abs/2301.01234v3", "2301.01234"},
      {"https://arxiv.org/pdf/2301.01234v2.pdf", "2301.01234"},
      {"https://arxiv.org/html/2301.01234", "2301.01234"},
      {"see arxiv.org/abs/hep-th/9901001v2 for details", "hep-th/9901001"},
      {"https://arxiv.org/abs/math.GT/0309136", "math.GT/0309136"},
      {"https://arxiv.org/abs/listing and later 2106.09685", "2106.09685"},
      {"https://ARXIV.ORG/abs/2106.09685v1", "2106.09685"},
      {"arXiv:1706.03762v5 [cs.CL]", "1706.03762"},
      {"id 1706.037 only", std::nullopt},
      {"no identifier here", std::nullopt},
      {"٢٠٢١.٠١٢٣٤", "٢٠٢١.٠١٢٣٤"},  // Unicode digits count as digits
  };
  // The streamed text names the failing row, as all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(find_arxiv_id(c.text), c.id) << c.text;
}

// Shows that trailing punctuation is left out, letter case is kept, and a registrant of three
// digits ("10.123") is too short for the required four to nine.
TEST(FindDoi, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> doi;
  };
  const Case cases[] = {
      {"doi:10.1145/3292500.3330701.", "10.1145/3292500.3330701"},
      {"https://doi.org/10.1038/NATURE14539", "10.1038/NATURE14539"},
      {"(10.1000/xyz123)", "10.1000/xyz123"},
      {"DOI 10.1093/bioinformatics/btz682; more", "10.1093/bioinformatics/btz682"},
      {"10.123/short", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_doi(c.text), c.doi) << c.text;
}

// The 19-letter id comes back as its first 15 characters, and the 8-letter one is refused. A bare
// id without its link is not recognised.
TEST(FindOpenreviewId, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"https://openreview.net/forum?id=rJ4km2R5t7", "rJ4km2R5t7"},
      {"https://openreview.net/pdf?noteId=x&id=H1-abcdefg", "H1-abcdefg"},
      {"https://openreview.net/attachment?id=ABCDEFGHIJKLMNOPQRS&name=supp", "ABCDEFGHIJKLMNO"},
      {"https://openreview.net/forum?id=abcdefgh", std::nullopt},
      {"rJ4km2R5t7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_openreview_id(c.text), c.id) << c.text;
}

// Upper-case "V119" must come back lowered. The row with both a key and a link expects v2 from the
// link, although the key for v1 stands first.
TEST(FindPmlrRef, Table) {
  struct Case {
    const char* text;
    std::optional<PmlrRef> ref;
  };
  const Case cases[] = {
      {"https://proceedings.mlr.press/v139/radford21a.html", PmlrRef{"v139", "radford21a"}},
      {"https://proceedings.mlr.press/V119/chen20j/chen20j.pdf", PmlrRef{"v119", "chen20j"}},
      {"http://www.jmlr.org/proceedings/papers/v37/ioffe15.pdf", PmlrRef{"v37", "ioffe15"}},
      {"@inproceedings{pmlr-v80-kim18b,", PmlrRef{"v80", "kim18b"}},
      {"pmlr-v1-aa01a and https://proceedings.mlr.press/v2/bb02b.html", PmlrRef{"v2", "bb02b"}},
      {"no proceedings", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_pmlr_ref(c.text), c.ref) << c.text;
}

// Parses a mixed-case link to an abstract page, then builds the PDF link of the same paper: host
// and hash come out lowered, while the year and track carry over.
TEST(FindNeuripsRef, ParsesAndBuildsLinks) {
  auto r = find_neurips_ref(
      "https://Proceedings.NeurIPS.cc/paper_files/paper/2023/hash/0123456789ABCDEF0123456789abcdef-Abstract-Conference.html");
  // ASSERT stops the test here on no match, before the empty optional is dereferenced below.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host, "proceedings.neurips.cc");
  EXPECT_EQ(r->prefix, "paper_files/paper");
  EXPECT_EQ(r->year, "2023");
  EXPECT_EQ(r->hash, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r->track, "Conference");
  EXPECT_EQ(r->build_url("file", "Paper", "pdf"),
            "https://proceedings.neurips.cc/paper_files/paper/2023/file/0123456789abcdef0123456789abcdef-Paper-Conference.pdf");

  // The older form has the short prefix and no track, so the rebuilt name ends right after the
  // kind.
  auto old = find_neurips_ref("https://papers.nips.cc/paper/2017/file/3f5ee243547dee91fbd053c1c4a845aa-Paper.pdf");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->track);
  EXPECT_EQ(old->build_url("hash", "Abstract", "html"),
            "https://papers.nips.cc/paper/2017/hash/3f5ee243547dee91fbd053c1c4a845aa-Abstract.html");
  // Six hex digits are refused, as the pattern needs exactly 32 before the hyphen.
  EXPECT_FALSE(find_neurips_ref("https://papers.nips.cc/paper/2017/file/3f5ee2-Paper.pdf"));
}

}  // namespace
}  // namespace paperloom_core::references::identifiers
