// The add-in's manifest and the commands' answers to what they cannot do.
#include "app/servers/word_addin/word_addin.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/commands/command_test_util.h"
#include "core/net/endpoints.h"
#include "testing/fixtures.h"
#include "testing/process.h"

namespace paperloom_lib::commands::word_addin {
namespace {

TEST(WordManifest, WellFormedAndEveryAddressOnTheSite) {
  // Puts a test address in place of the add-in site while it is in scope, so it has to be made
  // before the first manifest is asked for.
  paperloom_core::net::ScopedBase site(paperloom_core::net::endpoints::kAddinSite, "https://addin.example.test");
  auto answer = testing::call("word_addin_manifest");
  ASSERT_TRUE(answer.has_value());
  const std::string m = answer->get<std::string>();
  // A second call must give the same text, so nothing in the manifest may vary from call to call.
  EXPECT_EQ(m, testing::call("word_addin_manifest")->get<std::string>());
  paperloom_testing::TempDir dir;
  paperloom_testing::write_file(dir / "manifest.xml", m);
  // xmllint has to be installed where the test runs. It exits with 0 when the XML is well formed,
  // and --noout keeps it from printing the document.
  auto lint = paperloom_testing::run_process({"xmllint", "--noout", (dir / "manifest.xml").string()});
  EXPECT_EQ(lint.exit_code, 0) << lint.err;
  EXPECT_TRUE(m.ends_with("</OfficeApp>\n"));
  // Captures only default values that are http or https addresses; labels and other texts in the
  // same attribute are passed over.
  std::regex value("DefaultValue=\"(https?://[^\"]*)\"");
  int addresses = 0;
  for (std::sregex_iterator it(m.begin(), m.end(), value), end; it != end; ++it, ++addresses) {
    EXPECT_TRUE((*it)[1].str().starts_with("https://addin.example.test/word/")) << (*it)[1];
  }
  // The loop above would also pass with no match at all, so the count proves that addresses were
  // found. It has to change when the manifest gains or loses one.
  EXPECT_EQ(addresses, 11);
  EXPECT_NE(m.find("<AppDomain>https://addin.example.test</AppDomain>"), std::string::npos);
  for (const char* id : {"Orvanta.AddCitation", "Orvanta.AddBibliography", "Orvanta.Refresh", "Orvanta.DocumentPreferences"}) {
    EXPECT_NE(m.find(id), std::string::npos) << id;
  }
}

TEST(WordCommands, AddToWordExplainsAndArgumentsAreChecked) {
  EXPECT_EQ(testing::error_text(testing::call("word_addin_add_to_word")),
            "Add to Word is for the Mac. Save the manifest and upload it in Word instead.");
  // Here the id is missing, and in the next call allow is: the defaults in the argument structs do
  // not make a key optional.
  EXPECT_FALSE(testing::call("word_addin_disconnect").has_value());
  EXPECT_FALSE(testing::call("word_addin_pair_respond", paperloom_core::json::Json{{"id", "x"}}).has_value());
}

}  // namespace
}  // namespace paperloom_lib::commands::word_addin
