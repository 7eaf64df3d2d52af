// A scripted HTTP server on 127.0.0.1 (a port the system picks) standing in for an
// outside service. Tests give it routes with canned answers or handlers, point the
// client's base address at base_url(), and read back the requests it received.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paperloom_testing {

class FakeHttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string query;  // raw, without "?"
    std::string body;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::multimap<std::string, std::string> params;   // decoded query parameters
    struct Part {
      std::string filename;
      std::string content_type;
      std::string content;
    };
    std::multimap<std::string, Part> parts;  // the parts of a multipart/form-data body, by name
    std::string header(std::string_view name) const;
    std::string param(std::string_view name) const;
  };

  struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Announce the whole body's length but close the connection after this many bytes.
    std::optional<std::size_t> truncate_at;
    // Wait this long before answering (for time-out tests).
    int delay_ms = 0;
    // Send this many bytes of the body, then wait pause_ms before the rest (for stalls).
    std::optional<std::size_t> pause_at;
    int pause_ms = 0;
    // Send the body in chunked encoding, without announcing its length (pause_at applies).
    bool chunked = false;
    // A streamed answer instead of `body`: these pieces in chunked encoding, one
    // after another with piece_delay_ms between them; with `stall`, the connection
    // then stays open and silent until the client leaves or the server stops.
    std::vector<std::string> pieces;
    int piece_delay_ms = 0;
    bool stall = false;
    // Called after each piece went out, with its index (tests that compare what
    // the client had seen by then).
    std::function<void(std::size_t)> on_piece_sent;
  };

  using Handler = std::function<Response(const Request&)>;

  FakeHttpServer();
  // Serves HTTPS with a certificate for 127.0.0.1 from a test certificate
  // authority made in `tls_dir` (see ca_file()).
  explicit FakeHttpServer(const std::filesystem::path& tls_dir);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>" ("https://" for a TLS server)
  // The test authority's certificate of a TLS server, for the client's CA setting.
  std::filesystem::path ca_file() const;

  // Routes match the method and the exact path; a path ending in "*" matches by prefix.
  void on(std::string method, std::string path, Handler handler);
  void respond(std::string method, std::string path, Response response);
  // Answers in order; the last answer repeats.
  void respond_sequence(std::string method, std::string path, std::vector<Response> responses);
  static Response json(std::string body, int status = 200);
  static Response redirect(std::string location, int status = 302);

  std::vector<Request> requests() const;
  std::size_t count(std::string_view method, std::string_view path) const;
  void clear_requests();

 private:
  void start();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace paperloom_testing
