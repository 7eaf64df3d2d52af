// The HTTP clients of the fetchers and the pipeline stages.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http.h"

namespace paperloom_core::fetch {

// The outside service a separately built client talks to; naming one lets the
// caller's contact address into the user agent (the services' polite pools).
enum class ClientService { Arxiv, Crossref, OpenAlex };

// "paperloom/1.0 (+<maker site>)".
std::string default_user_agent();
// "paperloom/1.0 (mailto:<contact>)" when a service is named and the trimmed
// contact is not empty; the default user agent otherwise.
std::string user_agent_for(std::optional<ClientService> service, std::optional<std::string_view> contact);

// A new client with TLS, redirects followed and `timeout` as the limit of each
// whole request.
net::Client build_client(std::optional<ClientService> service, std::optional<std::string_view> contact,
                         std::chrono::milliseconds timeout);

}  // namespace paperloom_core::fetch
