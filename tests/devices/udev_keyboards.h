// What udev's database says about keyboards, read straight from its files
// (/run/udev/data), as the oracle for hasKeyboard: no libudev involved.
#pragma once

#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix::test {

// True when an input device present in sysfs has the udev property
// ID_INPUT_KEYBOARD=1.
inline bool udevKnowsAKeyboard(const std::string& data = "/run/udev/data/",
                               const std::string& sys = "/sys/") {
    DIR* dir = opendir(data.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        std::string device; // the device's sysfs folder
        if (name.rfind("+input:", 0) == 0)
            device = sys + "class/input/" + name.substr(7);
        else if (name.size() > 1 && name[0] == 'c')
            device = sys + "dev/char/" + name.substr(1);
        else
            continue;
        std::ifstream file(data + name);
        std::string line;
        bool keyboard = false;
        while (std::getline(file, line))
            keyboard |= line == "E:ID_INPUT_KEYBOARD=1";
        struct stat st;
        const std::string subsystem = device + "/subsystem";
        char target[4096];
        const ssize_t n = readlink(subsystem.c_str(), target, sizeof target - 1);
        const bool input = n > 0 && std::string(target, static_cast<size_t>(n)).size() >= 6 &&
                           std::string(target, static_cast<size_t>(n)).rfind("/input") ==
                               static_cast<size_t>(n) - 6;
        if (keyboard && stat(device.c_str(), &st) == 0 && input)
            found = true;
    }
    closedir(dir);
    return found;
}

} // namespace marvix::test
