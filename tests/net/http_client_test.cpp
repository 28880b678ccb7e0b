#include "net/http_client.h"
#include "tests/net/net_test_support.h"
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace marvix {
namespace {

using test::HttpResponse;
using test::HttpServer;
using test::sendAll;
using test::SoftwareLog;

// A loopback port nobody listens on.
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST(HttpGetText, ReturnsBodiesWhateverTheStatus) {
    SoftwareLog log;
    struct Case {
        int status;
        std::string body;
    };
    const Case cases[] = {
        {200, "{\"code\":100}"}, {404, "<h1>not here</h1>"}, {500, "oops"}, {200, ""}};
    for (const Case& c : cases) {
        HttpServer server([&](const test::HttpRequest&) {
            HttpResponse r;
            r.status = c.status;
            r.body = c.body;
            return r;
        });
        EXPECT_EQ(HttpGetText(server.url("/x?y=1")), c.body) << c.status;
        EXPECT_EQ(server.requests(), std::vector<std::string>{"/x?y=1"});
    }
    // Neither an error page nor an empty body is a failed request.
    EXPECT_TRUE(log.messages().empty());
}

TEST(HttpGetText, FailuresGiveEmptyTextAndTheLibcurlCode) {
    SoftwareLog log;
    HttpServer closing([](const test::HttpRequest&) {
        HttpResponse r;
        r.close = true;
        return r;
    });
    struct Case {
        std::string url;
        std::string logged;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(closedPort()) + "/", "request fail 1 error code:7"},
        {closing.url("/"), "request fail 1 error code:52"},
        {"notascheme://127.0.0.1/", "request fail 1 error code:1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HttpGetText(c.url), "") << c.url;
        ASSERT_FALSE(log.messages().empty());
        EXPECT_EQ(log.messages().back(), c.logged);
    }
    EXPECT_EQ(log.messages().size(), 3u);
}

// The server sends the start of the body and then nothing: the transfer ends
// at the time limit, not long after it, and what came is dropped.
TEST(HttpGetText, GivesUpAfterFiveSecondsAndDropsThePartialBody) {
    SoftwareLog log;
    HttpServer server([](const test::HttpRequest&) {
        HttpResponse stall;
        stall.raw = [](int fd, const HttpResponse::Wait& wait) {
            sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Content-Length: 1000\r\n\r\n{\"code\":100,\"data\":\"");
            while (wait(100)) {
            }
        };
        return stall;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpGetText(server.url("/slow")), "");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // The limit is 5 s; 2 s more is room for a loaded machine, far less than
    // a limit set wrong would take.
    EXPECT_GE(took.count(), 4900);
    EXPECT_LT(took.count(), 7000);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"request fail 1 error code:28"});
}

// A body up to the bound is returned; one byte more is a failed request.
TEST(HttpGetText, BodiesPastTheBoundAreRefused) {
    constexpr size_t kBound = kMaxTextBodyBytes;
    struct Case {
        size_t size;
        bool kept;
    };
    for (const Case& c : {Case{kBound, true}, Case{kBound + 1, false}}) {
        SoftwareLog log;
        const std::string body(c.size, 'x');
        HttpServer server([&](const test::HttpRequest&) {
            return HttpResponse{200, "application/json", body};
        });
        EXPECT_EQ(HttpGetText(server.url("/list")).size(), c.kept ? c.size : 0u) << c.size;
        const std::vector<std::string> refused = {"response body over 1048576 bytes refused",
                                                  "request fail 1 error code:23"};
        EXPECT_EQ(log.messages(), c.kept ? std::vector<std::string>{} : refused) << c.size;
    }
}

// A reply that would never end (a 300 MB one took 935 MB): the transfer is
// stopped at the bound instead of reading on and throwing the rest away.
TEST(HttpGetText, AnEndlessBodyIsCutOffAtTheBound) {
    SoftwareLog log;
    constexpr size_t kOffered = size_t(256) << 20;
    std::atomic<size_t> sent{0};
    HttpServer server([&](const test::HttpRequest&) {
        HttpResponse endless;
        endless.raw = [&](int fd, const HttpResponse::Wait&) {
            if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             "Connection: close\r\n\r\n"))
                return;
            const std::string chunk(64 * 1024, '[');
            while (sent < kOffered && sendAll(fd, chunk))
                sent += chunk.size();
        };
        return endless;
    });
    EXPECT_EQ(HttpGetText(server.url("/list")).size(), 0u);
    server.stop();
    // What the loopback's buffers hold beyond the bound may have been sent.
    EXPECT_LT(sent.load(), size_t(64) << 20);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"response body over 1048576 bytes refused",
                                                        "request fail 1 error code:23"}));
}

TEST(HttpGetText, RefusesTransfersAfterTheLibraryStopped) {
    SoftwareLog log;
    HttpServer server([](const test::HttpRequest&) {
        return HttpResponse{200, "text/plain", "hi"};
    });
    ASSERT_TRUE(startHttpLibrary());
    EXPECT_EQ(HttpGetText(server.url("/")), "hi");
    stopHttpLibrary();
    EXPECT_EQ(HttpGetText(server.url("/")), "");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"request 1 session create fail"});
    EXPECT_EQ(server.requests().size(), 1u);
    ASSERT_TRUE(startHttpLibrary());
    EXPECT_EQ(HttpGetText(server.url("/")), "hi");
    stopHttpLibrary();
    // The tests that follow in this process fetch from their own servers:
    // leave the library as a running host has it.
    ASSERT_TRUE(startHttpLibrary());
}

} // namespace
} // namespace marvix
