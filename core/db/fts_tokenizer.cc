/*
 * Wraps one stemming FTS5 tokenizer and a second one that leaves words unstemmed, so that prefix
 * queries can match words whose stems differ. Registration hands FTS5 three callbacks, with the
 * connection's own API as their user data, from which the create step looks up both inner
 * tokenizers. Tokenising then branches on the flags: documents get each stem plus the differing
 * word, a prefix query gets its last term unstemmed, and other passes go straight to the stemmer.
 * Index and prefix query take the unstemmed form from the same helper, so the two must stay in
 * step.
 */
#include "core/db/fts_tokenizer.h"

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/db/sqlite.h"

namespace paperloom_core::db {

namespace {

// Owns one inner tokenizer together with the method table that must delete it; a lookup that
// failed leaves the pointer null, and nothing is deleted.
struct WrappedTokenizer {
  fts5_tokenizer api{};
  Fts5Tokenizer* tokenizer = nullptr;
  ~WrappedTokenizer() {
    if (tokenizer && api.xDelete) api.xDelete(tokenizer);
  }
};

struct PrefixWords {
  WrappedTokenizer stemmer;
  WrappedTokenizer words;  // the words as they stand: folded, not stemmed
  // `words` turns an ASCII word into its lower case and nothing else, so an
  // ASCII word needs no second tokenising.
  bool ascii_lowercase = false;
};

using EmitToken = int (*)(void*, int, const char*, int, int, int);

int create_wrapped(fts5_api* api, const char* name, const char** args, int n, WrappedTokenizer& out) {
  void* user = nullptr;
  if (int rc = api->xFindTokenizer(api, name, &user, &out.api); rc != SQLITE_OK) return rc;
  return out.api.xCreate(user, args, n, &out.tokenizer);
}

// With "porter unicode61 remove_diacritics 2", the stemmer is porter given the last three
// arguments, and the words tokenizer is unicode61 given "remove_diacritics 2", so both fold text
// alike. With one argument, the words tokenizer is plain unicode61.
int prefix_create(void* user, const char** args, int n, Fts5Tokenizer** out) {
  static const char* kDefault[] = {"porter", "unicode61"};
  if (n == 0) {
    args = kDefault;
    n = 2;
  }
  // FTS5 calls this through a C function pointer, so a failed allocation has to come back as a
  // result code.
  try {
    auto* api = static_cast<fts5_api*>(user);
    auto self = std::make_unique<PrefixWords>();
    const char* words = n >= 2 ? args[1] : "unicode61";
    int rc = create_wrapped(api, args[0], args + 1, n - 1, self->stemmer);
    if (rc == SQLITE_OK) rc = create_wrapped(api, words, n >= 2 ? args + 2 : nullptr, n >= 2 ? n - 2 : 0, self->words);
    if (rc != SQLITE_OK) return rc;
    self->ascii_lowercase = std::strcmp(words, "unicode61") == 0 || std::strcmp(words, "ascii") == 0;
    *out = reinterpret_cast<Fts5Tokenizer*>(self.release());
    return SQLITE_OK;
  } catch (...) {
    return SQLITE_NOMEM;
  }
}

// FTS5 holds the PrefixWords released by prefix_create under its opaque type; deleting it here
// also deletes both inner tokenizers.
void prefix_delete(Fts5Tokenizer* t) { delete reinterpret_cast<PrefixWords*>(t); }

// The word text[start, end) as the words tokenizer gives it (empty when it gives none).
int word_at(PrefixWords& self, const char* text, int start, int end, std::string& out) {
  out.clear();
  if (start < 0 || end <= start) return SQLITE_OK;
  const char* s = text + start;
  const int n = end - start;
  bool ascii = true;
  for (int i = 0; i < n && ascii; ++i) ascii = (static_cast<unsigned char>(s[i]) & 0x80) == 0;
  if (ascii && self.ascii_lowercase) {
    out.assign(s, static_cast<std::size_t>(n));
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return SQLITE_OK;
  }
  auto first = [](void* p, int, const char* tok, int ntok, int, int) {
    static_cast<std::string*>(p)->assign(tok, static_cast<std::size_t>(ntok));
    return SQLITE_DONE;
  };
  int rc = self.words.api.xTokenize(self.words.tokenizer, &out, FTS5_TOKENIZE_DOCUMENT, s, n, first);
  // The callback stops after the first token with SQLITE_DONE, which is success here; other codes
  // are passed on.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

bool same(const std::string& a, const char* b, int nb) {
  return a.size() == static_cast<std::size_t>(nb) && std::memcmp(a.data(), b, a.size()) == 0;
}

// State for one document; `word` is a buffer reused from token to token.
struct DocumentPass {
  PrefixWords* self;
  void* ctx;
  EmitToken emit;
  const char* text;
  std::string word;
};

// Each stem, then the word it came from at the same position when they differ.
int document_token(void* p, int flags, const char* tok, int ntok, int start, int end) {
  auto* d = static_cast<DocumentPass*>(p);
  int rc = d->emit(d->ctx, flags, tok, ntok, start, end);
  // A token the stemmer itself placed at an earlier token's position is passed on without a word
  // of its own.
  if (rc != SQLITE_OK || (flags & FTS5_TOKEN_COLOCATED)) return rc;
  rc = word_at(*d->self, d->text, start, end, d->word);
  if (rc != SQLITE_OK || d->word.empty() || same(d->word, tok, ntok)) return rc;
  // "Bayes" gives "bay", then "bayes" with the colocated flag, so the position does not advance
  // and phrase distances hold.
  return d->emit(d->ctx, flags | FTS5_TOKEN_COLOCATED, d->word.data(), static_cast<int>(d->word.size()), start, end);
}

struct QueryToken {
  std::string text;
  int flags, start, end;
};

int collect_token(void* p, int flags, const char* tok, int ntok, int start, int end) {
  static_cast<std::vector<QueryToken>*>(p)->push_back(
      {std::string(tok, static_cast<std::size_t>(ntok)), flags, start, end});
  return SQLITE_OK;
}

// A prefix phrase: FTS5 makes its last token the prefix, which is the word as
// typed; the tokens before it are whole words and keep their stems.
int prefix_query(PrefixWords& self, void* ctx, int flags, const char* text, int n, EmitToken emit) {
  // Tokens are gathered first because which one is last is known only when the stemmer has
  // finished.
  std::vector<QueryToken> toks;
  int rc = self.stemmer.api.xTokenize(self.stemmer.tokenizer, &toks, flags, text, n, collect_token);
  if (rc != SQLITE_OK) return rc;
  std::size_t last = toks.size();
  for (std::size_t i = 0; i < toks.size(); ++i) {
    // Colocated tokens do not count as last; those that follow the final position's main token are
    // not emitted. If none qualifies, `last` stays at the size.
    if (!(toks[i].flags & FTS5_TOKEN_COLOCATED)) last = i;
  }
  for (std::size_t i = 0; rc == SQLITE_OK && i < last; ++i) {
    const auto& t = toks[i];
    rc = emit(ctx, t.flags, t.text.data(), static_cast<int>(t.text.size()), t.start, t.end);
  }
  if (rc != SQLITE_OK || last == toks.size()) return rc;
  const auto& t = toks[last];
  std::string word;
  rc = word_at(self, text, t.start, t.end, word);
  if (rc != SQLITE_OK) return rc;
  // For "university bayes" as a prefix phrase, "univers" has gone out above and "bayes" follows
  // here; the stem stands in when no word is found.
  const std::string& out = word.empty() ? t.text : word;
  return emit(ctx, t.flags, out.data(), static_cast<int>(out.size()), t.start, t.end);
}

int prefix_tokenize(Fts5Tokenizer* t, void* ctx, int flags, const char* text, int n, EmitToken emit) {
  auto& self = *reinterpret_cast<PrefixWords*>(t);
  try {
    if (flags & FTS5_TOKENIZE_DOCUMENT) {
      DocumentPass pass{&self, ctx, emit, text, {}};
      return self.stemmer.api.xTokenize(self.stemmer.tokenizer, &pass, flags, text, n, document_token);
    }
    if ((flags & FTS5_TOKENIZE_QUERY) && (flags & FTS5_TOKENIZE_PREFIX)) {
      return prefix_query(self, ctx, flags, text, n, emit);
    }
    // Whole-word query terms, and the snippets' and highlights' own passes.
    return self.stemmer.api.xTokenize(self.stemmer.tokenizer, ctx, flags, text, n, emit);
  } catch (...) {
    return SQLITE_NOMEM;
  }
}

}  // namespace

Result<fts5_api*> fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    // The SQL function writes the API's address through this pointer; the type string must match
    // the one FTS5 expects, or `api` stays null.
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  if (!api || api->iVersion < 2) return std::unexpected(Error::msg("full-text search is not available"));
  return api;
}

Status register_search_tokenizer(sqlite3* db) {
  auto api = fts5_api_of(db);
  if (!api) return std::unexpected(std::move(api.error()));
  fts5_tokenizer tokenizer{prefix_create, prefix_delete, prefix_tokenize};
  // The API pointer is passed a second time as user data, which prefix_create casts back; it needs
  // no destructor, as it belongs to the connection.
  int rc = (*api)->xCreateTokenizer(*api, kSearchTokenizer, *api, &tokenizer, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}

}  // namespace paperloom_core::db
