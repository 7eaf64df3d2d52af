/*
 * Runs the download, listing and removal of voice models end to end, mostly through the named
 * commands that the front end calls. A local HTTP server stands in for the hub, with the
 * endpoint's base address redirected to it, and the model folders lie in a temporary directory.
 * The tests then compare three things: the command's result, the messages on the numbered channel,
 * and the files left on disk. Stalls and cancels need a connection that stays open and silent,
 * which a small socket server provides. The stall limit and the expected digest outlive a single
 * test, so they are put back after use.
 */
#include "app/voice/local_models.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "app/commands/command_test_util.h"
#include "app/voice/tts.h"
#include "app/voice/models.h"
#include "app/shell/fake_host.h"
#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::local_models_tests {
namespace {
namespace testing = paperloom_lib::commands::testing;

namespace fs = std::filesystem;
namespace lm = local_models;
using paperloom_testing::FakeHttpServer;

// A body of n bytes that passes the ggml check: ggml_body(10) is "lmggxxxxxx". n must be at least
// 4, or the result is longer than asked.
std::string ggml_body(std::size_t n) {
  std::string body(n, 'x');
  body.replace(0, 4, "lmgg");
  return body;
}

void put_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A server that answers the head and the first bytes of a body, then holds the
// connection open, sending nothing, until the test lets it go: a stalled hub.
class StalledServer {
 public:
  // Port 0 in the zeroed address lets the system pick a free port, which getsockname reads back.
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns.
  explicit StalledServer(std::string first_bytes, std::size_t announced) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this, first_bytes, announced] {
      std::vector<int> clients;
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 20 ms at a time, so the loop sees stop_ soon after the destructor sets it.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        // The announced length is meant to be larger than first_bytes, so the client keeps waiting
        // for the rest.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) +
                                  "\r\nContent-Type: application/octet-stream\r\n\r\n" + first_bytes;
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Kept open until the server stops. Closing the socket here would make the transfer break
        // off instead of stall.
        clients.push_back(c);
        accepted_.fetch_add(1);
      }
      for (int c : clients) ::close(c);
    });
  }
  // The thread must be joined before the listening socket is closed, because it still polls that
  // descriptor.
  ~StalledServer() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Each test gets its own folder, host and hub. hub_base is declared after hub and so is destroyed
// first: the redirect ends before the server it points to goes away.
struct ModelDownloads : ::testing::Test {
  paperloom_testing::TempDir tmp;
  shell::FakeHost host;
  CommandContext ctx;
  FakeHttpServer hub;
  std::optional<paperloom_core::net::ScopedBase> hub_base;

  void SetUp() override {
    ctx.host = &host;
    ctx.events = paperloom_core::events::null_sink();
    ctx.paths.app_data_dir = tmp.path() / "data";
    hub_base.emplace(paperloom_core::net::endpoints::kModelHub, hub.base_url());
  }
  // The limit is process-wide. Putting back the default of 60 seconds keeps a shortened one from
  // failing downloads in later tests.
  void TearDown() override { lm::set_stall_limit(std::chrono::seconds(60)); }

  fs::path whisper() const { return tmp.path() / "data" / "whisper-models"; }
  // The fixed repository explains the paths the hub answers: "ggml-tiny.bin" is asked for at
  // /owner/whisper.cpp/resolve/main/ggml-tiny.bin.
  Json hub_args(std::string id, std::string file, Json extra = Json::object()) {
    Json a = {{"id", id}, {"repo", "owner/whisper.cpp"}, {"file", file}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  // Blocks until the download has ended. The channel travels in the arguments as text, such as
  // "__CHANNEL__:9".
  Result<Json> stt_download(const Json& args, int channel = 9) {
    return testing::call(ctx, "stt_model_download", {{"args", args}, {"channel", "__CHANNEL__:" + std::to_string(channel)}});
  }
  // Picks one channel's messages out of the host's common log, in order, so tests can tell several
  // downloads apart.
  std::vector<Json> messages(std::uint64_t channel = 9) {
    std::vector<Json> out;
    for (const auto& [id, m] : host.channel_log())
      if (id == channel) out.push_back(m);
    return out;
  }
  // Polls for up to 500 * 10 ms = 5 seconds and gives false when no message has come by then.
  bool wait_for_message(std::uint64_t channel) {
    for (int i = 0; i < 500; ++i) {
      if (!messages(channel).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// "x..y.bin" names a plain file in the folder and is refused all the same: the rule looks for two
// dots anywhere, not for a path step.
TEST(ModelFileNames, SafeFilenameRefusesWhatCouldLeaveTheFolder) {
  const std::pair<const char*, bool> cases[] = {
      {"ggml-base.en.bin", true}, {"model.onnx", true}, {"", false},          {"a/b.bin", false},
      {"a\\b.bin", false},        {"..", false},        {"x..y.bin", false}, {"../ggml.bin", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(lm::safe_filename(name).has_value(), ok) << name;
  EXPECT_EQ(lm::safe_filename("a/b").error(), "Invalid model filename.");
}

TEST(ModelFileNames, HubAddressChecksAndEncodesEachPart) {
  struct Case {
    const char* repo;
    std::optional<std::string> path, revision;
    const char* want;  // the address, or the error text
  };
  const Case cases[] = {
      {"owner/name", std::nullopt, std::nullopt, "http://h/owner/name/resolve/main/f.bin?download=true"},
      {"o.w-n_er/na.me", std::string("sub dir/f?x#.bin"), std::string("v1.2"),
       "http://h/o.w-n_er/na.me/resolve/v1.2/sub%20dir/f%3Fx%23.bin?download=true"},
      {"owner", std::nullopt, std::nullopt, "Invalid model repository: expected owner/name."},
      {"a/b/c", std::nullopt, std::nullopt, "Invalid model repository: expected owner/name."},
      {"../name", std::nullopt, std::nullopt, "Invalid model repository: expected owner/name."},
      {"own er/name", std::nullopt, std::nullopt, "Invalid model repository: expected owner/name."},
      {"owner/na%2F", std::nullopt, std::nullopt, "Invalid model repository: expected owner/name."},
      {"owner/name", std::nullopt, std::string(".."), "Invalid model revision."},
      {"owner/name", std::nullopt, std::string("main?x=1"), "Invalid model revision."},
      {"owner/name", std::string("a/../../b"), std::nullopt, "Invalid model path."},
      {"owner/name", std::string("a//b"), std::nullopt, "Invalid model path."},
  };
  for (const auto& c : cases) {
    lm::DownloadArgs a{"id", c.repo, "f.bin", c.path, c.revision};
    // The base ends in a slash and the wanted addresses show a single one, so this also covers the
    // trimming in hub_url.
    auto url = lm::hub_url("http://h/", a);
    EXPECT_EQ(url ? *url : url.error(), c.want) << c.repo;
  }
}

TEST_F(ModelDownloads, StreamsThroughThePartFileWithThrottledProgress) {
  // One byte short of five million. At one message per 2,000,000 bytes at least, no more than two
  // progress messages fit between the opening one and "done".
  const std::string body = ggml_body(4'999'999);
  hub.respond("GET", "/owner/whisper.cpp/resolve/main/ggml-tiny.bin",
              {.body = body, .content_type = "application/octet-stream"});
  ASSERT_TRUE(stt_download(hub_args("dl1", "ggml-tiny.bin")));
  auto ms = messages();
  ASSERT_GE(ms.size(), 2u);
  EXPECT_EQ(ms.front(), Json::parse(R"({"type":"progress","received":0,"total":4999999})"));
  std::uint64_t last = 0;
  // Leaves out the opening message and the final "done". Writing i + 1 < size avoids subtracting
  // from an unsigned size.
  for (std::size_t i = 1; i + 1 < ms.size(); ++i) {
    EXPECT_EQ(ms[i]["type"], "progress");
    EXPECT_GE(ms[i]["received"].get<std::uint64_t>() - last, 2'000'000u);
    last = ms[i]["received"].get<std::uint64_t>();
  }
  EXPECT_EQ(ms.back(), Json::parse(R"({"type":"done","file":"ggml-tiny.bin","sizeBytes":4999999})"));
  EXPECT_EQ(fs::file_size(whisper() / "ggml-tiny.bin"), body.size());
  EXPECT_FALSE(fs::exists(whisper() / "ggml-tiny.bin.part"));
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].param("download"), "true");
  EXPECT_EQ(hub.requests()[0].header("user-agent"), "Orvanta");

  // Present already: one "done" with its length, and the hub is not asked again.
  host.channel_messages.clear();
  ASSERT_TRUE(stt_download(hub_args("dl2", "ggml-tiny.bin")));
  EXPECT_EQ(messages(), std::vector<Json>{Json::parse(R"({"type":"done","file":"ggml-tiny.bin","sizeBytes":4999999})")});
  EXPECT_EQ(hub.requests().size(), 1u);
}

// Each case fails at a different stage: the status, the format check, a body that ends too early,
// and the file name before any request is made. They all use the key "fail", which works only if a
// failed download gives its key back.
TEST_F(ModelDownloads, FailuresLeaveNoModelBehind) {
  hub.respond("GET", "/owner/whisper.cpp/resolve/main/ggml-small.en.bin", {.status = 404, .body = "Entry not found"});
  hub.respond("GET", "/owner/whisper.cpp/resolve/main/page.bin",
              {.body = "<!doctype html><title>Sign in</title>", .content_type = "text/html"});
  hub.respond("GET", "/owner/whisper.cpp/resolve/main/cut.bin",
              {.body = ggml_body(100'000), .content_type = "application/octet-stream", .truncate_at = 5000});
  struct Case {
    const char* file;
    std::string want;
  };
  const Case cases[] = {
      {"ggml-small.en.bin", "The model hub has no file ggml-small.en.bin (HTTP 404): the model may have moved or been renamed. Choose another model."},
      {"page.bin", "The download of page.bin is not a ggml model file (the hub sent something else, such as a web page). Choose another model."},
      {"cut.bin", "The download of cut.bin broke off before it was complete. Try again."},
      {"a..b.bin", "Invalid model filename."},
  };
  // A new channel per case keeps the messages of one failure out of the next one's list.
  int channel = 20;
  for (const auto& c : cases) {
    auto r = stt_download(hub_args("fail", c.file), ++channel);
    ASSERT_FALSE(r) << c.file;
    EXPECT_TRUE(testing::error_text(r).starts_with(c.want)) << testing::error_text(r);
    auto ms = messages(channel);
    ASSERT_FALSE(ms.empty());
    EXPECT_EQ(ms.back()["type"], "error");
    // The channel and the command must report the same text, since a caller may show either.
    EXPECT_EQ(ms.back()["message"], testing::error_text(r));
    EXPECT_FALSE(fs::exists(whisper() / c.file)) << c.file;
  }
  // The error page's part file is gone too; the cut one keeps its bytes for the next try to overwrite.
  EXPECT_FALSE(fs::exists(whisper() / "page.bin.part"));
  // Offline: the program's own words, never the transport's.
  {
    // Overrides the hub's address for this block only, with a port on which no server is expected.
    // The download after the block reaches the fake hub again.
    paperloom_core::net::ScopedBase dead(paperloom_core::net::endpoints::kModelHub, "http://127.0.0.1:1");
    auto offline = stt_download(hub_args("fail", "ggml-base.bin"), 30);
    EXPECT_EQ(testing::error_text(offline),
              "The model hub could not be reached to download ggml-base.bin. Check the connection and try again.");
  }
  // A failed key is free again.
  hub.respond("GET", "/owner/whisper.cpp/resolve/main/ok.bin", {.body = ggml_body(10), .content_type = "x/y"});
  // Ten bytes beginning with the magic are enough: the format check looks at the start and not at
  // the rest of the model.
  EXPECT_TRUE(stt_download(hub_args("fail", "ok.bin"), 40));
}

// A chunked answer has no Content-Length, so total stays null and the length comparison is
// skipped. The arguments come as an array here, in the order id, repository, file.
TEST_F(ModelDownloads, AnAnswerWithoutLengthReportsNoTotal) {
  hub.respond("GET", "/owner/whisper.cpp/resolve/main/model.onnx",
              {.body = std::string("\x08\x07", 2) + std::string(3000, 'o'), .content_type = "x/y", .chunked = true});
  ASSERT_TRUE(testing::call(ctx, "tts_download",
                            {{"args", Json::array({"k", "owner/whisper.cpp", "model.onnx"})}, {"channel", "__CHANNEL__:9"}}));
  auto ms = messages();
  // 3002 bytes are far below the progress step, which leaves the opening message and "done".
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_TRUE(ms[0]["total"].is_null());
  EXPECT_EQ(ms[1]["sizeBytes"], 3002);
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "data" / "kokoro-tts" / "model.onnx"));
}

TEST_F(ModelDownloads, TheSpeechDetectorsDigestIsChecked) {
  const std::string body = std::string("\x08\x09", 2) + "silero";
  hub.respond("GET", "/silero_vad.onnx", {.body = body, .content_type = "x/y"});
  // This endpoint is the address of the file itself, not a base to which a repository path is
  // added.
  paperloom_core::net::ScopedBase vad(paperloom_core::net::endpoints::kSileroVad, hub.base_url() + "/silero_vad.onnx");
  const fs::path dest = tmp.path() / "data" / "voice-models" / "silero_vad.onnx";
  struct Case {
    std::string digest;
    bool ok;
  };
  // The body's digest in upper case; one digit short; another digest.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char raw[32];
  unsigned int n = 0;
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(md.get(), body.data(), body.size());
  EVP_DigestFinal_ex(md.get(), raw, &n);
  std::string upper;
  // Two digits per byte keep leading zeros, so the text has 64 characters. Upper case checks that
  // the comparison ignores case.
  for (unsigned i = 0; i < n; ++i) upper += fmt::format("{:02X}", raw[i]);
  // The matching digest must come last. Once the file is installed, a further download answers
  // "done" without comparing anything, and a wrong digest would seem to pass.
  const Case cases[] = {{upper.substr(1), false}, {std::string(64, '0'), false}, {upper, true}};
  int channel = 50;
  for (const auto& c : cases) {
    voice::commands::set_silero_sha256(c.digest);
    auto r = testing::call(ctx, "voice_vad_download", {{"channel", "__CHANNEL__:" + std::to_string(++channel)}});
    EXPECT_EQ(r.has_value(), c.ok) << testing::error_text(r);
    if (!c.ok) {
      EXPECT_EQ(testing::error_text(r), "The download of silero_vad.onnx was corrupted (checksum mismatch). Try again.");
      EXPECT_FALSE(fs::exists(fs::path(dest) += ".part"));
    }
    EXPECT_EQ(fs::exists(dest), c.ok);
  }
  // Takes the test's digest away again, so that it does not stay set for later tests.
  voice::commands::set_silero_sha256(std::nullopt);
  EXPECT_EQ(testing::error_text(testing::call(ctx, "voice_assets")), "");
  EXPECT_TRUE((*testing::call(ctx, "voice_assets"))["vad"].get<bool>());
}

TEST_F(ModelDownloads, CancelEndsAStalledTransferWithinASecond) {
  // 1,000 of 1,000,000 bytes arrive and then nothing. With the stall limit at its default of 60
  // seconds, the cancel is what ends this transfer.
  StalledServer stalled(ggml_body(1000), 1'000'000);
  hub_base.emplace(paperloom_core::net::endpoints::kModelHub, stalled.base_url());
  Result<Json> r;
  // The command blocks until its download ends, so it runs on a thread of its own. r may be read
  // only after the join.
  std::thread t([&] { r = stt_download(hub_args("slow", "ggml-slow.bin")); });
  // The first message is sent after the download has been registered and its part file opened.
  // Both the file check and the two refusals below depend on that.
  ASSERT_TRUE(wait_for_message(9));
  ASSERT_TRUE(fs::exists(whisper() / "ggml-slow.bin.part"));

  // A second download of the same key, or of the same file under another key, is refused while it runs.
  auto same_key = stt_download(hub_args("slow", "ggml-other.bin"), 10);
  auto same_file = stt_download(hub_args("other", "ggml-slow.bin"), 11);
  EXPECT_EQ(testing::error_text(same_key), "A download of ggml-other.bin is already running.");
  EXPECT_EQ(testing::error_text(same_file), "A download of ggml-slow.bin is already running.");

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::call(ctx, "stt_model_download_cancel", {{"id", "slow"}}));
  t.join();
  // The transfer asks about once a second whether to stop, so 1.5 seconds leave some margin.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
  EXPECT_EQ(testing::error_text(r), "Cancelled");
  EXPECT_EQ(messages().back(), Json::parse(R"({"type":"error","message":"Cancelled"})"));
  EXPECT_FALSE(fs::exists(whisper() / "ggml-slow.bin.part"));
  EXPECT_FALSE(fs::exists(whisper() / "ggml-slow.bin"));
  // Unknown keys: nothing happens.
  EXPECT_TRUE(testing::call(ctx, "stt_model_download_cancel", {{"id", "slow"}}));
  EXPECT_TRUE(testing::call(ctx, "voice_vad_download_cancel"));
}

TEST_F(ModelDownloads, ATransferThatReceivesNothingFails) {
  // The limit has to be set before the download starts, because do_download reads it once.
  lm::set_stall_limit(std::chrono::milliseconds(300));
  StalledServer stalled(ggml_body(10), 500);
  // emplace drops the redirect to the fake hub before it sets the new one. The silent server sends
  // 10 of the 500 bytes it announces.
  hub_base.emplace(paperloom_core::net::endpoints::kModelHub, stalled.base_url());
  auto r = stt_download(hub_args("stall", "ggml-stall.bin"));
  EXPECT_TRUE(testing::error_text(r).starts_with("The download of ggml-stall.bin stalled: nothing arrived for "))
      << testing::error_text(r);
  EXPECT_FALSE(fs::exists(whisper() / "ggml-stall.bin.part"));
}

TEST_F(ModelDownloads, ListingAndDeleting) {
  EXPECT_TRUE(lm::list_installed_in(tmp.path() / "missing", "bin").empty());
  const fs::path d = whisper();
  // The last four must stay out of the list: a part file, a name that is only an extension, a name
  // without a dot, and another extension. Each file is two bytes long.
  for (const char* f : {"c.bin", "B.bin", "a.bin", "ggml-small.en.bin.part", ".bin", "noext", "x.onnx"}) put_file(d / f, "12");
  // A folder with a matching name is listed too; the listing goes by the name, and gives size 0
  // for what is not a regular file.
  fs::create_directories(d / "dir.bin");
  auto listed = testing::call(ctx, "stt_models_list_installed");
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& m : *listed) names.push_back(m["file"]);
  // Byte order would put "B.bin" first, so this list shows that the sort ignores case.
  EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "B.bin", "c.bin", "dir.bin"}));
  EXPECT_EQ((*listed)[0]["sizeBytes"], 2);

  // Deleting a file that is not there succeeds and still clears its part file.
  put_file(d / "gone.bin.part", "x");
  EXPECT_TRUE(testing::call(ctx, "stt_model_delete", {{"file", "gone.bin"}}));
  EXPECT_FALSE(fs::exists(d / "gone.bin.part"));
  EXPECT_TRUE(testing::call(ctx, "stt_model_delete", {{"file", "a.bin"}}));
  EXPECT_FALSE(fs::exists(d / "a.bin"));
  EXPECT_EQ(testing::error_text(testing::call(ctx, "stt_model_delete", {{"file", "../c.bin"}})), "Invalid model filename.");
  EXPECT_TRUE(fs::exists(d / "c.bin"));
}

TEST_F(ModelDownloads, AssetSummaries) {
  auto fresh = testing::call(ctx, "voice_assets");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, Json::parse(R"({"whisper":[],"kokoroModel":false,"kokoroVoices":[],"vad":false})"));
  // Asking for the summary has made the three folders, although none existed before.
  for (const char* dir : {"whisper-models", "kokoro-tts", "voice-models"}) EXPECT_TRUE(fs::is_directory(tmp.path() / "data" / dir));

  const fs::path k = tmp.path() / "data" / "kokoro-tts";
  // "bf_emma.bin.bin" is reported below as the voice "bf_emma": the ending is taken off as often
  // as it occurs.
  for (const char* f : {"other.onnx", "af_heart.bin", "bf_emma.bin.bin"}) put_file(k / f, "v");
  auto tts = testing::call(ctx, "tts_assets_installed");
  ASSERT_TRUE(tts);
  EXPECT_EQ(*tts, Json::parse(R"({"models":["other.onnx"],"voices":["af_heart","bf_emma"]})"));
  // The summary looks for model.onnx by name, so other.onnx does not count although it is listed
  // as a model.
  EXPECT_FALSE((*testing::call(ctx, "voice_assets"))["kokoroModel"].get<bool>());
  put_file(k / "model.onnx", "m");
  EXPECT_TRUE((*testing::call(ctx, "voice_assets"))["kokoroModel"].get<bool>());

  // A blank model name falls back to model.onnx, and a given one is used if it is there. The
  // result is empty when the voice has no file, or when either name could lead out of the folder.
  EXPECT_EQ(voice::commands::kokoro_model(k, "  ", "af_heart"), "model.onnx");
  EXPECT_EQ(voice::commands::kokoro_model(k, "other.onnx", "af_heart"), "other.onnx");
  EXPECT_EQ(voice::commands::kokoro_model(k, "", "nobody"), std::nullopt);
  EXPECT_EQ(voice::commands::kokoro_model(k, "", ".."), std::nullopt);
  EXPECT_EQ(voice::commands::kokoro_model(k, "../model.onnx", "af_heart"), std::nullopt);

  // Without a data folder the command fails with the text from model_folder and does not report an
  // empty set of assets.
  ctx.paths.app_data_dir.clear();
  EXPECT_TRUE(testing::error_text(testing::call(ctx, "voice_assets")).starts_with("No app data dir: "));
}

}  // namespace
}  // namespace paperloom_lib::commands::local_models_tests
