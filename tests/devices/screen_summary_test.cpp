// The page's screen answers as the host publishes them and a web process
// reads them: a real file in a private temporary folder, mapped by both ends.
#include "devices/screen_summary.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace marvix {
namespace {

using test::TempDir;
using test::writeFile;

const ScreenSummary kOne{1, {}};
const ScreenSummary kTwo{2, {1920, 0, 1280, 1024}};
const ScreenSummary kLeft{2, {-1280, -200, 1280, 1024}};

TEST(ScreenSummary, TheReaderFollowsTheHostAndItsSuccessor) {
    TempDir dir;
    const std::string path = screenSummaryPathFor(dir.file("CEFCLIENT_test"));
    EXPECT_EQ(path, dir.file("CEFCLIENT_test.screens"));
    EXPECT_EQ(screenSummaryPathFor(""), "");

    ScreenSummaryReader reader(path);
    EXPECT_FALSE(reader.read()) << "no host publishes yet";
    auto host = std::make_unique<ScreenSummaryWriter>(path, kOne);
    ASSERT_TRUE(host->ok());
    EXPECT_EQ(reader.read(), kOne);
    host->publish(kTwo);
    EXPECT_EQ(reader.read(), kTwo) << "a change shows at the next read";
    host->publish(kLeft);
    EXPECT_EQ(reader.read(), kLeft);

    host.reset();
    struct stat st {};
    EXPECT_NE(stat(path.c_str(), &st), 0) << "the host removes its file";
    EXPECT_FALSE(reader.read()) << "a host that closed publishes nothing";

    // A host that died left its file behind, not withdrawn: the next one
    // replaces it, and a reader that still maps the old one moves over.
    auto dead = std::make_unique<ScreenSummaryWriter>(path, kOne);
    EXPECT_EQ(reader.read(), kOne);
    ScreenSummaryWriter next(path, kTwo);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(ScreenSummaryReader(path).read(), kTwo);
    dead.reset(); // the dead host's withdrawal leaves the new file alone
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(reader.read(), kTwo);
}

TEST(ScreenSummary, OnlyAPrivateFileAsTheHostMakesItIsBelieved) {
    using Host = std::unique_ptr<ScreenSummaryWriter>;
    struct Case {
        const char* name;
        Host (*make)(const std::string& path); // keeps a host alive when there is one
        bool believed;
    } cases[] = {
        {"the host's own file",
         [](const std::string& path) { return std::make_unique<ScreenSummaryWriter>(path, kTwo); },
         true},
        {"readable by others",
         [](const std::string& path) {
             auto host = std::make_unique<ScreenSummaryWriter>(path, kTwo);
             chmod(path.c_str(), 0644);
             return host;
         },
         false},
        {"a symbolic link to a host's file",
         [](const std::string& path) {
             auto host = std::make_unique<ScreenSummaryWriter>(path + ".real", kTwo);
             EXPECT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
             return host;
         },
         false},
        {"too short",
         [](const std::string& path) {
             writeFile(path, "MXS1");
             chmod(path.c_str(), 0600);
             return Host();
         },
         false},
        {"not made by a host",
         [](const std::string& path) {
             writeFile(path, std::string(64, 'x'));
             chmod(path.c_str(), 0600);
             return Host();
         },
         false},
        {"a FIFO",
         [](const std::string& path) {
             EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
             return Host();
         },
         false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("mailbox.screens");
        const Host host = c.make(path);
        EXPECT_EQ(ScreenSummaryReader(path).read().has_value(), c.believed) << c.name;
    }
}

// The host rewrites the summary while a web process reads it: every read is
// one whole summary the host published, never parts of two.
TEST(ScreenSummary, AReadNeverMixesTwoUpdates) {
    TempDir dir;
    const std::string path = dir.file("mailbox.screens");
    ScreenSummaryWriter host(path, kTwo);
    ASSERT_TRUE(host.ok());
    std::atomic<bool> done{false};
    std::atomic<int> published{0};
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            host.publish(i % 2 ? kTwo : kLeft);
            published = i + 1;
        }
    });
    ScreenSummaryReader reader(path);
    int reads = 0, mixed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((reads < 50000 || published < 50000) && std::chrono::steady_clock::now() < deadline) {
        const std::optional<ScreenSummary> s = reader.read();
        if (!s)
            continue;
        ++reads;
        if (!(*s == kTwo) && !(*s == kLeft))
            ++mixed;
    }
    done = true;
    writer.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
}

} // namespace
} // namespace marvix
