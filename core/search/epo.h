// Patent search at the European Patent Office's Open Patent Services with the
// user's own consumer key and secret: OAuth client-credentials sign-in, one
// shared access token until shortly before it expires, the user's text as a
// CQL query, the XML result list, and a message for every refusal. Blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json/read.h"
#include "core/search/catalogues.h"
#include "core/search/hit.h"

namespace paperloom_core::net {
class Client;
}
namespace paperloom_core::universe_settings {
struct EpoCreds;
}

namespace paperloom_core::search::epo {

using EpoSearchArgs = CatalogueSearchArgs;

struct EpoCheckCredentialsArgs {
  std::string consumer_key;
  std::string consumer_secret;
};

struct TokenResponse {
  std::string access_token;
  std::optional<Json> expires_in;
};

// The one access token of the process. The clock is a parameter so that tests
// can move time on without waiting.
class TokenSlot {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit TokenSlot(Clock clock = {});

  // The cached token for these credentials while it is fresh (unless `force`),
  // else a new sign-in whose token replaces the entry. One sign-in at a time.
  Result<std::string> access_token(const net::Client& client, const std::string& key, const std::string& secret,
                                   bool force);
  std::chrono::steady_clock::time_point now() const;

 private:
  struct Entry {
    std::string key, secret, token;
    std::chrono::steady_clock::time_point until;
  };
  Clock clock_;
  std::mutex mutex_;
  std::optional<Entry> entry_;
};
TokenSlot& process_slot();

std::unique_ptr<net::Client> client();

// (token, lifetime in seconds), or the user's message.
Result<std::pair<std::string, std::uint64_t>> request_token(const net::Client& client, const std::string& key,
                                                            const std::string& secret);
Result<std::pair<std::string, std::uint64_t>> parse_token_response(std::string_view body);
std::string sign_in_failure(std::uint16_t status, std::string_view body);

// Up to ten runs of letters and digits.
std::vector<std::string> query_words(std::string_view text);
std::optional<std::string> to_cql(std::string_view query);
// A message, or nothing when the answer means "no results".
std::optional<std::string> search_failure(int status, const std::optional<std::string>& rejection,
                                          std::string_view body);
// The collapsed text of the first element of that local name; nothing when it never closes.
std::optional<std::string> xml_child_text(std::string_view xml, std::string_view local);

// The result list of a bibliographic search reply; never fails.
std::vector<SearchHit> parse_search_results(std::string_view xml);

Result<std::vector<SearchHit>> search_patents(std::string_view query, const universe_settings::EpoCreds& creds,
                                              std::uint32_t limit, TokenSlot& slot = process_slot());
// A fresh sign-in with the typed credentials; the slot is neither read nor filled.
Status check_credentials(const EpoCheckCredentialsArgs& args);

}  // namespace paperloom_core::search::epo

namespace paperloom_core::json {
template <>
struct Record<search::epo::EpoCheckCredentialsArgs> {
  using T = search::epo::EpoCheckCredentialsArgs;
  static constexpr std::string_view name = "EpoCheckCredentialsArgs";
  static constexpr auto fields =
      std::make_tuple(field("consumerKey", &T::consumer_key), field("consumerSecret", &T::consumer_secret));
};
template <>
struct Record<search::epo::TokenResponse> {
  using T = search::epo::TokenResponse;
  static constexpr std::string_view name = "TokenResponse";
  static constexpr auto fields =
      std::make_tuple(field("access_token", &T::access_token), field("expires_in", &T::expires_in));
};
}  // namespace paperloom_core::json
