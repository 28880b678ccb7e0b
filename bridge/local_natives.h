// The natives the web process answers itself, behind one interface so the
// dispatch can be tested with fakes and each facility wired where it lives.
// Every call runs on the web process's script thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace marvix {

// What the scale reader publishes for the page.
struct ScaleReading {
    int32_t state = 1; // 1: no port given and none detected
    std::u16string weight;
    std::u16string price;
    std::u16string total;
};

class LocalNatives {
public:
    virtual ~LocalNatives() = default;
    // Whether a USB receipt printer is attached.
    virtual bool anyPrinterPresent() = 0;
    // The scale's latest reading through `port` (a COM name, or empty to
    // detect the scale's port).
    virtual ScaleReading readScale(const std::u16string& port) = 0;
    // The COM port names, in enumeration order.
    virtual std::vector<std::u16string> listComPorts() = 0;
    // Whether udev knows a keyboard now.
    virtual bool hasKeyboard() = 0;
    // Starts the extend command and waits for it up to 5 s; false when it
    // could not be started.
    virtual bool setExtendDualview() = 0;
    // The web process's own attempt to open an http(s) address, after the
    // host failed; true when the opener was started.
    virtual bool openAddress(const std::u16string& address) = 0;
};

// The natives of this build: printer presence, the process's scale reader,
// the COM ports, the keyboard and the extend command. (The clipboard and the
// screens need the display, so the host answers them; see AppExtensionHandler.)
//
// `printerDevice` is the fixed printer the host prints to (its "--printer"
// switch); empty means service.ini's [Printing] device, and when that is
// empty too, the USB printers found in sysfs. A fixed printer is present
// while its device path exists, so the page sees the printer the host uses.
// `installFolder` (ending with "/") holds the client's programs, where the
// default extend command lives.
// A network printer ("tcp://...") is present when the host's print thread
// last reached it, as published in the file `presencePath` (normally the
// one beside the host mailbox); the web process never connects itself.
std::unique_ptr<LocalNatives> makeLocalNatives(const std::string& printerDevice = {},
                                               const std::string& installFolder = {},
                                               const std::string& presencePath = {});

// "soft_sign:pcmarvix_shop;soft_name:<title>;soft_url:<start page>;soft_version:<version>".
std::u16string GetSoftInfo();

} // namespace marvix
