/*
 * Checks opening a printer path and writing a copy to it against real kernel objects: plain files,
 * FIFOs, pseudo-terminals, /dev/full and paths that cannot be opened. The tests open through
 * openPrinterDevice, hand the descriptor to writeCopy, and then read the bytes back at the other
 * end or compare the errno value left in the error argument. The drawer tests go through a
 * DevicePathList instead and look at the file's bytes or the captured log lines.
 */
#include "printing/printer_output.h"
#include "tests/printers/fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {
namespace {

using test::hex;
using test::LogCapture;
using test::readFile;
using test::TempDir;
using test::writeFile;

DevicePathList listOf(const std::string& path) {
    DevicePathList list;
    list.append({path, path});
    return list;
}

// Reads a FIFO until every writer has closed it.
std::future<std::string> drainFifo(const std::string& path, int& readEnd) {
    // O_NONBLOCK lets this open return while no writer exists; a blocking one would wait for a
    // writer that the same thread opens only later. It is done before the task starts, so the
    // reader is there once drainFifo returns.
    readEnd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int fd = readEnd;
    // The task closes the descriptor itself, so the caller must not close readEnd. Clearing the
    // flags makes reads wait for data while a writer is connected.
    return std::async(std::launch::async, [fd] {
        ::fcntl(fd, F_SETFL, 0);
        std::string out;
        char buf[65536];
        // Wait for the writer to come, then read until it leaves.
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                continue;
            }
            // read gives 0 both before the first writer comes and after the last one leaves; only
            // bytes already received tell the two apart. A test must therefore send at least one
            // byte, or the loop does not end.
            if (n == 0 && !out.empty())
                break;
            if (n < 0 && errno != EINTR)
                break;
            ::usleep(1000);
        }
        ::close(fd);
        return out;
    });
}

TEST(Output, RegularFileIsAppendedTo) {
    TempDir dir;
    const std::string path = dir.file("printer.bin");
    writeFile(path, "old");
    int error = -1;
    // The file is opened anew for each copy, so the second open must neither truncate it nor start
    // again at offset 0.
    for (const char* copy : {"one", "two"}) {
        UniqueFd fd = openPrinterDevice(path, error);
        ASSERT_TRUE(fd) << error;
        ASSERT_TRUE(writeCopy(fd.get(), copy, error));
    }
    EXPECT_EQ(readFile(path), "oldonetwo");
}

TEST(Output, FifoWithReaderGetsEveryByteOfALargeCopy) {
    TempDir dir;
    const std::string path = dir.file("printer.fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    int readEnd = -1;
    auto received = drainFifo(path, readEnd);
    // More than the 65536 bytes a Linux pipe holds by default, so the write cannot finish until
    // the reader has drained part of it.
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    int error = 0;
    {
        // The scope closes the writer before received.get(); the reader task waits for end of file
        // and would otherwise block the test.
        UniqueFd fd = openPrinterDevice(path, error);
        ASSERT_TRUE(fd) << error;
        ASSERT_TRUE(writeCopy(fd.get(), big, error)) << error;
    }
    EXPECT_TRUE(received.get() == big);
}

TEST(Output, CharacterDeviceReceivesTheBytes) {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    termios raw{};
    int error = 0;
    {
        // The test has closed its own slave end, so this is the only one open. It must outlive the
        // reads below, because a master without a slave fails with EIO on Linux.
        UniqueFd fd = openPrinterDevice(name, error);
        ASSERT_TRUE(fd) << error;
        ::tcgetattr(fd.get(), &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(fd.get(), TCSANOW, &raw);
        ASSERT_TRUE(writeCopy(fd.get(), std::string("\x1B\x40\x0A", 3), error));
        std::string got;
        char buf[16];
        while (got.size() < 3) {
            ssize_t n = ::read(master, buf, sizeof buf);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(hex(got), "1B 40 0A");
    }
    ::close(master);
}

// A serial printer gets the receipt's bytes as they are: a line left in its
// cooked mode would turn every 0A (in text and in image columns) into 0D 0A.
TEST(Output, SerialLineCarriesTheBytesUnchanged) {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    // The length is given because the 00 would otherwise end the string after seven bytes. The
    // test sets no terminal mode itself: with newline translation left on, the three 0A would make
    // 15 bytes of these 12.
    const std::string bytes("\x1B\x40\x0A\x1B\x2A\x21\x01\x00\x0A\x0D\x7F\x0A", 12);
    int error = 0;
    {
        UniqueFd fd = openPrinterDevice(name, error);
        ASSERT_TRUE(fd) << error;
        ASSERT_TRUE(writeCopy(fd.get(), bytes, error));
        std::string got;
        char buf[64];
        while (got.size() < bytes.size()) {
            // Bytes that never come end the loop after two seconds, and the comparison then shows
            // what is missing.
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0)
                break;
            ssize_t n = ::read(master, buf, sizeof buf);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(hex(got), hex(bytes));
    }
    ::close(slave);
    ::close(master);
}

TEST(Output, OpenFailuresGiveTheSystemErrorCode) {
    TempDir dir;
    const std::string fifo = dir.file("noreader.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string held = dir.file("held.bin");
    writeFile(held, "");
    // A flock lock belongs to the open file description, so it also conflicts with a second open
    // in the same process. The holder has to stay open through the loop.
    UniqueFd holder(::open(held.c_str(), O_RDWR));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {dir.file("missing"), ENOENT},
        {fifo, ENXIO}, // nobody reads: the bytes would be lost
        {held, EWOULDBLOCK},
        {dir.path(), EISDIR},
    };
    for (const Case& c : cases) {
        int error = 0;
        EXPECT_FALSE(openPrinterDevice(c.path, error)) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
}

TEST(Output, OpenFirstPrinterLogsPathAndCode) {
    LogCapture log;
    int error = 0;
    EXPECT_FALSE(openFirstPrinter(DevicePathList{}, error));
    EXPECT_FALSE(openFirstPrinter(listOf("/nonexistent/lp0"), error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(log.lines(), (std::vector<std::u16string>{
                               u"无驱打印时，没有打印机连接电脑",
                               u"/nonexistent/lp0  打开打印机设备名失败，错误码：2",
                           }));
}

TEST(Output, WriteFailuresAreReportedNotSwallowed) {
    int error = 0;
    // /dev/full refuses every byte with ENOSPC, like a device that is gone.
    UniqueFd full = openPrinterDevice("/dev/full", error);
    ASSERT_TRUE(full) << error;
    EXPECT_FALSE(writeCopy(full.get(), "receipt", error));
    EXPECT_EQ(error, ENOSPC);

    // A FIFO whose reader left: EPIPE, and the process survives.
    TempDir dir;
    const std::string fifo = dir.file("gone.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader must exist before the printer side opens, or the open itself would fail with
    // ENXIO.
    int readEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    UniqueFd fd = openPrinterDevice(fifo, error);
    ASSERT_TRUE(fd) << error;
    ::close(readEnd);
    // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process, so
    // getting past this call is part of the check.
    EXPECT_FALSE(writeCopy(fd.get(), "receipt", error));
    EXPECT_EQ(error, EPIPE);
}

TEST(CashDrawer, WritesTheSevenBytePulse) {
    TempDir dir;
    const std::string path = dir.file("printer.bin");
    writeFile(path, "");
    EXPECT_TRUE(openCashDrawer(listOf(path)));
    EXPECT_EQ(hex(readFile(path)), "1B 40 1B 70 00 64 64");
}

TEST(CashDrawer, WithoutPrinterTwoLogLinesAndNoBytes) {
    LogCapture log;
    EXPECT_FALSE(openCashDrawer(DevicePathList{}));
    EXPECT_EQ(log.lines(), (std::vector<std::u16string>{
                               u"无驱打印时，没有打印机连接电脑",
                               u"发送打开收银箱指令时，打开打印机设备名失败,错误码：2",
                           }));
}

TEST(CashDrawer, UnopenablePrinterIsLogged) {
    LogCapture log;
    // A listed path that cannot be opened logs the drawer's line alone, without the line that
    // openFirstPrinter writes for the same failure.
    EXPECT_FALSE(openCashDrawer(listOf("/nonexistent/lp0")));
    EXPECT_EQ(log.lines(),
              std::vector<std::u16string>{u"发送打开收银箱指令时，打开打印机设备名失败,错误码：2"});
}

} // namespace
} // namespace marvix
