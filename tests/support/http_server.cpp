/*
 * A small HTTP/1.1 server for tests: one thread accepts connections and hands each to its own
 * worker, which reads one request, asks the handler for a response, plays it out and closes the
 * connection. m_lock guards the worker list, the recorded targets and the body byte counts shared
 * by these threads. Shutdown goes through a wake pipe that the accept loop and the workers' waits
 * poll beside their own work, so stop() can interrupt them and then join them all.
 */
#include "tests/support/http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace marvix::test {

namespace {
// Other codes get a filler phrase, such as "HTTP/1.1 302 Status"; clients go by the number.
const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}
} // namespace

// send may take only part of the bytes, so the loop continues from the offset reached.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
// test process.
bool sendAll(int fd, std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

HttpServer::HttpServer(Handler handler) : HttpServer(std::move(handler), "127.0.0.1") {}

HttpServer::HttpServer(Handler handler, const std::string& address, int port)
    : m_handler(std::move(handler)), m_address(address) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("test http server: no address " + address);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool bound =
        m_listen >= 0 && bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A requested port that cannot be bound falls back to port 0, where the kernel picks a free
    // one. Callers must therefore take the port from the server, not assume the one they asked
    // for.
    if (!bound && port != 0 && m_listen >= 0) {
        addr.sin_port = 0;
        bound = bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    if (!bound || listen(m_listen, 64) != 0)
        throw std::runtime_error("test http server: cannot listen");
    socklen_t len = sizeof addr;
    // Reads back the port really bound, which url() needs when the kernel chose it.
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    if (pipe2(m_wake, O_CLOEXEC) != 0)
        throw std::runtime_error("test http server: pipe");
    // Started last, because the loop uses the listening socket and the wake pipe at once.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
    // The pipe may be closed only after stop() has joined the threads that poll it.
    stop();
    close(m_wake[0]);
    close(m_wake[1]);
}

std::string HttpServer::url(const std::string& path) const {
    return "http://" + m_address + ":" + std::to_string(m_port) + path;
}

std::vector<std::string> HttpServer::requests() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

void HttpServer::stop() {
    // Only the first call does the shutdown; later ones return at once.
    if (m_stopping.exchange(true))
        return;
    (void)!write(m_wake[1], "x", 1);
    // With the acceptor gone, no worker can be added after the list is taken below.
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::vector<std::thread> workers;
    {
        // The list is swapped out so that the joins run without the lock; a worker still needing
        // m_lock to record its request would otherwise deadlock with stop().
        std::lock_guard<std::mutex> lock(m_lock);
        workers.swap(m_workers);
    }
    for (auto& t : workers)
        t.join();
    close(m_listen);
}

void HttpServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        // The wake byte is never read, so the pipe stays readable and one write wakes every
        // poller. It is checked before accepting, so a connection pending at shutdown is not
        // served.
        if (fds[1].revents || m_stopping)
            return;
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(m_lock);
        m_workers.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpServer::serve(int fd) {
    // Waits up to `ms` unless the server is stopping; false when stopping.
    const HttpResponse::Wait pause = [this](int ms) {
        // A time-out makes poll return 0 and the pause succeed; a wake byte ends it early with
        // false.
        pollfd p{m_wake[0], POLLIN, 0};
        return poll(&p, 1, ms) == 0 && !m_stopping;
    };
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // The 5 s limit applies to each wait for more bytes, not to the whole request head.
        if (poll(fds, 2, 5000) <= 0 || fds[1].revents) {
            close(fd);
            return;
        }
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            close(fd);
            return;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    HttpRequest req;
    const size_t lineEnd = data.find("\r\n");
    const std::string first = data.substr(0, lineEnd);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a".
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd + 2;
    while (pos < data.size()) {
        const size_t end = data.find("\r\n", pos);
        if (end == pos || end == std::string::npos)
            break;
        const std::string line = data.substr(pos, end - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ')
                ++v;
            // Names are stored in lower case, so handlers must look them up that way; a repeated
            // header keeps its last value.
            req.headers[name] = line.substr(v);
        }
        pos = end + 2;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Recorded before the handler runs, so requests that are then hung or dropped are listed
        // too.
        m_requests.push_back(req.target);
    }
    // Runs on the worker thread without m_lock, so handlers can overlap and may call requests().
    HttpResponse resp = m_handler(req);
    if (resp.raw) {
        // The callback writes the whole reply itself; the descriptor is closed here afterwards, so
        // it must not close it.
        resp.raw(fd, pause);
        close(fd);
        return;
    }
    if (resp.hang) {
        while (pause(100)) {
        }
        close(fd);
        return;
    }
    if (resp.delayMs > 0 && !pause(resp.delayMs)) {
        close(fd);
        return;
    }
    if (resp.close) {
        close(fd);
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) +
                       "\r\nContent-Type: " + resp.contentType;
    // Without the length, the client can tell the end of the body only by the connection closing.
    if (resp.sendLength)
        head += "\r\nContent-Length: " + std::to_string(resp.body.size());
    for (const auto& [name, value] : resp.headers)
        head += "\r\n" + name + ": " + value;
    head += "\r\nConnection: close\r\n\r\n";
    if (resp.chunkBytes == 0) {
        if (sendAll(fd, head) && sendAll(fd, resp.body))
            countBody(req.target, resp.body.size());
        close(fd);
        return;
    }
    bool open = sendAll(fd, head);
    // Sends the plain body in paced pieces, not in chunked transfer encoding: 10 bytes with
    // chunkBytes 4 go out as 4, 4 and 2, each after a pause.
    for (size_t at = 0; open && at < resp.body.size(); at += resp.chunkBytes) {
        const size_t size = std::min(resp.chunkBytes, resp.body.size() - at);
        // A client that went away shows as a closed or reset connection.
        pollfd p{fd, POLLRDHUP, 0};
        // A send can still succeed just after the peer has closed, so the hang-up is polled for
        // first to keep such a piece out of the count.
        open = pause(resp.chunkDelayMs) && !(poll(&p, 1, 0) > 0 && p.revents) &&
               sendAll(fd, std::string_view(resp.body).substr(at, size));
        if (open)
            countBody(req.target, size);
    }
    close(fd);
}

void HttpServer::countBody(const std::string& target, size_t bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Adds up over repeated requests for the same target.
    m_bodyBytes[target] += bytes;
}

size_t HttpServer::bodyBytesSent(const std::string& target) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_bodyBytes.find(target);
    return found == m_bodyBytes.end() ? 0 : found->second;
}

} // namespace marvix::test
