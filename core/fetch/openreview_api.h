// GET requests to the OpenReview API (both generations) with the error codes
// every OpenReview operation reports. Retries rate-limited and gateway answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/net/http.h"

namespace paperloom_core::fetch::openreview_api {

enum class ApiErrorCode { SigninRequired, Forbidden, NotFound, RateLimited, VerificationRequired, Invalid, Server, Network };
// "signin-required", "forbidden", "not-found", "rate-limited", "verification-required", "invalid", "server", "network".
std::string_view code_name(ApiErrorCode code);

struct ApiError {
  ApiErrorCode code = ApiErrorCode::Network;
  std::string message;
};

enum class ApiVersion { V1, V2 };

// The base address of an API generation.
std::string api_base(ApiVersion version);

// GETs `path` (with its query) from the API of `version`: a 2xx answer whole
// (its body cut at `max_body_bytes`, if given, and then marked in body_error).
std::expected<net::Response, ApiError> get_answer(std::string_view path, ApiVersion version,
                                                  std::chrono::milliseconds timeout,
                                                  std::optional<std::uint64_t> max_body_bytes = std::nullopt);

// The same, the body as bytes; a body that could not be read whole is a "network" error.
std::expected<std::string, ApiError> get_with_timeout(std::string_view path, ApiVersion version,
                                                      std::chrono::milliseconds timeout);

// Scales the waits between retries (tests); 1000 ms per step by default.
void set_retry_unit(std::chrono::milliseconds unit);

}  // namespace paperloom_core::fetch::openreview_api
