#include "core/fetch/openreview_api.h"

#include <atomic>
#include <thread>

#include "core/fetch/http_client.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"

namespace paperloom_core::fetch::openreview_api {
namespace {

std::atomic<long long> retry_unit_ms{1000};
constexpr int kAttempts = 3;

const net::Client& client() {
  static const net::Client instance = build_client(std::nullopt, std::nullopt, std::chrono::seconds(60));
  return instance;
}

ApiError from_status(const net::Response& r) {
  std::string text = r.body_error ? std::string() : r.body;
  std::string message = "OpenReview answered " + r.status_text();
  switch (r.status) {
    case 401: return {ApiErrorCode::SigninRequired, message};
    case 403:
      if (text.find("erif") != std::string::npos) return {ApiErrorCode::VerificationRequired, message};
      return {ApiErrorCode::Forbidden, message};
    case 404: return {ApiErrorCode::NotFound, message};
    case 429: return {ApiErrorCode::RateLimited, message};
    default:
      if (r.status >= 500) return {ApiErrorCode::Server, message};
      return {ApiErrorCode::Invalid, message};
  }
}

bool retried(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

}  // namespace

std::string_view code_name(ApiErrorCode code) {
  switch (code) {
    case ApiErrorCode::SigninRequired: return "signin-required";
    case ApiErrorCode::Forbidden: return "forbidden";
    case ApiErrorCode::NotFound: return "not-found";
    case ApiErrorCode::RateLimited: return "rate-limited";
    case ApiErrorCode::VerificationRequired: return "verification-required";
    case ApiErrorCode::Invalid: return "invalid";
    case ApiErrorCode::Server: return "server";
    case ApiErrorCode::Network: return "network";
  }
  return "network";
}

std::string api_base(ApiVersion version) {
  return net::base(version == ApiVersion::V2 ? net::endpoints::kOpenReviewApi2 : net::endpoints::kOpenReviewApi1);
}

void set_retry_unit(std::chrono::milliseconds unit) { retry_unit_ms = unit.count(); }

std::expected<net::Response, ApiError> get_answer(std::string_view path, ApiVersion version,
                                                  std::chrono::milliseconds timeout,
                                                  std::optional<std::uint64_t> max_body_bytes) {
  net::Request req;
  req.url = api_base(version) + std::string(path);
  req.timeout = timeout;
  req.max_body_bytes = max_body_bytes;
  ApiError last{ApiErrorCode::Network, "no answer"};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(retry_unit_ms.load() * attempt));
    auto r = client().send(req);
    if (!r) return std::unexpected(ApiError{ApiErrorCode::Network, r.error().display()});
    if (r->ok()) return std::move(*r);
    last = from_status(*r);
    if (!retried(r->status)) break;
  }
  return std::unexpected(std::move(last));
}

std::expected<std::string, ApiError> get_with_timeout(std::string_view path, ApiVersion version,
                                                      std::chrono::milliseconds timeout) {
  auto answer = get_answer(path, version, timeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto body = answer->text();
  if (!body) return std::unexpected(ApiError{ApiErrorCode::Network, body.error().display()});
  return std::string(*body);
}

}  // namespace paperloom_core::fetch::openreview_api
