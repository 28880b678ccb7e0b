/*
 * Provides the surroundings a fuzz target runs in: a scratch folder, file and line helpers, and a
 * small HTTP server. The folder belongs to a function-local static, made on first use and removed
 * by its destructor. The server's constructor opens its descriptors before starting the thread
 * that runs serve(), which handles one connection at a time until the destructor signals the
 * eventfd. The answer's type and body are shared between setAnswer and that thread under m_lock,
 * so a target sets the answer before it starts the transfer.
 */
#include "fuzz/fuzz_support.h"

#include "common/paths.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace marvix::fuzz {

namespace {

// The result of remove is ignored and 0 returned, because any other value would stop nftw and
// leave the rest of the tree.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

// FTW_PHYS keeps all the walks from following symbolic links, so nothing a link points to outside
// the folder is changed. FTW_DEPTH visits contents before their folder, since remove only takes
// empty folders.
void removeTree(const std::string& folder, bool keepTop) {
    if (folder.empty())
        return;
    // Inputs may take permissions away from what they create: make every
    // folder enterable first, then remove from the bottom up.
    nftw(
        folder.c_str(),
        [](const char* path, const struct stat*, int type, struct FTW*) {
            if (type == FTW_D || type == FTW_DNR)
                chmod(path, 0700);
            return 0;
        },
        16, FTW_PHYS);
    if (keepTop) {
        nftw(
            folder.c_str(),
            [](const char* path, const struct stat*, int, struct FTW* where) {
                // Level 0 is the folder itself, which has to stay here.
                if (where->level > 0)
                    ::remove(path);
                return 0;
            },
            16, FTW_DEPTH | FTW_PHYS);
    } else {
        nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

struct Scratch {
    std::string path;
    Scratch() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's in place, so
        // the pattern must be a writable string, and the closing slash can only be added
        // afterwards.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/marvix-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data()))
            fail("cannot make the scratch folder");
        path = pattern + "/";
    }
    ~Scratch() { removeTree(path, false); }
};

} // namespace

const std::string& scratchFolder() {
    static Scratch scratch;
    return scratch.path;
}

void useScratchAsClientFolder() {
    setExecutableFolder(scratchFolder());
}

void emptyFolder(const std::string& folder) {
    removeTree(folder, true);
}

void writeWholeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        fail("cannot write a scratch file");
}

// A missing file reads as empty, the same as a file without content.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// abort() runs no destructors of statics, so ~Scratch does not remove the folder on this way out.
void fail(const char* what) {
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// The views point into text, which must outlive them. "a\r\n\nb" gives "a", "" and "b"; a feed at
// the very end adds no empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The port is left at 0, so the system picks a free one and getsockname reads it back; fuzz
// processes side by side do not collide. The thread starts last because serve() uses both
// descriptors.
OneAnswerServer::OneAnswerServer() {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(m_listen, 64) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("the loopback HTTP server cannot listen");
    m_port = ntohs(address.sin_port);
    m_wake = eventfd(0, EFD_CLOEXEC);
    if (m_wake < 0)
        fail("no eventfd for the loopback HTTP server");
    m_thread = std::thread([this] { serve(); });
}

OneAnswerServer::~OneAnswerServer() {
    uint64_t one = 1;
    // The write makes m_wake readable, which ends serve(). Without that signal a join could wait
    // forever, and destroying a joinable std::thread would terminate the process, hence the
    // detach.
    if (write(m_wake, &one, sizeof(one)) == sizeof(one))
        m_thread.join();
    else
        m_thread.detach();
    close(m_listen);
    close(m_wake);
}

std::string OneAnswerServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void OneAnswerServer::setAnswer(std::string contentType, std::string body) {
    // Type and body change under one lock, so a reply never pairs an old type with a new body.
    std::lock_guard<std::mutex> lock(m_lock);
    m_contentType = std::move(contentType);
    m_body = std::move(body);
}

// The environment belongs to the whole process, so call this before transfers start. The no_proxy
// variables are removed because they would exempt hosts from the proxy.
void OneAnswerServer::routeAllTransfersHere() const {
    const std::string proxy = url("");
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(name, proxy.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
}

void OneAnswerServer::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The stop signal is looked at before the listener, so a waiting connection does not delay
        // the shutdown.
        if (fds[1].revents)
            return;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            answer(fd);
            close(fd);
        }
    }
}

void OneAnswerServer::answer(int fd) {
    // The request is read to its blank line (a client waits for us to take
    // it before reading the answer); its contents do not matter.
    std::string request;
    char buffer[4096];
    // The whole request is searched each time, as the blank line may be split across two reads.
    // The size limit ends the reading of an endless header, which is then answered like any other.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        // A client that stays silent for two seconds is dropped, since it would hold up the only
        // serving thread.
        if (poll(&p, 1, 2000) <= 0)
            return;
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            return;
        request.append(buffer, static_cast<size_t>(n));
    }
    std::string out;
    {
        // The reply is copied under the lock and sent after its release, so a slow client cannot
        // block setAnswer, and Content-Length fits the body sent with it.
        std::lock_guard<std::mutex> lock(m_lock);
        out = "HTTP/1.1 200 OK\r\nContent-Type: " + m_contentType +
              "\r\nContent-Length: " + std::to_string(m_body.size()) +
              "\r\nConnection: close\r\n\r\n" + m_body;
    }
    size_t sent = 0;
    while (sent < out.size()) {
        // send may take only part of the data, so the loop goes on from sent. MSG_NOSIGNAL turns a
        // connection closed by the client into an error return instead of a SIGPIPE that would
        // kill the process.
        ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

} // namespace marvix::fuzz
