/*
 * Parses absolute URL text with libcurl's URL API into a Uri, builds the request path with its
 * query string from a Uri, and hands out a per-process random id. Two small RAII helpers make sure
 * the CURLU handle and every string libcurl allocates are freed on every return path.
 */
#include "common/uri.hpp"

#include <curl/curl.h>

#include <memory>

#include "common/random.hpp"

namespace vorn {

namespace {
struct UrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlString {
    char* p = nullptr;
    ~CurlString() { curl_free(p); }
};

// Returns nullopt when libcurl reports an error for that component (for example, a URL with no
// explicit port) or gives back a null pointer. The libcurl buffer is freed after it is copied.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    CurlString s;
    if (curl_url_get(u, which, &s.p, flags) != CURLUE_OK || !s.p) return std::nullopt;
    return std::string(s.p);
}
}  // namespace

Result<Uri, UriError> Uri::parse(const std::string& text) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return err(UriError{"out of memory"});
    // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl itself cannot fetch still parse.
    const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return err(UriError{curl_url_strerror(rc)});
    Uri uri;
    // Falls back to the input text if libcurl cannot rebuild the full URL.
    uri.text = part(u.get(), CURLUPART_URL).value_or(text);
    uri.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
    auto host = part(u.get(), CURLUPART_HOST);
    if (!host || host->empty()) return err(UriError{"no host part in the URL"});
    // Strips IPv6 brackets, so "[::1]" becomes "::1". The size check keeps a lone "[" from being
    // cut.
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') host = host->substr(1, host->size() - 2);
    uri.host = *host;
    // The port is set only when the URL names one.
    if (auto port = part(u.get(), CURLUPART_PORT)) uri.port = static_cast<uint16_t>(std::stoul(*port));
    uri.path = part(u.get(), CURLUPART_PATH).value_or("/");
    if (uri.path.empty()) uri.path = "/";
    uri.query = part(u.get(), CURLUPART_QUERY).value_or("");
    return uri;
}

const std::string& get_unique_id() {
    // A function-local static is initialised once, even with concurrent first calls, so every
    // caller sees the same id.
    static const std::string id = random_uuid_v4();
    return id;
}

Result<std::string, InvalidPathError> build_path(const Uri& uri, const std::string& client_version,
                                                 const std::string& client_id, bool api_v2) {
    std::string path = uri.path.empty() ? "/" : uri.path;
    // Drops any query already in the path, so "/a?x=1" becomes "/a".
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    path += "?api-version=";
    path += api_v2 ? "v2" : "v1";
    // Gives, for example, "/a?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=<id>". The
    // values are appended without escaping.
    path += "&version=" + client_version + "&platform=" + kPlatform + "&uid=" + client_id;
    // Rejects control bytes other than tab, and DEL. Bytes 0x80 and above pass. The error reports
    // the Uri's path, not the built string.
    for (unsigned char c : path)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return err(InvalidPathError{uri.path});
    return path;
}

}  // namespace vorn
