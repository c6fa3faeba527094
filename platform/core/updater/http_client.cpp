#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <exception>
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

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

struct Transfer {
    const HttpRequest* request = nullptr;
    std::vector<uint8_t>* body = nullptr;
    std::optional<uint64_t> content_length;
    long status = 0;  // of the response being received
    std::optional<std::string> location;
    uint64_t received = 0;
    // Why the transfer was stopped from a callback: a failure of the
    // request, or (none) enough read of an answer that is not a success.
    std::optional<Error> failure;
    bool cut_short = false;
};

// libcurl is C: nothing may be thrown through it. A callback that fails
// returns 0, which makes libcurl stop with CURLE_WRITE_ERROR.
constexpr size_t stop_transfer = 0;

std::string size_text(uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// The value of a header line when it has the (lower-case) name, without the
// white space around it.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return std::nullopt;
    for (size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
    }
    std::string_view value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    return value;
}

size_t read_header(char* data, size_t size, size_t count, Transfer& transfer) {
    std::string_view line(data, size * count);
    // A new status line starts a new response (an interim 100 Continue, say).
    if (line.starts_with("HTTP/")) {
        transfer.content_length.reset();
        transfer.location.reset();
        transfer.status = 0;
        if (auto space = line.find(' '); space != std::string_view::npos) {
            for (size_t i = space + 1; i < line.size() && i < space + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
                transfer.status = transfer.status * 10 + (line[i] - '0');
            }
        }
    }
    if (auto value = header_value(line, "content-length:")) transfer.content_length = parse_content_length(*value);
    // Read here rather than asked of libcurl, which works it out only for a
    // transfer that ran to its end: a redirect's body is cut short.
    if (auto value = header_value(line, "location:")) transfer.location = std::string(*value);
    // The end of a success's headers: a body announced as too large is
    // refused before any of it is read.
    const bool end_of_headers = line == "\r\n" || line == "\n";
    if (end_of_headers && is_success(transfer.status) && transfer.content_length &&
        *transfer.content_length > transfer.request->max_body) {
        transfer.failure = Error{"the answer announces " + size_text(*transfer.content_length) + ", more than the " +
                                 size_text(transfer.request->max_body) + " allowed"};
        return stop_transfer;
    }
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    try {
        return read_header(data, size, count, transfer);
    } catch (...) {
        transfer.failure = Error{"out of memory while reading the answer's headers"};
        return stop_transfer;
    }
}

size_t read_body(char* data, size_t length, Transfer& transfer) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    const HttpRequest& request = *transfer.request;
    if (!is_success(transfer.status)) {
        // An error's or a redirect's body is not what was asked for: its
        // start is enough for a message, and reading on could take for ever.
        const size_t keep = std::min(length, error_body_limit - std::min(error_body_limit, transfer.body->size()));
        transfer.body->insert(transfer.body->end(), bytes, bytes + keep);
        if (keep < length) {
            transfer.cut_short = true;
            return stop_transfer;
        }
        return length;
    }
    if (length > request.max_body - std::min(request.max_body, transfer.received)) {
        transfer.failure = Error{"the answer is larger than the " + size_text(request.max_body) + " allowed"};
        return stop_transfer;
    }
    transfer.received += length;
    if (request.write_body) {
        if (auto written = request.write_body(std::span<const uint8_t>(bytes, length)); !written) {
            transfer.failure = written.error();
            return stop_transfer;
        }
    } else {
        transfer.body->insert(transfer.body->end(), bytes, bytes + length);
    }
    if (request.on_chunk) request.on_chunk(length, transfer.content_length);
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    try {
        return read_body(data, size * count, transfer);
    } catch (const std::exception& e) {
        transfer.failure = Error{std::string("cannot take the answer's body: ") + e.what()};
    } catch (...) {
        transfer.failure = Error{"cannot take the answer's body"};
    }
    return stop_transfer;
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
    if (transfer.failure) return Error{"request to " + url.href() + " failed: " + transfer.failure->message};
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.cut_short)) {
        std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
        return Error{"request to " + url.href() + " failed: " + detail};
    }
    Hop hop;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
    if (is_redirect(hop.status) && transfer.location && !transfer.location->empty()) hop.location = transfer.location;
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
        Transfer transfer;
        transfer.request = &request;
        transfer.body = &body;
        auto hop = perform(curl.get(), request, url, transfer);
        if (!hop) return hop.error();
        if (!is_redirect(hop->status) || !hop->location) {
            return HttpResponse{hop->status, url, transfer.content_length, std::move(body)};
        }
        if (redirects >= request.max_redirects) return Error{"too many redirects from " + request.url.href()};
        auto next = parse_url(*hop->location, &url);
        if (!next) return Error{"redirect to an invalid address: " + next.error().message};
        // Whatever came over https must not continue over something weaker.
        if (url.scheme() == "https" && next->scheme() != "https") {
            return Error{"refused a redirect from " + url.href() + " to " + next->href() + ": it leaves https"};
        }
        url = std::move(*next);
    }
}

}  // namespace lumivora::platform
