/*
 * Runs commands by name and checks the JSON answer or the displayed error text. The PDF tests
 * write small documents into temporary folders, and a folder has to be noted as picked before a
 * command reads a PDF from it. The last test looks up a citation command's table entry and calls
 * it directly with a context of its own.
 */
#include <gtest/gtest.h>

#include "core/fs/scope.h"

#include "app/commands/command_test_util.h"
#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::IsOk;

using testing::call;

TEST(PdfCommands, ExtractTextAnswersTheTextOrTheErrorText) {
  paperloom_testing::TempDir dir;
  paperloom_core::files::note_picked(dir.path());  // the files the researcher picked
  paperloom_testing::pdf::Layout layout;
  layout.pages.push_back(paperloom_testing::pdf::text_page({"Command text here"}));
  auto pdf = paperloom_testing::pdf::write_pdf(dir / "a.pdf", layout);

  auto text = call("pdf_extract_text", Json{{"path", pdf.string()}});
  ASSERT_THAT(text, IsOk());
  ASSERT_TRUE(text->is_string());
  EXPECT_NE(text->get<std::string>().find("Command text here"), std::string::npos);

  paperloom_testing::write_file(dir / "b.txt", "plain");
  // This folder is picked, so the path is let through and the failure comes from the PDF engine;
  // the prefix checked below tells the two causes apart.
  auto bad = call("pdf_extract_text", Json{{"path", (dir / "b.txt").string()}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("pdfium load_pdf_from_file: ")) << bad.error().display();

  // A PDF in no allowed place is not read.
  paperloom_testing::TempDir elsewhere;
  paperloom_testing::pdf::write_pdf(elsewhere / "private.pdf", layout);
  EXPECT_FALSE(call("pdf_extract_text", Json{{"path", (elsewhere / "private.pdf").string()}}));

  // Without the key the arguments fail to parse, so the message names the key and the command and
  // no file is touched.
  auto missing = call("pdf_extract_text", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "invalid args `path` for command `pdf_extract_text`: command pdf_extract_text missing required key path");
}

TEST(PdfCommands, EngineStatusIsNullWhenTheEngineBinds) {
  auto status = call("pdf_engine_status", Json::object());
  ASSERT_THAT(status, IsOk());
  // The command's nullptr answer arrives as JSON null, so success is told from failure by the
  // result itself and not by its value.
  EXPECT_TRUE(status->is_null());
  EXPECT_EQ(find_command("pdf_engine_status")->mode, Mode::Async);
}

}  // namespace
}  // namespace paperloom_lib::commands

namespace paperloom_lib::commands {
namespace {

TEST(CitationCommands, StylesListAnswersTheFifteen) {
  const CommandSpec* command = find_command("citation_styles_list");
  // The size and null checks that stop the test come before the pointer and the indexes are used.
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->mode, Mode::Sync);
  CommandContext ctx;
  auto r = command->call(ctx, Json::object());
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->size(), 15u);
  EXPECT_EQ((*r)[0]["id"], "apa");
  EXPECT_EQ((*r)[1]["numeric"], true);
}

}  // namespace
}  // namespace paperloom_lib::commands
