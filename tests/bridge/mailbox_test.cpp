// The mailbox over a real socket, with the host's side on a GLib loop thread.
#include "bridge/mailbox_client.h"
#include "mailbox/messages.h"
#include "tests/bridge/host_loop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

using namespace marvix;
using namespace marvix::test;

namespace {

// A raw client, to send what a well-behaved one never would.
UniqueFd rawConnect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return {};
    return fd;
}

// True when the peer closed the connection: a read gives end of file, or a
// reset when the peer closed with our request still unread.
bool closedByPeer(int fd) {
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    char byte;
    ssize_t got = recv(fd, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

class MailboxTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("CEFCLIENT_test");
};

TEST_F(MailboxTest, PostsSendsAndBlocksReachTheProcedureOnTheLoopThread) {
    HostLoop host(path);
    ASSERT_TRUE(host.server);
    host.procedure.reply = [](const Delivery& d) -> intptr_t {
        return d.kind == Delivery::CopyData ? 30 : -7;
    };
    auto window = FindHostWindow(path);
    ASSERT_TRUE(window);

    EXPECT_TRUE(window->post(MSG_SET_FULL_SCREEN, 2, 0));
    EXPECT_TRUE(window->post(WM_COMMAND, CMD_GO_HOME, -1));
    EXPECT_EQ(window->send(MSG_LANDLINE_DEVICE, 3, 0), -7);
    const uint8_t bytes[] = {1, 2, 3, 0};
    EXPECT_EQ(window->sendBlock(3256, 3243, bytes, sizeof(bytes)), 30);
    EXPECT_EQ(window->sendBlock(6326, 6326, nullptr, 0), 30);

    auto got = host.procedure.deliveries();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].kind, Delivery::Post);
    EXPECT_EQ(got[0].message, MSG_SET_FULL_SCREEN);
    EXPECT_EQ(got[0].wParam, 2u);
    EXPECT_EQ(got[1].message, WM_COMMAND);
    EXPECT_EQ(got[1].wParam, CMD_GO_HOME);
    EXPECT_EQ(got[1].lParam, -1);
    EXPECT_EQ(got[2].kind, Delivery::Send);
    EXPECT_EQ(got[2].wParam, 3u);
    EXPECT_EQ(got[3].kind, Delivery::CopyData);
    EXPECT_EQ(got[3].message, 3256u);
    EXPECT_EQ(got[3].wParam, 3243u);
    EXPECT_EQ(got[3].block, std::vector<uint8_t>(bytes, bytes + 4));
    EXPECT_TRUE(got[4].block.empty());
    for (const auto& d : got)
        EXPECT_TRUE(d.onLoopThread);
}

// A message box opened while a posted message is handled runs a nested loop.
// The page that posted goes on and sends a print request: it is answered
// from inside that loop, and a page that goes away meanwhile is let go of
// once the box closes.
TEST_F(MailboxTest, SendsAreAnsweredWhileAPostedMessageHoldsAMessageBoxOpen) {
    HostLoop host(path);
    ASSERT_TRUE(host.server);
    std::atomic<bool> pageGone{false};
    std::atomic<bool> boxOpen{false};
    // 42 for a block answered while the box is open, 7 otherwise.
    host.procedure.reply = [&](const Delivery& d) -> intptr_t {
        return d.kind == Delivery::CopyData ? (boxOpen ? 42 : 7) : 0;
    };
    host.procedure.duringPost = [&](const Delivery& d) {
        if (d.message != MSG_START_LANDLINE_CAPTURE)
            return;
        boxOpen = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pageGone && std::chrono::steady_clock::now() < deadline) {
            g_main_context_iteration(host.context(), FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A few more rounds, so the closed connection is seen inside the box.
        for (int i = 0; i < 50; ++i) {
            g_main_context_iteration(host.context(), FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        boxOpen = false;
    };

    {
        auto window = FindHostWindow(path);
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->post(MSG_START_LANDLINE_CAPTURE, 0, 0));
        const uint8_t bytes[] = {1, 2, 3, 4};
        EXPECT_EQ(window->sendBlock(6326, 6326, bytes, sizeof(bytes)), 42);
    }
    pageGone = true;
    for (int i = 0; i < 2000 && boxOpen; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(boxOpen);

    // The host is still whole: a new page is served as before.
    auto again = FindHostWindow(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sendBlock(6326, 6326, nullptr, 0), 7);
    auto got = host.procedure.deliveries();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, Delivery::Post);
    EXPECT_EQ(got[1].kind, Delivery::CopyData);
    EXPECT_EQ(got[2].kind, Delivery::CopyData);
}

// A page that left while its message box is open must not keep the box's
// loop busy: its hung-up socket would otherwise wake the loop at once, again
// and again, until the box closes.
TEST_F(MailboxTest, APageThatLeftDoesNotSpinTheLoopOfAnOpenMessageBox) {
    HostLoop host(path);
    ASSERT_TRUE(host.server);
    std::atomic<bool> pageGone{false};
    std::atomic<bool> boxOpen{false};
    int wakeUps = 0;
    host.procedure.duringPost = [&](const Delivery&) {
        boxOpen = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pageGone && std::chrono::steady_clock::now() < deadline) {
            g_main_context_iteration(host.context(), FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A message box waits for the user: blocking iterations, woken by a
        // timer every 20 ms.
        GSource* tick = g_timeout_source_new(20);
        g_source_set_callback(
            tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick, host.context());
        const auto open = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < open) {
            g_main_context_iteration(host.context(), TRUE);
            ++wakeUps;
        }
        g_source_destroy(tick);
        g_source_unref(tick);
        boxOpen = false;
    };
    {
        auto window = FindHostWindow(path);
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->post(MSG_START_LANDLINE_CAPTURE, 0, 0));
        ASSERT_TRUE(host.procedure.waitFor(1));
    }
    pageGone = true;
    for (int i = 0; i < 2000 && !boxOpen; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 2000 && boxOpen; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(boxOpen);
    // About 15 timer ticks in 300 ms, and the hang-up seen once.
    EXPECT_LT(wakeUps, 100);
    // The host is still whole afterwards.
    EXPECT_TRUE(activateRunningHost(path));
}

TEST_F(MailboxTest, ABlockLargerThanOnePacketArrivesWhole) {
    HostLoop host(path);
    ASSERT_TRUE(host.server);
    host.procedure.reply = [](const Delivery& d) -> intptr_t { return d.block.size(); };
    auto window = FindHostWindow(path);
    ASSERT_TRUE(window);
    std::vector<uint8_t> block(3 * kMaxPacket + 17);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 31);
    EXPECT_EQ(window->sendBlock(6326, 6326, block.data(), block.size()),
              static_cast<intptr_t>(block.size()));
    // The connection is still in step afterwards.
    EXPECT_EQ(window->sendBlock(6326, 6326, block.data(), 5), 5);
    auto got = host.procedure.deliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].block, block);
}

// printInvoice posts its block: the page does not wait for the host, but the
// blocks keep their order among everything else on the connection, and a
// connection the host has not emptied yet makes the page wait instead of
// losing a block. While the host empties it, the loop's other work gets its
// turn between packets.
TEST_F(MailboxTest, PostedBlocksKeepTheirOrderAndAFullConnectionMakesThePageWait) {
    HostLoop host(path);
    ASSERT_TRUE(host.server);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> deliveredBeforeOtherWork{-1};
    host.procedure.reply = [&](const Delivery& d) -> intptr_t {
        if (d.kind != Delivery::CopyData || d.message != 6326)
            return d.block.size();
        if (d.block == std::vector<uint8_t>{0, 0, 0, 0}) {
            // The host is busy (a message box, say) while the page goes on.
            released.wait();
            GSource* other = g_idle_source_new();
            g_source_set_priority(other, G_PRIORITY_DEFAULT);
            g_source_set_callback(
                other,
                [](gpointer self) {
                    auto* p = static_cast<std::pair<RecordingProcedure*, std::atomic<int>*>*>(self);
                    p->second->store(int(p->first->deliveries().size()));
                    delete p;
                    return G_SOURCE_REMOVE;
                },
                new std::pair<RecordingProcedure*, std::atomic<int>*>(&host.procedure,
                                                                      &deliveredBeforeOtherWork),
                nullptr);
            g_source_attach(other, host.context());
            g_source_unref(other);
        }
        return 0;
    };
    auto window = FindHostWindow(path);
    ASSERT_TRUE(window);

    constexpr uint32_t kBlocks = 5000;
    std::atomic<uint32_t> handedOver{0};
    intptr_t sentReply = -1;
    std::thread page([&] {
        EXPECT_TRUE(window->post(MSG_OPEN_CASH_DRAWER, 0, 0));
        for (uint32_t i = 0; i < kBlocks; ++i) {
            uint8_t bytes[4];
            std::memcpy(bytes, &i, sizeof(i));
            if (!window->postBlock(6326, 6326, bytes, sizeof(bytes)))
                break;
            ++handedOver;
        }
        const uint8_t address[] = {1, 2, 3};
        sentReply = window->sendBlock(3256, 3243, address, sizeof(address));
    });
    ASSERT_TRUE(host.procedure.waitFor(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(handedOver.load(), kBlocks) << "the page waits while the connection is full";
    EXPECT_GT(handedOver.load(), 64u) << "the page does not wait for each block";
    release.set_value();
    page.join();
    EXPECT_EQ(handedOver.load(), kBlocks);
    EXPECT_EQ(sentReply, 3) << "the reply belongs to the sent block";

    const auto got = host.procedure.deliveries();
    ASSERT_EQ(got.size(), kBlocks + 2);
    EXPECT_EQ(got[0].message, MSG_OPEN_CASH_DRAWER);
    for (uint32_t i = 0; i < kBlocks; ++i) {
        uint32_t n = ~0u;
        ASSERT_EQ(got[1 + i].block.size(), sizeof(n)) << i;
        std::memcpy(&n, got[1 + i].block.data(), sizeof(n));
        ASSERT_EQ(n, i) << "blocks arrive in the order they were posted";
    }
    EXPECT_EQ(got.back().message, 3256u);
    const int early = deliveredBeforeOtherWork.load();
    EXPECT_GT(early, 0);
    EXPECT_LT(early, 200) << "other work waited for the whole backlog";
}

TEST_F(MailboxTest, ASecondInstanceActivatesTheRunningHost) {
    EXPECT_FALSE(activateRunningHost(path)); // nobody listens yet
    HostLoop host(path);
    ASSERT_TRUE(host.server);
    EXPECT_TRUE(activateRunningHost(path));
    // The second start's activation token reaches the window whole; one
    // longer than any desktop makes is not passed, the window still shows.
    const std::string token = "marvix-2-host-1_TIME4567";
    EXPECT_TRUE(activateRunningHost(path, token));
    EXPECT_TRUE(activateRunningHost(path, std::string(kMaxActivationToken + 1, 'x')));
    auto got = host.procedure.deliveries();
    ASSERT_EQ(got.size(), 3u);
    for (const Delivery& d : got)
        EXPECT_EQ(d.kind, Delivery::Activate);
    EXPECT_TRUE(got[0].block.empty());
    EXPECT_EQ(std::string(got[1].block.begin(), got[1].block.end()), token);
    EXPECT_TRUE(got[2].block.empty());
}

TEST_F(MailboxTest, OnlyOneHostListensAndTheNextOneTakesOverAfterIt) {
    {
        HostLoop first(path);
        ASSERT_TRUE(first.server);
        HostLoop second(path);
        EXPECT_FALSE(second.server);
        EXPECT_TRUE(activateRunningHost(path)); // the first still answers
    }
    struct stat st {};
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file is removed on the way out";
    HostLoop next(path);
    EXPECT_TRUE(next.server);
}

TEST_F(MailboxTest, AStaleSocketFileIsReplaced) {
    {
        // A host that died leaves its socket file behind.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET, 0));
        ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    EXPECT_FALSE(activateRunningHost(path));
    HostLoop host(path);
    ASSERT_TRUE(host.server);
    EXPECT_TRUE(activateRunningHost(path));
}

TEST_F(MailboxTest, AFileThatIsNoSocketIsLeftAloneAndNoServerStarts) {
    writeFile(path, "keep me");
    HostLoop host(path);
    EXPECT_FALSE(host.server);
    EXPECT_EQ(readFile(path), "keep me");
}

TEST_F(MailboxTest, NoHostMeansNoWindowAndTheChannelLooksAgainWhileEmpty) {
    HostChannel channel(path);
    EXPECT_FALSE(channel.known());
    EXPECT_FALSE(PostToHost(channel, MSG_OPEN_CASH_DRAWER, 0));
    EXPECT_EQ(SendBlockToHost(channel, 6326, 6326, {0, 0}), 0);
    EXPECT_FALSE(PostBlockToHost(channel, 6326, 6326, {0, 0}));

    HostLoop host(path);
    ASSERT_TRUE(host.server);
    EXPECT_TRUE(PostToHost(channel, MSG_OPEN_CASH_DRAWER, 0));
    EXPECT_TRUE(channel.known());
    ASSERT_TRUE(host.procedure.waitFor(1));
    EXPECT_EQ(host.procedure.deliveries()[0].message, MSG_OPEN_CASH_DRAWER);
}

TEST_F(MailboxTest, AStoredWindowReachesARestartedHost) {
    HostChannel channel(path);
    {
        HostLoop host(path);
        ASSERT_TRUE(host.server);
        EXPECT_TRUE(PostToHost(channel, MSG_START_PHONE_LISTENER, 0));
        ASSERT_TRUE(host.procedure.waitFor(1));
    }
    HostLoop again(path);
    ASSERT_TRUE(again.server);
    again.procedure.reply = [](const Delivery&) -> intptr_t { return 9; };
    EXPECT_EQ(SendBlockToHost(channel, 6326, 6326, {1, 0}), 9);
}

TEST_F(MailboxTest, MalformedOrBrokenRequestsCloseOnlyTheirOwnConnection) {
    HostLoop host(path);
    ASSERT_TRUE(host.server);
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> packets;
    };
    auto headerBytes = [](RequestHeader h, size_t extra = 0) {
        std::vector<uint8_t> bytes(sizeof(h) + extra, 0xAB);
        std::memcpy(bytes.data(), &h, sizeof(h));
        return bytes;
    };
    const uint32_t copy = static_cast<uint32_t>(MailboxKind::CopyData);
    const Case cases[] = {
        {"shorter than a header", {{1, 2, 3}}},
        {"unknown kind", {headerBytes({99, 0, 0, 0, 0})}},
        {"post with payload", {headerBytes({1, MSG_OPEN_CASH_DRAWER, 0, 0, 0}, 4)}},
        {"block larger than allowed", {headerBytes({copy, 6326, 6326, 0, kMaxBlockSize + 1})}},
        {"posted block larger than allowed",
         {headerBytes({static_cast<uint32_t>(MailboxKind::PostCopyData), 6326, 6326, 0,
                       kMaxBlockSize + 1})}},
        {"dwData beyond 32 bits", {headerBytes({copy, 6326, 1ull << 32, 0, 0})}},
        {"more bytes than announced",
         {headerBytes({copy, 6326, 6326, 0, 8}, 4), std::vector<uint8_t>(5, 0)}},
    };
    for (const auto& c : cases) {
        UniqueFd fd = rawConnect(path);
        ASSERT_TRUE(fd) << c.what;
        for (const auto& packet : c.packets)
            ASSERT_EQ(send(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(packet.size()))
                << c.what;
        EXPECT_TRUE(closedByPeer(fd.get())) << c.what;
    }
    {
        // A peer that goes away in the middle of a block delivers nothing.
        UniqueFd fd = rawConnect(path);
        auto first = headerBytes({copy, 6326, 6326, 0, 100}, 10);
        ASSERT_EQ(send(fd.get(), first.data(), first.size(), 0),
                  static_cast<ssize_t>(first.size()));
    }
    auto window = FindHostWindow(path);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->send(MSG_LANDLINE_DEVICE, 2, 0), 0);
    auto got = host.procedure.deliveries();
    ASSERT_EQ(got.size(), 1u) << "only the well-formed request is delivered";
    EXPECT_EQ(got[0].kind, Delivery::Send);
}

TEST_F(MailboxTest, RepliesWaitForAPeerThatDoesNotReadThem) {
    HostLoop host(path);
    ASSERT_TRUE(host.server);
    host.procedure.reply = [](const Delivery& d) -> intptr_t { return d.wParam; };
    UniqueFd fd = rawConnect(path);
    ASSERT_TRUE(fd);
    // Sends without reading a reply, until nothing more fits: the host must
    // neither block nor drop replies; they come back complete and in order.
    int count = 0;
    for (; count < 100000; ++count) {
        RequestHeader h{static_cast<uint32_t>(MailboxKind::Send), MSG_LANDLINE_DEVICE,
                        static_cast<uint64_t>(count), 0, 0};
        if (send(fd.get(), &h, sizeof(h), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
            break;
        }
    }
    for (int i = 0; i < count; ++i) {
        int64_t value = -1;
        ASSERT_EQ(recv(fd.get(), &value, sizeof(value), 0), static_cast<ssize_t>(sizeof(value)));
        ASSERT_EQ(value, i);
    }
    // The host kept serving others meanwhile.
    EXPECT_TRUE(activateRunningHost(path));
}

TEST_F(MailboxTest, APeerOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    HostLoop host(path);
    ASSERT_TRUE(host.server);
    // Open the way to the socket so that only the peer check stands between.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(10);
        UniqueFd fd = rawConnect(path);
        if (!fd)
            _exit(11);
        RequestHeader h{static_cast<uint32_t>(MailboxKind::Activate), 0, 0, 0, 0};
        send(fd.get(), &h, sizeof(h), MSG_NOSIGNAL);
        // The host closes the connection without a reply.
        _exit(closedByPeer(fd.get()) ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(host.procedure.deliveries().empty());
}

// The host's own threads.
TEST_F(MailboxTest, WorkerThreadsPostInOrderAndSendsWaitForTheReply) {
    HostLoop host(path);
    ASSERT_TRUE(host.server);
    host.procedure.reply = [](const Delivery& d) -> intptr_t { return d.wParam * 10; };
    HostLink& link = host.server->link();
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&link, w] {
            for (int i = 0; i < 50; ++i)
                link.post(MSG_PRINT_RESULT, w, i);
            EXPECT_EQ(link.send(MSG_LANDLINE_DEVICE, w, 0), w * 10);
        });
    for (auto& t : workers)
        t.join();
    auto got = host.procedure.deliveries();
    ASSERT_EQ(got.size(), 4u * 51);
    std::vector<int64_t> next(4, 0);
    for (const auto& d : got) {
        EXPECT_TRUE(d.onLoopThread);
        if (d.kind == Delivery::Post) {
            EXPECT_EQ(d.lParam, next[d.wParam]) << "posts of one thread keep their order";
            ++next[d.wParam];
        } else {
            EXPECT_EQ(next[d.wParam], 50) << "a send is handled after the posts before it";
        }
    }
}

TEST_F(MailboxTest, ASendFromTheLoopThreadItselfIsAPlainCall) {
    HostLoop host(path);
    ASSERT_TRUE(host.server);
    HostLink& link = host.server->link();
    std::promise<intptr_t> result;
    host.procedure.reply = [&](const Delivery& d) -> intptr_t {
        if (d.kind == Delivery::Post)
            result.set_value(link.send(MSG_LANDLINE_DEVICE, 2, 0));
        return 5;
    };
    ASSERT_TRUE(link.post(MSG_PRINT_RESULT, 0, 0));
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), 5);
}

TEST_F(MailboxTest, AfterTheServerIsGoneTheLinkRefusesAndWaitingSendersGetZero) {
    auto host = std::make_unique<HostLoop>(path);
    ASSERT_TRUE(host->server);
    std::shared_ptr<HostLink> link = host->server->sharedLink();
    host->stop(); // nothing dispatches any more
    std::promise<intptr_t> result;
    std::thread sender([&] { result.set_value(link->send(MSG_LANDLINE_DEVICE, 3, 0)); });
    // Give the sender time to queue; either way it must end with 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    host.reset();
    sender.join();
    EXPECT_EQ(result.get_future().get(), 0);
    EXPECT_FALSE(link->post(MSG_PRINT_RESULT, 0, 0));
    EXPECT_EQ(link->send(MSG_LANDLINE_DEVICE, 3, 0), 0);
}

TEST_F(MailboxTest, AMessageLeftUndeliveredHoldsNothingOnceTheServerIsGone) {
    auto host = std::make_unique<HostLoop>(path);
    ASSERT_TRUE(host->server);
    std::shared_ptr<HostLink> link = host->server->sharedLink();
    host->stop();
    // Queued while nothing runs the loop any more, as a worker thread may at
    // shutdown; the server goes before the loop would take it.
    ASSERT_TRUE(link->post(MSG_PRINT_RESULT, 0, 0));
    host.reset();
    std::weak_ptr<HostLink> left = link;
    link.reset();
    EXPECT_TRUE(left.expired()) << "the undelivered message still holds the link";
}

// Where the mailbox lives.
TEST(MailboxPath, NamedAfterTheWindowClassAndTitleInAPrivateFolder) {
    EXPECT_EQ(mailboxFileName(), "CEFCLIENT_Marvix发单商户端 (版本2.6.0)");
    TempDir dir;
    std::string runtime = dir.file("run");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const char* old = getenv("XDG_RUNTIME_DIR");
    std::string saved = old ? old : "";
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_EQ(mailboxPath(), runtime + "/" + mailboxFileName());

    // A runtime folder others may enter is not used.
    ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
    std::string fallback = "/tmp/marvixshop-" + std::to_string(geteuid()) + "/";
    EXPECT_EQ(mailboxFolder(), fallback);
    struct stat st {};
    ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    if (old)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
