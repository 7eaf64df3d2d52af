// The PDF engine library the program binds at run time, implemented over Poppler
// (documents, text, rendering through cairo) with qpdf answering the one question
// Poppler's GLib interface leaves open: a page's own /MediaBox entry.
//
// Handles are plain heap objects; the program serialises every call behind its
// engine lock, so nothing here needs to be thread-safe beyond the per-thread last
// error.
#include <cairo.h>
#include <glib.h>
#include <poppler.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pdf/engine_abi.h"

#define PL_EXPORT extern "C" __attribute__((visibility("default")))

struct pl_fpdf_document {
  GBytes* bytes = nullptr;
  PopplerDocument* doc = nullptr;
  // Built on the first media-box question only.
  bool qpdf_tried = false;
  std::unique_ptr<QPDF> qpdf;
  std::vector<QPDFPageObjectHelper> qpdf_pages;

  ~pl_fpdf_document() {
    qpdf_pages.clear();
    qpdf.reset();
    if (doc) g_object_unref(doc);
    if (bytes) g_bytes_unref(bytes);
  }
};

struct pl_fpdf_page {
  pl_fpdf_document* owner = nullptr;
  PopplerPage* page = nullptr;
  int index = 0;
  double width = 0;
  double height = 0;
  ~pl_fpdf_page() {
    if (page) g_object_unref(page);
  }
};

struct pl_fpdf_textpage {
  pl_fpdf_page* page = nullptr;
  std::vector<char32_t> chars;
  std::vector<PopplerRectangle> boxes;  // Poppler coordinates: origin top left, y down
  std::vector<double> sizes;
  // The whole page's text with runs that stand apart on the page separated.
  std::optional<std::vector<unsigned short>> separated_units;
};

struct pl_fpdf_bitmap {
  int width = 0;
  int height = 0;
  int format = PL_FPDFBitmap_BGRA;
  int stride = 0;
  unsigned char* buffer = nullptr;
  bool owned = false;
  ~pl_fpdf_bitmap() {
    if (owned) g_free(buffer);
  }
};

namespace {

thread_local unsigned long g_last_error = PL_FPDF_ERR_SUCCESS;

std::vector<char32_t> decode_utf8(const char* text) {
  std::vector<char32_t> out;
  if (!text) return out;
  for (const char* p = text; *p;) {
    gunichar c = g_utf8_get_char_validated(p, -1);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out.push_back(0xFFFD);
      ++p;
      continue;
    }
    out.push_back(static_cast<char32_t>(c));
    p = g_utf8_next_char(p);
  }
  return out;
}

// Code points to UTF-16 code units (no terminator).
std::vector<unsigned short> to_utf16(const std::vector<char32_t>& chars) {
  std::vector<unsigned short> out;
  for (char32_t c : chars) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<unsigned short>(0xD800 + (c >> 10)));
      out.push_back(static_cast<unsigned short>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<unsigned short>(c));
    }
  }
  return out;
}

std::vector<unsigned short> to_utf16(const char* text) { return to_utf16(decode_utf8(text)); }

bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == 0xA0; }

// Poppler's page text puts the words of one line of the page after each other
// even when they belong to different blocks (the cells of a table row, the
// lines of two columns at one height), with nothing between them: "0020space0038".
// Two characters that follow each other in that text without white space, but
// stand apart on the page, get what pdftotext would put between them: a blank
// when they share a line and a gap wider than a fraction of the font size lies
// between them, a line feed when the second sits on another line. Only one
// character is ever added, so the blank line that parts pages stays unique.
// `boxes` (Poppler coordinates, y down) and `sizes` go with `chars` one to one;
// when the counts disagree the text is left as it is.
constexpr double kWordGap = 0.25;  // of the font size
constexpr double kSameLine = 0.5;  // shared part of the smaller box

double shared(double a0, double a1, double b0, double b1) {
  return std::min(std::max(a0, a1), std::max(b0, b1)) - std::max(std::min(a0, a1), std::min(b0, b1));
}

std::vector<char32_t> separated(const std::vector<char32_t>& chars, const std::vector<PopplerRectangle>& boxes,
                                const std::vector<double>& sizes) {
  if (boxes.size() != chars.size()) return chars;
  std::vector<char32_t> out;
  out.reserve(chars.size() + chars.size() / 8);
  for (size_t i = 0; i < chars.size(); ++i) {
    if (i > 0 && !is_space(chars[i]) && !is_space(chars[i - 1])) {
      const PopplerRectangle& a = boxes[i - 1];
      const PopplerRectangle& b = boxes[i];
      const double ah = std::abs(a.y2 - a.y1), bh = std::abs(b.y2 - b.y1);
      const double aw = std::abs(a.x2 - a.x1), bw = std::abs(b.x2 - b.x1);
      double size = std::max(i < sizes.size() ? sizes[i] : 0.0, i - 1 < sizes.size() ? sizes[i - 1] : 0.0);
      if (size <= 0) size = std::max(ah, bh);
      // How far the boxes share a span of y (or of x); negative: the gap between them.
      const double v_shared = shared(a.y1, a.y2, b.y1, b.y2);
      const double h_shared = shared(a.x1, a.x2, b.x1, b.x2);
      if (size > 0 && v_shared >= kSameLine * std::min(ah, bh)) {
        // One line: a gap forward, or a step back past the previous glyph.
        if (-h_shared > kWordGap * size) out.push_back(' ');
      } else if (size > 0 && h_shared >= kSameLine * std::min(aw, bw) && -v_shared <= kWordGap * size) {
        // Glyphs stacked close together: a line set vertically goes on.
      } else if (size > 0) {
        out.push_back('\n');
      }
    }
    out.push_back(chars[i]);
  }
  return out;
}

FPDF_DOCUMENT open_bytes(GBytes* bytes, FPDF_BYTESTRING password) {
  GError* err = nullptr;
  PopplerDocument* doc = poppler_document_new_from_bytes(bytes, password, &err);
  if (!doc) {
    g_last_error = PL_FPDF_ERR_FORMAT;
    if (err && err->domain == POPPLER_ERROR) {
      if (err->code == POPPLER_ERROR_ENCRYPTED) g_last_error = PL_FPDF_ERR_PASSWORD;
      if (err->code == POPPLER_ERROR_OPEN_FILE) g_last_error = PL_FPDF_ERR_FILE;
    }
    if (err) g_error_free(err);
    g_bytes_unref(bytes);
    return nullptr;
  }
  auto* d = new pl_fpdf_document;
  d->bytes = bytes;
  d->doc = doc;
  g_last_error = PL_FPDF_ERR_SUCCESS;
  return d;
}

// The page's own /MediaBox, read with qpdf from the same bytes.
std::optional<std::array<double, 4>> own_media_box(pl_fpdf_page* page) {
  pl_fpdf_document* d = page->owner;
  if (!d->qpdf_tried) {
    d->qpdf_tried = true;
    try {
      auto q = std::make_unique<QPDF>();
      q->setSuppressWarnings(true);
      gsize n = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(d->bytes, &n));
      q->processMemoryFile("document", data, n);
      d->qpdf_pages = QPDFPageDocumentHelper(*q).getAllPages();
      d->qpdf = std::move(q);
    } catch (const std::exception&) {
      d->qpdf_pages.clear();
      d->qpdf.reset();
    }
  }
  if (!d->qpdf || page->index < 0 || static_cast<size_t>(page->index) >= d->qpdf_pages.size()) return std::nullopt;
  try {
    QPDFObjectHandle box = d->qpdf_pages[page->index].getObjectHandle().getKey("/MediaBox");
    if (!box.isArray() || box.getArrayNItems() != 4) return std::nullopt;
    std::array<double, 4> v{};
    for (int i = 0; i < 4; ++i) {
      QPDFObjectHandle item = box.getArrayItem(i);
      if (!item.isNumber()) return std::nullopt;
      v[i] = item.getNumericValue();
    }
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void render_into(pl_fpdf_bitmap* bmp, pl_fpdf_page* page, const cairo_matrix_t& m, const FS_RECTF* clip) {
  if (!bmp || !page || !bmp->buffer) return;
  cairo_format_t fmt;
  switch (bmp->format) {
    case PL_FPDFBitmap_BGRA: fmt = CAIRO_FORMAT_ARGB32; break;
    case PL_FPDFBitmap_BGRx: fmt = CAIRO_FORMAT_RGB24; break;
    default: return;  // Gray and 24-bit BGR are not drawn by cairo directly
  }
  cairo_surface_t* surface = cairo_image_surface_create_for_data(bmp->buffer, fmt, bmp->width, bmp->height, bmp->stride);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return;
  }
  cairo_t* cr = cairo_create(surface);
  if (clip) {
    cairo_rectangle(cr, clip->left, clip->top, clip->right - clip->left, clip->bottom - clip->top);
    cairo_clip(cr);
  }
  cairo_transform(cr, &m);
  poppler_page_render(page->page, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
}

}  // namespace

PL_EXPORT void FPDF_InitLibrary(void) {}
PL_EXPORT void FPDF_DestroyLibrary(void) {}

PL_EXPORT unsigned long FPDF_GetLastError(void) { return g_last_error; }

PL_EXPORT FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data, size_t size, FPDF_BYTESTRING password) {
  if (!data && size) {
    g_last_error = PL_FPDF_ERR_FILE;
    return nullptr;
  }
  return open_bytes(g_bytes_new(data, size), password);
}

PL_EXPORT FPDF_DOCUMENT FPDF_LoadCustomDocument(FPDF_FILEACCESS* access, FPDF_BYTESTRING password) {
  if (!access || !access->m_GetBlock) {
    g_last_error = PL_FPDF_ERR_FILE;
    return nullptr;
  }
  const unsigned long len = access->m_FileLen;
  auto* buf = static_cast<unsigned char*>(g_try_malloc(len ? len : 1));
  if (!buf) {
    g_last_error = PL_FPDF_ERR_FILE;
    return nullptr;
  }
  constexpr unsigned long kChunk = 1 << 20;
  for (unsigned long pos = 0; pos < len;) {
    unsigned long n = std::min(kChunk, len - pos);
    if (!access->m_GetBlock(access->m_Param, pos, buf + pos, n)) {
      g_free(buf);
      g_last_error = PL_FPDF_ERR_FILE;
      return nullptr;
    }
    pos += n;
  }
  return open_bytes(g_bytes_new_take(buf, len), password);
}

PL_EXPORT void FPDF_CloseDocument(FPDF_DOCUMENT doc) { delete doc; }

PL_EXPORT unsigned long FPDF_GetMetaText(FPDF_DOCUMENT doc, FPDF_BYTESTRING tag, void* buffer, unsigned long buflen) {
  if (!doc || !tag) return 0;
  gchar* value = nullptr;
  std::string t = tag;
  if (t == "Title") value = poppler_document_get_title(doc->doc);
  else if (t == "Author") value = poppler_document_get_author(doc->doc);
  else if (t == "Subject") value = poppler_document_get_subject(doc->doc);
  else if (t == "Keywords") value = poppler_document_get_keywords(doc->doc);
  else if (t == "Creator") value = poppler_document_get_creator(doc->doc);
  else if (t == "Producer") value = poppler_document_get_producer(doc->doc);
  std::vector<unsigned short> units = to_utf16(value);
  g_free(value);
  units.push_back(0);
  const unsigned long need = units.size() * 2;
  if (buffer && buflen >= need) {
    auto* out = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < units.size(); ++i) {
      out[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
      out[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
    }
  }
  return need;
}

PL_EXPORT int FPDF_GetPageCount(FPDF_DOCUMENT doc) { return doc ? poppler_document_get_n_pages(doc->doc) : 0; }

PL_EXPORT FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT doc, int index) {
  if (!doc || index < 0 || index >= poppler_document_get_n_pages(doc->doc)) return nullptr;
  PopplerPage* p = poppler_document_get_page(doc->doc, index);
  if (!p) return nullptr;
  auto* page = new pl_fpdf_page;
  page->owner = doc;
  page->page = p;
  page->index = index;
  poppler_page_get_size(p, &page->width, &page->height);
  return page;
}

PL_EXPORT void FPDF_ClosePage(FPDF_PAGE page) { delete page; }

PL_EXPORT float FPDF_GetPageWidthF(FPDF_PAGE page) { return page ? static_cast<float>(page->width) : 0.0f; }
PL_EXPORT float FPDF_GetPageHeightF(FPDF_PAGE page) { return page ? static_cast<float>(page->height) : 0.0f; }

PL_EXPORT FPDF_BOOL FPDFPage_GetMediaBox(FPDF_PAGE page, float* left, float* bottom, float* right, float* top) {
  if (!page) return 0;
  auto box = own_media_box(page);
  if (!box) return 0;
  if (left) *left = static_cast<float>((*box)[0]);
  if (bottom) *bottom = static_cast<float>((*box)[1]);
  if (right) *right = static_cast<float>((*box)[2]);
  if (top) *top = static_cast<float>((*box)[3]);
  return 1;
}

PL_EXPORT FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page) {
  if (!page) return nullptr;
  auto* tp = new pl_fpdf_textpage;
  tp->page = page;
  gchar* text = poppler_page_get_text(page->page);
  tp->chars = decode_utf8(text);
  g_free(text);

  PopplerRectangle* rects = nullptr;
  guint n = 0;
  if (poppler_page_get_text_layout(page->page, &rects, &n) && rects) {
    tp->boxes.assign(rects, rects + n);
    g_free(rects);
  }
  tp->sizes.assign(tp->chars.size(), 0.0);
  GList* attrs = poppler_page_get_text_attributes(page->page);
  for (GList* l = attrs; l; l = l->next) {
    auto* a = static_cast<PopplerTextAttributes*>(l->data);
    for (int i = std::max(0, a->start_index); i <= a->end_index && i < static_cast<int>(tp->sizes.size()); ++i) {
      tp->sizes[i] = a->font_size;
    }
  }
  poppler_page_free_text_attributes(attrs);
  return tp;
}

PL_EXPORT void FPDFText_ClosePage(FPDF_TEXTPAGE text) { delete text; }

PL_EXPORT int FPDFText_CountChars(FPDF_TEXTPAGE text) { return text ? static_cast<int>(text->chars.size()) : -1; }

PL_EXPORT unsigned int FPDFText_GetUnicode(FPDF_TEXTPAGE text, int index) {
  if (!text || index < 0 || static_cast<size_t>(index) >= text->chars.size()) return 0;
  return text->chars[index];
}

PL_EXPORT FPDF_BOOL FPDFText_GetLooseCharBox(FPDF_TEXTPAGE text, int index, FS_RECTF* rect) {
  if (!text || !rect || index < 0 || static_cast<size_t>(index) >= text->boxes.size()) return 0;
  const PopplerRectangle& r = text->boxes[index];
  const double h = text->page->height;
  rect->left = static_cast<float>(r.x1);
  rect->right = static_cast<float>(r.x2);
  rect->top = static_cast<float>(h - r.y1);
  rect->bottom = static_cast<float>(h - r.y2);
  return 1;
}

// Poppler reports the size as set on the page (after the text matrix), so the matrix
// below carries no further vertical scale.
PL_EXPORT double FPDFText_GetFontSize(FPDF_TEXTPAGE text, int index) {
  if (!text || index < 0 || static_cast<size_t>(index) >= text->sizes.size()) return 0;
  return text->sizes[index];
}

PL_EXPORT FPDF_BOOL FPDFText_GetMatrix(FPDF_TEXTPAGE text, int index, FS_MATRIX* matrix) {
  if (!text || !matrix || index < 0 || static_cast<size_t>(index) >= text->chars.size()) return 0;
  matrix->a = 1;
  matrix->b = 0;
  matrix->c = 0;
  matrix->d = 1;
  matrix->e = 0;
  matrix->f = 0;
  if (static_cast<size_t>(index) < text->boxes.size()) {
    matrix->e = static_cast<float>(text->boxes[index].x1);
    matrix->f = static_cast<float>(text->page->height - text->boxes[index].y2);
  }
  return 1;
}

PL_EXPORT int FPDFText_GetBoundedText(FPDF_TEXTPAGE text, double left, double top, double right, double bottom,
                                      unsigned short* buffer, int buflen) {
  if (!text) return 0;
  const double w = text->page->width;
  const double h = text->page->height;
  if (left > right) std::swap(left, right);
  if (bottom > top) std::swap(bottom, top);
  std::vector<unsigned short> area_units;
  const std::vector<unsigned short>* units = &area_units;
  if (left <= 0 && bottom <= 0 && right >= w && top >= h) {
    if (!text->separated_units) text->separated_units = to_utf16(separated(text->chars, text->boxes, text->sizes));
    units = &*text->separated_units;
  } else {
    // The characters whose box centre lies inside the rectangle, in the page's order.
    const double y_top = h - top, y_bottom = h - bottom;  // Poppler's y runs down
    std::vector<char32_t> chars;
    std::vector<PopplerRectangle> boxes;
    std::vector<double> sizes;
    if (text->boxes.size() != text->chars.size()) {
      // Without a box for every character the page's own text of the area serves.
      PopplerRectangle area{left, y_top, right, y_bottom};
      gchar* part = poppler_page_get_text_for_area(text->page->page, &area);
      area_units = to_utf16(part);
      g_free(part);
    } else {
      for (size_t i = 0; i < text->chars.size(); ++i) {
        const PopplerRectangle& b = text->boxes[i];
        const double cx = (b.x1 + b.x2) / 2, cy = (b.y1 + b.y2) / 2;
        if (cx < left || cx > right || cy < y_top || cy > y_bottom) continue;
        if (is_space(text->chars[i]) && (chars.empty() || is_space(chars.back()))) continue;
        chars.push_back(text->chars[i]);
        boxes.push_back(b);
        sizes.push_back(text->sizes[i]);
      }
      while (!chars.empty() && is_space(chars.back())) chars.pop_back(), boxes.pop_back(), sizes.pop_back();
      area_units = to_utf16(separated(chars, boxes, sizes));
    }
  }
  const int count = static_cast<int>(units->size());
  if (!buffer || buflen <= 0) return count;
  const int n = std::min(count, buflen);
  std::memcpy(buffer, units->data(), static_cast<size_t>(n) * sizeof(unsigned short));
  if (n < buflen) buffer[n] = 0;
  return n;
}

PL_EXPORT FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride) {
  if (width <= 0 || height <= 0) return nullptr;
  int bpp = 0;
  switch (format) {
    case PL_FPDFBitmap_Gray: bpp = 1; break;
    case PL_FPDFBitmap_BGR: bpp = 3; break;
    case PL_FPDFBitmap_BGRx:
    case PL_FPDFBitmap_BGRA: bpp = 4; break;
    default: return nullptr;
  }
  auto* b = new pl_fpdf_bitmap;
  b->width = width;
  b->height = height;
  b->format = format;
  if (first_scan) {
    b->buffer = static_cast<unsigned char*>(first_scan);
    b->stride = stride > 0 ? stride : width * bpp;
  } else {
    b->stride = width * bpp;
    const size_t bytes = static_cast<size_t>(b->stride) * static_cast<size_t>(height);
    b->buffer = static_cast<unsigned char*>(g_try_malloc0(bytes));
    if (!b->buffer) {
      delete b;
      return nullptr;
    }
    b->owned = true;
  }
  return b;
}

PL_EXPORT FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP bmp, int left, int top, int width, int height, FPDF_DWORD color) {
  if (!bmp || !bmp->buffer) return 0;
  const int x0 = std::max(0, left), y0 = std::max(0, top);
  const int x1 = std::min(bmp->width, left + width), y1 = std::min(bmp->height, top + height);
  const unsigned char a = (color >> 24) & 0xFF, r = (color >> 16) & 0xFF, g = (color >> 8) & 0xFF, b = color & 0xFF;
  for (int y = y0; y < y1; ++y) {
    unsigned char* row = bmp->buffer + static_cast<size_t>(y) * bmp->stride;
    for (int x = x0; x < x1; ++x) {
      switch (bmp->format) {
        case PL_FPDFBitmap_Gray: row[x] = static_cast<unsigned char>((r * 299 + g * 587 + b * 114) / 1000); break;
        case PL_FPDFBitmap_BGR:
          row[3 * x] = b;
          row[3 * x + 1] = g;
          row[3 * x + 2] = r;
          break;
        default: {
          // cairo's ARGB32 is premultiplied; the fill keeps to that form.
          unsigned char* px = row + 4 * x;
          px[0] = static_cast<unsigned char>(b * a / 255);
          px[1] = static_cast<unsigned char>(g * a / 255);
          px[2] = static_cast<unsigned char>(r * a / 255);
          px[3] = bmp->format == PL_FPDFBitmap_BGRx ? 0xFF : a;
        }
      }
    }
  }
  return 1;
}

PL_EXPORT void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x,
                                     int size_y, int rotate, int flags) {
  if (!bitmap || !page || page->width <= 0 || page->height <= 0) return;
  cairo_matrix_t m;
  cairo_matrix_init_translate(&m, start_x, start_y);
  const double sx = static_cast<double>(size_x), sy = static_cast<double>(size_y);
  switch (rotate & 3) {
    case 1:
      cairo_matrix_translate(&m, sx, 0);
      cairo_matrix_rotate(&m, M_PI / 2);
      cairo_matrix_scale(&m, sy / page->width, sx / page->height);
      break;
    case 2:
      cairo_matrix_translate(&m, sx, sy);
      cairo_matrix_rotate(&m, M_PI);
      cairo_matrix_scale(&m, sx / page->width, sy / page->height);
      break;
    case 3:
      cairo_matrix_translate(&m, 0, sy);
      cairo_matrix_rotate(&m, -M_PI / 2);
      cairo_matrix_scale(&m, sy / page->width, sx / page->height);
      break;
    default: cairo_matrix_scale(&m, sx / page->width, sy / page->height);
  }
  render_into(bitmap, page, m, nullptr);
}

// The matrix maps page space (points, y down from the top-left corner as rendered)
// to bitmap pixels.
PL_EXPORT void FPDF_RenderPageBitmapWithMatrix(FPDF_BITMAP bitmap, FPDF_PAGE page, const FS_MATRIX* matrix,
                                               const FS_RECTF* clipping, int flags) {
  if (!bitmap || !page) return;
  cairo_matrix_t m;
  if (matrix) {
    cairo_matrix_init(&m, matrix->a, matrix->b, matrix->c, matrix->d, matrix->e, matrix->f);
  } else {
    cairo_matrix_init_identity(&m);
  }
  render_into(bitmap, page, m, clipping);
}

// Forms and annotations are drawn by the page rendering itself.
PL_EXPORT void FPDF_FFLDraw(FPDF_FORMHANDLE, FPDF_BITMAP, FPDF_PAGE, int, int, int, int, int, int) {}

PL_EXPORT int FPDFBitmap_GetFormat(FPDF_BITMAP b) { return b ? b->format : PL_FPDFBitmap_Unknown; }
PL_EXPORT int FPDFBitmap_GetWidth(FPDF_BITMAP b) { return b ? b->width : 0; }
PL_EXPORT int FPDFBitmap_GetHeight(FPDF_BITMAP b) { return b ? b->height : 0; }
PL_EXPORT int FPDFBitmap_GetStride(FPDF_BITMAP b) { return b ? b->stride : 0; }
PL_EXPORT void* FPDFBitmap_GetBuffer(FPDF_BITMAP b) { return b ? b->buffer : nullptr; }
PL_EXPORT void FPDFBitmap_Destroy(FPDF_BITMAP b) { delete b; }
