#include "core/text/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace paperloom_core::text::base64 {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesTheRfcVectorsInEveryForm) {
  struct Case {
    const char* plain;
    const char* padded;
  };
  // RFC 4648, section 10.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {"fooba", "Zm9vYmE="},
                                         {"foobar", "Zm9vYmFy"}}) {
    const auto b = bytes(c.plain);
    EXPECT_EQ(encode(b), c.padded);
    std::string bare = c.padded;
    bare.erase(bare.find_last_not_of('=') + 1);
    EXPECT_EQ(encode(b, Alphabet::Standard, Padding::Without), bare);
    EXPECT_EQ(decode_padded(c.padded).value(), b) << c.padded;
    EXPECT_EQ(decode_unpadded(bare).value(), b) << bare;
  }
  const std::vector<std::uint8_t> high{0xfb, 0xff, 0xfe};
  EXPECT_EQ(encode(high), "+//+");
  EXPECT_EQ(encode(high, Alphabet::UrlSafe, Padding::Without), "-__-");
  EXPECT_EQ(decode_unpadded("-__-", Alphabet::UrlSafe).value(), high);
}

TEST(Base64, DecodersNameTheFault) {
  struct Case {
    const char* text;
    const char* padded_fault;  // nullptr: decodes
  };
  for (const Case& c : std::vector<Case>{{"Zm9", "invalid length 3, expected a multiple of 4"},
                                         {"Z===", "invalid padding at offset 1"},
                                         {"Zg==Zg==", "invalid padding at offset 2"},
                                         {"Zm9v*A==", "invalid byte 42, offset 4"},
                                         {"Zh==", "invalid last symbol at offset 1"},
                                         {"Zm9=", "invalid last symbol at offset 2"},
                                         {"Zm8=", nullptr}}) {
    auto r = decode_padded(c.text);
    if (c.padded_fault) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.padded_fault);
    } else {
      EXPECT_TRUE(r) << c.text;
    }
  }
  EXPECT_EQ(decode_unpadded("Zm9vY").error(), "invalid Base64 length");
  EXPECT_EQ(decode_unpadded("Zg==").error(), "invalid Base64 character");
  EXPECT_EQ(decode_unpadded("Zh").error(), "non-canonical Base64");
  EXPECT_EQ(decode_unpadded("-_", Alphabet::Standard).error(), "invalid Base64 character");
}

}  // namespace
}  // namespace paperloom_core::text::base64
