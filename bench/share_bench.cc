// Sharing a 64 MiB file, each upload against a floor of its own in the same
// run, the floor doing the same work with none of the command's steps between:
//   web:  web_share_upload_file (read the file, seal it, 64 chunks of 1 MiB and
//         a completion), against web_floor: one plain read of the file, one
//         AES-256-GCM pass over its bytes and one POST of them;
//   org:  org_share_upload_blob (the file streamed in 64 chunks and a
//         completion, not encrypted), against org_floor: one plain read of the
//         file and one POST of its bytes.
// Both floors post through the same HTTP client to the same local stand-in.
// Medians of several runs. Run it on two cores of its own:
//   taskset -c 0,1 build/release/bench/share_bench
// Ends with "share_bench: web_ratio=R org_ratio=O" (each upload over its own floor).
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
  // The file as one plain read gives it, and one POST of `payload` to the stand-in.
  auto read_file = [&] {
    std::string out = paperloom_testing::read_file(big);
    if (out.size() != kSize) std::exit(1);
    return out;
  };
  auto post_once = [&](std::string payload) {
    paperloom_core::net::Request req;
    req.method = "POST";
    req.url = site + "/floor";
    req.multipart = paperloom_lib::chunked_upload::file_form(std::move(payload));
    auto r = (*client)->send(req);
    if (!r || !r->ok()) std::exit(1);
    server.clear_requests();
  };
  const double web_floor_ms = median_ms([&] {
    auto sealed = cmd::web_share::seal(key, "f1", read_file());
    if (!sealed) std::exit(1);
    post_once(std::string(sealed->begin(), sealed->end()));
  });
  const double org_floor_ms = median_ms([&] { post_once(read_file()); });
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
  fmt::print("web floor (read + seal + one POST of 64 MiB): {:.1f} ms\n", web_floor_ms);
  fmt::print("org floor (read + one POST of 64 MiB): {:.1f} ms\n", org_floor_ms);
  fmt::print("web share upload (read + seal + 64 chunks): {:.1f} ms\n", web_ms);
  fmt::print("organisation upload (64 chunks streamed from the file): {:.1f} ms\n", org_ms);
  fmt::print("bytes received by the stand-in: {}\n", received.load());
  fmt::print("share_bench: web_ratio={:.2f} org_ratio={:.2f}\n", web_ms / web_floor_ms, org_ms / org_floor_ms);
  return 0;
}
