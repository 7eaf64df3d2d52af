#pragma once

#include "core/error.h"

struct sqlite3;
struct fts5_api;

namespace paperloom_core::db {

// The name of the search table's tokenizer, registered by
// `register_search_tokenizer`.
inline constexpr const char* kSearchTokenizer = "pl_prefix";

// FTS5's API of the connection.
Result<fts5_api*> fts5_api_of(sqlite3* db);

// Registers "pl_prefix" on the connection: a tokenizer that wraps a stemming
// one, as in "pl_prefix porter unicode61" (the stemmer with its arguments; the
// first of those names the tokenizer that gives the words as they stand).
//
// A stemmer indexes "bayesian" as "bayesian" but "bayes" as "bay" and
// "university" as "univers"; a prefix query whose own term is stemmed ("bay*"
// asked as "bai*") misses the words it begins. So each document token whose
// stem differs from the word is indexed with the word itself at the same
// position (FTS5_TOKEN_COLOCATED), and the prefix term of a query is the word
// as typed, unstemmed; whole-word query terms are stemmed as before. Positions,
// token counts and highlights are those of the stemmer alone.
//
// Every connection that reads or writes the search table registers it first.
Status register_search_tokenizer(sqlite3* db);

}  // namespace paperloom_core::db
