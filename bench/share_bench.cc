// Sharing a 64 MiB file, against its floor in the same run:
//   web:  web_share_upload_file (read, seal, 64 chunks of 1 MiB and a completion)
//   org:  org_share_upload_blob (the file streamed in 64 chunks and a completion)
//   floor: one AES-256-GCM pass over the bytes plus one POST of them, through the
//          same HTTP client to the same local stand-in.
// Medians of several runs. Run it on two cores of its own:
//   taskset -c 0,1 build/release/bench/share_bench
// Ends with "share_bench: web_ratio=R org_ratio=O".
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/chunked_upload/chunked_upload.h"
#include "app/commands/command.h"
#include "app/share/org_share.h"
#include "app/share/web_share.h"
#include "core/net/http.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace cmd = paperloom_lib::commands;
using paperloom_testing::FakeHttpServer;

constexpr std::size_t kSize = 64u << 20;
constexpr int kRuns = 5;

template <class F>
double median_ms(F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto t = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void must(const paperloom_core::Result<cmd::Json>& r, const char* what) {
  if (!r || !(*r)["ok"].get<bool>()) {
    std::fprintf(stderr, "%s failed: %s\n", what, r ? r->dump().c_str() : r.error().display().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  // The file is one of a library's papers, as what the page shares always is.
  paperloom_testing::TempLibrary lib;
  const std::filesystem::path big = lib.paper_dir("big") / "big.pdf";
  std::string bytes(kSize, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  paperloom_testing::write_file(big, bytes);

  FakeHttpServer server;
  std::atomic<std::uint64_t> received{0};
  auto accept = [&](const FakeHttpServer::Request& r) {
    for (const auto& [k, p] : r.parts) received += p.content.size();
    return FakeHttpServer::json(R"({"stored":true})");
  };
  for (const char* path : {"/api/web-shares/s/files/f1", "/api/web-shares/s/files/f1/chunks/*", "/api/shares/u/blobs/h",
                           "/api/shares/u/blobs/h/chunks/*", "/floor"}) {
    server.on("POST", path, accept);
  }
  const std::string site = server.base_url();
  auto client = cmd::org_share::transfer_client();
  if (!client) return 1;
  const cmd::web_share::ByteVec key(32, 5);
  const std::string enc_key = [&] {
    auto r = cmd::find_command("web_share_derive_keys");
    cmd::CommandContext ctx;
    ctx.events = paperloom_core::events::null_sink();
    auto k = r->call(ctx, {{"password", "bench"}, {"iterations", 100000}});
    return (*k)["encKey"].get<std::string>();
  }();

  auto run = [&](const char* name, cmd::Json args) {
    cmd::CommandContext ctx;
    ctx.events = paperloom_core::events::null_sink();
    must(cmd::find_command(name)->call(ctx, args), name);
    server.clear_requests();
  };
  const double floor_ms = median_ms([&] {
    auto sealed = cmd::web_share::seal(key, "f1", bytes);
    paperloom_core::net::Request req;
    req.method = "POST";
    req.url = site + "/floor";
    req.multipart = paperloom_lib::chunked_upload::file_form(std::string(sealed->begin(), sealed->end()));
    auto r = (*client)->send(req);
    if (!r || !r->ok()) std::exit(1);
    server.clear_requests();
  });
  const double web_ms = median_ms([&] {
    run("web_share_upload_file", {{"args",
                                   {{"url", site + "/api/web-shares/s/files/f1"},
                                    {"token", "t"},
                                    {"encKey", enc_key},
                                    {"fileId", "f1"},
                                    {"source", {{"path", big.string()}}}}}});
  });
  const double org_ms = median_ms([&] {
    run("org_share_upload_blob",
        {{"args", {{"url", site + "/api/shares/u/blobs/h"}, {"token", "t"}, {"filePath", big.string()}}}});
  });
  fmt::print("floor (seal + one POST of 64 MiB): {:.1f} ms\n", floor_ms);
  fmt::print("web share upload (64 chunks): {:.1f} ms\n", web_ms);
  fmt::print("organisation upload (64 chunks): {:.1f} ms\n", org_ms);
  fmt::print("bytes received by the stand-in: {}\n", received.load());
  fmt::print("share_bench: web_ratio={:.2f} org_ratio={:.2f}\n", web_ms / floor_ms, org_ms / floor_ms);
  return 0;
}
