/*
 * Tests the storing of secrets at three levels: the commands by name, the secret_store functions
 * below them and the store functions below those. In the desktop session, secret-tool acts as a
 * second, independent program that reads and writes the same keyring. The session tests share that
 * keyring, so they keep to different keys. The trimming of keys and the wording of errors are
 * checked without a keyring, and the case with no keychain at all runs in a child process.
 */
#include "app/keychain/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/commands/command_test_util.h"
#include "app/keychain/secret_service.h"
#include "testing/fixtures.h"
#include "testing/process.h"

namespace paperloom_lib::commands::secret_store {
namespace {

using paperloom_testing::run_process;
using testing::call;
using testing::error_text;

// Gives what the tool printed for the account; an item that is not there shows as an empty string.
std::string tool_lookup(const std::string& account) {
  auto r = run_process({"secret-tool", "lookup", "service", "com.paperloom.app", "username", account});
  return r.out;
}

// `secret-tool search --all` of one account: the printed items as text.
std::string tool_search(const std::string& account) {
  auto r = run_process(
      {"secret-tool", "search", "--all", "service", "com.paperloom.app", "username", account});
  // Both output streams are joined, so a line is found whichever of them the tool printed it on.
  return r.out + r.err;
}

// Counts items by their label lines. Moving on by one after each match keeps find from returning
// the same place for ever.
std::size_t count_items(const std::string& search_output) {
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = search_output.find("label = ", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

TEST(SecretStoreInSession, StoresOneItemWithTheTwoLookupAttributesAndItsLabel) {
  PL_REQUIRE_DESKTOP_SESSION();
  // Key and value both have white space around them, to show that only the key is trimmed.
  ASSERT_TRUE(secret_store_set("  spaced key \t", "  value with spaces  ").has_value());
  // Stored under the trimmed key, the value unchanged.
  EXPECT_EQ(tool_lookup("spaced key"), "  value with spaces  ");
  const std::string items = tool_search("spaced key");
  EXPECT_EQ(count_items(items), 1u) << items;
  // The label is made of the trimmed key and the service name, here "spaced key" and
  // com.paperloom.app.
  EXPECT_NE(items.find("label = keyring:spaced key@com.paperloom.app"), std::string::npos) << items;
  EXPECT_NE(items.find("attribute.service = com.paperloom.app"), std::string::npos) << items;
  EXPECT_NE(items.find("attribute.username = spaced key"), std::string::npos) << items;
  // No other attributes, not even an xdg:schema one. (The "schema =" line that
  // secret-tool may print comes from the keyring's item type, not an attribute.)
  std::size_t attributes = 0;
  // Each attribute line starts with this prefix, so the count must be two: service and username.
  for (std::size_t pos = 0; (pos = items.find("attribute.", pos)) != std::string::npos; ++pos) ++attributes;
  EXPECT_EQ(attributes, 2u) << items;

  // Any surrounding white space on reading finds the same entry.
  EXPECT_EQ(secret_store_get("spaced key"), "  value with spaces  ");
  // A no-break space before the key and an ideographic space after it are trimmed like plain ones.
  EXPECT_EQ(secret_store_get("\u00a0spaced key\u3000"), "  value with spaces  ");
  ASSERT_TRUE(secret_store_delete("spaced key").has_value());
}

// A second set must replace the item. Two items with the same attributes would leave it open which
// value a look-up returns.
TEST(SecretStoreInSession, SettingTwiceKeepsOneItemWithTheLatestValue) {
  PL_REQUIRE_DESKTOP_SESSION();
  ASSERT_TRUE(secret_store_set("twice", "first").has_value());
  ASSERT_TRUE(secret_store_set("twice", "second").has_value());
  EXPECT_EQ(count_items(tool_search("twice")), 1u);
  EXPECT_EQ(secret_store_get("twice"), "second");
  EXPECT_EQ(tool_lookup("twice"), "second");
}

// The item has a label of another form, so finding it shows that look-ups go by the two attributes
// and not by the label.
TEST(SecretStoreInSession, ReadsAnItemAnotherProgramStoredAndDeletesIt) {
  PL_REQUIRE_DESKTOP_SESSION();
  // The last argument of run_process is the tool's standard input, from which `secret-tool store`
  // reads the secret.
  auto stored = run_process({"secret-tool", "store", "--label=by hand", "service", "com.paperloom.app",
                             "username", "outside"},
                            "from secret-tool");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(store::get("outside"), "from secret-tool");
  ASSERT_TRUE(store::remove("outside").has_value());
  // An absent item is an empty optional inside a successful result, not an error.
  EXPECT_EQ(store::get("outside"), std::nullopt);
  EXPECT_EQ(tool_lookup("outside"), "");
  // Gone already, and never stored: both are success.
  EXPECT_TRUE(store::remove("outside").has_value());
  EXPECT_TRUE(secret_store_delete("never-stored-anywhere").has_value());
}

TEST(SecretStoreInSession, CommandsAnswerValuesNullAndTheBlankKeyError) {
  PL_REQUIRE_DESKTOP_SESSION();
  CommandContext ctx;
  ASSERT_TRUE(call(ctx, "secret_store_set", {{"key", "cmd-key"}, {"value", "v1"}}).has_value());
  EXPECT_EQ(*call(ctx, "secret_store_get", {{"key", "cmd-key"}}), Json("v1"));
  EXPECT_EQ(*call(ctx, "secret_store_delete", {{"key", "cmd-key"}}), Json(nullptr));
  // After the delete the same get answers null, just as for a key that was never stored.
  EXPECT_EQ(*call(ctx, "secret_store_get", {{"key", "cmd-key"}}), Json(nullptr));

  // Each of these is empty once trimmed. Reading and deleting treat it as a key with no entry and
  // answer null; only setting is an error, as there is no name to store under.
  for (const char* blank : {"", "   ", "\t\n"}) {
    EXPECT_EQ(*call(ctx, "secret_store_get", {{"key", blank}}), Json(nullptr));
    EXPECT_EQ(error_text(call(ctx, "secret_store_set", {{"key", blank}, {"value", "x"}})),
              "secret key must not be empty");
    EXPECT_EQ(*call(ctx, "secret_store_delete", {{"key", blank}}), Json(nullptr));
  }
  // The missing field is reported by the reading of the arguments, which names both the field and
  // the command.
  EXPECT_EQ(error_text(call(ctx, "secret_store_set", {{"key", "k"}})),
            "invalid args `value` for command `secret_store_set`: command secret_store_set missing "
            "required key value");
}

TEST(SecretStoreInSession, KeysAreCaseSensitive) {
  PL_REQUIRE_DESKTOP_SESSION();
  ASSERT_TRUE(secret_store_set("Case", "upper").has_value());
  // Only a value under "Case" exists, so the lower-case key must find nothing.
  EXPECT_EQ(secret_store_get("case"), std::nullopt);
  EXPECT_EQ(secret_store_get("Case"), "upper");
}

TEST(SecretStoreTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_key("  a b  "), "a b");
  // These spaces take two or three bytes each in UTF-8, so trimming has to go by whole characters
  // and not by single bytes.
  EXPECT_EQ(trim_key("\u2003\u00a0key\u2028\u3000"), "key");
  EXPECT_EQ(trim_key("\u200bkey"), "\u200bkey");  // zero-width space is no white space
  EXPECT_EQ(trim_key(" \t\r\n"), "");
  // A letter outside ASCII within the key stays as it is.
  EXPECT_EQ(trim_key("k\u00e9y"), "k\u00e9y");
}

// Without a Secret Service every operation fails, and the set-up warning comes
// once for the process. Runs in a child process of its own, since the set-up is
// done once per process.
TEST(SecretStoreWriteErrors, AMissingLoginKeyringOrACancelledPromptIsSaidInWords) {
  // `keyring` is the message the keyring gave, `starts` the beginning that its explanation must
  // have.
  struct Case {
    std::string keyring;
    std::string starts;
  };
  // The rows cover a missing login keyring, an empty message (read as a dismissed prompt), a
  // cancelled prompt, a message that is passed on in its own words, and a failed save. The first
  // expected text ends in "(Object" to check that the original message follows in brackets.
  const Case cases[] = {
      {"Object does not exist at path \u201c/org/freedesktop/secrets/collection/login\u201d",
       "there is no login keyring yet: the keyring's prompt to create it was cancelled or could not be shown (Object"},
      {"", "the keyring's password prompt was dismissed"},
      {"The operation was cancelled", "the keyring's password prompt was cancelled (The operation was cancelled)"},
      {"Cannot create an item in a locked collection", "Cannot create an item in a locked collection"},
      {"Couldn't create item: An error occurred on the device",
       "the keyring could not save it: unlock the login keyring (Passwords and Keys) and check that the disk has room"},
  };
  for (const auto& c : cases) {
    // Only the beginning is compared, since an explanation may go on with the keyring's own
    // message.
    EXPECT_TRUE(keychain::explain_write_error(c.keyring).starts_with(c.starts)) << c.keyring << " -> "
                                                                                << keychain::explain_write_error(c.keyring);
  }
}

TEST(SecretStoreNoKeychain, EveryOperationFailsAndTheSetUpWarningComesOnce) {
  // In this style the child starts the test program afresh, so it does not inherit a keychain
  // set-up already done by the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The bus address is changed before the first keychain call, because the set-up happens once and
  // would otherwise use the real bus. Failed checks in a child do not reach the parent, so the
  // results are gathered in `ok` and handed back as the exit code: 0 for success, 1 for failure.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/paperloom-test-bus", 1);
        paperloom_testing::LogCapture logs;
        bool ok = !secret_store_get("k").has_value();
        auto set = secret_store_set("k", "v");
        ok = ok && !set && set.error().display().starts_with("keychain unavailable: ");
        auto del = secret_store_delete("k");
        ok = ok && !del && del.error().display().starts_with("keychain unavailable: ");
        auto looked = store::lookup("k");
        ok = ok && !looked && looked.error().display().starts_with("keychain unavailable: ");
        std::size_t warnings = 0;
        for (const auto& r : logs.records()) {
          // Four operations have failed by now (get, set, delete and lookup), but the set-up they
          // share may have logged this message just once.
          if (r.message.starts_with("secret-service store init failed: ")) ++warnings;
        }
        ok = ok && warnings == 1;
        if (!ok) {
          // Printed by the child so that a failing run shows which expectation was missed.
          std::fprintf(stderr, "unexpected: set=%s warnings=%zu\n", set ? "ok" : set.error().display().c_str(),
                       warnings);
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace paperloom_lib::commands::secret_store
