// The fixture of the command tests that work on one library's index: a
// temporary library with its index open, calls through the command table, and
// papers placed in folders of their own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_test_util.h"
#include "core/db/test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::testing {

struct LibraryCommands : ::testing::Test {
  paperloom_testing::TempLibrary lib;
  paperloom_core::db::IndexConnection conn = paperloom_core::db::testing::must_open(lib.root());
  CommandContext ctx;

  void TearDown() override { (void)conn.close(); }

  std::string root() const { return lib.root().string(); }
  Json ok(std::string_view name, const Json& args) {
    auto r = call(ctx, name, args);
    EXPECT_THAT(r, paperloom_testing::IsOk()) << name;
    return r ? *r : Json();
  }
  paperloom_core::db::papers::PaperUpsert paper(std::string id, std::string title = "",
                                                std::vector<std::string> authors = {}) {
    auto p = paperloom_core::db::testing::paper(id, std::move(title), std::move(authors));
    p.folder_path = (lib.root() / id).string();
    return p;
  }
};

}  // namespace paperloom_lib::commands::testing
