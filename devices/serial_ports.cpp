/*
 * Builds a sorted list of serial ports from the tty entries of sysfs and answers the page's
 * questions from it. Setting texts are parsed into a SerialPortConfig, which enumerateComPorts
 * uses to name what it finds under class/tty. ListComPorts, DetectScalePort and the COM branch of
 * resolveComPort each run that enumeration again, so they share its order and its naming rules.
 * Nothing is kept between calls; the configuration is the only thing passed along.
 */
#include "devices/serial_ports.h"

#include "common/logging.h"
#include "common/service_settings.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

namespace marvix {

namespace fs = std::filesystem;

namespace {

constexpr char kSection[] = "Devices";

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Parts are trimmed and empty ones dropped, so "a, ,b" gives "a" and "b", and stray commas in a
// setting do no harm.
std::vector<std::string> splitList(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The last part sets start to size() + 1, which ends the loop; an empty text runs through once
    // and yields nothing.
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        std::string part = trim(text.substr(start, end - start));
        if (!part.empty())
            parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// The limit of nine digits keeps the std::stoi and std::stol calls behind this check from
// overflowing: 999999999 still fits an int.
bool allDigits(const std::string& text) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts are needed since std::tolower is undefined for negative char values.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// "COM" followed by a number from 1 up: the names Windows gives and shops know.
bool isComName(const std::string& text) {
    return text.size() > 3 && text.compare(0, 3, "COM") == 0 && allDigits(text.substr(3)) &&
           std::stoi(text.substr(3)) > 0;
}

// The first rule that fits wins. With ttyUSB:33:32, "ttyUSB2" leaves "2" and becomes COM35, while
// "ttyUSB32" is past the count and goes on to the next rule. A remainder that is not a number,
// such as "AC0" of "ttySAC0" under the prefix ttyS, also moves on.
std::string comNameFromNumbering(const std::string& kernelName,
                                 const std::vector<ComNumbering>& numbering) {
    for (const auto& rule : numbering) {
        if (kernelName.compare(0, rule.prefix.size(), rule.prefix) != 0)
            continue;
        std::string rest = kernelName.substr(rule.prefix.size());
        if (!allDigits(rest))
            continue;
        long index = std::stol(rest);
        if (index < rule.count)
            return "COM" + std::to_string(rule.first + index);
    }
    return {};
}

// A file that cannot be opened reads as an empty string.
std::string readFirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return trim(line);
}

// ttyS0..ttyS31 exist whether or not a UART answers at the address; the
// kernel reports the port type 0 (unknown) for the empty ones.
bool hasUart(const fs::path& entry) {
    // Only a readable type of "0" rules a port out; an entry without the file, or with one that
    // cannot be read, counts as having a UART.
    std::error_code ec;
    if (!fs::exists(entry / "type", ec))
        return true;
    return readFirstLine(entry / "type") != "0";
}

// The driver entry in sysfs is a symbolic link to the driver's folder, so the last component of
// the resolved path is the driver's name. A device without one gives an empty string instead of an
// exception.
std::string driverOf(const fs::path& entry) {
    std::error_code ec;
    fs::path driver = fs::canonical(entry / "device" / "driver", ec);
    return ec ? std::string() : driver.filename().string();
}

// Natural order for kernel names, so ttyUSB2 comes before ttyUSB10.
bool kernelNameBefore(const std::string& a, const std::string& b) {
    auto split = [](const std::string& s) {
        // For a name made of digits alone, find_last_not_of gives npos and adding 1 wraps to 0, so
        // the whole name is the number. A name without digits gets -1 and sorts before the same
        // name with 0.
        size_t digits = s.find_last_not_of("0123456789") + 1;
        std::string number = s.substr(digits);
        return std::make_pair(s.substr(0, digits), number.empty() ? -1L : std::stol(number));
    };
    return split(a) < split(b);
}

// 0 can stand for "no COM name" because isComName refuses COM0.
int comNumber(const std::u16string& name) {
    std::string narrow = toUtf8(name);
    return isComName(narrow) ? std::stoi(narrow.substr(3)) : 0;
}

} // namespace

SerialPortConfig makeSerialPortConfig(const std::string& comNumbering, const std::string& comNames,
                                      const std::string& scaleDrivers) {
    SerialPortConfig config;
    for (const auto& entry : splitList(comNumbering, ',')) {
        std::vector<std::string> fields = splitList(entry, ':');
        // The digit checks come before std::stoi, which would throw on other text. The first
        // number must be at least 1, while a count of 0 is accepted and names no device.
        if (fields.size() == 3 && allDigits(fields[1]) && allDigits(fields[2]) &&
            std::stoi(fields[1]) > 0) {
            config.numbering.push_back({fields[0], std::stoi(fields[1]), std::stoi(fields[2])});
        } else {
            writeSoftwareLogUtf8("comNumbering entry ignored: " + entry);
        }
    }
    for (const auto& entry : splitList(comNames, ',')) {
        std::vector<std::string> fields = splitList(entry, ':');
        // The key is compared with a directory entry's name, which cannot contain a slash, so a
        // path such as "/dev/ttyUSB1" could never match.
        if (fields.size() == 2 && fields[0].find('/') == std::string::npos &&
            isComName(fields[1])) {
            config.fixedNames[fields[0]] = fields[1];
        } else {
            writeSoftwareLogUtf8("comNames entry ignored: " + entry);
        }
    }
    config.scaleDrivers = splitList(scaleDrivers, ',');
    return config;
}

// The sysfs and device folders are not read from the settings; they keep the defaults of
// SerialPortConfig.
SerialPortConfig loadSerialPortConfig() {
    return makeSerialPortConfig(serviceSetting(kSection, "comNumbering", kDefaultComNumbering),
                                serviceSetting(kSection, "comNames", ""),
                                serviceSetting(kSection, "scaleDrivers", kDefaultScaleDrivers));
}

std::vector<ComPort> enumerateComPorts(const SerialPortConfig& config) {
    std::vector<ComPort> ports;
    std::error_code ec;
    fs::directory_iterator it(fs::path(config.sysfsRoot) / "class" / "tty", ec);
    if (ec) {
        writeSoftwareLog(u"获取设备信息句柄失败");
        return ports;
    }
    // Fixed names are reserved whether or not their device is plugged in. With ttyUSB1:COM3,
    // ttyS2, which the default numbering would call COM3, stays without a name even while ttyUSB1
    // is absent.
    std::set<std::string> reserved;
    for (const auto& [kernel, name] : config.fixedNames)
        reserved.insert(name);

    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::path entry = it->path();
        const std::string kernelName = entry.filename().string();
        // A separate error code, so that trouble with one entry skips that entry and is not taken
        // for a failure of the directory walk held in ec.
        std::error_code linkError;
        if (!fs::exists(entry / "device", linkError))
            continue;
        if (kernelName.compare(0, 4, "ttyS") == 0 && !hasUart(entry))
            continue;
        ComPort port;
        port.kernelName = kernelName;
        port.devicePath = config.devRoot + "/" + kernelName;
        port.driver = driverOf(entry);
        std::string name;
        auto fixed = config.fixedNames.find(kernelName);
        if (fixed != config.fixedNames.end()) {
            name = fixed->second;
        } else {
            name = comNameFromNumbering(kernelName, config.numbering);
            if (reserved.count(name))
                name.clear();
        }
        // A port left without a name is still listed, since it can be found by its driver or
        // opened by its path.
        port.name = toUtf16(name);
        ports.push_back(std::move(port));
    }
    // When the walk breaks off part way, the ports found so far are still sorted and returned.
    if (ec)
        writeSoftwareLog(u"获取设备信息句柄失败");

    // Directory order is unspecified, so sorting is what makes the "first" port steady. COM
    // numbers compare as numbers, COM9 before COM10, and the kernel name settles ties, including
    // those between ports without a name.
    std::sort(ports.begin(), ports.end(), [](const ComPort& a, const ComPort& b) {
        int na = comNumber(a.name), nb = comNumber(b.name);
        if ((na == 0) != (nb == 0))
            return na != 0;
        if (na != nb)
            return na < nb;
        return kernelNameBefore(a.kernelName, b.kernelName);
    });
    return ports;
}

std::vector<std::u16string> ListComPorts(const SerialPortConfig& config) {
    std::vector<std::u16string> names;
    for (auto& port : enumerateComPorts(config))
        names.push_back(std::move(port.name));
    return names;
}

std::vector<std::u16string> ListComPorts() {
    return ListComPorts(loadSerialPortConfig());
}

// Ports form the outer loop, so the port order decides and the order of the driver list does not.
// The result is a device path, which also serves a scale adapter without a COM name.
std::u16string DetectScalePort(const SerialPortConfig& config) {
    for (const auto& port : enumerateComPorts(config)) {
        for (const auto& driver : config.scaleDrivers) {
            if (!port.driver.empty() && equalsIgnoringCase(port.driver, driver))
                return toUtf16(port.devicePath);
        }
    }
    return {};
}

std::u16string DetectScalePort() {
    return DetectScalePort(loadSerialPortConfig());
}

// A path is returned without checking that it exists. A COM name is compared as text, not by
// number, so "com3" finds COM3 but "COM03" does not.
std::string resolveComPort(const std::u16string& nameOrPath, const SerialPortConfig& config) {
    std::string text = toUtf8(nameOrPath);
    if (!text.empty() && text[0] == '/')
        return text;
    if (text.size() <= 3 || !equalsIgnoringCase(text.substr(0, 3), "COM"))
        return {};
    for (const auto& port : enumerateComPorts(config)) {
        if (!port.name.empty() && equalsIgnoringCase(toUtf8(port.name), text))
            return port.devicePath;
    }
    return {};
}

} // namespace marvix
