// A small HTTP/1.1 server on a loopback address (127.0.0.1 unless told) for tests: downloads, the
// channel list, error pages, servers that answer slowly or never, and answers a test writes byte
// for byte.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace marvix::test {

struct HttpRequest {
    std::string method;
    std::string target;                         // path and query, as sent
    std::map<std::string, std::string> headers; // names in lower case
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain";
    std::string body;
    int delayMs = 0;    // wait this long before answering
    bool hang = false;  // accept the request and never answer (until stop)
    bool close = false; // close the connection without any answer
    // Further header lines (Set-Cookie, Content-Disposition, ...).
    std::vector<std::pair<std::string, std::string>> headers = {};
    bool sendLength = true; // false: no Content-Length, the body ends with the connection
    size_t chunkBytes = 0;  // > 0: the body trickles in pieces of this size ...
    int chunkDelayMs = 0;   // ... with this pause before each piece

    // Sleeps up to `ms`; false, at once, when the server is stopping.
    using Wait = std::function<bool(int ms)>;
    // Set: writes the whole answer itself on the connection `fd` instead of
    // the fields above (a body that stalls half way, one that never ends).
    // The server closes the connection when it returns.
    std::function<void(int fd, const Wait& wait)> raw = {};
};

// Writes all of `bytes` on a connection; false when the peer has gone.
bool sendAll(int fd, std::string_view bytes);

class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    explicit HttpServer(Handler handler);
    // On another loopback address (a second origin: "127.0.0.2"), at `port`
    // when that port is free there, else at any.
    HttpServer(Handler handler, const std::string& address, int port = 0);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return m_port; }
    // "http://ADDRESS:PORT" + path
    std::string url(const std::string& path = "/") const;
    // Requests received so far (targets, in arrival order).
    std::vector<std::string> requests() const;
    // Body bytes of answers to `target` the client took before the answer
    // ended or the client went away (trickled answers: what it received).
    size_t bodyBytesSent(const std::string& target) const;
    void stop();

private:
    void acceptLoop();
    void serve(int fd);
    void countBody(const std::string& target, size_t bytes);

    Handler m_handler;
    std::string m_address = "127.0.0.1";
    int m_listen = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    mutable std::mutex m_lock;
    std::vector<std::thread> m_workers;
    std::vector<std::string> m_requests;
    std::map<std::string, size_t> m_bodyBytes;
};

} // namespace marvix::test
