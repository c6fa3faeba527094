#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "lumivora/platform/http_client.hpp"

namespace lumivora::platform {

namespace {

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl would otherwise pin its own CA bundle path; OpenSSL's default
// paths are the same system store here and, unlike that path, honour
// SSL_CERT_FILE and SSL_CERT_DIR.
CURLcode use_default_verify_paths(CURL*, void* ssl_ctx, void*) {
    if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

struct Transfer {
    const HttpRequest* request = nullptr;
    std::vector<uint8_t>* body = nullptr;
    std::optional<uint64_t> content_length;
    long status = 0;  // of the response being received
};

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // A new status line starts a new response (an interim 100 Continue, say).
    if (line.starts_with("HTTP/")) {
        transfer->content_length.reset();
        transfer->status = 0;
        if (auto space = line.find(' '); space != std::string_view::npos) {
            for (size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
                transfer->status = transfer->status * 10 + (line[i] - '0');
            }
        }
    }
    constexpr std::string_view name = "content-length:";
    if (line.size() > name.size()) {
        bool match = true;
        for (size_t i = 0; i < name.size() && match; ++i) {
            match = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
        }
        if (match) {
            std::string_view value = line.substr(name.size());
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
            transfer->content_length = parse_content_length(value);
        }
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (transfer->body->empty() && transfer->content_length && *transfer->content_length < (uint64_t{1} << 34)) {
        transfer->body->reserve(static_cast<size_t>(*transfer->content_length));
    }
    transfer->body->insert(transfer->body->end(), reinterpret_cast<uint8_t*>(data),
                           reinterpret_cast<uint8_t*>(data) + length);
    // A redirect's own body is not part of the download.
    if (!is_redirect(transfer->status) && transfer->request->on_chunk) {
        transfer->request->on_chunk(length, transfer->content_length);
    }
    return length;
}

std::optional<std::string> proxy_for(const HttpRequest& request, const Url& url) {
    const EnvironmentLookup env = request.environment ? request.environment : process_environment();
    ProxyDecision decision = proxy_from_environment(url, env);
    if (decision.environment_configured) return decision.proxy;
    if (request.system_proxy) return request.system_proxy(url);
    return std::nullopt;
}

struct Hop {
    long status = 0;
    std::optional<std::string> location;
};

// One hop on `h`, whose connections the hops share.
Result<Hop> perform(CURL* h, const HttpRequest& request, const Url& url, Transfer& transfer) {
    curl_easy_reset(h);
    char error_text[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, SlistFree> headers;
    std::string accept = "Accept: " + request.accept;
    headers.reset(curl_slist_append(headers.release(), accept.c_str()));

    curl_easy_setopt(h, CURLOPT_URL, url.href().c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // No time-out at all: a zero connect time-out would mean libcurl's
    // default of five minutes, so the longest one it takes is set.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_certificates ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_host_names ? 2L : 0L);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_default_verify_paths);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    // The proxy is always set explicitly, so libcurl's own reading of the
    // environment (which differs in details) never applies.
    std::optional<std::string> proxy = proxy_for(request, url);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
        return Error{"request to " + url.href() + " failed: " + detail};
    }
    Hop hop;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
    if (is_redirect(hop.status)) {
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (location) hop.location = location;
    }
    return hop;
}

}  // namespace

std::optional<uint64_t> parse_content_length(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty() || value.size() > 19) return std::nullopt;
    uint64_t total = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        total = total * 10 + static_cast<uint64_t>(c - '0');
    }
    return total;
}

Result<HttpResponse> http_get(const HttpRequest& request) {
    global_init();
    std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl) return Error{"cannot create an HTTP request"};
    Url url = request.url;
    for (int redirects = 0;; ++redirects) {
        std::vector<uint8_t> body;
        Transfer transfer{&request, &body, std::nullopt, 0};
        auto hop = perform(curl.get(), request, url, transfer);
        if (!hop) return hop.error();
        if (!is_redirect(hop->status) || !hop->location) {
            return HttpResponse{hop->status, url, transfer.content_length, std::move(body)};
        }
        if (redirects >= request.max_redirects) return Error{"too many redirects from " + request.url.href()};
        auto next = parse_url(*hop->location, &url);
        if (!next) return Error{"redirect to an invalid address: " + next.error().message};
        url = std::move(*next);
    }
}

}  // namespace lumivora::platform
