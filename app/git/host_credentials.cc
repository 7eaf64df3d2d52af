// Namespace paperloom_lib::commands::git_credentials, the path its callers name; it lives in app/git/.
#include "app/git/host_credentials.h"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/git/credentials.h"
#include "app/git/runner.h"
#include "core/net/http.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::git_credentials {
namespace {

namespace unicode = paperloom_core::text::unicode;
using paperloom_core::Error;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::msg(std::move(text))); }

// The CA file git itself trusts for https (GIT_SSL_CAINFO or http.sslCAInfo):
// the test asks whether git would get in, so it trusts what git trusts.
std::optional<std::filesystem::path> git_ca_file() {
  if (const char* env = std::getenv("GIT_SSL_CAINFO"); env && *env) return std::filesystem::path(env);
  auto o = git::spawn_git("/", git::argv({"config", "--global", "--get", "--path", "http.sslCAInfo"}), {5s, {}});
  const std::string path(unicode::trim(o.out));
  if (o.exit_code != 0 || path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace

paperloom_core::Status set_token(const std::string& host, const std::string& username, const std::string& token) {
  auto h = normalize_host(host);
  if (!h) return fail("invalid host");
  const std::string t(unicode::trim(token));
  if (t.empty()) return fail("token is empty");
  std::string u(unicode::trim(username));
  if (t.find_first_of("\r\n") != std::string::npos || u.find_first_of("\r\n") != std::string::npos) {
    return fail("credential contains invalid characters");
  }
  if (u.empty()) u = "git";
  Json rec;
  rec["username"] = u;
  rec["token"] = t;
  if (auto err = store::set(*h, rec.dump())) return fail(*err);
  return {};
}

bool has_token(const std::string& host) {
  auto h = normalize_host(host);
  return h && store::get(*h).has_value();
}

paperloom_core::Status delete_token(const std::string& host) {
  auto h = normalize_host(host);
  if (!h) return fail("invalid host");
  if (auto err = store::remove(*h)) return fail(*err);
  return {};
}

paperloom_core::Result<CredentialCheck> test_token(const std::string& host, const std::string& repo_url) {
  auto h = normalize_host(host);
  if (!h) return fail("invalid host");
  std::string url(unicode::trim(repo_url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return fail("repo URL is empty");
  if (!url.starts_with("https://")) return fail("validation requires an https:// URL");
  auto url_host = host_from_url(url);
  if (!url_host || *url_host != *h) return fail("repo URL host does not match the credential host");
  auto answer = [](bool ok, int status, std::string message) { return CredentialCheck{ok, status, std::move(message)}; };
  auto cred = pat_for_host(*h);
  if (!cred) return answer(false, 0, "no stored credential for this host");

  paperloom_core::net::ClientOptions options;
  options.timeout = 20s;
  options.ca_file = git_ca_file();
  const paperloom_core::net::Client client(options);
  paperloom_core::net::Request req;
  req.url = url + "/info/refs?service=git-upload-pack";
  req.headers = {{"Authorization", "Basic " + base64(cred->first + ":" + cred->second)},
                 {"User-Agent", "git/2.40 (paperloom)"}};
  req.max_body_bytes = 0;  // the status is all that counts
  auto r = client.send(req);
  if (!r) return fail("network error: " + r.error().display());
  const int status = r->status;
  if (status >= 200 && status <= 299) return answer(true, status, "authenticated");
  if (status == 401 || status == 403) {
    return answer(false, status,
                  "authentication failed \u2014 check the token and that it has repository read/write scope");
  }
  if (status == 404) {
    return answer(false, status, "not found \u2014 the token may lack access to this repository, or the URL is wrong");
  }
  return answer(false, status, "unexpected response from server (HTTP " + std::to_string(status) + ")");
}

paperloom_core::Result<std::string> generate_host_ssh_key(const std::string& host) {
  auto h = normalize_host(host);
  if (!h) return fail("invalid host");
  auto key = generate_ssh_key();
  if (!key) return std::unexpected(std::move(key.error()));
  Json rec;
  rec["public"] = key->public_key;
  rec["private"] = key->private_key;
  std::string text = rec.dump();
  auto err = store::set("ssh:" + *h, text);
  wipe_secret(text);
  wipe_secret(key->private_key);
  if (err) return fail(*err);
  return std::move(key->public_key);
}

bool has_ssh_key(const std::string& host) {
  auto h = normalize_host(host);
  return h && store::get("ssh:" + *h).has_value();
}

std::optional<std::string> ssh_public_key(const std::string& host) {
  auto key = ssh_key_for_host(host);
  if (!key) return std::nullopt;
  wipe_secret(key->private_key);
  return std::move(key->public_key);
}

paperloom_core::Status delete_ssh_key(const std::string& host) {
  auto h = normalize_host(host);
  if (!h) return fail("invalid host");
  if (auto err = store::remove("ssh:" + *h)) return fail(*err);
  return {};
}

}  // namespace paperloom_lib::commands::git_credentials
