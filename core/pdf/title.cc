/*
 * Guesses a document's title from the PDF itself: first from the Info dictionary, then from the
 * largest type in the upper part of the first page. Both candidates pass through the same cleaning
 * and refusal rules, and the first to survive wins. The engine is bound once for both attempts,
 * and a failure on the way ends as "no title", not as an error.
 */
#include "core/pdf/title.h"

#include <algorithm>
#include <array>

#include "core/pdf/pdf.h"
#include "core/runtime.h"
#include "core/text/unicode.h"

namespace paperloom_core::pdf::title {

namespace uni = paperloom_core::text::unicode;

namespace {

// PDF heights grow upwards from the bottom edge, so on a page 842 high the centre must lie at
// 463.1 or above.
constexpr double kBand = 0.55;       // character centres at or above this share of the height
constexpr double kThreshold = 0.92;  // of the largest effective size
constexpr size_t kMinChars = 4;
constexpr size_t kMaxChars = 300;
constexpr std::string_view kWordPrefix = "Microsoft Word - ";
constexpr std::array<std::string_view, 7> kExtensions = {".pdf", ".docx", ".doc", ".tex", ".dvi", ".ps", ".rtf"};
constexpr std::array<std::string_view, 9> kPlaceholders = {"title",    "paper",    "unknown",   "untitled",    "document",
                                                           "preprint", "no title", "manuscript", "new document"};

// Surrogates and values past 0x10FFFF are not characters and have no valid UTF-8 form, so they are
// kept from uni::append.
bool is_scalar(unsigned int cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp < 0xE000); }

}  // namespace

// Drops everything but letters and digits, so "Deep-Learning 2" and "deep learning 2" share the
// key "deeplearning2".
std::string comparison_key(std::string_view text) {
  std::string kept;
  for (char32_t c : uni::decode(text)) {
    if (uni::is_alphanumeric(c)) uni::append(kept, c);
  }
  return uni::to_lower(kept);
}

std::optional<std::string> sanitize_title(std::string_view candidate, const std::optional<std::string>& hint,
                                          const std::vector<std::optional<std::string>>& differ_from) {
  std::string_view t = uni::trim(candidate);
  if (t.size() >= kWordPrefix.size() && t.substr(0, kWordPrefix.size()) == kWordPrefix) t.remove_prefix(kWordPrefix.size());
  std::string s = uni::collapse_whitespace(t);
  // ASCII lowering keeps every byte in its place, so a suffix length found in `lower` can be cut
  // from `s`.
  const std::string lower = uni::ascii_lower(s);
  for (auto ext : kExtensions) {
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) {
      // One extension goes at most: "Draft.tex.pdf" becomes "Draft.tex".
      s = std::string(uni::trim(std::string_view(s).substr(0, s.size() - ext.size())));
      break;
    }
  }
  const std::u32string cps = uni::decode(s);
  const size_t n = cps.size();
  // Counts code points, not bytes, so accented or non-Latin titles get the same limits.
  if (n < kMinChars || n > kMaxChars) return std::nullopt;
  size_t letters = 0;
  size_t run = 0;
  bool has_pair = false;
  for (char32_t c : cps) {
    if (uni::is_alphabetic(c)) {
      ++letters;
      // Two letters in a row are required somewhere: "a b c d" has enough letters but no pair, and
      // is refused.
      if (++run >= 2) has_pair = true;
    } else {
      run = 0;
    }
  }
  // Exactly half is enough. "2301.04567v2" has 1 letter in 12 characters and is refused.
  if (static_cast<double>(letters) < 0.5 * static_cast<double>(n)) return std::nullopt;
  if (!has_pair) return std::nullopt;
  const std::string folded = uni::ascii_lower(s);
  if (std::find(kPlaceholders.begin(), kPlaceholders.end(), folded) != kPlaceholders.end()) return std::nullopt;
  const std::string key = comparison_key(s);
  if (hint && comparison_key(*hint) == key) return std::nullopt;
  for (const auto& other : differ_from) {
    if (other && !other->empty() && comparison_key(*other) == key) return std::nullopt;
  }
  return s;
}

std::optional<std::string> title_from_first_page(const PdfEngine& e, const Document& doc) {
  auto page = e.load_page(doc, 0);
  if (!page) return std::nullopt;
  const double h = page->height();
  if (h <= 0) return std::nullopt;
  auto layer = e.load_text(*page);
  if (!layer) return std::nullopt;
  const auto& fn = e.fn();
  FPDF_TEXTPAGE tp = layer->handle();
  // A negative count would turn into a huge vector size in the cast below.
  const int count = std::max(0, fn.FPDFText_CountChars(tp));
  const double band = kBand * h;

  struct Glyph {
    bool box_ok = false;
    double centre = 0;
    float size = 0;
    unsigned int cp = 0;
  };
  std::vector<Glyph> glyphs(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Glyph& g = glyphs[static_cast<size_t>(i)];
    g.cp = fn.FPDFText_GetUnicode(tp, i);
    FS_RECTF box{};
    g.box_ok = fn.FPDFText_GetLooseCharBox(tp, i, &box) != 0;
    if (g.box_ok) g.centre = (static_cast<double>(box.top) + box.bottom) / 2.0;
    FS_MATRIX m{};
    const float font = static_cast<float>(fn.FPDFText_GetFontSize(tp, i));
    // The font size alone can mislead: size 1 under a vertical scale of 24 is shown at 24. Without
    // a matrix the size is 0, which never reaches the threshold.
    g.size = fn.FPDFText_GetMatrix(tp, i, &m) ? font * m.d : 0.0f;
  }

  float largest = 0;
  for (const Glyph& g : glyphs) {
    // Blanks must not set the largest size, though the second pass keeps those that are large
    // enough.
    if (!is_scalar(g.cp) || uni::is_whitespace(g.cp)) continue;
    if (!g.box_ok || g.centre < band) continue;
    largest = std::max(largest, g.size);
  }
  if (largest <= 0) return std::nullopt;
  const double threshold = kThreshold * largest;

  std::string out;
  long last = -2;
  for (int i = 0; i < count; ++i) {
    const Glyph& g = glyphs[static_cast<size_t>(i)];
    if (!g.box_ok || g.centre < band || g.size < threshold) continue;
    if (!is_scalar(g.cp)) continue;
    // A jump in the index means glyphs were left out in between, so the kept parts are separated
    // by one space: after index 3, index 7 adds one and index 4 does not.
    if (i > last + 1 && !out.empty() && out.back() != ' ') out.push_back(' ');
    uni::append(out, static_cast<char32_t>(g.cp));
    last = i;
  }
  std::string collapsed = uni::collapse_whitespace(out);
  if (collapsed.empty()) return std::nullopt;
  return collapsed;
}

std::optional<std::string> guess_title_blocking(const std::string& path, const std::optional<std::string>& hint) {
  auto r = with_pdfium([&](PdfEngine& e) -> Result<std::optional<std::string>> {
    auto doc = e.load_pdf_from_file(path);
    if (!doc) return fail(std::move(doc.error()));
    auto producer = doc->meta_text("Producer");
    auto creator = doc->meta_text("Creator");
    if (auto info = doc->meta_text("Title")) {
      // A Title that merely repeats the producing program's name is refused, and the page is tried
      // next.
      if (auto t = sanitize_title(*info, hint, {producer, creator})) return t;
    }
    if (auto raw = title_from_first_page(e, *doc)) {
      if (auto t = sanitize_title(*raw, hint, {})) return t;
    }
    // Finding nothing is a success holding an empty optional, unlike a load failure.
    return std::optional<std::string>{};
  });
  if (!r) return std::nullopt;
  return *r;
}

std::optional<std::string> guess_title(const std::string& path, const std::optional<std::string>& hint) {
  // Captures copies, so the task owns its strings.
  auto r = runtime::run_blocking([path, hint] { return guess_title_blocking(path, hint); });
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace paperloom_core::pdf::title
