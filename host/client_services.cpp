#include "host/client_services.h"

#include "host/firewall.h"
#include "host/open_url.h"

namespace marvix {

ClientServices::ClientServices(ClientServiceOptions options) : m_options(std::move(options)) {}

ClientServices::~ClientServices() = default;

void ClientServices::startPrinting() {}
void ClientServices::stopLandline() {}
void ClientServices::quitPrinting() {}

void ClientServices::queuePrint(const PrintRequest&) {}
void ClientServices::queueOpenDrawer() {}
std::u16string ClientServices::takeOrderNumber() {
    return {};
}
void ClientServices::startPhoneListener() {}
void ClientServices::stopPhoneListener() {}
void ClientServices::startLandlineCapture() {}
void ClientServices::stopLandlineCapture() {}
void ClientServices::landlineDeviceStep(uintptr_t) {}
std::string ClientServices::callerNumber(uintptr_t, intptr_t) {
    return {};
}

intptr_t ClientServices::openInOutsideBrowser(const std::u16string& address) {
    return marvix::openInOutsideBrowser(address, programSearchPath());
}

} // namespace marvix
