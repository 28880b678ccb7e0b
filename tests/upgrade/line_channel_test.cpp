// The line reader the installation service, its client and the separate
// signature check share: the bound on a line holds however the bytes
// arrive, and its two ways of waiting differ as their callers need.
#include "common/unique_fd.h"
#include "upgrade/line_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace marvix;
using namespace marvix::upgrade_internal;

namespace {

enum Wait { Deadline, Silence };

struct Case {
    const char* name;
    std::vector<std::string> pieces; // written one after the other
    int gapMs;                       // between two pieces
    bool close;                      // the writer closes its end after the last piece
    Wait wait;                       // the reader's way of waiting
    int patienceMs;                  // its deadline from the start, or its silence
    std::vector<std::string> lines;  // the lines read before the first nullopt
    bool timedOut;                   // the nullopt came because the wait ran out
};

constexpr size_t kLongest = 16;

TEST(UpgradeLineReader, GivesLinesUpToItsBoundAndWaitsAsItWasTold) {
    const std::string full(kLongest, 'a'), over(kLongest + 1, 'b');
    const std::string head = over.substr(0, 9), tail = over.substr(9) + "\n";
    const Case cases[] = {
        {"lines, then the end", {"one\ntwo\n"}, 0, true, Deadline, 5000, {"one", "two"}, false},
        {"a line in pieces", {"o", "n", "e\n"}, 10, true, Silence, 5000, {"one"}, false},
        {"an empty line", {"\nx\n"}, 0, true, Deadline, 5000, {"", "x"}, false},
        {"cut by the end", {"one\ntw"}, 0, true, Deadline, 5000, {"one"}, false},
        {"as long as the bound", {full + "\n"}, 0, true, Deadline, 5000, {full}, false},
        // One byte more ends the reading, whether the line's end came in
        // the same read, in a later one or not at all.
        {"over, in one read", {"x\n" + over + "\ny\n"}, 0, true, Deadline, 5000, {"x"}, false},
        {"over, in two reads", {head, tail}, 10, true, Silence, 5000, {}, false},
        {"over, no end", {over + over}, 0, false, Silence, 5000, {}, false},
        // A writer that goes on sending is waited for under a silence, not
        // under a deadline that passes before its line is whole.
        {"slow, silence", {"a", "b", "c", "d\n"}, 120, true, Silence, 2000, {"abcd"}, false},
        {"slow, deadline", {"a", "b", "c", "d\n"}, 120, true, Deadline, 150, {}, true},
        {"silent after a line", {"one\n"}, 0, false, Silence, 100, {"one"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
        std::thread writer([&] {
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
                ASSERT_EQ(::write(writeEnd.get(), c.pieces[i].data(), c.pieces[i].size()),
                          static_cast<ssize_t>(c.pieces[i].size()));
            }
            if (c.close)
                writeEnd.reset();
        });
        LineReader reader =
            c.wait == Deadline
                ? LineReader::until(readEnd.get(), kLongest,
                                    Clock::now() + std::chrono::milliseconds(c.patienceMs))
                : LineReader::withSilence(readEnd.get(), kLongest,
                                          std::chrono::milliseconds(c.patienceMs));
        std::vector<std::string> lines;
        while (std::optional<std::string> line = reader.line())
            lines.push_back(*line);
        writer.join();
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(reader.timedOut(), c.timedOut);
    }
}

} // namespace
