/*
 * Checks the passcode hashing against a second implementation in both directions: a string written
 * here is verified by Python's argon2, and strings made by Python are parsed and verified here.
 * The other tests feed broken texts to the parser and count the characters of multi-byte text. The
 * tests that use Python need /usr/bin/python3 with the argon2 module and start it as a separate
 * process with the input as arguments.
 */
#include "app/crypto/passcode.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/process.h"

namespace paperloom_lib::crypto::passcode {
namespace {

using paperloom_testing::HasError;
using paperloom_testing::IsOk;
using paperloom_testing::run_process;
using ::testing::HasSubstr;

// An independent Argon2 implementation: Debian's python3-argon2 (hence Debian's own
// interpreter, not whichever python3 comes first on the search path).
constexpr const char* kPythonVerify = R"(
import sys
from argon2 import PasswordHasher
try:
    PasswordHasher().verify(sys.argv[1], sys.argv[2])
    print("match")
except Exception as e:
    print("no:", type(e).__name__)
)";

// The arguments are passcode, kind, passes, memory in KiB, lanes and output length. The fixed salt
// makes the output repeatable. The empty end leaves out the newline, which would otherwise become
// part of the hash field and spoil its Base64.
constexpr const char* kPythonHash = R"(
import sys
from argon2.low_level import hash_secret, Type
kinds = {"id": Type.ID, "i": Type.I, "d": Type.D}
print(hash_secret(sys.argv[1].encode(), b"0123456789abcdef", time_cost=int(sys.argv[3]),
                  memory_cost=int(sys.argv[4]), parallelism=int(sys.argv[5]), hash_len=int(sys.argv[6]),
                  type=kinds[sys.argv[2]]).decode(), end="")
)";

std::string python_hash(const std::string& pw, const std::string& kind, int t, int m, int p, int len) {
  auto r = run_process({"/usr/bin/python3", "-c", kPythonHash, pw, kind, std::to_string(t), std::to_string(m),
                        std::to_string(p), std::to_string(len)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(AppLockHash, WritesTheStandardPhcStringThatAnotherImplementationVerifies) {
  auto phc = hash_passcode("1234");
  ASSERT_THAT(phc, IsOk());
  EXPECT_TRUE(phc->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *phc;
  // 9 for "$argon2id", 5 for the version, 16 for the costs, 23 for '$' and the 16-byte salt, and
  // 44 for '$' and the 32-byte hash make 97.
  EXPECT_EQ(phc->size(), 97u) << *phc;

  auto verified = run_process({"/usr/bin/python3", "-c", kPythonVerify, *phc, "1234"});
  EXPECT_EQ(verified.out, "match\n") << verified.err;
  auto wrong = run_process({"/usr/bin/python3", "-c", kPythonVerify, *phc, "1235"});
  EXPECT_EQ(wrong.out, "no: VerifyMismatchError\n") << wrong.err;

  // A fresh salt each time: two strings for one passcode, both verifying it.
  auto again = hash_passcode("1234");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *phc);
  for (const auto& s : {*phc, *again}) {
    auto parsed = parse_phc(s);
    ASSERT_THAT(parsed, IsOk());
    EXPECT_TRUE(verify_against(*parsed, "1234"));
    EXPECT_FALSE(verify_against(*parsed, "1234 "));
  }
}

TEST(AppLockHash, VerifiesStringsMadeElsewhereWithTheirOwnParameters) {
  struct Case {
    const char* kind;
    int t, m, p, len;
  };
  // The cases cover all three kinds and hashes of 16, 32 and 64 bytes. Every cost stays within the
  // caps, or parse_phc would refuse it.
  for (const Case& c : {Case{"id", 3, 65536, 4, 32}, Case{"i", 2, 19456, 1, 32},
                        Case{"d", 1, 8192, 2, 16}, Case{"id", 2, 4096, 1, 64}}) {
    SCOPED_TRACE(c.kind);
    // The ä is two bytes in UTF-8, so this also shows that both sides hash the same bytes.
    const std::string phc = python_hash("pässcode", c.kind, c.t, c.m, c.p, c.len);
    auto parsed = parse_phc(phc);
    ASSERT_THAT(parsed, IsOk()) << phc;
    EXPECT_TRUE(verify_against(*parsed, "pässcode")) << phc;
    EXPECT_FALSE(verify_against(*parsed, "passcode")) << phc;
  }
}

TEST(AppLockHash, RefusesMalformedStringsAndCostsAboveTheCap) {
  const std::string good = *hash_passcode("abcd");
  const std::string salt_and_hash = good.substr(good.find("$m="));
  // The search starts at 1 to pass the '$' that opens "$m=", so tail is "$salt$hash".
  const std::string tail = salt_and_hash.substr(salt_and_hash.find('$', 1));
  struct Case {
    std::string text;
    std::string_view error_part;
  };
  // The cost limits are checked after the salt and the hash have been decoded, so the three texts
  // that exceed them need a valid tail to get that far.
  const Case cases[] = {
      {"not a phc string", "missing leading"},
      {"$scrypt$ln=15,r=8,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo", "unsupported algorithm"},
      {"$argon2id$v=18" + salt_and_hash, "unsupported version"},
      {"$argon2id$v=19$m=19456,t=2,p=1$onlysalt", "expected a salt and a hash"},
      {"$argon2id$v=19$m=19456,t=2,x=1" + tail, "unsupported parameter"},
      {"$argon2id$v=19$m=19456,t=2,t=3" + tail, "duplicate parameter"},
      {"$argon2id$v=19$m=4194304,t=2,p=1" + tail, "exceeds the allowed maximum"},
      {"$argon2id$v=19$m=19456,t=100000,p=1" + tail, "exceeds the allowed maximum"},
      {"$argon2id$v=19$m=19456,t=2,p=255" + tail, "exceeds the allowed maximum"},
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$c2hvcnQ", "outside 10..64"},
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaGhhc2hoYXNoaGFzaA", "outside 8..64"},
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ=$aGFzaGhhc2hoYXNoaGFzaA", "Base64"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(parse_phc(c.text), HasError(HasSubstr(std::string(c.error_part)))) << c.text;
  }
  // A string without a version counts as version 19.
  auto unversioned = parse_phc("$argon2id" + salt_and_hash);
  ASSERT_THAT(unversioned, IsOk());
  EXPECT_TRUE(verify_against(*unversioned, "abcd"));
}

TEST(AppLockHash, CountsCharactersNotBytes) {
  EXPECT_EQ(count_chars("1234"), 4u);
  EXPECT_EQ(count_chars("\u00e9\u00e9\u00e9\u00e9"), 4u);  // 8 bytes
  EXPECT_EQ(count_chars("\u00e9\u00e9\u00e9"), 3u);
  // A character of 4 bytes and a letter: 5 bytes, 2 characters.
  EXPECT_EQ(count_chars("\U0001F600x"), 2u);
}

}  // namespace
}  // namespace paperloom_lib::crypto::passcode
