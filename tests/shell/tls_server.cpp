/*
 * Serves one fixed page over HTTPS on a loopback port, with a certificate it makes and signs
 * itself. The constructor prepares the key, the certificate and the listening socket before it
 * starts the accepting thread, so the port and the DER copy are set before a client can ask for
 * them. That thread handles one connection at a time and counts a request only after a completed
 * handshake. The destructor wakes it through a pipe and joins it before releasing what it uses.
 */
#include "tests/shell/tls_server.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace marvix::test {

namespace {

// The caller owns the returned certificate and keeps its own hold on the key.
X509* selfSigned(EVP_PKEY* key) {
    X509* cert = X509_new();
    // Versions count from zero: 2 means version 3, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x5A17);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Marvix Test Shop"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name,
                                              const_cast<char*>("IP:127.0.0.1"));
    X509_add_ext(cert, san, -1);
    // X509_add_ext stored a copy, so this one is freed here.
    X509_EXTENSION_free(san);
    // Signing comes last, because the signature covers all the fields set above.
    X509_sign(cert, key, EVP_sha256());
    return cert;
}

} // namespace

TlsServer::TlsServer() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = key ? selfSigned(key) : nullptr;
    m_context = SSL_CTX_new(TLS_server_method());
    if (!cert || !m_context || SSL_CTX_use_certificate(m_context, cert) != 1 ||
        SSL_CTX_use_PrivateKey(m_context, key) != 1)
        throw std::runtime_error("test tls server: no certificate");
    // A null pointer makes i2d_X509 allocate the buffer, which OPENSSL_free releases.
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    m_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    // The context holds its own references to the certificate and the key.
    X509_free(cert);
    EVP_PKEY_free(key);

    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays 0, so the system picks a free one and getsockname reads it back.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(m_listen, 16) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        pipe2(m_wake, O_CLOEXEC) != 0)
        throw std::runtime_error("test tls server: cannot listen");
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

TlsServer::~TlsServer() {
    (void)!write(m_wake[1], "x", 1);
    m_acceptor.join();
    close(m_listen);
    close(m_wake[0]);
    close(m_wake[1]);
    SSL_CTX_free(m_context);
}

std::string TlsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
}

void TlsServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        // Tested before the listener, so a waiting connection cannot delay the stop.
        if (fds[1].revents)
            return;
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // A client that connects and stays silent would otherwise hold the only thread, and with
        // it the destructor's join.
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(m_context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            // A client that took the certificate asks for the page.
            std::string request;
            char buffer[2048];
            int n;
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
                request.append(buffer, static_cast<size_t>(n));
            if (!request.empty()) {
                ++m_requests;
                // The length is 13 characters of markup and text plus the newline, 14.
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                          "Content-Length: 14\r\nConnection: close\r\n\r\n"
                                          "<p>secret</p>\n";
                SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
        close(fd);
    }
}

} // namespace marvix::test
