#include "host/client_services.h"

#include "host/firewall.h"
#include "host/open_url.h"
#include "printing/device_monitor.h"
#include "printing/print_queue.h"

#include <glib.h>

#include <thread>

namespace marvix {

ClientServices::ClientServices(ClientServiceOptions options) : m_options(std::move(options)) {}

ClientServices::~ClientServices() {
    if (m_deviceSource)
        g_source_remove(m_deviceSource);
}

void ClientServices::startPrinting() {
    // The thread is never joined: at shutdown it gets the quit job and
    // 200 ms, and whatever it still does then ends with the process.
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

void ClientServices::stopLandline() {}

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
