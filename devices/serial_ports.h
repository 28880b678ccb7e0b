// Serial ports as the page sees them: COM names such as "COM3".
//
// Linux names serial ports after their driver (ttyS0, ttyUSB0, ttyACM0); the
// page and the shops' habits know COM names. Every tty that has a real parent
// device gets a COM name through a numbering kept in service.ini, section
// "Devices":
//
//   comNumbering = ttyS:1:32,ttyUSB:33:32,ttyACM:65:32
//       prefix:first COM number:how many. ttyUSB2 is COM35, ttyS40 has none.
//   comNames = ttyUSB1:COM3,ttyACM0:COM7
//       fixed names for single devices. A name given here is taken away from
//       the device the numbering would give it to, so no name is used twice.
//   scaleDrivers = ftdi_sio,pl2303
//       the drivers of the USB-serial adapters a scale is attached to.
//
// Ports are found in sysfs (class/tty); the sysfs and /dev folders are fields
// of the configuration so tests run on a fake tree.
//
// Every function is thread-safe and reads the system afresh on each call.
// Failures give an empty result; a sysfs tree that cannot be read is written
// to the software log.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace marvix {

struct ComNumbering {
    std::string prefix; // "ttyUSB"
    int first = 0;      // the COM number of prefix + "0"
    int count = 0;      // how many devices of this kind get a number
};

struct SerialPortConfig {
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    std::vector<ComNumbering> numbering;           // kDefaultComNumbering when loaded
    std::map<std::string, std::string> fixedNames; // kernel name -> "COMn"
    std::vector<std::string> scaleDrivers;         // kDefaultScaleDrivers when loaded
};

inline constexpr char kDefaultComNumbering[] = "ttyS:1:32,ttyUSB:33:32,ttyACM:65:32";
inline constexpr char kDefaultScaleDrivers[] = "ftdi_sio,pl2303";

// The configuration from the texts of the three settings above. Malformed
// entries are skipped and written to the software log.
SerialPortConfig makeSerialPortConfig(const std::string& comNumbering, const std::string& comNames,
                                      const std::string& scaleDrivers);
// The same from service.ini beside the executable, defaults filled in.
SerialPortConfig loadSerialPortConfig();

struct ComPort {
    std::u16string name;    // "COM33"; empty when the device has no COM name
    std::string kernelName; // "ttyUSB0"
    std::string devicePath; // devRoot + "/" + kernelName
    std::string driver;     // driver of the parent device ("ftdi_sio"); may be empty
};

// The present serial ports, ordered by COM number, the ports without a name
// last (by kernel name). Ports without a parent device (virtual consoles,
// pseudo-terminals) and 8250 ports without a UART behind them are left out.
std::vector<ComPort> enumerateComPorts(const SerialPortConfig& config);

// The COM names of the present ports in the order above; an entry is empty
// for a port without a COM name. What the page's getAllComPort lists.
std::vector<std::u16string> ListComPorts(const SerialPortConfig& config);
std::vector<std::u16string> ListComPorts();

// The device path of the first port, in the order above, whose driver is one
// of the scale drivers (compared ignoring case); empty when there is none.
std::u16string DetectScalePort(const SerialPortConfig& config);
std::u16string DetectScalePort();

// The device to open for a port given as a COM name (letter case ignored:
// "com33") or as a device path (starting with "/", opened as it stands).
// A COM name that no present port carries, and any other text, gives empty:
// text from the page never becomes a path of its own.
std::string resolveComPort(const std::u16string& nameOrPath, const SerialPortConfig& config);

} // namespace marvix
