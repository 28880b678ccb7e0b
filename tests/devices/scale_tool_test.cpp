// marvixshop-devices ports and scale, run as an installer runs them.
#include "tests/devices/fake_scale.h"
#include "tests/devices/fake_sysfs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace marvix {
namespace {

using test::FakeScale;
using test::FakeSysfs;
using test::scaleFrame;
using test::TempDir;

struct ToolRun {
    int status = -1; // exit status; -1 when it had to be killed
    std::vector<std::string> lines;
};

// Runs the tool and collects its standard output until it exits. A tool
// still running after a minute is killed (and the test fails on the status).
ToolRun runTool(std::vector<std::string> args) {
    args.insert(args.begin(), MARVIX_DEVICES_TOOL);
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ToolRun run;
    if (spawned != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }

    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool killed = false;
    for (;;) {
        pollfd fd{out[0], POLLIN, 0};
        if (::poll(&fd, 1, 200) > 0) {
            char chunk[4096];
            ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            text.append(chunk, static_cast<size_t>(n));
        }
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        run.lines.push_back(text.substr(start, end - start));
    return run;
}

TEST(ScaleCommand, PrintsReadingsFromAScaleOnAPseudoTerminal) {
    FakeScale scale;
    scale.setFrame(scaleFrame(" 1234", " 1250", "  1543"));
    ToolRun run = runTool({"scale", "--port", scale.path(), "--count", "3"});
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 3u);
    for (const auto& line : run.lines)
        EXPECT_EQ(line, R"({"state":0,"weight":"1.234","price":"12.50","total":"15.43"})");
}

TEST(ScaleCommand, ReadsTheScaleByItsComName) {
    TempDir dir;
    FakeSysfs sys(dir.path());
    FakeScale scale;
    scale.setFrame(scaleFrame("  500", "  800", "   400"));
    sys.addPort("ttyUSB0", "ftdi_sio");
    sys.linkDevice("ttyUSB0", scale.path());
    for (const char* port : {"COM33", "com33"}) {
        ToolRun run = runTool({"scale", "--port", port, "--count", "1", "--sysfs", sys.sysfsRoot(),
                               "--dev", sys.devRoot()});
        EXPECT_EQ(run.status, 0);
        ASSERT_EQ(run.lines.size(), 1u);
        EXPECT_EQ(run.lines[0], R"({"state":0,"weight":".500","price":"8.00","total":"4.00"})");
    }
}

TEST(ScaleCommand, NoPortAndNoAdapterIsAnError) {
    TempDir dir;
    FakeSysfs sys(dir.path());
    sys.addPort("ttyS0", "serial8250", "4");
    ToolRun run = runTool({"scale", "--sysfs", sys.sysfsRoot(), "--dev", sys.devRoot()});
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], R"({"state":1,"weight":"","price":"","total":""})");
}

TEST(PortsCommand, ListsComNamesDevicesDriversAndTheScalePort) {
    TempDir dir;
    FakeSysfs sys(dir.path());
    sys.addPort("ttyS0", "serial8250", "4");
    sys.addPort("ttyS1", "serial8250", "0");
    sys.addPort("ttyUSB0", "pl2303");
    sys.addPort("ttyAMA0", "");
    ToolRun run = runTool({"ports", "--sysfs", sys.sysfsRoot(), "--dev", sys.devRoot()});
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> expected = {
        "COM1\t" + sys.devRoot() + "/ttyS0\tserial8250",
        "COM33\t" + sys.devRoot() + "/ttyUSB0\tpl2303",
        "-\t" + sys.devRoot() + "/ttyAMA0\t-",
        "scale port: " + sys.devRoot() + "/ttyUSB0",
    };
    EXPECT_EQ(run.lines, expected);
}

TEST(SerialCommands, RejectBadOptions) {
    for (std::vector<std::string> args : {
             std::vector<std::string>{"scale", "--count", "0"},
             {"scale", "--count", "3x"},
             {"scale", "--port"},
             {"scale", "--port", ""},
             {"scale", "--speed", "9600"},
             {"ports", "--port", "COM1"},
         }) {
        EXPECT_EQ(runTool(args).status, 64) << args[0] << " " << args[1];
    }
}

} // namespace
} // namespace marvix
