// ports and scale: what an installer runs to see which COM name the scale's
// adapter got and whether the scale's frames come through.
#include "tools/arguments.h"
#include "tools/devices/commands.h"

#include "common/text.h"
#include "devices/scale_reader.h"
#include "devices/serial_ports.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace marvix::tools {

namespace {

// This is the type the language lets a signal handler write. The wait in runScale polls it.
volatile std::sig_atomic_t g_interrupted = 0;

void onSignal(int) {
    g_interrupted = 1;
}

// An empty string means the option was not given, and the configured value then stays in force.
struct Options {
    std::string port;
    long count = 0; // 0: until interrupted
    std::string sysfsRoot;
    std::string devRoot;
};

// Parses the options a command accepts; false (after a message naming the
// option and its value) on anything else.
bool parseOptions(const char* command, int argc, char** argv, bool scaleOptions, Options& options) {
    // The command name becomes part of every message, so a mistake points to the help of the right
    // subcommand.
    Arguments args(std::string("marvixshop-devices ") + command, argc, argv);
    while (args.next()) {
        if (args.is("--sysfs")) {
            if (!args.value(options.sysfsRoot))
                return false;
        } else if (args.is("--dev")) {
            // This root and the one above are taken by both commands, so a test can point either
            // at a made-up device tree.
            if (!args.value(options.devRoot))
                return false;
        } else if (scaleOptions && args.is("--port")) {
            // The flag is tested first, so for ports this option falls through to reject and is
            // reported as unknown.
            if (!args.value(options.port))
                return false;
        } else if (scaleOptions && args.is("--count")) {
            // The range starts at 1, so --count 0 is refused and running until interrupted is
            // asked for by leaving the option out.
            if (!args.number(1, LONG_MAX, options.count, "a positive number of readings"))
                return false;
        } else {
            args.reject();
            return false;
        }
    }
    return true;
}

// Starts from the client's own settings and replaces only the roots that were given, so COM names
// come out as the client would assign them.
SerialPortConfig portConfig(const Options& options) {
    SerialPortConfig config = loadSerialPortConfig();
    if (!options.sysfsRoot.empty())
        config.sysfsRoot = options.sysfsRoot;
    if (!options.devRoot.empty())
        config.devRoot = options.devRoot;
    return config;
}

std::string jsonString(const std::u16string& text) {
    std::string out = "\"";
    // Bytes are taken as unsigned so that those of multi-byte characters, 0x80 and up, pass
    // through unchanged. As signed values they would be negative and count as control characters.
    for (unsigned char c : toUtf8(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The state is written as a number, while weight, price and total stay strings, exactly as the
// reader gives them.
std::string jsonLine(const ScaleInfo& info) {
    return "{\"state\":" + std::to_string(info.state) + ",\"weight\":" + jsonString(info.weight) +
           ",\"price\":" + jsonString(info.price) + ",\"total\":" + jsonString(info.total) + "}";
}

} // namespace

int runPorts(int argc, char** argv) {
    Options options;
    if (!parseOptions("ports", argc, argv, false, options))
        return kUsageError;
    echoSoftwareLogToTerminal("marvixshop-devices ports");
    const SerialPortConfig config = portConfig(options);
    for (const auto& port : enumerateComPorts(config)) {
        // A dash fills an empty name or driver, so each line keeps its three tab-separated
        // columns.
        printf("%s\t%s\t%s\n", port.name.empty() ? "-" : toUtf8(port.name).c_str(),
               port.devicePath.c_str(), port.driver.empty() ? "-" : port.driver.c_str());
    }
    // Uses the same configuration as the list above, so the detected name can be looked up there.
    std::u16string scale = DetectScalePort(config);
    printf("scale port: %s\n", scale.empty() ? "none detected" : toUtf8(scale).c_str());
    return 0;
}

int runScale(int argc, char** argv) {
    Options options;
    if (!parseOptions("scale", argc, argv, true, options))
        return kUsageError;
    echoSoftwareLogToTerminal("marvixshop-devices scale");
    if (!options.port.empty()) {
        // The page's port names meet the same rules; here a name that leads
        // nowhere is said at once instead of showing as a port that cannot
        // be opened.
        const SerialPortConfig config = portConfig(options);
        const std::string device = resolveComPort(toUtf16(options.port), config);
        struct stat st {};
        // Two cases end here: a name that resolves to no device, and a path with nothing behind
        // it. The first test shields the second from an empty path.
        if (device.empty() || ::stat(device.c_str(), &st) != 0) {
            std::string present;
            // Ports without a COM name are left out, since the message offers names to type. Two
            // named ports read as "COM3, COM4".
            for (const ComPort& port : enumerateComPorts(config))
                if (!port.name.empty())
                    present += (present.empty() ? "" : ", ") + toUtf8(port.name);
            if (device.empty())
                fprintf(stderr,
                        "marvixshop-devices scale: there is no port %s here (COM names: %s; "
                        "see marvixshop-devices ports)\n",
                        options.port.c_str(), present.empty() ? "none" : present.c_str());
            else
                fprintf(stderr, "marvixshop-devices scale: there is no port %s here: %s\n",
                        device.c_str(), strerror(errno));
            return 1;
        }
    }

    // Guards printed and enough, which the reader's callback changes while this function waits on
    // them.
    std::mutex lock;
    std::condition_variable done;
    long printed = 0;
    bool enough = false;

    ScaleReaderOptions readerOptions;
    readerOptions.ports = portConfig(options);
    // The callback holds references to the locals above and to options. They are declared before
    // the reader and so destroyed after it.
    readerOptions.onPublish = [&](const ScaleInfo& info) {
        std::lock_guard<std::mutex> guard(lock);
        // Readings may still arrive between the last wanted one and the stop below. Dropping them
        // keeps the output at exactly N lines.
        if (enough)
            return;
        printf("%s\n", jsonLine(info).c_str());
        fflush(stdout);
        // With --count 2 the first reading makes printed 1 and goes on, the second makes it 2 and
        // ends the wait. Without a limit the counter is not touched.
        if (options.count > 0 && ++printed >= options.count) {
            enough = true;
            done.notify_all();
        }
    };

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    ScaleReader reader(std::move(readerOptions));
    // An empty port leaves the choice to detection. The result is checked only for a missing port;
    // the readings themselves are printed by the callback.
    ScaleInfo first = reader.query(toUtf16(options.port));
    if (first.state == SCALE_NO_PORT) {
        printf("%s\n", jsonLine(first).c_str());
        fprintf(stderr, "marvixshop-devices scale: no port given and no scale adapter found\n");
        return 1;
    }
    std::unique_lock<std::mutex> guard(lock);
    // The signal handler cannot notify, so the wait wakes every 100 ms to look at the flag.
    // Reaching the count wakes it at once.
    while (!enough && !g_interrupted)
        done.wait_for(guard, std::chrono::milliseconds(100));
    // Released before stopping, because the callback takes the same lock. Holding it could leave a
    // callback stuck while stop waits for it.
    guard.unlock();
    reader.stop();
    return 0;
}

const char* portsHelp() {
    return "  ports [--sysfs DIR] [--dev DIR]\n"
           "      the serial ports: COM name (\"-\" when none), device, driver; then the\n"
           "      port the scale is detected on. COM names come from [Devices] in\n"
           "      service.ini (comNumbering, comNames, scaleDrivers).\n";
}

const char* scaleHelp() {
    return "  scale [--port NAME|PATH] [--count N] [--sysfs DIR] [--dev DIR]\n"
           "      reads the scale on a COM name (COM33), a device path (/dev/ttyUSB0)\n"
           "      or the detected port, and prints each reading as one JSON line with\n"
           "      \"state\", \"weight\", \"price\" and \"total\"; stops after N readings or\n"
           "      on Ctrl-C. States: 0 good, 2 bad frames, 3 read error or silent\n"
           "      scale, 5 port cannot be opened (held by another program, say). A port\n"
           "      that does not exist is said at once (exit status 1).\n"
           "      --sysfs and --dev read a different system tree (for testing).\n";
}

} // namespace marvix::tools
