#include "core/pdf/pdf.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/runtime.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace paperloom_core::pdf {

namespace {

constexpr std::string_view kTarget = "paperloom_core::pdf";

std::mutex& engine_lock() {
  static std::mutex m;  // PDFIUM_LOCK: guards no data, only the engine's existence
  return m;
}

struct ResourceDirSlot {
  std::mutex m;
  std::optional<std::filesystem::path> dir;
};
ResourceDirSlot& resource_slot() {
  static ResourceDirSlot slot;
  return slot;
}

std::string engine_error_text(unsigned long code) {
  switch (code) {
    case PL_FPDF_ERR_SUCCESS: return "no error";
    case PL_FPDF_ERR_FILE: return "file not found or could not be opened";
    case PL_FPDF_ERR_FORMAT: return "file not in PDF format or corrupted";
    case PL_FPDF_ERR_PASSWORD: return "password required or incorrect password";
    case PL_FPDF_ERR_SECURITY: return "unsupported security scheme";
    case PL_FPDF_ERR_PAGE: return "page not found or content error";
    default: return fmt::format("unknown engine error (code {})", code);
  }
}

// Loads one library file and resolves every entry point; on success the engine is initialised.
std::expected<std::unique_ptr<PdfEngine>, std::string> bind(const std::string& file) {
  dlerror();
  void* h = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    return std::unexpected(e ? std::string(e) : "cannot load " + file);
  }
  Functions fn;
  std::string missing;
#define PL_FPDF_RESOLVE(name)                                                \
  fn.name = reinterpret_cast<pl_##name>(dlsym(h, #name));                    \
  if (!fn.name && missing.empty()) missing = #name;
  PL_FPDF_FUNCTIONS(PL_FPDF_RESOLVE)
#undef PL_FPDF_RESOLVE
  if (!missing.empty()) {
    dlclose(h);
    return std::unexpected(fmt::format("{} does not export {}", file, missing));
  }
  fn.FPDF_InitLibrary();
  return std::make_unique<PdfEngine>(h, fn);
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;  // follows symbolic links
}

}  // namespace

// ---- handles ---------------------------------------------------------------------------------

struct Document::FileSource {
  int fd = -1;
  FPDF_FILEACCESS access{};
  ~FileSource() {
    if (fd >= 0) ::close(fd);
  }
  static int get_block(void* param, unsigned long pos, unsigned char* buf, unsigned long size) {
    auto* self = static_cast<FileSource*>(param);
    unsigned long done = 0;
    while (done < size) {
      ssize_t n = ::pread(self->fd, buf + done, size - done, static_cast<off_t>(pos + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      done += static_cast<unsigned long>(n);
    }
    return 1;
  }
};

Document::Document(const Functions* fn, FPDF_DOCUMENT doc, std::unique_ptr<FileSource> src)
    : fn_(fn), doc_(doc), src_(std::move(src)) {}
Document::Document(Document&& o) noexcept
    : fn_(o.fn_), doc_(std::exchange(o.doc_, nullptr)), src_(std::move(o.src_)) {}
Document& Document::operator=(Document&& o) noexcept {
  if (this != &o) {
    if (doc_) fn_->FPDF_CloseDocument(doc_);
    fn_ = o.fn_;
    doc_ = std::exchange(o.doc_, nullptr);
    src_ = std::move(o.src_);
  }
  return *this;
}
Document::~Document() {
  if (doc_) fn_->FPDF_CloseDocument(doc_);
}

int Document::page_count() const { return fn_->FPDF_GetPageCount(doc_); }

std::optional<std::string> Document::meta_text(const char* key) const {
  unsigned long need = fn_->FPDF_GetMetaText(doc_, key, nullptr, 0);
  if (need <= 2) return std::nullopt;
  std::vector<unsigned char> buf(need);
  fn_->FPDF_GetMetaText(doc_, key, buf.data(), need);
  std::u16string u;
  for (size_t i = 0; i + 1 < buf.size(); i += 2) {
    char16_t c = static_cast<char16_t>(buf[i] | (buf[i + 1] << 8));
    if (c == 0) break;
    u.push_back(c);
  }
  if (u.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    text::unicode::append(out, c);
  }
  return out;
}

Page::~Page() {
  if (page_) fn_->FPDF_ClosePage(page_);
}

TextPage::~TextPage() {
  if (text_) fn_->FPDFText_ClosePage(text_);
}

namespace {
std::string utf16_to_utf8(const unsigned short* u, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t c = u[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    text::unicode::append(out, c);
  }
  return out;
}
}  // namespace

std::string TextPage::bounded_text(double left, double top, double right, double bottom) const {
  int n = fn_->FPDFText_GetBoundedText(text_, left, top, right, bottom, nullptr, 0);
  if (n <= 0) return {};
  std::vector<unsigned short> buf(static_cast<size_t>(n) + 1, 0);
  int got = fn_->FPDFText_GetBoundedText(text_, left, top, right, bottom, buf.data(), n + 1);
  size_t len = got > 0 ? std::min(static_cast<size_t>(got), buf.size()) : 0;
  while (len > 0 && buf[len - 1] == 0) --len;  // the terminating NUL characters
  return utf16_to_utf8(buf.data(), len);
}

// ---- engine ----------------------------------------------------------------------------------

PdfEngine::PdfEngine(void* handle, Functions fn) : handle_(handle), fn_(fn) {}

PdfEngine::~PdfEngine() {
  fn_.FPDF_DestroyLibrary();
  dlclose(handle_);
}

std::string PdfEngine::last_error_text() const { return engine_error_text(fn_.FPDF_GetLastError()); }

Result<Document> PdfEngine::load_pdf_from_file(const std::string& path) const {
  auto src = std::make_unique<Document::FileSource>();
  src->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src->fd < 0) {
    return fail(Error::context("pdfium load_pdf_from_file", Error::io(IoError::from_errno(errno)), false));
  }
  struct stat st;
  if (::fstat(src->fd, &st) != 0) {
    return fail(Error::context("pdfium load_pdf_from_file", Error::io(IoError::from_errno(errno)), false));
  }
  src->access.m_FileLen = static_cast<unsigned long>(st.st_size);
  src->access.m_GetBlock = &Document::FileSource::get_block;
  src->access.m_Param = src.get();
  FPDF_DOCUMENT doc = fn_.FPDF_LoadCustomDocument(&src->access, nullptr);
  if (!doc) {
    return fail(Error::context("pdfium load_pdf_from_file", Error::msg(last_error_text())));
  }
  return Document(&fn_, doc, std::move(src));
}

Result<Document> PdfEngine::load_pdf_from_bytes(std::span<const std::uint8_t> bytes) const {
  FPDF_DOCUMENT doc = fn_.FPDF_LoadMemDocument64(bytes.data(), bytes.size(), nullptr);
  if (!doc) return fail(Error::msg(last_error_text()));
  return Document(&fn_, doc, nullptr);
}

std::optional<Page> PdfEngine::load_page(const Document& doc, int index) const {
  FPDF_PAGE p = fn_.FPDF_LoadPage(doc.handle(), index);
  if (!p) return std::nullopt;
  return Page(&fn_, p);
}

std::optional<TextPage> PdfEngine::load_text(const Page& page) const {
  FPDF_TEXTPAGE t = fn_.FPDFText_LoadPage(page.handle());
  if (!t) return std::nullopt;
  return TextPage(&fn_, t);
}

// ---- binding ---------------------------------------------------------------------------------

void set_resource_dir(std::filesystem::path dir) {
  auto& slot = resource_slot();
  std::lock_guard g(slot.m);
  if (!slot.dir) slot.dir = std::move(dir);
}

std::optional<std::filesystem::path> resource_dir() {
  auto& slot = resource_slot();
  std::lock_guard g(slot.m);
  return slot.dir;
}

std::vector<std::string> candidate_paths() { return {"/usr/local/lib/libpdfium.so", "/usr/lib/libpdfium.so"}; }

namespace detail {

BindSources process_sources() {
  BindSources s;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) s.exe_dir = exe.parent_path();
  s.resource_dir = resource_dir();
  if (const char* v = std::getenv("PDFIUM_DYNAMIC_LIB_PATH"); v && text::is_valid_utf8(v)) s.env_path = std::string(v);
  return s;
}

Result<std::unique_ptr<PdfEngine>> make_pdfium(const BindSources& src) {
  // 1. Application-local copies: the first that exists is the only one tried.
  if (src.exe_dir) {
    std::vector<std::filesystem::path> local;
    if (src.resource_dir) local.push_back(*src.resource_dir / "binaries" / "libpdfium.so");
    local.push_back(*src.exe_dir / "resources" / "binaries" / "libpdfium.so");
    local.push_back(*src.exe_dir / "libpdfium.so");
    for (const auto& cand : local) {
      if (!path_exists(cand)) continue;
      const std::string& p = cand.native();
      if (text::is_valid_utf8(p) && path_exists(cand)) {
        auto bound = bind(p);
        if (!bound) {
          return fail(Error::pdfium_unavailable(fmt::format("bundled PDFium at {} failed: {}", p, bound.error())));
        }
        return std::move(*bound);
      }
      break;
    }
  }
  // 2. The environment variable, bound as given.
  if (src.env_path) {
    auto bound = bind(*src.env_path);
    if (!bound) {
      return fail(Error::pdfium_unavailable(
          fmt::format("PDFIUM_DYNAMIC_LIB_PATH={} failed: {}", *src.env_path, bound.error())));
    }
    return std::move(*bound);
  }
  // 3. The dynamic loader's own search.
  std::string last = "PDFium not found on system path";
  if (src.system_loader) {
    if (auto bound = bind("libpdfium.so")) return std::move(*bound);
  }
  // 4. The fixed system locations.
  for (const auto& cand : src.fixed) {
    if (!path_exists(cand)) continue;
    auto bound = bind(cand);
    if (bound) return std::move(*bound);
    last = fmt::format("binding {} failed:\n  {}", cand, bound.error());
  }
  std::string list = "[";
  for (size_t i = 0; i < src.fixed.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + src.fixed[i] + "\"";
  }
  list += "]";
  return fail(Error::pdfium_unavailable(fmt::format(
      "PDFium binary not found.\nTried: $PDFIUM_DYNAMIC_LIB_PATH, system loader, {}.\n"
      "Install via README's \"PDFium binary\" section, then restart the app.\nLast error: {}",
      list, last)));
}

Status with_pdfium_from(const BindSources& sources, const std::function<Status(PdfEngine&)>& work) {
  std::lock_guard g(engine_lock());
  auto engine = make_pdfium(sources);
  if (!engine) return fail(std::move(engine.error()));
  Status st = work(**engine);
  engine->reset();  // released before the lock is let go
  return st;
}

}  // namespace detail

Status with_pdfium_status(const std::function<Status(PdfEngine&)>& work) {
  return detail::with_pdfium_from(detail::process_sources(), work);
}

bool is_loadable(const std::filesystem::path& path) { return detail::is_loadable_from(detail::process_sources(), path); }

bool detail::is_loadable_from(const BindSources& sources, const std::filesystem::path& path) {
  if (!text::is_valid_utf8(path.native())) return true;
  std::lock_guard g(engine_lock());
  auto engine = detail::make_pdfium(sources);
  if (!engine) {
    static std::once_flag logged;  // PDFIUM_BIND_ERR_LOGGED
    std::call_once(logged, [&] {
      log::error(kTarget,
                 "pdfium failed to load - PDF integrity checks, text and figure extraction are disabled until this is "
                 "fixed",
                 {{"error", engine.error().display()}});
    });
    return true;
  }
  bool ok = static_cast<bool>((*engine)->load_pdf_from_file(path.native()));
  engine->reset();
  return ok;
}

Status engine_status() {
  std::lock_guard g(engine_lock());
  auto engine = detail::make_pdfium(detail::process_sources());
  if (!engine) return std::unexpected(Error::msg(engine.error().display()));
  return {};
}

// ---- pages -----------------------------------------------------------------------------------

Result<std::vector<std::pair<double, double>>> page_sizes_blocking(const std::filesystem::path& path) {
  if (!text::is_valid_utf8(path.native())) return fail(Error::msg("non-UTF8 path: " + path.string()));
  return with_pdfium([&](PdfEngine& e) -> Result<std::vector<std::pair<double, double>>> {
    auto doc = e.load_pdf_from_file(path.native());
    if (!doc) return fail(std::move(doc.error()));
    std::vector<std::pair<double, double>> sizes;
    for (int i = 0;; ++i) {
      auto page = e.load_page(*doc, i);
      if (!page) break;
      float l = 0, b = 0, r = 0, t = 0;
      if (e.fn().FPDFPage_GetMediaBox(page->handle(), &l, &b, &r, &t)) {
        sizes.emplace_back(std::fabs(static_cast<double>(r) - l), std::fabs(static_cast<double>(t) - b));
      } else {
        sizes.emplace_back(page->width(), page->height());
      }
    }
    return sizes;
  });
}

Result<std::vector<std::pair<double, double>>> page_sizes(const std::filesystem::path& path) {
  auto r = runtime::run_blocking([path] { return page_sizes_blocking(path); });
  if (!r) return fail(std::move(r.error()));
  return std::move(*r);
}

namespace detail {

std::vector<std::uint8_t> encode_png_rgba(const std::uint8_t* rgba, int width, int height) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto put32 = [&](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  auto chunk = [&](const char type[4], const std::uint8_t* data, size_t len) {
    put32(static_cast<std::uint32_t>(len));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (len) out.insert(out.end(), data, data + len);
    uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(len + 4));
    put32(static_cast<std::uint32_t>(crc));
  };
  std::uint8_t ihdr[13] = {};
  auto be = [](std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
  };
  be(ihdr, static_cast<std::uint32_t>(width));
  be(ihdr + 4, static_cast<std::uint32_t>(height));
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 6;  // RGBA
  chunk("IHDR", ihdr, sizeof ihdr);
  const size_t row = static_cast<size_t>(width) * 4;
  std::vector<std::uint8_t> raw;
  raw.reserve((row + 1) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgba + static_cast<size_t>(y) * row, rgba + static_cast<size_t>(y + 1) * row);
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> z(zlen);
  if (compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) return {};
  chunk("IDAT", z.data(), zlen);
  chunk("IEND", nullptr, 0);
  return out;
}

}  // namespace detail

Status render_pages_blocking(const std::filesystem::path& path, float dpi, const PageSink& sink) {
  if (!text::is_valid_utf8(path.native())) return fail(Error::msg("non-UTF8 path: " + path.string()));
  return with_pdfium([&](PdfEngine& e) -> Status {
    auto doc = e.load_pdf_from_file(path.native());
    if (!doc) return fail(std::move(doc.error()));
    auto page = e.load_page(*doc, 0);
    if (!page) return {};
    const double scale = static_cast<double>(dpi) / 72.0;
    const int w = static_cast<int>(std::round(page->width() * scale));
    const int h = static_cast<int>(std::round(page->height() * scale));
    const auto& fn = e.fn();
    FPDF_BITMAP bmp = w > 0 && h > 0 ? fn.FPDFBitmap_CreateEx(w, h, PL_FPDFBitmap_BGRA, nullptr, 0) : nullptr;
    if (!bmp) {
      return fail(Error::context("pdfium render page 0",
                                 Error::msg(fmt::format("cannot create a {}x{} bitmap", w, h))));
    }
    fn.FPDFBitmap_FillRect(bmp, 0, 0, w, h, 0xFFFFFFFF);
    fn.FPDF_RenderPageBitmap(bmp, page->handle(), 0, 0, w, h, 0, PL_FPDF_ANNOT);
    const int stride = fn.FPDFBitmap_GetStride(bmp);
    const auto* buf = static_cast<const std::uint8_t*>(fn.FPDFBitmap_GetBuffer(bmp));
    std::vector<std::uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* src = buf + static_cast<size_t>(y) * stride;
      std::uint8_t* dst = rgba.data() + static_cast<size_t>(y) * w * 4;
      for (int x = 0; x < w; ++x) {
        dst[4 * x] = src[4 * x + 2];
        dst[4 * x + 1] = src[4 * x + 1];
        dst[4 * x + 2] = src[4 * x];
        dst[4 * x + 3] = src[4 * x + 3];
      }
    }
    fn.FPDFBitmap_Destroy(bmp);
    std::vector<std::uint8_t> png = detail::encode_png_rgba(rgba.data(), w, h);
    if (png.empty()) return fail(Error::context("png encode page 0", Error::msg("zlib compression failed")));
    return sink(std::move(png));
  });
}

Status render_pages_blocking(const std::filesystem::path& path, const std::filesystem::path& image_path, bool& wrote,
                             float dpi) {
  return render_pages_blocking(path, dpi, [&](std::vector<std::uint8_t> png) -> Status {
    auto w = pipeline::atomic::write_atomic_sync(
        image_path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    if (!w) return fail(Error::io(std::move(w.error())));
    wrote = true;
    return {};
  });
}

}  // namespace paperloom_core::pdf
