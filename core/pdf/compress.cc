/*
 * Shrinks PDFs by re-encoding their large 8-bit Flate images with PNG row filters and passing the
 * other objects through. optimize_pdf_bytes parses with libqpdf, turns away encrypted and signed
 * documents, rewrites the chosen images, and writes to memory. It then accepts the output if
 * enough was saved, page and object counts match, and pdfium agrees on the page count and, where
 * it can open the input, on the first page's text. Its result is an error, an empty optional when
 * there is nothing to gain, or a rewrite. The entry points that use a blocking worker first take a
 * permit from a process-wide gate.
 */
#include "core/pdf/compress.h"

#include <sched.h>
#include <sys/stat.h>
#include <libdeflate.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/pdf/pdf.h"
#include "core/pipeline/atomic.h"
#include "core/runtime.h"

namespace paperloom_core::pdf::compress {

namespace {

constexpr std::string_view kTarget = "paperloom_core::pdf::compress";
// As many pixels as a 500 by 500 image, which is taken; 499 by 500 is not.
constexpr std::int64_t kMinPixels = 250'000;
// Limits the decoded size of one image to 512 MiB. It is checked against the declared dimensions
// before any buffer is allocated for them.
constexpr std::uint64_t kMaxDecoded = 536'870'912;
// An image has to shrink by more than this: with 10,000 stored bytes, a result of 9,487 is used
// and one of 9,488 is not.
constexpr std::size_t kMinImageSaving = 512;
// The least the whole file must shrink by, 64 KiB; a saving of exactly that much is enough.
constexpr std::size_t kMinFileSaving = 65'536;
// Checked by optimize_file before it reads the file, so a larger one costs no more than a stat.
constexpr std::uint64_t kMaxFile = 536'870'912;
// Real page trees are a handful of levels deep (a million pages fit in six);
// this leaves room for odd writers and keeps libqpdf's recursion short.
constexpr std::size_t kMaxPageTreeDepth = 1000;

Error message(std::string text) { return Error::msg(std::move(text)); }

// ---- the gate: at most two recompressions at once in the process -------------------------

class Gate {
 public:
  // hardware_concurrency may return 0 when the number is unknown; one permit is then given, as
  // with none every acquire would wait forever.
  Gate() {
    unsigned n = std::thread::hardware_concurrency();
    permits_ = n == 0 ? 1 : std::min(n, 2u);
  }
  void acquire() {
    std::unique_lock l(m_);
    // The predicate is tested again after each wake-up, which covers spurious ones and a permit
    // taken by another thread in between.
    cv_.wait(l, [&] { return permits_ > 0; });
    --permits_;
  }
  void release() {
    {
      std::lock_guard l(m_);
      ++permits_;
    }
    // Notifies after the lock is gone, so the woken thread does not run straight into a held
    // mutex.
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  unsigned permits_;
};

// A function-local static is built on first use, and the language makes that construction
// thread-safe.
Gate& gate() {
  static Gate g;  // compress_gate::GATE
  return g;
}

// Holds one permit for the life of a scope. It can be given back early with release(), and `held`
// then keeps the destructor from returning it a second time and raising the limit. A copy would
// return it twice as well, so a Permit has to stay a plain local.
struct Permit {
  Permit() { gate().acquire(); }
  ~Permit() { release(); }
  void release() {
    if (held) gate().release();
    held = false;
  }
  bool held = true;
};

// ---- object model helpers ----------------------------------------------------------------

bool is_name(QPDFObjectHandle o, std::string_view n) { return o.isName() && o.getName() == n; }

// inflate_exact works on the stored bytes, so Flate must be the one filter, given as a name or as
// an array of one. A chain such as ASCII85 followed by Flate is refused.
bool sole_flate(QPDFObjectHandle dict) {
  QPDFObjectHandle f = dict.getKey("/Filter");
  if (f.isName()) return f.getName() == "/FlateDecode";
  if (f.isArray() && f.getArrayNItems() == 1) return is_name(f.getArrayItem(0), "/FlateDecode");
  return false;
}

// With a predictor the inflated data would be filtered rows and not plain samples. The key's
// presence is enough to refuse, whatever its value.
bool has_predictor(QPDFObjectHandle dict) {
  QPDFObjectHandle p = dict.getKey("/DecodeParms");
  if (p.isDictionary()) return p.hasKey("/Predictor");
  if (p.isArray()) {
    for (int i = 0; i < p.getArrayNItems(); ++i) {
      QPDFObjectHandle e = p.getArrayItem(i);
      if (e.isDictionary() && e.hasKey("/Predictor")) return true;
    }
  }
  return false;
}

// The number of colour components, which at 8 bits each is also the bytes per pixel that the row
// filters need. Indexed, Separation and other spaces not listed here give nothing, and the image
// is then skipped.
std::optional<std::uint8_t> components(QPDFObjectHandle cs) {
  if (cs.isName()) {
    const std::string n = cs.getName();
    if (n == "/DeviceGray" || n == "/G" || n == "/CalGray") return 1;
    if (n == "/DeviceRGB" || n == "/RGB" || n == "/CalRGB") return 3;
    if (n == "/DeviceCMYK" || n == "/CMYK") return 4;
    return std::nullopt;
  }
  if (cs.isArray() && cs.getArrayNItems() >= 1) {
    QPDFObjectHandle first = cs.getArrayItem(0);
    if (is_name(first, "/CalGray")) return 1;
    if (is_name(first, "/CalRGB")) return 3;
    if (is_name(first, "/ICCBased") && cs.getArrayNItems() >= 2) {
      // An ICC-based space states its component count in the profile stream's /N; values other
      // than 1, 3 and 4 are refused.
      QPDFObjectHandle icc = cs.getArrayItem(1);
      if (icc.isStream()) {
        QPDFObjectHandle n = icc.getDict().getKey("/N");
        if (n.isInteger()) {
          long long v = n.getIntValue();
          if (v == 1 || v == 3 || v == 4) return static_cast<std::uint8_t>(v);
        }
      }
    }
  }
  return std::nullopt;
}

// Treats a value held in another object as missing, so the image is passed over instead of the
// reference being followed.
std::optional<std::int64_t> direct_int(QPDFObjectHandle dict, const char* key) {
  if (!dict.hasKey(key)) return std::nullopt;
  QPDFObjectHandle v = dict.getKey(key);
  if (v.isIndirect() || !v.isInteger()) return std::nullopt;
  return v.getIntValue();
}

// Counts the objects expected to survive a rewrite. Cross-reference streams, object streams and
// the linearization dictionary describe the file's layout and are made anew or dropped by the
// writer, so counting them would make the later comparison fail without any loss.
std::size_t writable_object_count(QPDF& q) {
  std::size_t n = 0;
  for (QPDFObjectHandle& o : q.getAllObjects()) {
    QPDFObjectHandle dict = o.isStream() ? o.getDict() : o;
    if (dict.isDictionary()) {
      QPDFObjectHandle t = dict.getKey("/Type");
      if (is_name(t, "/XRef") || is_name(t, "/Linearized") || is_name(t, "/ObjStm")) continue;
    }
    ++n;
  }
  return n;
}

// A signature anywhere in an object's direct content.
bool carries_signature(QPDFObjectHandle o, int depth = 0) {
  if (depth > 32) return false;
  if (o.isStream()) return carries_signature(o.getDict(), depth + 1);
  if (o.isDictionary()) {
    if (o.hasKey("/ByteRange") || o.hasKey("/SigFlags")) return true;
    QPDFObjectHandle ft = o.getKey("/FT");
    if (!ft.isIndirect() && is_name(ft, "/Sig")) return true;
    for (const auto& key : o.getKeys()) {
      QPDFObjectHandle v = o.getKey(key);
      // References are not followed: the caller runs this on each object of the document, so their
      // targets get their own turn. This also keeps reference loops from being walked.
      if (!v.isIndirect() && carries_signature(v, depth + 1)) return true;
    }
    return false;
  }
  if (o.isArray()) {
    for (int i = 0; i < o.getArrayNItems(); ++i) {
      QPDFObjectHandle v = o.getArrayItem(i);
      if (!v.isIndirect() && carries_signature(v, depth + 1)) return true;
    }
  }
  return false;
}

// Picks images whose stored bytes can be read as plain 8-bit samples; anything unusual leads to a
// skip. The dimensions are just what the dictionary claims, and recode later holds them against
// the real data.
std::vector<detail::ImageCandidate> select_candidates(QPDF& q) {
  std::vector<detail::ImageCandidate> out;
  for (QPDFObjectHandle& o : q.getAllObjects()) {
    if (!o.isStream()) continue;
    QPDFObjectHandle d = o.getDict();
    QPDFObjectHandle subtype = d.getKey("/Subtype");
    if (subtype.isIndirect() || !is_name(subtype, "/Image")) continue;
    if (d.hasKey("/Type") && !is_name(d.getKey("/Type"), "/XObject")) continue;
    // /F and its companions mean that the samples live in an external file, not in this stream.
    if (d.hasKey("/F") || d.hasKey("/FFilter") || d.hasKey("/FDecodeParms")) continue;
    if (d.hasKey("/ImageMask")) {
      QPDFObjectHandle m = d.getKey("/ImageMask");
      // A stencil mask has one bit per pixel and no colour space, so the byte-wise filters do not
      // apply.
      if (!m.isIndirect() && m.isBool() && m.getBoolValue()) continue;
    }
    if (!sole_flate(d) || has_predictor(d)) continue;
    auto bpc = direct_int(d, "/BitsPerComponent");
    if (!bpc || *bpc != 8) continue;
    auto w = direct_int(d, "/Width");
    auto h = direct_int(d, "/Height");
    if (!w || !h || *w <= 0 || *h <= 0) continue;
    std::int64_t pixels = 0;
    // If the product overflows, the image is not small and stays on the list; recode then refuses
    // it through its own overflow and size checks.
    if (!__builtin_mul_overflow(*w, *h, &pixels) && pixels < kMinPixels) continue;
    if (!d.hasKey("/ColorSpace")) continue;
    auto comps = components(d.getKey("/ColorSpace"));
    if (!comps) continue;
    // Keeps object and generation numbers instead of handles, so rewrite_all looks each object up
    // again.
    out.push_back({static_cast<std::uint32_t>(o.getObjectID()), static_cast<std::uint16_t>(o.getGeneration()), *w, *h,
                   *comps});
  }
  return out;
}

// Inflates a zlib stream that must give exactly `expected` bytes (an image's
// samples): nothing when it gives more or fewer, or is damaged. Bytes after the
// stream's end (a line end before "endstream") are left alone.
std::optional<std::string> inflate_exact(const unsigned char* data, std::size_t len, std::size_t expected) {
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  std::unique_ptr<libdeflate_decompressor, Free> d(libdeflate_alloc_decompressor());
  if (!d) return std::nullopt;
  std::string out;
  std::size_t got = 0;
  libdeflate_result rc = LIBDEFLATE_BAD_DATA;
  // Avoids zero-filling a buffer that is about to be overwritten. The lambda's return value
  // becomes the string's length, so a failed decode leaves it empty.
  out.resize_and_overwrite(expected, [&](char* buf, std::size_t n) {
    std::size_t used = 0;
    rc = libdeflate_zlib_decompress_ex(d.get(), data, len, buf, n, &used, &got);
    return rc == LIBDEFLATE_SUCCESS ? got : 0;
  });
  // Because the actual length is asked for, libdeflate reports success on short output too, so it
  // is compared here. Output longer than the buffer already comes back as an error.
  if (rc != LIBDEFLATE_SUCCESS || got != expected) return std::nullopt;
  return out;
}

// libdeflate, not zlib, for the re-encoded images: the same zlib format in a
// fraction of the time. Filtered samples are repetitive, and zlib's level 9 walks
// its longest hash chains at nearly every byte (ten times its time over the same
// samples unfiltered); libdeflate's level 5, over rows filtered the way that
// suits the image, comes within a few percent of that size.
constexpr int kDeflateLevel = 5;
// Row filterings are ranked on a sample at the same level: the ranking a
// quicker level gives is not always the whole image's.
constexpr int kSampleLevel = kDeflateLevel;
// Four bands of eight rows make 32 sampled rows, plus a context row for each band that does not
// begin at the top.
constexpr std::size_t kSampleBands = 4;
constexpr std::size_t kSampleRows = 8;

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

Compressor compressor(int level) { return Compressor(libdeflate_alloc_compressor(level)); }

// The bound is the largest size the compressor can need for this input. A return of 0 means
// failure and leaves the string empty, which becomes an empty optional, as does a compressor that
// could not be allocated.
std::optional<std::string> deflate_with(libdeflate_compressor* c, std::string_view in) {
  if (c == nullptr) return std::nullopt;
  std::string out;
  out.resize_and_overwrite(libdeflate_zlib_compress_bound(c, in.size()), [&](char* buf, std::size_t n) {
    return libdeflate_zlib_compress(c, in.data(), in.size(), buf, n);
  });
  if (out.empty()) return std::nullopt;
  return out;
}

// Which row filtering deflates the image smallest, judged on a few bands of rows
// spread over it: the cheapest filter per row, or one filter for every row. A
// single filter often wins on photographs, as like residuals repeat from row to
// row; which one depends on the picture.
int choose_filter(std::string_view raw, std::size_t row_len, std::size_t height, std::size_t bpp) {
  std::string sample_raw;
  std::vector<std::size_t> band_rows;  // rows of each band, its context row included
  const std::size_t rows = std::min(kSampleRows, height);
  for (std::size_t b = 0; b < kSampleBands; ++b) {
    // Centres the bands in equal quarters of the image: at 1000 rows they begin at 124, 372, 620
    // and 868. With eight rows or fewer each start is 0, and the same rows are sampled four times.
    std::size_t start = (height - rows) * (2 * b + 1) / (2 * kSampleBands);
    const std::size_t context = start > 0 ? 1 : 0;  // the row above, for Up, Average and Paeth
    start -= context;
    sample_raw.append(raw.substr(start * row_len, (rows + context) * row_len));
    band_rows.push_back(rows + context);
  }
  auto c = compressor(kSampleLevel);
  int best = detail::kPerRowFilter;
  std::size_t best_size = std::numeric_limits<std::size_t>::max();
  // The per-row choice is tried first and a later filter must be strictly smaller, so ties stay
  // with it. It is also the answer when no sample could be deflated.
  for (int type : {detail::kPerRowFilter, 1, 2, 3, 4}) {
    std::string filtered;
    std::size_t at = 0;
    for (std::size_t n : band_rows) {
      std::string band = detail::png_filter(sample_raw.substr(at * row_len, n * row_len), row_len, n, bpp, type);
      // A band's context row only primes the filter of the row below it.
      const std::size_t skip = n > rows ? row_len + 1 : 0;
      filtered.append(band, skip, std::string::npos);
      at += n;
    }
    auto packed = deflate_with(c.get(), filtered);
    if (packed && packed->size() < best_size) {
      best = type;
      best_size = packed->size();
    }
  }
  return best;
}

// What replaces an image's stored bytes.
struct Recoded {
  std::string packed;
};

// The pure part of an image's rewrite, touching no object of the document: the
// stored stream inflated, PNG-filtered (checked to round-trip) and deflated.
std::optional<Recoded> recode(const detail::ImageCandidate& c, const Buffer& raw) {
  std::uint64_t row = 0, expected = 0;
  // One byte per component, so width times components is the row length. Both products are
  // checked, since the dimensions come straight from the document.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(c.width), static_cast<std::uint64_t>(c.components), &row)) {
    return std::nullopt;
  }
  if (__builtin_mul_overflow(row, static_cast<std::uint64_t>(c.height), &expected)) return std::nullopt;
  if (expected == 0 || expected > kMaxDecoded) return std::nullopt;
  const std::size_t old_len = raw.getSize();
  auto inflated = inflate_exact(raw.getBuffer(), old_len, expected);
  if (!inflated || inflated->size() != expected) return std::nullopt;
  const auto height = static_cast<std::size_t>(c.height);
  std::string filtered = detail::filter_for_deflate(*inflated, row, height, c.components);
  auto back = detail::png_unfilter(filtered, row, static_cast<std::size_t>(c.height), c.components);
  // The filtered rows are undone and compared with the samples before anything is replaced, so a
  // mistake in a filter costs a skipped image and not a changed picture.
  if (filtered.size() != static_cast<std::size_t>(c.height) * (row + 1) || !back || *back != *inflated) {
    log::warn(kTarget, "pdf compress: filtered image did not round-trip; skipping",
              {{"width", std::to_string(c.width)}, {"height", std::to_string(c.height)}});
    return std::nullopt;
  }
  // The samples and their second copy are freed before deflating. Each can be as large as
  // kMaxDecoded, and two workers may be here at once.
  inflated->clear();
  inflated->shrink_to_fit();
  back.reset();
  auto packed = detail::deflate_image(filtered);
  if (!packed || !(packed->size() + kMinImageSaving < old_len)) return std::nullopt;
  return Recoded{std::move(*packed)};
}

// Describes the new data to readers: predictor 15 means PNG rows that each name their filter in a
// leading byte, so it fits both one filter for all rows and a mixture. /Columns counts pixels, not
// bytes. Without these entries a reader would take the filter bytes for samples.
void store(QPDFObjectHandle& o, const detail::ImageCandidate& c, std::string packed) {
  QPDFObjectHandle parms = QPDFObjectHandle::newDictionary();
  parms.replaceKey("/Predictor", QPDFObjectHandle::newInteger(15));
  parms.replaceKey("/Colors", QPDFObjectHandle::newInteger(c.components));
  parms.replaceKey("/Columns", QPDFObjectHandle::newInteger(c.width));
  parms.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
  o.replaceStreamData(packed, QPDFObjectHandle::newName("/FlateDecode"), parms);
}

// How many images are re-encoded side by side: level-9 deflate of filtered
// samples is nearly all of a rewrite's time, and the images are independent.
// At most two, and no more than the cores this process may run on.
std::size_t recode_workers(std::size_t images) {
  std::size_t cores = std::thread::hardware_concurrency();
  cpu_set_t set;
  // The affinity mask may allow fewer cores than the machine has, as under a container's CPU set.
  // If the call fails, the count from hardware_concurrency stands.
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&set));
  // The lower bound of 1 covers an unknown core count and an empty list; that one worker is the
  // calling thread.
  return std::clamp<std::size_t>(std::min<std::size_t>(cores, images), 1, 2);
}

// Re-encodes the candidates, the document touched by one thread at a time (the
// object model is not thread-safe) and the images' own work spread over a
// worker or two, each holding one image at a time; the number rewritten. What
// the document throws reaches the caller as it would from one thread.
std::uint64_t rewrite_all(QPDF& q, const std::vector<detail::ImageCandidate>& candidates) {
  std::mutex doc;
  std::size_t next = 0;
  std::uint64_t rewritten = 0;
  // Holds what the document threw, guarded by `doc` like the index and the count. Once it is set,
  // workers take no more images and store no more results.
  std::exception_ptr thrown;
  auto work = [&] {
    for (;;) {
      const detail::ImageCandidate* c = nullptr;
      QPDFObjectHandle o;
      std::shared_ptr<Buffer> raw;
      {
        // Claiming an index and fetching the object and its bytes share one lock, so no image goes
        // to two workers and libqpdf sees one thread at a time.
        std::lock_guard held(doc);
        if (thrown || next >= candidates.size()) return;
        c = &candidates[next++];
        try {
          o = q.getObjectByID(static_cast<int>(c->object), c->generation);
        } catch (...) {
          thrown = std::current_exception();
          return;
        }
        if (!o.isStream()) continue;
        try {
          raw = o.getRawStreamData();
        } catch (const std::exception&) {
          continue;  // an unreadable stream is left as it is
        }
      }
      // Runs without the lock, on the raw bytes and the candidate's numbers; this is the part that
      // gains from a second thread.
      auto recoded = recode(*c, *raw);
      std::lock_guard held(doc);
      raw.reset();
      // A failure in the other worker means that the caller will get an exception, so a result
      // finished after it is dropped.
      if (!recoded || thrown) continue;
      try {
        store(o, *c, std::move(recoded->packed));
        ++rewritten;
      } catch (...) {
        thrown = std::current_exception();
      }
    }
  };
  const std::size_t workers = recode_workers(candidates.size());
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is a worker itself; with one worker no thread is
  // created.
  for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  // The threads use this function's locals by reference, so all are joined before an exception is
  // passed on.
  for (auto& t : threads) t.join();
  if (thrown) std::rethrow_exception(thrown);
  return rewritten;
}

// Each failure gives an empty string, so a page that cannot be read before or after the rewrite
// compares as equal.
std::string first_page_text(const PdfEngine& e, const Document& doc) {
  if (doc.page_count() < 1) return {};
  auto page = e.load_page(doc, 0);
  if (!page) return {};
  auto layer = e.load_text(*page);
  if (!layer) return {};
  return layer->bounded_text(0, 0, page->width(), page->height());
}

// Has a second PDF library judge the output. It must open there with the page count libqpdf found,
// and the first page's text must match the input's; an input that pdfium itself cannot open is not
// held against the rewrite.
Status engine_check(std::string_view input, const std::string& output, std::size_t pages) {
  return with_pdfium([&](PdfEngine& e) -> Status {
    auto rewritten = e.load_pdf_from_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(output.data()), output.size()));
    if (!rewritten) return fail(message("pdf compress: pdfium rejected the rewrite: " + rewritten.error().display()));
    // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
    // number.
    if (static_cast<std::size_t>(std::max(0, rewritten->page_count())) != pages) {
      return fail(message("pdf compress: pdfium page count changed"));
    }
    auto original = e.load_pdf_from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    if (!original) return {};  // nothing to compare with
    if (first_page_text(e, *original) != first_page_text(e, *rewritten)) {
      return fail(message("pdf compress: first-page text changed"));
    }
    return {};
  });
}

// Size and modification time, to the nanosecond. optimize_file takes one before reading and one
// before writing, and treats any difference as a newer file.
struct FileStamp {
  std::uint64_t len = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
  bool operator==(const FileStamp&) const = default;
};

Result<FileStamp> file_stamp(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    return fail(message(fmt::format("pdf compress: stat {}: {}", p.string(), IoError::from_errno(errno).display())));
  }
  FileStamp s;
  s.len = static_cast<std::uint64_t>(st.st_size);
  s.mtime = std::make_pair(static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec));
  return s;
}

// How deep the page tree goes, found without recursion: libqpdf walks the tree
// (pages, inherited attributes) by recursion, so a crafted file with a tree tens
// of thousands of levels deep overflows the stack inside it. Stops counting past
// `limit`; a node met twice (a loop) is not followed again.
std::size_t page_tree_depth(QPDF& q, std::size_t limit) {
  QPDFObjectHandle pages = q.getRoot().getKey("/Pages");
  if (!pages.isDictionary()) return 0;
  std::vector<std::pair<QPDFObjectHandle, std::size_t>> todo{{pages, 1}};
  std::set<QPDFObjGen> seen;
  std::size_t deepest = 0;
  while (!todo.empty()) {
    auto [node, depth] = std::move(todo.back());
    todo.pop_back();
    deepest = std::max(deepest, depth);
    // The depth is counted before a repeated node is dropped, and the walk ends as soon as the
    // limit is passed. The root counts as 1, so a tree whose pages hang directly from it has depth
    // 2.
    if (deepest > limit) return deepest;
    // Only indirect nodes need remembering, because a loop has to pass through a reference.
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) continue;
    const int n = kids.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      QPDFObjectHandle kid = kids.getArrayItem(i);
      if (kid.isDictionary()) todo.emplace_back(std::move(kid), depth + 1);
    }
  }
  return deepest;
}

// The page tree's depth is checked before a caller can ask for the pages, the step that recurses.
// libqpdf reads from the given buffer without owning it, so the bytes must outlive the returned
// object. Failures are thrown, and callers turn them into errors.
std::unique_ptr<QPDF> parse(std::string_view bytes, const char* name) {
  auto q = std::make_unique<QPDF>();
  q->setSuppressWarnings(true);
  q->processMemoryFile(name, bytes.data(), bytes.size());
  if (page_tree_depth(*q, kMaxPageTreeDepth) > kMaxPageTreeDepth) {
    throw std::runtime_error(fmt::format("its page tree is nested deeper than {} levels", kMaxPageTreeDepth));
  }
  return q;
}

// ---- PNG row filters ---------------------------------------------------------------------

int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// The prediction of filter `Type` from the byte to the left (a), above (b) and above-left (c).
template <int Type>
int predict(int a, int b, int c) {
  // The formula is chosen at compile time, so the row loops have no branch on the filter type. The
  // average is taken on ints, where a sum of up to 510 does not wrap.
  if constexpr (Type == 0) return 0;
  else if constexpr (Type == 1) return a;
  else if constexpr (Type == 2) return b;
  else if constexpr (Type == 3) return (a + b) >> 1;
  else return paeth(a, b, c);
}

// One row through filter `Type` (`up` the row above, zeros for the first), and
// back. Each filter its own loop: a row is millions of bytes in a large image.
template <int Type>
void filter_row(const unsigned char* cur, const unsigned char* up, unsigned char* dst, std::size_t row_len,
                std::size_t bpp) {
  const std::size_t lead = std::min(bpp, row_len);
  // The first pixel has nothing to its left, so a and c are 0. Differences wrap modulo 256 and
  // lose nothing: 3 - 250 is stored as 9, and 9 + 250 comes back as 3.
  for (std::size_t i = 0; i < lead; ++i) dst[i] = static_cast<unsigned char>(cur[i] - predict<Type>(0, up[i], 0));
  for (std::size_t i = lead; i < row_len; ++i) {
    dst[i] = static_cast<unsigned char>(cur[i] - predict<Type>(cur[i - bpp], up[i], up[i - bpp]));
  }
}

// The left neighbour is read from `cur`, the row being rebuilt, so the bytes must be restored from
// left to right and `up` must already be a restored row.
template <int Type>
void unfilter_row(const unsigned char* src, const unsigned char* up, unsigned char* cur, std::size_t row_len,
                  std::size_t bpp) {
  const std::size_t lead = std::min(bpp, row_len);
  for (std::size_t i = 0; i < lead; ++i) cur[i] = static_cast<unsigned char>(src[i] + predict<Type>(0, up[i], 0));
  for (std::size_t i = lead; i < row_len; ++i) {
    cur[i] = static_cast<unsigned char>(src[i] + predict<Type>(cur[i - bpp], up[i], up[i - bpp]));
  }
}

using RowFn = void (*)(const unsigned char*, const unsigned char*, unsigned char*, std::size_t, std::size_t);
// Indexed by the PNG filter number, the same value that is written as a row's leading byte.
constexpr RowFn kFilterRow[5] = {filter_row<0>, filter_row<1>, filter_row<2>, filter_row<3>, filter_row<4>};
constexpr RowFn kUnfilterRow[5] = {unfilter_row<0>, unfilter_row<1>, unfilter_row<2>, unfilter_row<3>,
                                   unfilter_row<4>};

}  // namespace

namespace detail {

// Each row comes out as one filter byte and row_len data bytes, so the result has height *
// (row_len + 1) bytes. Types 0 to 4 use that filter throughout; any other value, such as
// kPerRowFilter, chooses for each row. `raw` must hold height * row_len bytes.
std::string png_filter(std::string_view raw, std::size_t row_len, std::size_t height, std::size_t bpp, int type) {
  std::string out;
  out.resize(height * (row_len + 1));
  std::vector<unsigned char> zero(row_len, 0);
  const auto* data = reinterpret_cast<const unsigned char*>(raw.data());
  if (type >= 0 && type <= 4) {
    for (std::size_t y = 0; y < height; ++y) {
      auto* dst = reinterpret_cast<unsigned char*>(out.data() + y * (row_len + 1));
      dst[0] = static_cast<unsigned char>(type);
      kFilterRow[type](data + y * row_len, y ? data + (y - 1) * row_len : zero.data(), dst + 1, row_len, bpp);
    }
    return out;
  }
  // Five candidate rows, allocated once.
  std::array<std::vector<unsigned char>, 5> cand;
  for (auto& c : cand) c.resize(row_len);
  for (std::size_t y = 0; y < height; ++y) {
    const unsigned char* cur = data + y * row_len;
    const unsigned char* up = y ? data + (y - 1) * row_len : zero.data();
    std::array<std::uint64_t, 5> cost{};
    for (std::size_t i = 0; i < row_len; ++i) {
      const int x = cur[i];
      const int a = i >= bpp ? cur[i - bpp] : 0;
      const int b = up[i];
      const int c = i >= bpp ? up[i - bpp] : 0;
      const int pred = paeth(a, b, c);
      const unsigned char v[5] = {static_cast<unsigned char>(x), static_cast<unsigned char>(x - a),
                                  static_cast<unsigned char>(x - b), static_cast<unsigned char>(x - ((a + b) >> 1)),
                                  static_cast<unsigned char>(x - pred)};
      for (int f = 0; f < 5; ++f) {
        cand[f][i] = v[f];
        // Residuals are weighed as signed bytes, so 255 counts as -1 and costs 1. The smallest sum
        // is the usual PNG estimate of which row will deflate best, found without deflating.
        cost[f] += static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<signed char>(v[f]))));
      }
    }
    int best = 0;
    for (int f = 1; f < 5; ++f) {
      // A tie goes to the lower filter number.
      if (cost[f] < cost[best]) best = f;
    }
    char* dst = out.data() + y * (row_len + 1);
    dst[0] = static_cast<char>(best);
    std::copy(cand[best].begin(), cand[best].end(), reinterpret_cast<unsigned char*>(dst + 1));
  }
  return out;
}

// The type is judged on sampled rows and then applied to the whole image, so just one full
// filtering is made.
std::string filter_for_deflate(std::string_view raw, std::size_t row_len, std::size_t height, std::size_t bpp) {
  return png_filter(raw, row_len, height, bpp, choose_filter(raw, row_len, height, bpp));
}

std::optional<std::string> deflate_image(std::string_view filtered) {
  return deflate_with(compressor(kDeflateLevel).get(), filtered);
}

// The reverse of png_filter, used by recode as its proof. A wrong total length or a filter byte
// above 4 gives an empty optional, so the function table is not read out of range.
std::optional<std::string> png_unfilter(std::string_view filtered, std::size_t row_len, std::size_t height,
                                        std::size_t bpp) {
  if (filtered.size() != height * (row_len + 1)) return std::nullopt;
  std::string out(height * row_len, '\0');
  const std::vector<unsigned char> zero(row_len, 0);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* f = reinterpret_cast<const unsigned char*>(filtered.data());
  for (std::size_t y = 0; y < height; ++y) {
    const unsigned char type = f[y * (row_len + 1)];
    if (type > 4) return std::nullopt;
    // The row above is taken from the output, not from the filtered input, which is why rows are
    // restored from the top down.
    kUnfilterRow[type](f + y * (row_len + 1) + 1, y ? o + (y - 1) * row_len : zero.data(), o + y * row_len, row_len,
                       bpp);
  }
  return out;
}

// Parses and selects without changing anything. The candidates are plain numbers, so they stay
// valid after the document is gone.
Result<std::vector<ImageCandidate>> list_candidates(std::string_view pdf) {
  try {
    auto q = parse(pdf, "input");
    return select_candidates(*q);
  } catch (const std::exception& e) {
    return fail(message(std::string("pdf compress: parse failed: ") + e.what()));
  }
}

// Rewrites a file in place if it stays unchanged meanwhile. An empty optional covers a file that
// is too large, one with nothing to gain and one that changed during the work. The callback may be
// null; it runs between the rewrite and the second stamp, where a change to the file is still
// noticed.
Result<std::optional<CompressStats>> optimize_file(const std::filesystem::path& path,
                                                   const std::function<void()>& before_second_stamp) {
  auto s1 = file_stamp(path);
  if (!s1) return fail(std::move(s1.error()));
  if (s1->len > kMaxFile) {
    log::debug(kTarget, "pdf compress: file too large; skipping",
               {{"path", path.string()}, {"bytes", std::to_string(s1->len)}});
    return std::optional<CompressStats>{};
  }
  std::string bytes;
  {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      return fail(message(fmt::format("pdf compress: read {}: {}", path.string(), IoError::from_errno(errno).display())));
    }
    // Reads as many bytes as the first stamp gave. A file that has since become shorter fails the
    // read, and one that has grown is caught by the second stamp.
    bytes.resize(s1->len);
    f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (f.gcount() != static_cast<std::streamsize>(bytes.size())) {
      // A short read at the end of a file need not set errno, so EIO stands in for 0.
      return fail(message(fmt::format("pdf compress: read {}: {}", path.string(),
                                      IoError::from_errno(errno ? errno : EIO).display())));
    }
  }
  auto r = optimize_pdf_bytes(bytes);
  if (!r) return fail(std::move(r.error()));
  if (!*r) return std::optional<CompressStats>{};
  if (before_second_stamp) before_second_stamp();
  auto s2 = file_stamp(path);
  if (!s2) return fail(std::move(s2.error()));
  if (!(*s2 == *s1)) {
    log::info(kTarget, "pdf compress: file changed underneath us; keeping the newer copy", {{"path", path.string()}});
    return std::optional<CompressStats>{};
  }
  auto w = pipeline::atomic::write_atomic_sync(path, (*r)->bytes);
  if (!w) return fail(message(fmt::format("pdf compress: write {}: {}", path.string(), w.error().display())));
  return (*r)->stats;
}

}  // namespace detail

Result<std::optional<Rewrite>> optimize_pdf_bytes(std::string_view input) {
  std::unique_ptr<QPDF> q;
  try {
    q = parse(input, "input");
  } catch (const std::exception& e) {
    return fail(message(std::string("pdf compress: parse failed: ") + e.what()));
  }
  std::size_t pages = 0, objects = 0;
  std::uint64_t images = 0;
  std::string out;
  try {
    if (q->getTrailer().hasKey("/Encrypt") || q->isEncrypted()) return std::optional<Rewrite>{};
    auto all = q->getAllObjects();
    if (all.empty()) return std::optional<Rewrite>{};
    for (QPDFObjectHandle& o : all) {
      // A signed document is never rewritten: a signature dictionary, a signature
      // field or the AcroForm's signature flags anywhere mean hands off.
      if (o.isDictionary() && is_name(o.getKey("/Type"), "/Sig")) return std::optional<Rewrite>{};
      if (carries_signature(o)) return std::optional<Rewrite>{};
    }
    // The baseline for the later checks. libqpdf may repair the page tree while listing pages, for
    // instance by giving a direct page its own object, so objects are counted after this call.
    pages = QPDFPageDocumentHelper(*q).getAllPages().size();
    objects = writable_object_count(*q);

    images = rewrite_all(*q, select_candidates(*q));
    if (images == 0) return std::optional<Rewrite>{};
  } catch (const std::exception& e) {
    return fail(message(std::string("pdf compress: parse failed: ") + e.what()));
  }
  try {
    QPDFWriter w(*q);
    w.setOutputMemory();
    // Pass-through settings: only the re-encoded images change.
    w.setCompressStreams(false);
    w.setDecodeLevel(qpdf_dl_none);
    w.setRecompressFlate(false);
    w.setObjectStreamMode(qpdf_o_preserve);
    // Unreferenced objects would otherwise be left out, and the object count below would no longer
    // match.
    w.setPreserveUnreferencedObjects(true);
    w.setLinearization(false);
    w.write();
    auto buf = w.getBufferSharedPointer();
    out.assign(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  } catch (const std::exception& e) {
    return fail(message(std::string("pdf compress: save failed: ") + e.what()));
  }
  // The document is no longer needed and is freed before the output is parsed into a second one.
  q.reset();
  // The margin is added to the output size instead of being taken from a difference, which would
  // wrap round if the output had grown.
  if (out.size() + kMinFileSaving > input.size()) return std::optional<Rewrite>{};
  try {
    auto again = parse(out, "rewrite");
    if (QPDFPageDocumentHelper(*again).getAllPages().size() != pages) {
      return fail(message("pdf compress: output page count changed"));
    }
    if (writable_object_count(*again) != objects) return fail(message("pdf compress: output lost objects"));
  } catch (const std::exception& e) {
    return fail(message(std::string("pdf compress: output failed to reparse: ") + e.what()));
  }
  if (Status st = engine_check(input, out, pages); !st) return fail(std::move(st.error()));
  Rewrite r;
  // Takes the size of `out` before the next line moves it away.
  r.stats = {input.size(), out.size(), images};
  r.bytes = std::move(out);
  return std::optional<Rewrite>(std::move(r));
}

// Compression is optional here: on an error, or with nothing to gain, the caller gets its own
// bytes back with no stats, and the error is just logged.
std::pair<std::string, std::optional<CompressStats>> optimize_or_keep(std::string input) {
  auto r = optimize_pdf_bytes(input);
  if (!r) {
    log::debug(kTarget, "pdf compress: skipped", {{"error", r.error().display()}});
    return {std::move(input), std::nullopt};
  }
  if (!*r) return {std::move(input), std::nullopt};
  const CompressStats s = (*r)->stats;
  log::info(kTarget, "pdf compress: shrank on import",
            {{"original", std::to_string(s.original)}, {"new", std::to_string(s.new_bytes)},
             {"images", std::to_string(s.images)}});
  // Swapping with an empty string frees the original's memory at once; clear() would keep its
  // capacity.
  std::string().swap(input);
  return {std::move((*r)->bytes), s};
}

// Runs on the calling thread and takes no permit, so the limit of the gate does not cover direct
// calls.
Result<std::optional<CompressStats>> optimize_pdf_file_blocking(const std::filesystem::path& path) {
  return detail::optimize_file(path, nullptr);
}

// Waits at the gate before handing over the work and keeps the permit until it returns, so the
// file's reading and writing are covered too.
Result<std::optional<CompressStats>> optimize_pdf_file(const std::filesystem::path& path) {
  Permit permit;
  auto r = runtime::run_blocking([path] { return optimize_pdf_file_blocking(path); });
  // The outer result tells whether the worker ran to its end; the inner one, returned below, is
  // the outcome of the rewrite itself.
  if (!r) return fail(message("pdf compress: worker panicked: " + r.error().display()));
  return std::move(*r);
}

// Writes the PDF whether or not it could be shrunk, since optimize_or_keep falls back to the
// original bytes. A failure of the worker itself returns before anything is written.
IoResult<void> write_pdf_atomic(const std::filesystem::path& path, std::string bytes) {
  Permit permit;
  auto r = runtime::run_blocking([b = std::move(bytes)]() mutable { return optimize_or_keep(std::move(b)); });
  permit.release();  // the permit covers the CPU work only
  if (!r) return std::unexpected(IoError::other("pdf compress: worker failed: " + r.error().display()));
  return pipeline::atomic::write_atomic(path, r->first);
}

}  // namespace paperloom_core::pdf::compress
