// Full text taken from typeset PDFs: a word that the typesetter cut at a line
// end ("multibibliog-" / "raphy") is joined again, so that searching for the
// whole word finds the paper.
#pragma once

#include <string>
#include <string_view>

namespace paperloom_core::pipeline {

// Joins a word split by a hyphen at a line end when the hyphen follows a letter
// and the next line goes on with a lower-case letter (as pdftotext does): the
// hyphen and the line break go, the rest of the word moves up, and the line
// break follows it. Other hyphens and line breaks stay as they are.
std::string join_line_end_hyphens(std::string_view text);

}  // namespace paperloom_core::pipeline
