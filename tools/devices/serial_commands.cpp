// ports and scale: what an installer runs to see which COM name the scale's
// adapter got and whether the scale's frames come through.
#include "tools/devices/commands.h"

#include "common/text.h"
#include "devices/scale_reader.h"
#include "devices/serial_ports.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace marvix::tools {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void onSignal(int) {
    g_interrupted = 1;
}

struct Options {
    std::string port;
    long count = 0; // 0: until interrupted
    std::string sysfsRoot;
    std::string devRoot;
};

// Parses the options a command accepts; false (after a message) on anything
// else.
bool parseOptions(const char* command, int argc, char** argv, bool scaleOptions, Options& options) {
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "marvixshop-devices %s: %s needs a value\n", command, name);
                return nullptr;
            }
            return argv[++i];
        };
        const char* v = nullptr;
        if (arg == "--sysfs") {
            if (!(v = value("--sysfs")))
                return false;
            options.sysfsRoot = v;
        } else if (arg == "--dev") {
            if (!(v = value("--dev")))
                return false;
            options.devRoot = v;
        } else if (scaleOptions && arg == "--port") {
            if (!(v = value("--port")))
                return false;
            options.port = v;
            if (options.port.empty()) {
                fprintf(stderr, "marvixshop-devices %s: --port needs a COM name or a path\n",
                        command);
                return false;
            }
        } else if (scaleOptions && arg == "--count") {
            if (!(v = value("--count")))
                return false;
            char* end = nullptr;
            errno = 0;
            options.count = std::strtol(v, &end, 10);
            if (*v == '\0' || *end != '\0' || errno != 0 || options.count <= 0) {
                fprintf(stderr, "marvixshop-devices %s: --count needs a positive number\n",
                        command);
                return false;
            }
        } else {
            fprintf(stderr, "marvixshop-devices %s: unknown option '%s'\n", command, argv[i]);
            return false;
        }
    }
    return true;
}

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

std::string jsonLine(const ScaleInfo& info) {
    return "{\"state\":" + std::to_string(info.state) + ",\"weight\":" + jsonString(info.weight) +
           ",\"price\":" + jsonString(info.price) + ",\"total\":" + jsonString(info.total) + "}";
}

} // namespace

int runPorts(int argc, char** argv) {
    Options options;
    if (!parseOptions("ports", argc, argv, false, options))
        return 64;
    const SerialPortConfig config = portConfig(options);
    for (const auto& port : enumerateComPorts(config)) {
        printf("%s\t%s\t%s\n", port.name.empty() ? "-" : toUtf8(port.name).c_str(),
               port.devicePath.c_str(), port.driver.empty() ? "-" : port.driver.c_str());
    }
    std::u16string scale = DetectScalePort(config);
    printf("scale port: %s\n", scale.empty() ? "none detected" : toUtf8(scale).c_str());
    return 0;
}

int runScale(int argc, char** argv) {
    Options options;
    if (!parseOptions("scale", argc, argv, true, options))
        return 64;

    std::mutex lock;
    std::condition_variable done;
    long printed = 0;
    bool enough = false;

    ScaleReaderOptions readerOptions;
    readerOptions.ports = portConfig(options);
    readerOptions.onPublish = [&](const ScaleInfo& info) {
        std::lock_guard<std::mutex> guard(lock);
        if (enough)
            return;
        printf("%s\n", jsonLine(info).c_str());
        fflush(stdout);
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
    ScaleInfo first = reader.query(toUtf16(options.port));
    if (first.state == SCALE_NO_PORT) {
        printf("%s\n", jsonLine(first).c_str());
        fprintf(stderr, "marvixshop-devices scale: no port given and no scale adapter found\n");
        return 1;
    }
    std::unique_lock<std::mutex> guard(lock);
    while (!enough && !g_interrupted)
        done.wait_for(guard, std::chrono::milliseconds(100));
    guard.unlock();
    reader.stop();
    return 0;
}

const char* serialCommandsHelp() {
    return "  ports [--sysfs DIR] [--dev DIR]\n"
           "      the serial ports: COM name (\"-\" when none), device, driver; then the\n"
           "      port the scale is detected on. COM names come from [Devices] in\n"
           "      service.ini (comNumbering, comNames, scaleDrivers).\n"
           "  scale [--port NAME|PATH] [--count N] [--sysfs DIR] [--dev DIR]\n"
           "      reads the scale on a COM name (COM33), a device path (/dev/ttyUSB0)\n"
           "      or the detected port, and prints each reading as one JSON line with\n"
           "      \"state\", \"weight\", \"price\" and \"total\"; stops after N readings or\n"
           "      on Ctrl-C. States: 0 good, 2 bad frames, 3 read error or silent\n"
           "      scale, 5 port cannot be opened (missing, or held by another program).\n"
           "      --sysfs and --dev read a different system tree (for testing).\n";
}

} // namespace marvix::tools
