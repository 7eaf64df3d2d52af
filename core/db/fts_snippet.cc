/*
 * Cuts the highlighted excerpt of a search hit in two passes over one row. The first groups the
 * match instances by column, scores a window around each match and one from the sentence start
 * before it, and keeps the best column and start. The second walks that column's tokens and copies
 * the window with marks and ellipses. Both count in token positions and reach bytes through the
 * token list, so an index in that list has to equal the position FTS5 gives a match.
 */
#include "core/db/fts_snippet.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db/fts_tokenizer.h"

namespace paperloom_core::db {

namespace {

// The tokenizer the search table names after its stemmer: the same token
// boundaries and offsets, without stemming every token.
struct Boundaries {
  fts5_tokenizer api{};
  Fts5Tokenizer* tokenizer = nullptr;
  ~Boundaries() {
    if (tokenizer && api.xDelete) api.xDelete(tokenizer);
  }
};

struct Token {
  int start;
  int end;
};

struct Collect {
  std::vector<Token>* out;
  std::size_t want;  // stop once this many tokens are read
};

int collect_cb(void* ctx, int flags, const char*, int, int start, int end) {
  auto* c = static_cast<Collect*>(ctx);
  // A colocated token is another form of the one before it, at the same position. Counting it
  // would shift every later index away from the positions FTS5 reports.
  if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
  c->out->push_back({start, end});
  // SQLITE_DONE ends the tokenizer's run early; tokens_of turns it back into success.
  return c->out->size() >= c->want ? SQLITE_DONE : SQLITE_OK;
}

bool is_ascii(const char* text, int n) {
  unsigned char acc = 0;
  for (int i = 0; i < n; ++i) acc |= static_cast<unsigned char>(text[i]);
  return (acc & 0x80) == 0;
}

bool ascii_token_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The offsets of the first `want` tokens of the text (fewer when it has fewer).
int tokens_of(Boundaries* b, const Fts5ExtensionApi* api, Fts5Context* fts, const char* text, int n, std::size_t want,
              std::vector<Token>& out) {
  out.clear();
  if (!text || n <= 0 || want == 0) return SQLITE_OK;
  if (is_ascii(text, n)) {
    int i = 0;
    // For "a b. c" and want 2 this gives {0,1} and {2,3} and leaves the rest unread.
    while (i < n && out.size() < want) {
      while (i < n && !ascii_token_char(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= n) break;
      int s = i;
      while (i < n && ascii_token_char(static_cast<unsigned char>(text[i]))) ++i;
      out.push_back({s, i});
    }
    return SQLITE_OK;
  }
  Collect c{&out, want};
  int rc = b && b->tokenizer ? b->api.xTokenize(b->tokenizer, &c, FTS5_TOKENIZE_AUX, text, n, collect_cb)
                             : api->xTokenize(fts, text, n, &c, collect_cb);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

struct Inst {
  int off;
  int phrase;
  int size;  // tokens of the phrase
};

// Text appended the way "%.*s" prints it: at most n bytes, up to a NUL.
void append(std::optional<std::string>& out, const char* z, int n) {
  if (!z) return;
  // The string comes into being at the first append, even one of zero bytes, which lets snippet()
  // tell an empty answer from NULL.
  if (!out) out.emplace();
  if (n < 0) {
    out->append(z);
    return;
  }
  const void* nul = std::memchr(z, '\0', static_cast<std::size_t>(n));
  out->append(z, nul ? static_cast<const char*>(nul) - z : n);
}

// Coalesced matches of one column: overlapping instances count as one.
struct Coalesced {
  const std::vector<Inst>* inst;
  std::size_t next = 0;
  int start = -1;
  int end = -1;
  // Moves to the next merged match; start and end are both inclusive, and -1 when none is left.
  // Two-token phrases at 3 and 4 merge into 3 to 5, while single tokens at 3 and 4 stay two
  // matches.
  void advance() {
    start = end = -1;
    while (next < inst->size()) {
      const Inst& x = (*inst)[next];
      int e = x.off - 1 + x.size;
      if (start < 0) {
        start = x.off;
        end = e;
      } else if (x.off <= end) {
        end = std::max(end, e);
      } else {
        break;
      }
      ++next;
    }
  }
};

// The score of the window of n tokens from pos, as the built-in function
// counts it: 1000 for each phrase's first match in it, 1 for each further one.
struct Window {
  int score = 0;
  int first = -1;
  int last = 0;
};

// One-token matches of phrase 0 at 2 and 9 and of phrase 1 at 5 score 1000 + 1000 + 1 = 2001 for
// pos 2 and n 10, with first 2 and last 10, one past the final match.
Window score_window(const std::vector<Inst>& inst, bool sorted, std::vector<unsigned char>& seen, int pos, int n) {
  std::fill(seen.begin(), seen.end(), 0);
  Window w;
  const long long end = static_cast<long long>(pos) + n;
  std::size_t i = 0, stop = inst.size();
  // Sorted instances allow a binary search for the first one and a stop at the window's end;
  // unsorted ones are all looked at.
  if (sorted) {
    i = std::lower_bound(inst.begin(), inst.end(), pos, [](const Inst& x, int p) { return x.off < p; }) - inst.begin();
  }
  for (; i < stop; ++i) {
    const Inst& x = inst[i];
    if (x.off >= end) {
      if (sorted) break;
      continue;
    }
    if (x.off < pos) continue;
    w.score += seen[x.phrase] ? 1 : 1000;
    seen[x.phrase] = 1;
    if (w.first < 0) w.first = x.off;
    w.last = x.off + x.size;
  }
  return w;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Token positions that begin a sentence: the first token, and every token
// after a full stop or colon followed by white space.
void sentence_starts(const char* doc, const std::vector<Token>& toks, std::vector<int>& out) {
  out.clear();
  for (std::size_t p = 0; p < toks.size(); ++p) {
    if (p == 0) {
      out.push_back(0);
      continue;
    }
    int i;
    char c = 0;
    for (i = toks[p].start - 1; i >= 0; --i) {
      c = doc[i];
      if (!is_blank(c)) break;
    }
    // At least one blank must lie between the stop and the token: "a. b" starts a sentence at b,
    // "a.b" does not.
    if (i != toks[p].start - 1 && (c == '.' || c == ':')) out.push_back(static_cast<int>(p));
  }
}

const char* text_arg(sqlite3_value* v) {
  const char* z = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return z ? z : "";
}

void snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval, sqlite3_value** val) {
  if (nval != 5) {
    sqlite3_result_error(ctx, "wrong number of arguments to function snippet()", -1);
    return;
  }
  auto* bounds = static_cast<Boundaries*>(api->xUserData(fts));
  const int ncol = api->xColumnCount(fts);
  const int icol = sqlite3_value_int(val[0]);
  const std::string open = text_arg(val[1]);
  const std::string close = text_arg(val[2]);
  const std::string ellipsis = text_arg(val[3]);
  const int ntoken = sqlite3_value_int(val[4]);

  int rc = SQLITE_OK;
  int ninst = 0;
  rc = api->xInstCount(fts, &ninst);
  const int nphrase = api->xPhraseCount(fts);
  std::vector<unsigned char> seen(static_cast<std::size_t>(std::max(nphrase, 1)));

  // Instances by column, in the order the table gives them.
  std::vector<std::vector<Inst>> by_col(static_cast<std::size_t>(std::max(ncol, 0)));
  for (int k = 0; rc == SQLITE_OK && k < ninst; ++k) {
    int ip = 0, ic = 0, io = 0;
    rc = api->xInst(fts, k, &ip, &ic, &io);
    if (rc == SQLITE_OK && ic >= 0 && ic < ncol) by_col[ic].push_back({io, ip, api->xPhraseSize(fts, ip)});
  }

  int best_col = icol >= 0 ? icol : 0;
  int best_start = 0;
  int best_score = 0;
  int col_size = 0;
  std::vector<Token> toks;
  std::vector<int> first;
  for (int i = 0; rc == SQLITE_OK && i < ncol; ++i) {
    if (icol >= 0 && icol != i) continue;
    const auto& inst = by_col[i];
    if (inst.empty()) continue;  // nothing of this column can be chosen
    const bool sorted =
        std::is_sorted(inst.begin(), inst.end(), [](const Inst& a, const Inst& b) { return a.off < b.off; });
    int max_off = 0;
    for (const auto& x : inst) max_off = std::max(max_off, x.off);
    const char* doc = nullptr;
    int ndoc = 0;
    rc = api->xColumnText(fts, i, &doc, &ndoc);
    if (rc != SQLITE_OK) break;
    // Sentence starts past the last match never choose a window.
    rc = tokens_of(bounds, api, fts, doc, ndoc, static_cast<std::size_t>(max_off) + 1, toks);
    if (rc != SQLITE_OK) break;
    sentence_starts(doc ? doc : "", toks, first);
    int ndocsize = 0;
    rc = api->xColumnSize(fts, i, &ndocsize);
    if (rc != SQLITE_OK) break;
    for (const auto& x : inst) {
      if (x.off > ndocsize) {
        rc = SQLITE_CORRUPT_VTAB;
        break;
      }
      Window w = score_window(inst, sorted, seen, x.off, ntoken);
      // Centres the matches: one token at 20 in a window of 16 gives 20 - (16 - 1) / 2 = 13. In a
      // column of 25 tokens the start moves back to 9, and in one shorter than the window to 0.
      long long adj = w.first - (ntoken - (w.last - w.first)) / 2;
      if (adj + ntoken > ndocsize) adj = ndocsize - ntoken;
      if (adj < 0) adj = 0;
      // Strictly greater, so that on a tie the earlier candidate stays.
      if (w.score > best_score) {
        best_score = w.score;
        best_col = i;
        best_start = static_cast<int>(adj);
        col_size = ndocsize;
      }
      if (!first.empty() && ndocsize > ntoken) {
        std::size_t jj = 0;
        for (; jj + 1 < first.size(); ++jj) {
          if (first[jj + 1] > x.off) break;
        }
        if (first[jj] < x.off) {
          Window s = score_window(inst, sorted, seen, first[jj], ntoken);
          // With one match this scores 1120 at the column's start or 1100 at a later sentence,
          // which beats 1000 for the centred window but loses to 2000 for one with two phrases.
          int sc = s.score + (first[jj] == 0 ? 120 : 100);
          if (sc > best_score) {
            best_score = sc;
            best_col = i;
            best_start = first[jj];
            col_size = ndocsize;
          }
        }
      }
    }
  }

  std::optional<std::string> out;
  const char* in = nullptr;
  int nin = 0;
  if (rc == SQLITE_OK) rc = api->xColumnText(fts, best_col, &in, &nin);
  // No window was chosen, so the size is still unknown; the test for the trailing ellipsis needs
  // it.
  if (rc == SQLITE_OK && col_size == 0) rc = api->xColumnSize(fts, best_col, &col_size);
  if (in) {
    std::vector<Inst> none;
    const std::vector<Inst>& inst = best_col >= 0 && best_col < ncol ? by_col[best_col] : none;
    Coalesced it{&inst};
    it.advance();
    const int range_start = best_start;
    const int range_end = best_start + ntoken - 1;
    if (best_start > 0) append(out, ellipsis.c_str(), -1);
    while (it.start >= 0 && it.start < best_start) it.advance();

    if (rc == SQLITE_OK) {
      const std::size_t want = range_end > 0 ? static_cast<std::size_t>(range_end) + 1 : SIZE_MAX;
      rc = tokens_of(bounds, api, fts, in, nin, want, toks);
    }
    int off = 0;
    for (std::size_t p = 0; rc == SQLITE_OK && p < toks.size(); ++p) {
      const int pos = static_cast<int>(p);
      const int s = toks[p].start, e = toks[p].end;
      if (range_end > 0) {
        if (pos < range_start || pos > range_end) continue;
        // Drops the bytes before the window. A window at token 0 leaves off at 0 and so keeps
        // leading punctuation.
        if (range_start && pos == range_start) off = s;
      }
      if (pos == it.start) {
        append(out, in + off, s - off);
        append(out, open.c_str(), -1);
        off = s;
      }
      if (pos == it.end) {
        if (range_end && it.start < range_start) append(out, open.c_str(), -1);
        append(out, in + off, e - off);
        append(out, close.c_str(), -1);
        off = e;
        it.advance();
      }
      if (range_end > 0 && pos == range_end) {
        append(out, in + off, e - off);
        off = e;
        // Closes a match that runs past the window: for 10 to 12 and a window ending at 11, the
        // mark opens at 10 and closes after 11.
        if (pos >= it.start && pos < it.end) append(out, close.c_str(), -1);
      }
    }
    // When the window reaches the last token, the bytes after it, such as a final full stop, are
    // copied too.
    if (range_end >= col_size - 1) {
      append(out, in + off, nin - off);
    } else {
      append(out, ellipsis.c_str(), -1);
    }
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
  } else if (out) {
    // SQLITE_TRANSIENT makes SQLite copy the text, since `out` dies on return.
    sqlite3_result_text(ctx, out->data(), static_cast<int>(out->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_result_null(ctx);
  }
}

void destroy(void* p) { delete static_cast<Boundaries*>(p); }

}  // namespace

Status register_fast_snippet(Db& db) {
  auto api = fts5_api_of(db.raw());
  if (!api) return std::unexpected(std::move(api.error()));
  fts5_api* fts = *api;
  auto bounds = std::make_unique<Boundaries>();
  void* user = nullptr;
  if (fts->xFindTokenizer(fts, "unicode61", &user, &bounds->api) == SQLITE_OK) {
    // A failure here does not stop the registration: with a null pointer, tokens_of uses the
    // table's tokenizer.
    if (bounds->api.xCreate(user, nullptr, 0, &bounds->tokenizer) != SQLITE_OK) bounds->tokenizer = nullptr;
  }
  int rc = fts->xCreateFunction(fts, "pl_snippet", bounds.get(), snippet, destroy);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db.raw(), rc));
  // FTS5 owns the object only once the registration has succeeded; until then the unique_ptr frees
  // it on an error return.
  bounds.release();
  return {};
}

}  // namespace paperloom_core::db
