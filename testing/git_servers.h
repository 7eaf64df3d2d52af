// Real servers for git tests, on 127.0.0.1 and inside a temporary folder:
// an sshd with its own host key and configuration, and an HTTPS server with a
// test certificate authority made by openssl, in front of git http-backend.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fixtures.h"

namespace paperloom_testing {

// A program running in the background, killed (its process group) when this goes.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv, const fs::path& log);
  ~BackgroundProcess();
  bool running() const;

 private:
  int pid_ = -1;
};

int free_port();
bool wait_for_port(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));
// The port a server started on port 0 reports in its log, as a line holding
// "listening on http://127.0.0.1:PORT"; 0 when none appears within `limit`.
// Unlike a port picked beforehand, no other test can take it in between.
int wait_for_listening(const fs::path& log, std::chrono::milliseconds limit = std::chrono::seconds(20));

class SshServer {
 public:
  // Logs in the current user with the keys in `authorized_keys` only.
  explicit SshServer(const fs::path& dir);
  int port() const { return port_; }
  bool started() const { return started_; }
  const std::string& error() const { return error_; }
  void authorize(const std::string& public_key_line);
  // "SHA256:…" of the server's host key, as ssh-keygen prints it.
  std::string host_key_fingerprint() const;
  std::string user() const;
  std::string url_for(const fs::path& bare) const;

 private:
  fs::path dir_;
  int port_ = 0;
  bool started_ = false;
  std::string error_;
  std::unique_ptr<BackgroundProcess> process_;
};

// Serves the bare repositories under `root` at https://127.0.0.1:<port>/git/<name>.git
// through git http-backend. A request must carry one of the accepted
// authorizations; otherwise it is answered 401, or 403 for a refused one.
class GitHttpsServer {
 public:
  explicit GitHttpsServer(const fs::path& dir, const fs::path& repos);
  ~GitHttpsServer();
  bool started() const { return started_; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const fs::path& ca_file() const { return ca_; }

  void accept_authorization(const std::string& header_value);   // "Basic …" or "Bearer …"
  void refuse_authorization(const std::string& header_value);   // answered 403

  struct Seen {
    std::string method, path, query, authorization;
    std::size_t body_bytes = 0;
  };
  std::vector<Seen> requests() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  fs::path dir_, repos_, ca_;
  int port_ = 0;
  bool started_ = false;
  std::string error_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> accepted_, refused_;
  std::vector<Seen> seen_;
  std::map<std::string, std::string> uploads_;  // upload id -> bytes received so far
};

}  // namespace paperloom_testing
