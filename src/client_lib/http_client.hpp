// The gateway HTTP client: one process-wide instance over libcurl (HTTP/1.1 over TLS).
// Requests block their caller; callers run them off the runtime thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace vorn {

struct HttpOptions {
    std::optional<std::string> proxy;
    std::optional<bool> allow_invalid_certificates;
    std::optional<bool> allow_invalid_hostnames;
};

struct HttpError {
    std::string text;
    const std::string& to_string() const noexcept { return text; }
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

class HttpClient {
public:
    HttpClient(HttpOptions options, std::string user_agent);

    // POSTs `body` as application/json with "Authorization: Bearer <token>"; the token
    // never appears in errors or logs. Bounded by `timeout_ms`.
    Result<HttpResponse, HttpError> post_json(const std::string& url, const std::string& body,
                                              const std::string& bearer_token, long timeout_ms) const;

    const std::string& user_agent() const noexcept { return user_agent_; }
    const HttpOptions& options() const noexcept { return options_; }

private:
    HttpOptions options_;
    std::string user_agent_;
};

// Builds the process-wide client, replacing any earlier one.
Result<void, HttpError> initialize_http_client(HttpOptions options, std::string user_agent);
// The process-wide client, or null when none has been built yet.
std::shared_ptr<const HttpClient> http_client();

}  // namespace vorn
