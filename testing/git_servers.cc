/*
 * Runs servers on the loopback interface for tests of git over a network: sshd as a child process,
 * and an HTTPS server inside the test that passes requests to git http-backend. Each server's
 * constructor does the whole setup in order, and a failed tool run ends it early with the reason
 * in error_. The HTTPS handler runs on the server's threads and shares its lists of accepted,
 * refused and seen requests, and the uploads, with the test through mu_.
 */
#include "testing/git_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <string_view>
#include <thread>

#include "testing/process.h"

extern char** environ;

namespace paperloom_testing {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in the order they were added, so descriptor 1 is already the log when it is
  // copied to 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 puts the child in a new process group whose id is its own pid. The destructor signals
  // that group through -pid_, which also reaches processes the child started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // The spawn call wants pointers to writable characters, so this copy owns the text and must not
  // change size until the call returns.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns an error number, with 0 for success. pid_ is set only on success, and the
  // destructor does nothing when it is not positive.
  if (::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  int status = 0;
  // The child gets 100 tries of 20 ms, about two seconds, to end after SIGTERM. After that SIGKILL
  // is sent and the blocking waitpid collects it, so no zombie stays behind.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

bool BackgroundProcess::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick an unused port, which getsockname then writes into addr. The close
  // frees it for the server to bind.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_port(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each try takes a new socket, because a socket whose connect failed cannot be portably
    // reused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

int wait_for_listening(const fs::path& log, std::chrono::milliseconds limit) {
  static constexpr std::string_view kSaid = "listening on http://127.0.0.1:";
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The log is opened again and read from its start in each round, so one that does not exist
    // yet just counts as having no lines.
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(kSaid);
      if (at == std::string::npos) continue;
      int port = 0;
      const char* first = line.data() + at + kSaid.size();
      // from_chars stops at the first character that is not a digit, so "8080/" gives 8080. Port 0
      // is not accepted, which leaves 0 free to mean that the time ran out.
      const auto [rest, ec] = std::from_chars(first, line.data() + line.size(), port);
      if (ec == std::errc() && rest != first && port > 0) return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return 0;
}

// --- sshd --------------------------------------------------------------------

SshServer::SshServer(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
  fs::create_directories("/run/sshd");  // sshd's privilege-separation folder
  auto keygen = run_process({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_key").string()});
  if (keygen.exit_code != 0) {
    error_ = "ssh-keygen: " + keygen.err;
    return;
  }
  // authorize reads this file back before it adds a line, so it has to exist from the start.
  write_file(dir_ / "authorized_keys", "");
  port_ = free_port();
  // StrictModes is off because sshd would otherwise check the owner and mode of the key file and
  // its folders, which a temporary folder may not satisfy. Root may sign in with a key, for test
  // runs under that account.
  write_file(dir_ / "sshd_config",
             "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + (dir_ / "host_key").string() +
                 "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                 "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                 "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nPidFile " +
                 (dir_ / "sshd.pid").string() + "\nLogLevel VERBOSE\n");
  // sshd must be started by its absolute path. -D keeps it in the foreground, so the pid held is
  // the server's own, and -e sends its messages to standard error and so into sshd.log, which
  // error_ quotes below.
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()}, dir_ / "sshd.log");
  started_ = wait_for_port(port_);
  if (!started_) error_ = "sshd did not start: " + read_file(dir_ / "sshd.log");
}

// sshd reads the key file at each sign-in, so a new line counts without a restart.
void SshServer::authorize(const std::string& line) {
  write_file(dir_ / "authorized_keys", read_file(dir_ / "authorized_keys") + line + "\n");
}

std::string SshServer::host_key_fingerprint() const {
  auto r = run_process({"ssh-keygen", "-l", "-E", "sha256", "-f", (dir_ / "host_key.pub").string()});
  // "256 SHA256:… comment (ED25519)"
  const auto begin = r.out.find("SHA256:");
  // The 50 characters are "SHA256:" (7) and the 43 of a 32-byte digest in Base64 without padding.
  return begin == std::string::npos ? std::string() : r.out.substr(begin, 50);
}

std::string SshServer::user() const {
  auto r = run_process({"id", "-un"});
  std::string u = r.out;
  while (!u.empty() && u.back() == '\n') u.pop_back();
  return u;
}

std::string SshServer::url_for(const fs::path& bare) const {
  // The path must be absolute, since its leading slash is what separates it from the port.
  return "ssh://" + user() + "@127.0.0.1:" + std::to_string(port_) + bare.string();
}

// --- HTTPS in front of git http-backend ---------------------------------------

GitHttpsServer::GitHttpsServer(const fs::path& dir, const fs::path& repos) : dir_(dir), repos_(repos) {
  fs::create_directories(dir_);
  ca_ = dir_ / "ca.pem";
  const std::string ec = "ec:" + (dir_ / "params.pem").string();
  // Once a step has failed the later ones do nothing, so error_ keeps the first cause and the
  // calls below need no checks between them. argv needs at least two entries, because the message
  // names both.
  auto step = [&](const std::vector<std::string>& argv) {
    if (!error_.empty()) return;
    auto r = run_process(argv);
    if (r.exit_code != 0) error_ = argv[0] + " " + argv[1] + ": " + r.err;
  };
  // The "ec:" form of -newkey reads its curve from this file, so it is made before the two keys.
  step({"openssl", "ecparam", "-name", "prime256v1", "-out", (dir_ / "params.pem").string()});
  step({"openssl", "req", "-x509", "-newkey", ec, "-nodes", "-keyout", (dir_ / "ca.key").string(), "-out",
        ca_.string(), "-days", "2", "-subj", "/CN=Paperloom Test CA"});
  step({"openssl", "req", "-newkey", ec, "-nodes", "-keyout", (dir_ / "server.key").string(), "-out",
        (dir_ / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
  // Clients match an IP address against subjectAltName, not against the common name. The
  // extensions are given at signing, because openssl does not copy them from the request by
  // default.
  write_file(dir_ / "ext.cnf",
             "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
             "extendedKeyUsage=serverAuth\n");
  step({"openssl", "x509", "-req", "-in", (dir_ / "server.csr").string(), "-CA", ca_.string(), "-CAkey",
        (dir_ / "ca.key").string(), "-CAcreateserial", "-out", (dir_ / "server.pem").string(), "-days", "2",
        "-extfile", (dir_ / "ext.cnf").string()});
  if (!error_.empty()) return;
  server_ = std::make_unique<httplib::SSLServer>((dir_ / "server.pem").c_str(), (dir_ / "server.key").c_str());
  if (!server_->is_valid()) {
    error_ = "the TLS server did not take its certificate";
    return;
  }
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  // Binding here makes the port known before the thread starts. listen_after_bind blocks until the
  // server stops, so it gets a thread of its own.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    error_ = "bind failed";
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The probe connects and closes without sending a request, so it adds nothing to seen_.
  started_ = wait_for_port(port_);
}

GitHttpsServer::~GitHttpsServer() {
  // stop makes listen_after_bind return, so it comes before the join. Both checks matter when the
  // constructor gave up early and left no server or no thread.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void GitHttpsServer::accept_authorization(const std::string& v) {
  std::lock_guard lock(mu_);
  accepted_.push_back(v);
}
void GitHttpsServer::refuse_authorization(const std::string& v) {
  std::lock_guard lock(mu_);
  refused_.push_back(v);
}
std::vector<GitHttpsServer::Seen> GitHttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

namespace {

// Runs git http-backend as a CGI program and copies its answer.
void run_backend(const fs::path& repos, const std::string& method, const std::string& path_info,
                 const std::string& query, const std::string& content_type, const std::string& content_encoding,
                 const std::string& git_protocol, const std::string& body, httplib::Response& res) {
  // env sets the variables for this one child only, so requests handled at the same time do not
  // disturb each other. GIT_HTTP_EXPORT_ALL serves repositories that lack the export marker file,
  // and REMOTE_USER makes http-backend accept pushes by default.
  std::vector<std::string> argv{"env",
                                "GIT_PROJECT_ROOT=" + repos.string(),
                                "GIT_HTTP_EXPORT_ALL=1",
                                "REMOTE_USER=tester",
                                "REMOTE_ADDR=127.0.0.1",
                                "REQUEST_METHOD=" + method,
                                "PATH_INFO=" + path_info,
                                "QUERY_STRING=" + query,
                                "CONTENT_TYPE=" + content_type,
                                "CONTENT_LENGTH=" + std::to_string(body.size())};
  // git may compress a request body, and http-backend unpacks it only when told of the encoding.
  if (!content_encoding.empty()) argv.push_back("HTTP_CONTENT_ENCODING=" + content_encoding);
  if (!git_protocol.empty()) argv.push_back("GIT_PROTOCOL=" + git_protocol);
  argv.insert(argv.end(), {"git", "http-backend"});
  auto r = run_process(argv, body, std::chrono::seconds(120));
  auto split = r.out.find("\r\n\r\n");
  // skip is the length of the blank line that ends the headers: 4 with CRLF line ends, 2 with
  // plain LF.
  std::size_t skip = 4;
  if (split == std::string::npos) {
    split = r.out.find("\n\n");
    skip = 2;
  }
  if (split == std::string::npos) {
    res.status = 500;
    res.set_content("http-backend: " + r.err, "text/plain");
    return;
  }
  const std::string head = r.out.substr(0, split);
  std::string type = "application/octet-stream";
  res.status = 200;
  std::size_t pos = 0;
  while (pos < head.size()) {
    // head was cut before the blank line, so its last header has no line end and runs to the end
    // of the text.
    auto nl = head.find('\n', pos);
    std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? head.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "Status") {
      // For "404 Not Found" stoi reads 404 and stops at the space. An answer without a Status line
      // keeps the 200 set above, as CGI defines.
      res.status = std::stoi(value);
    } else if (name == "Content-Type") {
      // The type is held back because set_content takes it together with the body.
      type = value;
    } else {
      res.set_header(name, value);
    }
  }
  res.set_content(r.out.substr(split + skip), type);
}

}  // namespace

void GitHttpsServer::handle(const httplib::Request& req, httplib::Response& res) {
  const std::string auth = req.get_header_value("Authorization");
  std::string query;
  for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
  {
    // The request is recorded before it is judged, so refused ones show up too. A value on both
    // lists gets 403, since refusals are checked first. The block ends before the backend runs,
    // and later branches lock mu_ again, so it must be free by then.
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.path, query, auth, req.body.size()});
    if (std::find(refused_.begin(), refused_.end(), auth) != refused_.end()) {
      res.status = 403;
      return;
    }
    if (std::find(accepted_.begin(), accepted_.end(), auth) == accepted_.end()) {
      res.status = 401;
      // This challenge makes git look for credentials and try again, which a 403 does not.
      res.set_header("WWW-Authenticate", "Basic realm=\"test\"");
      return;
    }
  }
  if (!req.path.starts_with("/git/")) {
    res.status = 404;
    return;
  }
  // For "/git/demo.git/info/refs" rest is "/demo.git/info/refs", slash is 9, repo is "demo.git"
  // and tail is "/info/refs".
  const std::string rest = req.path.substr(4);  // "/<name>.git/…"
  const auto slash = rest.find('/', 1);
  const std::string repo = rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  if (!fs::is_directory(repos_ / repo)) {
    res.status = 404;
    return;
  }
  const std::string tail = slash == std::string::npos ? std::string() : rest.substr(slash);
  // The chunked upload of large pushes: pieces in order, then one commit.
  if (tail.starts_with("/uploads/") && req.method == "POST") {
    const std::string id = tail.substr(9);
    const std::string offset = req.get_param_value("offset");
    std::string piece;
    if (!req.files.empty()) piece = req.files.begin()->second.content;
    std::lock_guard lock(mu_);
    // An id not seen before starts as an empty text, so its first piece must come with offset 0.
    auto& have = uploads_[id];
    // Pieces of 100 and 50 bytes must carry offsets 0 and 100. Sending the first one again finds
    // 100 bytes held and gets 409, with nothing appended.
    if (offset != std::to_string(have.size()) ||
        req.get_header_value("X-Upload-Chunk-Size") != std::to_string(piece.size())) {
      res.status = 409;
      res.set_content("upload out of step", "text/plain");
      return;
    }
    have += piece;
    res.status = 200;
    return;
  }
  std::string body = req.body;
  if (tail == "/git-receive-pack" && req.has_param("upload")) {
    std::lock_guard lock(mu_);
    // The copy is made under the lock, so the backend can run without holding it. An unknown id
    // gives an empty body, which passes only with size 0.
    body = uploads_[req.get_param_value("upload")];
    if (std::to_string(body.size()) != req.get_param_value("size")) {
      res.status = 400;
      res.set_content("size does not match the upload", "text/plain");
      return;
    }
  }
  // Only service is passed on; upload and size are parameters this handler deals with itself.
  std::string backend_query;
  if (req.has_param("service")) backend_query = "service=" + req.get_param_value("service");
  // For an upload, the Content-Encoding describes the body of the committing request, which the
  // collected pieces have replaced, so it is left out.
  run_backend(repos_, req.method, rest, backend_query, req.get_header_value("Content-Type"),
              req.has_param("upload") ? std::string() : req.get_header_value("Content-Encoding"),
              req.get_header_value("Git-Protocol"), body, res);
}

}  // namespace paperloom_testing
