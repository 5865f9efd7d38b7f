/*
 * Sends JSON POST requests through libcurl and keeps one shared client behind a reader-writer
 * lock. Each post_json call builds its own easy handle and header list, owned by unique_ptrs so
 * every return path frees them. It collects the body through a write callback and returns either
 * the status with the body or libcurl's error text. initialize_http_client swaps in a new
 * immutable client under the exclusive lock, and http_client hands out a shared pointer under the
 * shared lock, so a caller keeps the client it got even after a later replacement.
 */
#include "client_lib/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "common/log.hpp"

namespace vorn {

namespace {

// call_once runs curl_global_init once per process, on whichever client construction comes first,
// even when several threads construct clients at once.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// libcurl write callback that appends each received chunk to the std::string given as WRITEDATA.
// Returning size * n tells libcurl the whole chunk was taken; any other count makes the transfer
// fail.
size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

std::shared_mutex g_mu;
std::shared_ptr<const HttpClient> g_client;

}  // namespace

HttpClient::HttpClient(HttpOptions options, std::string user_agent)
    : options_(std::move(options)), user_agent_(std::move(user_agent)) {
    global_init();
}

Result<HttpResponse, HttpError> HttpClient::post_json(const std::string& url, const std::string& body,
                                                      const std::string& bearer_token, long timeout_ms) const {
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return err(HttpError{"failed to create an HTTP request"});
    CURL* c = curl.get();
    HttpResponse response;
    // Zero-initialised, so an empty first byte after a failure means libcurl wrote no message,
    // which selects curl_easy_strerror below.
    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string auth = "Authorization: Bearer " + bearer_token;
    // libcurl reads this list through the CURLOPT_HTTPHEADER pointer during perform, so the list
    // lives until the function returns.
    curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
    raw = curl_slist_append(raw, "Accept: application/json");
    raw = curl_slist_append(raw, auth.c_str());
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so body must outlive perform; the explicit size below
    // takes the length from the string.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (options_.proxy) curl_easy_setopt(c, CURLOPT_PROXY, options_.proxy->c_str());
    // Trust store: the system's, plus the anchors named by SSL_CERT_FILE when set.
    if (const char* extra = std::getenv("SSL_CERT_FILE"); extra && *extra) {
        curl_easy_setopt(c, CURLOPT_CAINFO, extra);
        curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    // allow_invalid_certificates turns off both peer and host checks and takes precedence;
    // allow_invalid_hostnames alone turns off only the host-name check. Unset options count as
    // false.
    if (options_.allow_invalid_certificates.value_or(false)) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (options_.allow_invalid_hostnames.value_or(false)) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return err(HttpError{text});
    }
    // Any HTTP status, including 4xx and 5xx, is returned as success; callers inspect status
    // themselves.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

Result<void, HttpError> initialize_http_client(HttpOptions options, std::string user_agent) {
    auto client = std::make_shared<const HttpClient>(std::move(options), std::move(user_agent));
    // The client is built before the lock is taken, so the exclusive section is only the pointer
    // swap; holders of an earlier client keep it alive.
    std::unique_lock lock(g_mu);
    g_client = std::move(client);
    return {};
}

std::shared_ptr<const HttpClient> http_client() {
    std::shared_lock lock(g_mu);
    return g_client;
}

}  // namespace vorn
