// Feedback to the account site: one multipart upload with the comment, the
// rating, the sender (unless anonymous) and attached files streamed from disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace paperloom_core::net {
class Client;
}

namespace paperloom_lib::diagnostics::feedback {

struct Submission {
  std::string base_url;
  std::string api_key;
  std::optional<std::string> name;
  std::optional<std::string> email;
  bool anonymous = false;
  std::string comment;
  std::vector<std::string> attachment_paths;
  std::optional<std::string> app_version;
  std::optional<std::string> platform;
  std::optional<std::uint8_t> overall_rating;
};

// The site's answer: its status and body (as valid UTF-8).
struct Answer {
  bool ok = false;
  std::uint16_t status = 0;
  std::string body;
};

// Sends the submission to the account site the user is signed in to, never to
// another address, and only files a page may use, never a credential; a file
// that cannot be read stops it before anything is sent.
paperloom_core::Result<Answer> submit(const paperloom_core::net::Client& client, const Submission& submission);

}  // namespace paperloom_lib::diagnostics::feedback
