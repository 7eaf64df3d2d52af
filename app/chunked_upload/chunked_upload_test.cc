/*
 * Drives the chunked upload layer against a fake HTTP server on this machine and checks what that
 * server received, so request shape, chunk borders and retries are judged from the receiving side.
 * The uploads run through the public functions: upload_bytes and upload_file for the whole
 * pattern, ChunkedUpload::send for one chunk. The pause between attempts is process-wide state, so
 * a test that expects pauses, or expects none, first puts a recorder in its place and gives the
 * old one back at its end. The remaining tests cover URL building, the token's address rule and
 * unreadable files.
 */
#include "app/chunked_upload/chunked_upload.h"

#include <gtest/gtest.h>

#include "core/fs/scope.h"

#include <mutex>

#include "core/net/http.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"

namespace paperloom_lib::chunked_upload {
namespace {

using paperloom_testing::FakeHttpServer;
// Follows the constant, but the tables below spell offsets and sizes as literal text, so a new
// chunk size means new expected values there.
constexpr std::size_t MiB = kChunkSize;

// Records the pauses between attempts instead of sleeping.
struct RecordedWaits {
  RecordedWaits() {
    // The installed function holds a pointer to this object, so the recorder has to stay where it
    // was built until its destructor has put the previous wait back.
    previous = set_wait([this](std::chrono::seconds s) {
      std::lock_guard lock(mu);
      waits.push_back(static_cast<int>(s.count()));
    });
  }
  ~RecordedWaits() { set_wait(std::move(previous)); }
  std::vector<int> taken() {
    std::lock_guard lock(mu);
    return waits;
  }
  std::mutex mu;
  std::vector<int> waits;
  Wait previous;
};

struct Backend {
  FakeHttpServer server;
  paperloom_core::net::Client client{paperloom_core::net::ClientOptions{}};
  std::string url() const { return server.base_url() + "/api/shares/s1/blobs/h1"; }
  // The completion request goes to the base address without "/chunks/", so this filter keeps just
  // the chunk requests, in the order the server lists them.
  std::vector<FakeHttpServer::Request> chunks() const {
    std::vector<FakeHttpServer::Request> out;
    for (auto& r : server.requests()) {
      if (r.path.find("/chunks/") != std::string::npos) out.push_back(r);
    }
    return out;
  }
};

TEST(ChunkedUpload, PayloadsUpToOneMiBGoWholeLargerOnesInChunksWithACompletion) {
  RecordedWaits waits;
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::string, std::string>> chunks;  // offset, size header
  };
  // An empty chunk list means the payload goes whole: the limit is inclusive, so exactly 1 MiB is
  // still one request and one byte more makes two chunks, the second at offset 1048576 with size
  // 1.
  const Case cases[] = {
      {0, {}},
      {MiB, {}},
      {MiB + 1, {{"0", "1048576"}, {"1048576", "1"}}},
      {2 * MiB, {{"0", "1048576"}, {"1048576", "1048576"}}},  // no empty third chunk
      {3 * MiB + 1, {{"0", "1048576"}, {"1048576", "1048576"}, {"2097152", "1048576"}, {"3145728", "1"}}},
  };
  for (const auto& c : cases) {
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(std::to_string(c.size) + (from_file ? " from a file" : " from memory"));
      Backend b;
      b.server.respond("POST", "/api/shares/s1/blobs/h1", FakeHttpServer::json(R"({"stored":true})"));
      b.server.respond("POST", "/api/shares/s1/blobs/h1/chunks/*", FakeHttpServer::json("{}"));
      std::string payload(c.size, 'x');
      // Marks every 4099th byte so that swapped or repeated chunks change the joined text. 4099
      // does not divide 1 MiB, so the marks shift from chunk to chunk: the first one in chunk two
      // sits at byte 768 (256 * 4099 - 1048576).
      for (std::size_t i = 0; i < payload.size(); i += 4099) payload[i] = static_cast<char>('a' + i % 26);
      Result<UploadReply> reply;
      paperloom_testing::TempDir dir;
      if (from_file) {
        paperloom_testing::write_file(dir / "blob.bin", payload);
        paperloom_core::files::note_picked(dir / "blob.bin");
        reply = upload_file(b.client, b.url(), "tok", dir / "blob.bin", (dir / "blob.bin").string());
      } else {
        reply = upload_bytes(b.client, b.url(), "tok", payload);
      }
      ASSERT_TRUE(reply) << reply.error().display();
      EXPECT_TRUE(reply->ok);
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, R"({"stored":true})");
      const auto chunks = b.chunks();
      // Has to stop the test on a mismatch, because the loop below indexes the expected list by
      // the number of chunks received.
      ASSERT_EQ(chunks.size(), c.chunks.size());
      std::string id;
      std::string joined;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].param("offset"), c.chunks[i].first);
        EXPECT_EQ(chunks[i].header("x-upload-chunk-size"), c.chunks[i].second);
        EXPECT_EQ(chunks[i].header("authorization"), "Bearer tok");
        EXPECT_NE(chunks[i].header("accept"), "application/json");
        ASSERT_EQ(chunks[i].parts.size(), 1u);
        const auto& part = chunks[i].parts.begin();
        EXPECT_EQ(part->first, "file");
        EXPECT_EQ(part->second.filename, "blob");
        EXPECT_EQ(part->second.content_type, "application/octet-stream");
        joined += part->second.content;
        const std::string chunk_id = chunks[i].path.substr(chunks[i].path.rfind('/') + 1);
        EXPECT_EQ(chunk_id.size(), 36u);
        // The first chunk sets the id, and the later chunks and the completion request must carry
        // the same one, or the server could not tell which upload they belong to.
        if (i == 0) id = chunk_id;
        EXPECT_EQ(chunk_id, id);
      }
      // Counts the exact path, so chunk requests do not add to it: one final request is due
      // whether or not chunks went before it.
      const auto finals = b.server.count("POST", "/api/shares/s1/blobs/h1");
      ASSERT_EQ(finals, 1u);
      for (auto& r : b.server.requests()) {
        if (r.path != "/api/shares/s1/blobs/h1") continue;
        EXPECT_EQ(r.header("authorization"), "Bearer tok");
        EXPECT_EQ(r.header("accept"), "application/json");
        if (c.chunks.empty()) {
          EXPECT_EQ(r.header("x-upload-chunk-size"), "");
          ASSERT_EQ(r.parts.count("file"), 1u);
          EXPECT_EQ(r.parts.find("file")->second.filename, "blob");
          EXPECT_EQ(r.parts.find("file")->second.content, payload);
        } else {
          // After chunks the completion carries no data, just the upload id in the query; the
          // bytes are compared through the chunks joined in arrival order.
          EXPECT_EQ(r.query, "upload=" + id);
          EXPECT_TRUE(r.body.empty());
          EXPECT_TRUE(r.parts.empty());
          EXPECT_EQ(joined, payload);
        }
      }
    }
  }
  // All ten uploads succeeded at the first attempt, so not a single pause may have been asked for.
  EXPECT_TRUE(waits.taken().empty());
}

TEST(ChunkedUpload, ChunkAnswersDecideRetriesAndMessages) {
  using R = FakeHttpServer::Response;
  struct Case {
    std::string name;
    std::uint64_t offset;
    std::vector<R> answers;
    std::optional<std::string> error;  // none: accepted
    std::vector<int> waits;
    std::size_t attempts;
  };
  // A 503 is tried again after 1 and then 2 seconds, while 404 and 413 fail at once. A 409 counts
  // as accepted when the server already holds the end of this chunk: offset 1048576 plus the 3
  // bytes of "abc" is 1048579. A size at or below the offset is out of step, and one that is not a
  // whole, non-negative number is reported as unknown. Answer bodies are trimmed before they enter
  // the message.
  const Case cases[] = {
      {"ok", 0, {FakeHttpServer::json("{}")}, std::nullopt, {}, 1},
      {"two 503 then 200", 0, {R{503, "busy"}, R{503, "busy"}, R{200, "{}"}}, std::nullopt, {1, 2}, 3},
      {"three 503", 0, {R{503, "  busy now \n"}}, "chunk at byte 0 failed: HTTP 503 busy now", {1, 2}, 3},
      {"404 at once", 5, {R{404, ""}}, "chunk at byte 5 failed: HTTP 404 ", {}, 1},
      {"413 at once", 0, {R{413, "too big"}}, "chunk at byte 0 failed: HTTP 413 too big", {}, 1},
      {"409 holds this chunk", 1048576, {FakeHttpServer::json(R"({"size":1048579})", 409)}, std::nullopt, {}, 1},
      {"409 behind", 1048576, {FakeHttpServer::json(R"({"size":0})", 409)},
       "upload out of step at byte 1048576: server has 0 bytes", {}, 1},
      {"409 at the offset", 7, {FakeHttpServer::json(R"({"size":7})", 409)},
       "upload out of step at byte 7: server has 7 bytes", {}, 1},
      {"409 fraction", 0, {FakeHttpServer::json(R"({"size":1.5})", 409)},
       "upload out of step at byte 0: server has an unknown size", {}, 1},
      {"409 negative", 0, {FakeHttpServer::json(R"({"size":-3})", 409)},
       "upload out of step at byte 0: server has an unknown size", {}, 1},
      {"409 html", 0, {R{409, "<html>conflict</html>", "text/html"}},
       "upload out of step at byte 0: server has an unknown size", {}, 1},
      {"409 array", 0, {FakeHttpServer::json("[3]", 409)}, "upload out of step at byte 0: server has an unknown size", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedWaits waits;
    Backend b;
    // The last answer repeats once the list is used up, which is how the single 503 of "three 503"
    // serves three attempts.
    b.server.respond_sequence("POST", "/up/chunks/*", c.answers);
    ChunkedUpload upload(b.client, "secret-token", b.server.base_url() + "/up/chunks");
    const auto err = upload.send(c.offset, "abc");
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(waits.taken(), c.waits);
    EXPECT_EQ(b.server.requests().size(), c.attempts);
    if (err) { EXPECT_EQ(err->find("secret-token"), std::string::npos); }
  }
}

TEST(ChunkedUpload, NoAnswerIsRetriedThenNamesTheOffset) {
  RecordedWaits waits;
  paperloom_core::net::Client client{paperloom_core::net::ClientOptions{}};
  int port = 0;
  {
    // Borrows a port from a server that is gone at the end of this block, so the later connection
    // finds nobody listening.
    FakeHttpServer gone;
    port = gone.port();
  }
  ChunkedUpload upload(client, "t", "http://127.0.0.1:" + std::to_string(port) + "/up");
  const auto err = upload.send(42, "abc");
  ASSERT_TRUE(err);
  // The rest of the message is the client's own text, so just the prefix is compared.
  EXPECT_TRUE(err->starts_with("chunk at byte 42 failed: ")) << *err;
  EXPECT_EQ(waits.taken(), (std::vector<int>{1, 2}));
}

TEST(ChunkedUpload, TrailingSlashesOfTheBaseAreDropped) {
  paperloom_core::net::Client client{paperloom_core::net::ClientOptions{}};
  ChunkedUpload a(client, "t", "https://x.test/up///");
  ChunkedUpload b(client, "t", "https://x.test/up");
  EXPECT_EQ(a.chunk_url(), "https://x.test/up/" + a.upload_id());
  EXPECT_EQ(b.chunk_url(), "https://x.test/up/" + b.upload_id());
  EXPECT_NE(a.upload_id(), b.upload_id());
}

TEST(ChunkedUpload, TheFinalRequestAnswersAnyStatusAndFailsOnlyWithoutAnAnswer) {
  Backend b;
  b.server.respond("POST", "/api/shares/s1/blobs/h1", FakeHttpServer::Response{500, "broken"});
  // Five bytes stay below the chunk limit, so this goes straight to the final request, where a 500
  // is a valid reply with ok false.
  auto r = upload_bytes(b.client, b.url(), "t", "small");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "broken");

  auto gone = upload_bytes(b.client, "http://127.0.0.1:1/none", "t", "small");
  EXPECT_FALSE(gone);
}

TEST(ChunkedUpload, TokensGoOnlyOverHttpsOrToThisComputer) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://orvanta.example/api/x", true},
      {"HTTPS://orvanta.example/", true},
      {"http://127.0.0.1:8123/api", true},
      {"http://localhost/api", true},
      {"http://[::1]:80/api", true},
      {"http://orvanta.example/api", false},
      {"http://127.0.0.1@evil.example/api", false},
      {"http://127.0.0.1.evil.example/api", false},
      {"ftp://orvanta.example/x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_token_url(c.url).has_value(), c.allowed) << c.url;
  }
  paperloom_core::net::Client client{paperloom_core::net::ClientOptions{}};
  // The refusal must leave out both the bearer token and the token in the address's own query.
  auto r = upload_bytes(client, "http://orvanta.example/api/x?token=leak", "secret", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().find("secret"), std::string::npos);
  EXPECT_EQ(r.error().display().find("leak"), std::string::npos);
}

TEST(ChunkedUpload, AnUnreadableFileNamesThePathAsPassed) {
  paperloom_core::net::Client client{paperloom_core::net::ClientOptions{}};
  // The address passes the token rule, so the failure comes from the file.
  auto r = upload_file(client, "https://x.test/u", "t", "/no/such/file.pdf", "/no/such/file.pdf");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("/no/such/file.pdf: ")) << r.error().display();
}

}  // namespace
}  // namespace paperloom_lib::chunked_upload
