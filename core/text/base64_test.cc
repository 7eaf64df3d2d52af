/*
 * Checks the encoder and both decoders against fixed texts. The first test takes each plain string
 * to Base64 and back, deriving the unpadded form from the padded one. The second feeds malformed
 * text to the decoders and compares whole error messages, so wording and offsets are part of what
 * callers can rely on.
 */
#include "core/text/base64.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

#include <string>
#include <vector>

namespace paperloom_core::text::base64 {
namespace {

using paperloom_testing::HasError;
using paperloom_testing::IsOk;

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
    // For the empty case find_last_not_of() returns npos, and npos + 1 wraps to 0, so erase(0)
    // leaves the empty string as it is.
    bare.erase(bare.find_last_not_of('=') + 1);
    EXPECT_EQ(encode(b, Alphabet::Standard, Padding::Without), bare);
    EXPECT_EQ(decode_padded(c.padded).value(), b) << c.padded;
    EXPECT_EQ(decode_unpadded(bare).value(), b) << bare;
  }
  // These 24 bits split into 62, 63, 63, 62, the only two values that the alphabets write
  // differently.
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
  // "Zg==Zg==" is two valid groups, but padding may stand only in the last. In "Zm9=" the '9' is
  // 61, whose two unused low bits are 01.
  for (const Case& c : std::vector<Case>{{"Zm9", "invalid length 3, expected a multiple of 4"},
                                         {"Z===", "invalid padding at offset 1"},
                                         {"Zg==Zg==", "invalid padding at offset 2"},
                                         {"Zm9v*A==", "invalid byte 42, offset 4"},
                                         {"Zh==", "invalid last symbol at offset 1"},
                                         {"Zm9=", "invalid last symbol at offset 2"},
                                         {"Zm8=", nullptr}}) {
    if (c.padded_fault) {
      EXPECT_THAT(decode_padded(c.text), HasError(std::string(c.padded_fault))) << c.text;
    } else {
      EXPECT_THAT(decode_padded(c.text), IsOk()) << c.text;
    }
  }
  EXPECT_THAT(decode_unpadded("Zm9vY"), HasError("invalid Base64 length"));
  // Here "=" is just a character outside the alphabet, so correctly padded text fails too.
  EXPECT_THAT(decode_unpadded("Zg=="), HasError("invalid Base64 character"));
  EXPECT_THAT(decode_unpadded("Zh"), HasError("non-canonical Base64"));
  EXPECT_THAT(decode_unpadded("-_", Alphabet::Standard), HasError("invalid Base64 character"));
}

}  // namespace
}  // namespace paperloom_core::text::base64
