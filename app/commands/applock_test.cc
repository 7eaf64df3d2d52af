/*
 * Checks the app lock commands against the session's keychain, their mode in the command table,
 * and their answers when the keychain is out of reach. The session tests share the single entry
 * under kPasscodeKey, which outlives a CommandContext, so each puts it in a known state first and
 * clears it at the end.
 */
#include "app/commands/applock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/commands/command_test_util.h"
#include "app/keychain/secret_store.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::applock {
namespace {

using paperloom_testing::IsOk;

using testing::call;
using testing::error_text;

TEST(AppLockInSession, SetVerifyAndClearThroughTheCommands) {
  PL_REQUIRE_DESKTOP_SESSION();
  CommandContext ctx;
  ASSERT_TRUE(call(ctx, "applock_clear_passcode").has_value());  // nothing stored: still success
  EXPECT_EQ(*call(ctx, "applock_has_passcode"), Json(false));
  // With nothing stored, verifying is a plain false and not an error.
  EXPECT_EQ(*call(ctx, "applock_verify_passcode", {{"passcode", "1234"}}), Json(false));

  EXPECT_EQ(error_text(call(ctx, "applock_set_passcode", {{"passcode", "123"}})),
            "passcode must be at least 4 characters");
  // Three characters but six bytes in UTF-8: a minimum counted in bytes would let this through.
  EXPECT_EQ(error_text(call(ctx, "applock_set_passcode", {{"passcode", "\u00e9\u00e9\u00e9"}})),
            "passcode must be at least 4 characters");
  EXPECT_EQ(*call(ctx, "applock_has_passcode"), Json(false));

  // The trailing space belongs to the passcode; nothing is trimmed, so the same digits without it
  // fail below.
  ASSERT_EQ(*call(ctx, "applock_set_passcode", {{"passcode", "1234 "}}), Json(nullptr));
  EXPECT_EQ(*call(ctx, "applock_has_passcode"), Json(true));
  const auto stored = secret_store::store::get(kPasscodeKey);
  ASSERT_TRUE(stored.has_value());
  // Pins the cost written into the hash: 19456 KiB is 19 MiB, with two passes and one lane.
  EXPECT_TRUE(stored->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_EQ(*call(ctx, "applock_verify_passcode", {{"passcode", "1234 "}}), Json(true));
  EXPECT_EQ(*call(ctx, "applock_verify_passcode", {{"passcode", "1234"}}), Json(false));

  // Four two-byte characters are enough.
  ASSERT_EQ(*call(ctx, "applock_set_passcode", {{"passcode", "\u00e9\u00e9\u00e9\u00e9"}}), Json(nullptr));
  // Setting again replaces the entry without asking for the old passcode.
  EXPECT_NE(secret_store::store::get(kPasscodeKey), stored);
  EXPECT_EQ(*call(ctx, "applock_verify_passcode", {{"passcode", "\u00e9\u00e9\u00e9\u00e9"}}), Json(true));

  ASSERT_EQ(*call(ctx, "applock_clear_passcode"), Json(nullptr));
  EXPECT_EQ(*call(ctx, "applock_has_passcode"), Json(false));
  EXPECT_EQ(*call(ctx, "applock_verify_passcode", {{"passcode", "\u00e9\u00e9\u00e9\u00e9"}}), Json(false));
}

TEST(AppLockInSession, AStoredValueThatIsNoHashIsReportedAndAnExpensiveOneRefusedQuickly) {
  PL_REQUIRE_DESKTOP_SESSION();
  CommandContext ctx;
  // Written straight to the store, since the set command only stores hashes.
  ASSERT_TRUE(secret_store::store::set(kPasscodeKey, "garbage").has_value());
  // Only the presence of an entry is asked for, so an unreadable one still counts as a passcode.
  // Verifying it is an error rather than false.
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
  // The same prefix as for garbage shows that parse_phc refused the string, before verify_against
  // could start hashing.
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
  // applock_set_secure_window is left out because its table entry is Sync: it touches neither
  // Argon2 nor the keychain.
  for (const char* name : {"applock_has_passcode", "applock_set_passcode", "applock_verify_passcode",
                           "applock_clear_passcode", "applock_biometric_authenticate", "secret_store_get",
                           "secret_store_set", "secret_store_delete"}) {
    const CommandSpec* command = find_command(name);
    // An ASSERT, because the pointer is dereferenced next.
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->mode, Mode::Async) << name;
  }
}

// The reason is read but has no effect on the answer; leaving it out is still an argument error.
TEST(AppLockBiometric, IsNeverAvailable) {
  CommandContext ctx;
  EXPECT_EQ(*call(ctx, "applock_biometric_authenticate", {{"reason", "Unlock Orvanta"}}), Json(false));
  EXPECT_EQ(*call(ctx, "applock_biometric_authenticate", {{"reason", ""}}), Json(false));
  EXPECT_FALSE(call(ctx, "applock_biometric_authenticate").has_value());  // reason is required
}

// The lock must not open because the keychain cannot be asked.
TEST(AppLockNoKeychain, FailsClosedWhenTheKeychainCannotBeRead) {
  // This style starts the test program anew for the child, so no bus connection made by an earlier
  // test can be carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The changed bus address stays inside the child. The child's objects cannot be seen from here,
  // so its exit code carries the result of all four commands: 0 only if each failed with the
  // keychain error. The passcode for set is long enough to get past the length check and reach the
  // keychain.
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
