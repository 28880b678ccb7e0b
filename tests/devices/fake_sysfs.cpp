/*
 * Builds just enough of sysfs and /dev on disk for port discovery to walk: addPort() and
 * addVirtual() fill the tty tree, linkDevice() adds the node to open, and config() points
 * discovery at both roots. A port can thus be listed without a node.
 */
#include "tests/devices/fake_sysfs.h"

#include "tests/support/temp_dir.h"

#include <filesystem>

namespace marvix::test {

namespace fs = std::filesystem;

// The names are appended directly, so `folder` must end with a slash.
FakeSysfs::FakeSysfs(const std::string& folder) : m_sys(folder + "sys"), m_dev(folder + "dev") {
    fs::create_directories(m_sys + "/class/tty");
    fs::create_directories(m_dev);
}

void FakeSysfs::addPort(const std::string& kernelName, const std::string& driver,
                        const std::string& type) {
    // As in the kernel: class/tty/NAME is a folder whose "device" link leads
    // to the parent device, and the parent's "driver" link to its driver.
    const fs::path entry = fs::path(m_sys) / "class/tty" / kernelName;
    const fs::path parent = fs::path(m_sys) / "devices" / (kernelName + "-parent");
    fs::create_directories(entry);
    fs::create_directories(parent);
    // Relative targets resolve from the folder that holds the link: three steps up from
    // class/tty/NAME reach the root of the tree, two from devices/NAME-parent.
    fs::create_directory_symlink(fs::path("../../../devices") / (kernelName + "-parent"),
                                 entry / "device");
    if (!driver.empty()) {
        const fs::path drivers = fs::path(m_sys) / "bus/drivers" / driver;
        fs::create_directories(drivers);
        fs::create_directory_symlink(fs::path("../../bus/drivers") / driver, parent / "driver");
    }
    if (!type.empty())
        writeFile((entry / "type").string(), type + "\n");
}

void FakeSysfs::addVirtual(const std::string& kernelName) {
    fs::create_directories(fs::path(m_sys) / "class/tty" / kernelName);
}

void FakeSysfs::linkDevice(const std::string& kernelName, const std::string& target) {
    fs::create_symlink(target, fs::path(m_dev) / kernelName);
}

SerialPortConfig FakeSysfs::config() const {
    SerialPortConfig config = makeSerialPortConfig(kDefaultComNumbering, "", kDefaultScaleDrivers);
    config.sysfsRoot = m_sys;
    config.devRoot = m_dev;
    return config;
}

} // namespace marvix::test
