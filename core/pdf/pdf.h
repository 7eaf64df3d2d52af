// The PDF engine binding. The engine is a shared library (`libpdfium.so`) loaded at
// run time for every use and released right after it, under one process-wide lock:
// nothing of an engine outlives the work it was bound for, so an engine installed
// while the program runs is found by the next use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/pdf/engine_abi.h"

namespace paperloom_core::pdf {

// The engine's entry points, resolved by name from the loaded library.
struct Functions {
#define PL_FPDF_MEMBER(name) pl_##name name = nullptr;
  PL_FPDF_FUNCTIONS(PL_FPDF_MEMBER)
#undef PL_FPDF_MEMBER
};

class PdfEngine;

// An open document; closed when dropped. Holds the file it reads from for as long
// as the engine may ask for blocks of it.
class Document {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  FPDF_DOCUMENT handle() const { return doc_; }
  const Functions& fn() const { return *fn_; }
  int page_count() const;
  // An Info dictionary value ("Title", "Creator", "Producer", ...); nothing when absent or empty.
  std::optional<std::string> meta_text(const char* key) const;

 private:
  friend class PdfEngine;
  struct FileSource;
  Document(const Functions* fn, FPDF_DOCUMENT doc, std::unique_ptr<FileSource> src);
  const Functions* fn_ = nullptr;
  FPDF_DOCUMENT doc_ = nullptr;
  std::unique_ptr<FileSource> src_;
};

// A loaded page, closed when dropped.
class Page {
 public:
  Page(const Functions* fn, FPDF_PAGE page) : fn_(fn), page_(page) {}
  Page(Page&& o) noexcept : fn_(o.fn_), page_(std::exchange(o.page_, nullptr)) {}
  Page& operator=(Page&&) = delete;
  ~Page();
  FPDF_PAGE handle() const { return page_; }
  float width() const { return fn_->FPDF_GetPageWidthF(page_); }
  float height() const { return fn_->FPDF_GetPageHeightF(page_); }

 private:
  const Functions* fn_;
  FPDF_PAGE page_;
};

// A page's text layer, closed when dropped.
class TextPage {
 public:
  TextPage(const Functions* fn, FPDF_TEXTPAGE text) : fn_(fn), text_(text) {}
  TextPage(TextPage&& o) noexcept : fn_(o.fn_), text_(std::exchange(o.text_, nullptr)) {}
  TextPage& operator=(TextPage&&) = delete;
  ~TextPage();
  FPDF_TEXTPAGE handle() const { return text_; }
  // All text inside the rectangle, in page units.
  std::string bounded_text(double left, double top, double right, double bottom) const;

 private:
  const Functions* fn_;
  FPDF_TEXTPAGE text_;
};

// One bound and initialised engine. Releasing it de-initialises the engine and
// unloads the library.
class PdfEngine {
 public:
  PdfEngine(void* handle, Functions fn);
  PdfEngine(const PdfEngine&) = delete;
  PdfEngine& operator=(const PdfEngine&) = delete;
  ~PdfEngine();

  const Functions& fn() const { return fn_; }

  // Opens a file through the engine's read callback, without a password. Failure:
  // Context "pdfium load_pdf_from_file" around the I/O or engine error.
  Result<Document> load_pdf_from_file(const std::string& path) const;
  // Opens a document held in memory, without a password; the bytes must outlive it.
  // Failure: the engine's load error.
  Result<Document> load_pdf_from_bytes(std::span<const std::uint8_t> bytes) const;

  std::optional<Page> load_page(const Document& doc, int index) const;
  std::optional<TextPage> load_text(const Page& page) const;

  // The text of the engine's last error code.
  std::string last_error_text() const;

 private:
  void* handle_;
  Functions fn_;
};

// The application's resource folder, set once at start-up (a later set is ignored).
void set_resource_dir(std::filesystem::path dir);
std::optional<std::filesystem::path> resource_dir();

// The fixed system locations, in the order they are tried.
std::vector<std::string> candidate_paths();

// Runs `work` with a freshly bound engine under the engine lock, then releases the
// engine. A binding failure (PdfiumUnavailable) and the work's own error come back unchanged.
Status with_pdfium_status(const std::function<Status(PdfEngine&)>& work);

template <class F>
auto with_pdfium(F&& work) -> decltype(work(std::declval<PdfEngine&>())) {
  using R = decltype(work(std::declval<PdfEngine&>()));
  using T = typename R::value_type;
  if constexpr (std::is_void_v<T>) {
    return with_pdfium_status([&](PdfEngine& e) -> Status { return work(e); });
  } else {
    std::optional<T> value;
    Status st = with_pdfium_status([&](PdfEngine& e) -> Status {
      R r = work(e);
      if (!r) return fail(std::move(r.error()));
      value.emplace(std::move(*r));
      return {};
    });
    if (!st) return fail(std::move(st.error()));
    return std::move(*value);
  }
}

// Can the engine open this file as a PDF? True when the path is not UTF-8 and
// whenever the engine cannot be bound (logged once per process). Blocking.
bool is_loadable(const std::filesystem::path& path);

// Success when the engine binds, else the binding failure. Blocking.
Status engine_status();

// Page sizes in points, page order. Blocking; takes the engine lock.
Result<std::vector<std::pair<double, double>>> page_sizes_blocking(const std::filesystem::path& path);
Result<std::vector<std::pair<double, double>>> page_sizes(const std::filesystem::path& path);

// Renders the first page at `dpi` into PNG (8-bit RGBA) and hands it to `sink`.
// A document without pages succeeds without calling the sink.
using PageSink = std::function<Status(std::vector<std::uint8_t> png)>;
Status render_pages_blocking(const std::filesystem::path& path, float dpi, const PageSink& sink);
// The export preview's form: writes the PNG to `image_path` and sets `wrote` when a page arrived.
Status render_pages_blocking(const std::filesystem::path& path, const std::filesystem::path& image_path, bool& wrote,
                             float dpi);

namespace detail {

// Where a binding looks, in order; the process's own values come from process_sources().
struct BindSources {
  std::optional<std::filesystem::path> exe_dir;
  std::optional<std::filesystem::path> resource_dir;
  // PDFIUM_DYNAMIC_LIB_PATH when set and valid Unicode.
  std::optional<std::string> env_path;
  bool system_loader = true;
  std::vector<std::string> fixed = candidate_paths();
};
BindSources process_sources();
Result<std::unique_ptr<PdfEngine>> make_pdfium(const BindSources& sources);
// is_loadable over the given sources.
bool is_loadable_from(const BindSources& sources, const std::filesystem::path& path);
// Holds the engine lock around make_pdfium(process_sources()) and the work.
Status with_pdfium_from(const BindSources& sources, const std::function<Status(PdfEngine&)>& work);

// PNG encoding of an 8-bit RGBA image.
std::vector<std::uint8_t> encode_png_rgba(const std::uint8_t* rgba, int width, int height);

}  // namespace detail

}  // namespace paperloom_core::pdf
