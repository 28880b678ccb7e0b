// A loopback HTTPS server with a self-signed certificate made at start
// (OpenSSL), for the certificate page: it counts the handshakes it saw
// through and the requests that followed.
#pragma once

#include <atomic>
#include <string>
#include <thread>

typedef struct ssl_ctx_st SSL_CTX;

namespace marvix::test {

class TlsServer {
public:
    TlsServer();
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // "https://127.0.0.1:PORT" + path
    std::string url(const std::string& path = "/") const;
    // The server's certificate, DER encoded (subject "127.0.0.1", an IP
    // address entry for 127.0.0.1, signed by itself).
    const std::string& certificateDer() const { return m_der; }
    int requests() const { return m_requests; }

private:
    void acceptLoop();

    SSL_CTX* m_context = nullptr;
    std::string m_der;
    int m_listen = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<int> m_requests{0};
    std::thread m_acceptor;
};

} // namespace marvix::test
