/*
 * Chooses the landline box from a text setting and joins it to the landline capture and the phone
 * listener. An announced call comes back as a slot number, which is looked up in the source that
 * lParam selects.
 */
#include "callerid/caller_id.h"

#include "callerid/simulated_box.h"
#include "callerid/vendor_module.h"
#include "common/logging.h"
#include "common/service_settings.h"

#include <cstring>

namespace marvix {

std::unique_ptr<LandlineBox> makeLandlineBox(const std::string& choice) {
    std::string value = choice.empty() ? serviceSetting("CallerId", "landline", "") : choice;
    if (value.compare(0, 4, "sim:") == 0) {
        auto box = std::make_unique<SimulatedBox>();
        // A box whose socket cannot be made still works; it just never rings.
        box->listen(value.substr(4));
        return box;
    }
    if (value.compare(0, 7, "module:") == 0)
        return loadVendorModule(value.substr(7));
    if (!value.empty())
        writeSoftwareLogUtf8("landline box not understood: " + value);
    return makeUnavailableBox(kLandlineModuleMissing);
}

std::string landlineSwitch(int argc, char** argv) {
    static constexpr char kSwitch[] = "--landline=";
    std::string value;
    for (int i = 1; i < argc; ++i) {
        // sizeof counts the terminating zero, hence the -1. The loop runs on after a match, so the
        // last switch wins, even when its value is empty.
        if (argv[i] && std::strncmp(argv[i], kSwitch, sizeof(kSwitch) - 1) == 0)
            value = argv[i] + sizeof(kSwitch) - 1;
    }
    return value;
}

CallerId::CallerId(HostLink& host, MessageBoxes& boxes, std::unique_ptr<LandlineBox> box,
                   uint16_t phonePort)
    : m_box(box ? std::move(box) : makeUnavailableBox(kLandlineModuleMissing)),
      m_landline(*m_box, host, boxes), m_phone(host, boxes, phonePort) {}

CallerId::~CallerId() = default;

std::optional<std::string> CallerId::incomingCallNumber(uintptr_t wParam, intptr_t lParam) const {
    // Tested while still unsigned, so a negative number converted to uintptr_t is huge and is
    // refused too; only 0 to 7 reach the cast.
    if (wParam >= 8)
        return std::nullopt;
    auto slot = static_cast<int64_t>(wParam);
    return lParam == kLandlineRingSelector ? m_landline.number(slot) : m_phone.number(slot);
}

} // namespace marvix
