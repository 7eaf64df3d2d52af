#pragma once

#include "core/db/sqlite.h"

namespace paperloom_core::db {

// Registers "pl_snippet" on the connection: an FTS5 auxiliary function that
// answers exactly what the built-in snippet() answers for the same arguments,
// without tokenising what cannot change the answer.
//
// The built-in one tokenises every column of a hit in full twice (once to find
// sentence starts, once to cut the window), although the sentence starts past
// the last match and the tokens past the window are never used. On a paper's
// full text that is most of the search's time. This one tokenises only the
// columns that hold a match, stops at the last token it needs, and reads
// token boundaries of ASCII text with a scanner of its own (the tokenizer's
// boundaries on ASCII are its letters and digits; stemming never moves them).
// Text with other characters goes through the table's own tokenizer.
Status register_fast_snippet(Db& db);

}  // namespace paperloom_core::db
