// Sending a payload to the sharing backend: one request for a payload of at most
// 1 MiB, else consecutive 1 MiB chunks to "<base>/<upload id>?offset=N", each
// tried up to three times, and one request that completes the upload. Web shares,
// organisation shares and the git push relay all send through this one layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_core::net {
class Client;
struct FormPart;
struct Request;
}  // namespace paperloom_core::net

namespace paperloom_lib::chunked_upload {

using paperloom_core::Result;
using paperloom_core::Status;

inline constexpr std::size_t kChunkSize = 1'048'576;

// What the backend answered to the final request of an upload.
struct UploadReply {
  bool ok = false;
  int status = 0;
  std::string body;
};

// The pause between two attempts of a chunk. Tests put a recorder in its place
// (and get the previous one back), so no test waits on a real timer.
using Wait = std::function<void(std::chrono::seconds)>;
Wait set_wait(Wait wait);

// A bearer token goes only to https addresses, or to http on the loopback
// interface (the local stand-ins): never in the clear over a network, and never
// to another scheme. The refusal names the address without any token.
Status check_token_url(std::string_view url);

// The multipart body of one part "file", file name "blob", type application/octet-stream.
std::vector<paperloom_core::net::FormPart> file_form(std::string bytes);

class ChunkedUpload {
 public:
  // A fresh upload id; the chunk URL is the base without trailing "/" + "/" + id.
  ChunkedUpload(const paperloom_core::net::Client& client, std::string token, std::string base_url);
  const std::string& upload_id() const { return upload_id_; }
  const std::string& chunk_url() const { return chunk_url_; }
  // Sends one chunk that starts at `offset` of the payload; nothing, or the error text.
  std::optional<std::string> send(std::uint64_t offset, const std::string& chunk) const;

 private:
  const paperloom_core::net::Client& client_;
  std::string token_;
  std::string upload_id_;
  std::string chunk_url_;
};

// Adds "Authorization" and "Accept: application/json" and sends the request. Any
// HTTP status is an answer; only no answer at all is an error (the client's text).
Result<UploadReply> send_for_reply(const paperloom_core::net::Client& client, paperloom_core::net::Request request,
                                   std::string_view token);

// The whole pattern for bytes in memory (a sealed web-share file).
Result<UploadReply> upload_bytes(const paperloom_core::net::Client& client, const std::string& url,
                                 std::string_view token, const std::string& payload);

// The same for a file read piece by piece; `shown` is the path as the caller
// passed it, for the read failures ("<shown>: <system text>").
Result<UploadReply> upload_file(const paperloom_core::net::Client& client, const std::string& url,
                                std::string_view token, const std::filesystem::path& path, std::string_view shown);

// Sends the file from offset 0 in full chunks (the last the remainder; a file of
// an exact multiple of 1 MiB sends no empty one). No completion request.
Status send_file_in_chunks(const ChunkedUpload& upload, const std::filesystem::path& path, std::string_view shown);

}  // namespace paperloom_lib::chunked_upload
