#include "net/http_client.h"

#include "common/logging.h"

#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace marvix {

namespace {

constexpr long kTotalLimitMs = 5000;

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// The resolution thread is never waited for at exit and may be inside a
// transfer when the host stops libcurl: the clean-up is then left to the end
// of the process rather than pulled from under the transfer.
std::mutex g_libraryLock;
int g_activeTransfers = 0;
bool g_stopped = false;

class TransferGuard {
public:
    TransferGuard() {
        std::lock_guard<std::mutex> guard(g_libraryLock);
        m_admitted = !g_stopped;
        if (m_admitted)
            ++g_activeTransfers;
    }
    ~TransferGuard() {
        if (!m_admitted)
            return;
        std::lock_guard<std::mutex> guard(g_libraryLock);
        --g_activeTransfers;
    }
    bool admitted() const { return m_admitted; }

private:
    bool m_admitted = false;
};

} // namespace

// Called by libcurl (C): nothing may escape. Running out of memory ends the
// transfer as a write error, which then counts as a failed request.
size_t appendBoundedBody(char* data, size_t size, size_t count, void* target) noexcept {
    auto* body = static_cast<BoundedBody*>(target);
    const size_t length = size * count;
    if (length > body->limit || body->bytes.size() > body->limit - length) {
        body->exceeded = true;
        return 0;
    }
    try {
        body->bytes.append(data, length);
        return length;
    } catch (...) {
        return 0;
    }
}

bool startHttpLibrary() {
    std::lock_guard<std::mutex> guard(g_libraryLock);
    g_stopped = false;
    return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
}

void stopHttpLibrary() {
    std::lock_guard<std::mutex> guard(g_libraryLock);
    g_stopped = true;
    if (g_activeTransfers == 0)
        curl_global_cleanup();
}

std::string HttpGetText(const std::string& url, size_t maxBodyBytes) {
    BoundedBody body;
    body.limit = maxBodyBytes;
    TransferGuard transfer;
    std::unique_ptr<CURL, EasyCleanup> handle(transfer.admitted() ? curl_easy_init() : nullptr);
    if (!handle) {
        writeSoftwareLog(u"request 1 session create fail");
        return {};
    }
    CURL* h = handle.get();
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTotalLimitMs);
    // Transfers run on worker threads: libcurl must not use signals for its
    // time-outs there (the documented rule for multi-threaded programs).
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBoundedBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        if (body.exceeded)
            writeSoftwareLogUtf8("response body over " + std::to_string(maxBodyBytes) +
                                 " bytes refused");
        writeSoftwareLogUtf8("request fail 1 error code:" + std::to_string(static_cast<int>(code)));
        return {};
    }
    return std::move(body.bytes);
}

} // namespace marvix
