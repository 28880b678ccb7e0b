#include "host/client_services.h"

#include "callerid/caller_id.h"
#include "common/paths.h"
#include "common/product.h"
#include "common/service_settings.h"
#include "common/text.h"
#include "host/firewall.h"
#include "host/open_url.h"
#include "printing/device_monitor.h"
#include "printing/print_queue.h"
#include "upgrade/package_launch.h"

#include <glib.h>

#include <thread>
#include <vector>

namespace marvix {

ClientServices::ClientServices(ClientServiceOptions options) : m_options(std::move(options)) {}

ClientServices::~ClientServices() {
    if (m_deviceSource)
        g_source_remove(m_deviceSource);
}

void ClientServices::startCallerId(MessageBoxes& boxes) {
    m_callerId = std::make_unique<CallerId>(*m_link, boxes, makeLandlineBox(m_options.landline));
}

void ClientServices::startPrinting() {
    // The thread is never joined: at shutdown it gets the quit job and
    // 200 ms, and whatever it still does then ends with the process. So the
    // link it posts its results through is kept for the rest of the process,
    // past these services and past main(); once the mailbox is closed the
    // link only reports that no window takes the message.
    static auto* const keptLinks = new std::vector<std::shared_ptr<HostLink>>();
    keptLinks->push_back(m_link);
    std::thread thread =
        startPrintThread(*m_link, makeConfiguredPrinterEnumerator(m_options.printer));
    if (thread.joinable())
        thread.detach();
}

void ClientServices::startDeviceMonitor() {
    m_deviceMonitor = makeUdevDeviceMonitor();
    if (m_deviceMonitor)
        m_deviceSource = attachDeviceMonitor(*m_deviceMonitor,
                                             [] { queuePrinterRefresh(PrintQueue::instance()); });
}

void ClientServices::stopCallerId() {
    if (m_callerId)
        m_callerId->shutdown();
    m_callerId.reset();
}

void ClientServices::quitPrinting() {
    PrintJob quit;
    quit.type = JobQuit;
    PrintQueue::instance().push(quit);
}

void ClientServices::queuePrint(const PrintRequest& request) {
    PrintJob job;
    job.type = JobPrint;
    job.paperWidthMm = request.paperWidth;
    job.copies = request.copies;
    job.orderNo = request.orderNumber;
    job.templateText = request.templateText;
    PrintQueue::instance().push(job);
}

void ClientServices::queueOpenDrawer() {
    PrintJob drawer;
    drawer.type = JobOpenDrawer;
    PrintQueue::instance().push(drawer);
}

std::u16string ClientServices::takeOrderNumber() {
    return PrintQueue::instance().takeOrderNumber();
}

void ClientServices::startPhoneListener() {
    if (m_callerId)
        m_callerId->startPhoneListener();
}

void ClientServices::stopPhoneListener() {
    if (m_callerId)
        m_callerId->stopPhoneListener();
}

void ClientServices::startLandlineCapture() {
    if (m_callerId)
        m_callerId->startLandlineCapture();
}

void ClientServices::stopLandlineCapture() {
    if (m_callerId)
        m_callerId->stopLandlineCapture();
}

void ClientServices::landlineDeviceStep(uintptr_t wParam) {
    if (m_callerId)
        m_callerId->landlineDevice(wParam);
}

std::string ClientServices::callerNumber(uintptr_t slot, intptr_t selector) {
    if (!m_callerId)
        return {};
    return m_callerId->incomingCallNumber(slot, selector).value_or(std::string());
}

intptr_t ClientServices::openInOutsideBrowser(const std::u16string& address) {
    return marvix::openInOutsideBrowser(address, programSearchPath());
}

UpgradeRun ClientServices::runUpgradePackage(const std::string& path) {
    // The settings are read afresh for every package, as service.ini may be
    // changed by a deployment while the client runs.
    LaunchOptions options;
    options.desktopFolder = desktopFolder();
    options.recordFile = executableFolder() + kUpgradeRecordName;
    options.installedVersion = toUtf8(kProductVersion);
    const UpgradeOutcome outcome =
        marvix::runUpgradePackage(path, loadPackageTrust(serviceIniPath()), options);
    return {outcome.started, outcome.problem};
}

} // namespace marvix
