/*
 * Checks the tidying of host names as a pure function over a table of inputs, then the command
 * itself against the machine the test runs on. The second test relies on the first: it computes
 * its expected answer with the same tidying function.
 */
#include "app/commands/device.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "app/commands/command_test_util.h"

namespace paperloom_lib::commands::device {
namespace {

TEST(TidyHostName, EndingsDotsBlanksAndTheNamesThatTellNothing) {
  struct Case {
    const char* raw;
    std::optional<std::string> tidy;
  };
  const Case cases[] = {
      {"lab-42", "lab-42"},
      {"  lab-42\t", "lab-42"},
      {"lab-42.", "lab-42"},
      {"lab-42...", "lab-42"},
      {"lab-42.local", "lab-42"},
      {"lab-42.local.", "lab-42"},
      {"lab-42.localdomain", "lab-42"},
      {"lab-42.localdomain.", "lab-42"},
      {"lab-42.local.local", "lab-42.local"},        // one ending at most
      {"lab-42.localdomain.local", "lab-42.localdomain"},
      {"lab-42.LOCAL", "lab-42.LOCAL"},              // endings compare with case
      {"lab-42.Localdomain", "lab-42.Localdomain"},
      {"lab-42 .local", "lab-42"},                   // trimmed again after the ending goes
      {"lab-42.example.org", "lab-42.example.org"},
      {"mylocal", "mylocal"},
      {"Émile's laptop", "Émile's laptop"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"...", std::nullopt},
      {".local", std::nullopt},
      {"localhost", std::nullopt},
      {"LOCALHOST", std::nullopt},
      {"LocalHost.", std::nullopt},
      {"localhost.localdomain", std::nullopt},
      {"localhost.local", std::nullopt},
      {" localhost .localdomain", std::nullopt},
      {"localhost.example.org", "localhost.example.org"},
      {"localhost2", "localhost2"},
  };
  // The quotes around the raw name make blanks and an empty name visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(tidy_host_name(c.raw), c.tidy) << '"' << c.raw << '"';
}

// No particular host name is assumed: the expected value comes from the system at run time. On a
// machine called "localhost" the tidied name is empty, and the command has to answer JSON null.
TEST(DeviceHostName, AnswersThisComputersTidiedNameOrNull) {
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  auto expected = tidy_host_name(buf);
  auto r = testing::call("device_host_name");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, expected ? Json(*expected) : Json(nullptr));
}

}  // namespace
}  // namespace paperloom_lib::commands::device
