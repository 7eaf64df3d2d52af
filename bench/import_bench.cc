// Paper import against a local fake arXiv: 200 arXiv imports and 200 local-PDF
// imports of a 1 MB PDF (200 files of their own, each picked in the file dialog
// as the user picks one), each set beside a floor measured in the same run (the
// same download through the shared client plus an atomic write of its bytes; a
// copy of the file). The limiter runs on a fake clock so nothing waits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fetch/arxiv.h"
#include "core/fetch/arxiv_limiter.h"
#include "core/fetch/http_client.h"
#include "core/fetch/manual.h"
#include "core/fs/scope.h"
#include "core/net/endpoints.h"
#include "core/pipeline/atomic.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using paperloom_testing::FakeHttpServer;

constexpr int kRuns = 200;

struct Stats {
  double median_ms = 0, p99_ms = 0;
};

Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Stats s;
  s.median_ms = ms[ms.size() / 2];
  s.p99_ms = ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.99))];
  return s;
}

template <class F>
double time_ms(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string feed(const std::string& id) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">
<entry><id>http://arxiv.org/abs/{0}v1</id><published>2024-01-01T00:00:00Z</published>
<title>Benchmark paper number {0} on scalable retrieval</title><summary>An abstract.</summary>
<author><name>Author {0}</name></author><category term="cs.IR"/></entry></feed>)",
                     id);
}

}  // namespace

int main() {
  paperloom_testing::TempDir work;
  paperloom_testing::TempLibrary lib;
  // A well-formed PDF of about 1 MB made as papers are: pages of text and three
  // figures. (Bytes after its end marker would hide the trailer, and every
  // import would pay for rebuilding the cross-reference table of a damaged file.)
  namespace tpdf = paperloom_testing::pdf;
  tpdf::Layout layout;
  for (int p = 0; p < 12; ++p) {
    std::vector<std::string> lines;
    for (int l = 0; l < 60; ++l) lines.push_back(fmt::format("Page {} line {}: scalable retrieval over benchmark papers and their references.", p, l));
    layout.pages.push_back(tpdf::text_page(lines));
  }
  for (int f = 0; f < 3; ++f) {
    tpdf::Page page;
    page.images.push_back({440, 440, [f](int x, int y) { return tpdf::photo_pixel(x + 97 * f, y); }, 72, 72, 1});
    layout.pages.push_back(std::move(page));
  }
  layout.title = "Benchmark paper";
  auto made = tpdf::write_pdf(work / "paper.pdf", layout);
  std::string pdf = paperloom_testing::read_file(made);
  std::printf("benchmark PDF: %zu bytes, %zu pages\n", pdf.size(), layout.pages.size());
  fs::path local_pdf = work / "local.pdf";
  paperloom_testing::write_file(local_pdf, pdf);

  FakeHttpServer server;
  paperloom_core::net::ScopedBase site(paperloom_core::net::endpoints::kArxivSite, server.base_url());
  paperloom_core::net::ScopedBase api(paperloom_core::net::endpoints::kArxivApi, server.base_url());
  server.on("GET", "/api/query", [](const FakeHttpServer::Request& r) {
    return FakeHttpServer::Response{200, feed(r.param("id_list")), "application/atom+xml"};
  });
  server.on("GET", "/pdf/*", [&](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, pdf, "application/pdf"};
  });
  std::atomic<std::int64_t> now{0};
  paperloom_core::fetch::arxiv_limiter::LIMITER().set_clock(
      [&] { return std::chrono::nanoseconds(now.load()); }, [&](std::chrono::nanoseconds d) { now += d.count(); });

  std::vector<double> arxiv_ms, arxiv_floor_ms, local_ms, local_floor_ms;
  const auto& client = paperloom_core::fetch::http_client::CLIENT();
  fs::path floor_dir = work / "floor";
  fs::create_directories(floor_dir);
  const fs::path picked_dir = work / "picked";
  fs::create_directories(picked_dir);
  for (int i = 0; i < kRuns; ++i) {
    std::string id = fmt::format("2401.{:05d}", i);
    arxiv_floor_ms.push_back(time_ms([&] {
      auto r = client.get(server.base_url() + "/pdf/" + id + ".pdf");
      if (!r || !r->ok()) std::abort();
      if (!paperloom_core::pipeline::atomic::write_atomic(floor_dir / "floor.pdf", r->body)) std::abort();
    }));
    arxiv_ms.push_back(time_ms([&] {
      auto r = paperloom_core::fetch::arxiv::import(id, lib.root());
      if (!r.ok) {
        std::fprintf(stderr, "arxiv import failed: %s\n", r.error.value_or("").c_str());
        std::abort();
      }
    }));
    local_floor_ms.push_back(time_ms([&] {
      if (!paperloom_core::pipeline::atomic::copy_atomic(local_pdf, floor_dir / "copy.pdf")) std::abort();
    }));
    // A new file each time, picked in the file dialog as the user picks one:
    // the same file imported twice is one paper and refused the second time.
    const fs::path picked = picked_dir / fmt::format("paper-{:03d}.pdf", i);
    fs::copy_file(local_pdf, picked);
    paperloom_core::files::note_picked(picked);
    local_ms.push_back(time_ms([&] {
      paperloom_core::fetch::manual::LocalPdfImportArgs a;
      a.local_path = picked.string();
      a.parent_dir = lib.root().string();
      auto r = paperloom_core::fetch::manual::import_local_pdf(a);
      if (!r.ok) {
        std::fprintf(stderr, "local import failed: %s\n", r.error.value_or("").c_str());
        std::abort();
      }
    }));
    // The library keeps its copy; the picked file goes, so the run holds one at a time.
    fs::remove(picked);
  }
  Stats a = stats(arxiv_ms), af = stats(arxiv_floor_ms), l = stats(local_ms), lf = stats(local_floor_ms);
  std::printf("arxiv import:  median %.2f ms  p99 %.2f ms  (floor: download + atomic write median %.2f ms, p99 %.2f ms)\n",
              a.median_ms, a.p99_ms, af.median_ms, af.p99_ms);
  std::printf("local import:  median %.2f ms  p99 %.2f ms  (floor: atomic copy median %.2f ms, p99 %.2f ms)\n", l.median_ms,
              l.p99_ms, lf.median_ms, lf.p99_ms);
  std::printf("import_bench: arxiv_ratio=%.2f local_ratio=%.2f\n", a.median_ms / af.median_ms, l.median_ms / lf.median_ms);
  return 0;
}
