#include "app/commands/applock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/commands/command_test_util.h"
#include "app/commands/secret_store.h"
#include "testing/process.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::applock {
namespace {

using paperloom_testing::IsOk;

using paperloom_testing::run_process;
using testing::call;
using testing::error_text;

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
  for (const Case& c : {Case{"id", 3, 65536, 4, 32}, Case{"i", 2, 19456, 1, 32},
                        Case{"d", 1, 8192, 2, 16}, Case{"id", 2, 4096, 1, 64}}) {
    SCOPED_TRACE(c.kind);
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
  const std::string tail = salt_and_hash.substr(salt_and_hash.find('$', 1));
  struct Case {
    std::string text;
    std::string_view error_part;
  };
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
    auto parsed = parse_phc(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.text << ": " << parsed.error();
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
  EXPECT_EQ(count_chars("\U0001F600x"), 2u);
}

TEST(AppLockInSession, SetVerifyAndClearThroughTheCommands) {
  PL_REQUIRE_DESKTOP_SESSION();
  CommandContext ctx;
  ASSERT_TRUE(call(ctx, "applock_clear_passcode").has_value());  // nothing stored: still success
  EXPECT_EQ(*call(ctx, "applock_has_passcode"), Json(false));
  EXPECT_EQ(*call(ctx, "applock_verify_passcode", {{"passcode", "1234"}}), Json(false));

  EXPECT_EQ(error_text(call(ctx, "applock_set_passcode", {{"passcode", "123"}})),
            "passcode must be at least 4 characters");
  EXPECT_EQ(error_text(call(ctx, "applock_set_passcode", {{"passcode", "\u00e9\u00e9\u00e9"}})),
            "passcode must be at least 4 characters");
  EXPECT_EQ(*call(ctx, "applock_has_passcode"), Json(false));

  ASSERT_EQ(*call(ctx, "applock_set_passcode", {{"passcode", "1234 "}}), Json(nullptr));
  EXPECT_EQ(*call(ctx, "applock_has_passcode"), Json(true));
  const auto stored = secret_store::store::get(kPasscodeKey);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_EQ(*call(ctx, "applock_verify_passcode", {{"passcode", "1234 "}}), Json(true));
  EXPECT_EQ(*call(ctx, "applock_verify_passcode", {{"passcode", "1234"}}), Json(false));

  // Four two-byte characters are enough.
  ASSERT_EQ(*call(ctx, "applock_set_passcode", {{"passcode", "\u00e9\u00e9\u00e9\u00e9"}}), Json(nullptr));
  EXPECT_NE(secret_store::store::get(kPasscodeKey), stored);
  EXPECT_EQ(*call(ctx, "applock_verify_passcode", {{"passcode", "\u00e9\u00e9\u00e9\u00e9"}}), Json(true));

  ASSERT_EQ(*call(ctx, "applock_clear_passcode"), Json(nullptr));
  EXPECT_EQ(*call(ctx, "applock_has_passcode"), Json(false));
  EXPECT_EQ(*call(ctx, "applock_verify_passcode", {{"passcode", "\u00e9\u00e9\u00e9\u00e9"}}), Json(false));
}

TEST(AppLockInSession, AStoredValueThatIsNoHashIsReportedAndAnExpensiveOneRefusedQuickly) {
  PL_REQUIRE_DESKTOP_SESSION();
  CommandContext ctx;
  ASSERT_TRUE(secret_store::store::set(kPasscodeKey, "garbage").has_value());
  EXPECT_EQ(*call(ctx, "applock_has_passcode"), Json(true));
  EXPECT_TRUE(error_text(call(ctx, "applock_verify_passcode", {{"passcode", "1234"}}))
                  .starts_with("stored hash invalid: "));

  // A stored string asking for 4 GiB and a million passes would stall the lock
  // screen for hours; it is refused before any hashing.
  ASSERT_TRUE(secret_store::store::set(kPasscodeKey,
                                       "$argon2id$v=19$m=4194304,t=1000000,p=1$MDEyMzQ1Njc4OWFiY2RlZg$"
                                       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")
                  .has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(error_text(call(ctx, "applock_verify_passcode", {{"passcode", "1234"}}))
                  .starts_with("stored hash invalid: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Setting a passcode repairs the entry.
  ASSERT_EQ(*call(ctx, "applock_set_passcode", {{"passcode", "4321"}}), Json(nullptr));
  EXPECT_EQ(*call(ctx, "applock_verify_passcode", {{"passcode", "4321"}}), Json(true));
  ASSERT_EQ(*call(ctx, "applock_clear_passcode"), Json(nullptr));
}

// Argon2 and the keychain must never hold up the toolkit's main thread.
TEST(AppLockCommands, RunOffTheMainThread) {
  for (const char* name : {"applock_has_passcode", "applock_set_passcode", "applock_verify_passcode",
                           "applock_clear_passcode", "applock_biometric_authenticate", "secret_store_get",
                           "secret_store_set", "secret_store_delete"}) {
    const CommandSpec* command = find_command(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->mode, Mode::Async) << name;
  }
}

TEST(AppLockBiometric, IsNeverAvailable) {
  CommandContext ctx;
  EXPECT_EQ(*call(ctx, "applock_biometric_authenticate", {{"reason", "Unlock Orvanta"}}), Json(false));
  EXPECT_EQ(*call(ctx, "applock_biometric_authenticate", {{"reason", ""}}), Json(false));
  EXPECT_FALSE(call(ctx, "applock_biometric_authenticate").has_value());  // reason is required
}

// The lock must not open because the keychain cannot be asked.
TEST(AppLockNoKeychain, FailsClosedWhenTheKeychainCannotBeRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/paperloom-test-bus", 1);
        CommandContext ctx;
        auto has = call(ctx, "applock_has_passcode");
        auto verify = call(ctx, "applock_verify_passcode", {{"passcode", "1234"}});
        auto set = call(ctx, "applock_set_passcode", {{"passcode", "1234"}});
        auto clear = call(ctx, "applock_clear_passcode");
        const bool ok = !has && error_text(has).starts_with("keychain unavailable: ") && !verify &&
                        error_text(verify).starts_with("keychain unavailable: ") && !set &&
                        error_text(set).starts_with("keychain unavailable: ") && !clear &&
                        error_text(clear).starts_with("keychain unavailable: ");
        if (!ok) std::fprintf(stderr, "has=%s verify=%s\n", error_text(has).c_str(), error_text(verify).c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace paperloom_lib::commands::applock
