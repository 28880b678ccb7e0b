#include "bridge/local_natives.h"

#include "common/product.h"
#include "common/service_settings.h"
#include "common/text.h"
#include "devices/extend_desktop.h"
#include "devices/keyboard.h"
#include "devices/scale_reader.h"
#include "devices/serial_ports.h"
#include "printing/network_printer.h"
#include "printing/printer_presence.h"
#include "printing/printers.h"

#include <glib.h>
#include <unistd.h>

namespace marvix {

namespace {

class SystemNatives : public LocalNatives {
public:
    SystemNatives(std::string printerDevice, std::string installFolder, std::string presencePath)
        : m_printerDevice(printerDevice.empty() ? serviceSetting("Printing", "device", "")
                                                : std::move(printerDevice)),
          m_installFolder(std::move(installFolder)), m_presencePath(std::move(presencePath)) {}

    bool anyPrinterPresent() override {
        // A network printer is never reached from here: the page must not
        // wait for the network. The host's print thread publishes what its
        // jobs and checks found (printing/printer_presence.h).
        if (isNetworkPrinter(m_printerDevice))
            return networkPrinterPresent(m_presencePath, m_printerDevice, wallClockMs());
        if (!m_printerDevice.empty())
            return access(m_printerDevice.c_str(), F_OK) == 0;
        // One finder without a device list for the life of the process; it
        // looks at the system afresh on every question.
        static const UsbPrinterFinder finder("/sys", "/dev", nullptr);
        return finder.anyPrinterPresent();
    }
    ScaleReading readScale(const std::u16string& port) override {
        ScaleInfo info = queryScale(port);
        return {info.state, std::move(info.weight), std::move(info.price), std::move(info.total)};
    }
    std::vector<std::u16string> listComPorts() override { return ListComPorts(); }
    bool hasKeyboard() override { return hasKeyboardDevice(); }
    bool setExtendDualview() override { return SetExtendDualview(m_installFolder); }

    bool openAddress(const std::u16string& address) override {
        // The address is one argument of the opener, never shell text.
        std::string url = toUtf8(address);
        gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
        GError* error = nullptr;
        gboolean started =
            g_spawn_async(nullptr, argv, nullptr,
                          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                      G_SPAWN_STDERR_TO_DEV_NULL),
                          nullptr, nullptr, nullptr, &error);
        if (error)
            g_error_free(error);
        return started;
    }

private:
    const std::string m_printerDevice;
    const std::string m_installFolder;
    const std::string m_presencePath;
};

} // namespace

std::unique_ptr<LocalNatives> makeLocalNatives(const std::string& printerDevice,
                                               const std::string& installFolder,
                                               const std::string& presencePath) {
    return std::make_unique<SystemNatives>(printerDevice, installFolder, presencePath);
}

std::u16string GetSoftInfo() {
    // The shop portal is the start page; it is read once, so every call of
    // the process gives the same text.
    static const std::u16string info = [] {
        std::u16string text = u"soft_sign:";
        text += kSoftSign;
        text += u";soft_name:";
        text += kProductTitle;
        text += u";soft_url:";
        text += toUtf16(loadServiceSettings().startUrl);
        text += u";soft_version:";
        text += kProductVersion;
        return text;
    }();
    return info;
}

} // namespace marvix
