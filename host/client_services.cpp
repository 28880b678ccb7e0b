#include "host/client_services.h"

#include "browser/download_progress.h"
#include "callerid/caller_id.h"
#include "common/handover.h"
#include "common/paths.h"
#include "common/product.h"
#include "common/service_settings.h"
#include "common/text.h"
#include "host/firewall.h"
#include "host/open_url.h"
#include "printing/device_monitor.h"
#include "printing/print_queue.h"
#include "upgrade/install_service.h"
#include "upgrade/package_launch.h"

#include <glib.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace marvix {

ClientServices::ClientServices(ClientServiceOptions options) : m_options(std::move(options)) {}

ClientServices::~ClientServices() {
    // An upgrade check still running reports to nobody.
    *m_alive = false;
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

std::optional<int32_t> ClientServices::queuePrint(const PrintRequest& request) {
    PrintJob job;
    job.type = JobPrint;
    job.paperWidthMm = request.paperWidth;
    job.copies = request.copies;
    job.orderNo = request.orderNumber;
    job.templateText = request.templateText;
    if (queuePageJob(PrintQueue::instance(), job))
        return std::nullopt;
    return kQueueFullResult;
}

void ClientServices::queueOpenDrawer() {
    PrintJob drawer;
    drawer.type = JobOpenDrawer;
    // A refused drawer job is logged; the page is never told about drawers.
    queuePageJob(PrintQueue::instance(), drawer);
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

namespace {

// Something the upgrade worker hands to the window's thread.
struct UpgradeDelivery {
    std::shared_ptr<std::atomic<bool>> alive;
    std::function<void()> call;
};

gboolean deliverUpgrade(gpointer data) noexcept {
    takeOver(data);
    auto* delivery = static_cast<UpgradeDelivery*>(data);
    try {
        if (*delivery->alive)
            delivery->call();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

// Runs `call` on the default main context (the window's thread), unless
// these services are gone by then. Deliveries keep their order.
void onWindowThread(std::shared_ptr<std::atomic<bool>> alive, std::function<void()> call) {
    auto* delivery = new UpgradeDelivery{std::move(alive), std::move(call)};
    handOver(delivery);
    g_idle_add_full(G_PRIORITY_DEFAULT, &deliverUpgrade, delivery,
                    [](gpointer data) { delete static_cast<UpgradeDelivery*>(data); });
}

} // namespace

void ClientServices::runUpgradePackage(const std::string& path,
                                       std::function<void(const UpgradeRun&)> done,
                                       std::function<void(int percent)> installing) {
    // One package at a time: two checks side by side could both pass the
    // record of the last package run.
    if (m_upgradeBusy->exchange(true)) {
        UpgradeRun busy{false, false, "another upgrade package is being checked: " + path};
        onWindowThread(m_alive, [done = std::move(done), busy] { done(busy); });
        return;
    }
    // The settings are read afresh for every package, as service.ini may be
    // changed by a deployment while the client runs.
    LaunchOptions options;
    options.desktopFolder = desktopFolder();
    options.recordFile = executableFolder() + kUpgradeRecordName;
    options.installedVersion = toUtf8(kProductVersion);
    options.cancel = &downloadCancelFlag();
    // An installed client's settings name the installation service.
    options.installService = installServiceSocket(serviceIniPath());
    if (installing)
        options.installing = [alive = m_alive, installing](int percent) {
            onWindowThread(alive, [installing, percent] { installing(percent); });
        };
    PackageTrust trust = loadPackageTrust(serviceIniPath());
    // A package may be large: reading and checking it stays off the
    // window's thread. The thread keeps copies of all it needs.
    std::thread worker([path, trust = std::move(trust), options, done = std::move(done),
                        alive = m_alive, busy = m_upgradeBusy, restart = m_restart]() mutable {
        UpgradeRun run;
        try {
            const UpgradeOutcome outcome = marvix::runUpgradePackage(path, trust, options);
            run = {outcome.started, outcome.refusal == PackageFault::Cancelled, outcome.problem};
            if (outcome.installed)
                *restart = true;
        } catch (const std::exception& e) {
            run.reason = std::string("upgrade check failed: ") + e.what();
        }
        *busy = false;
        onWindowThread(std::move(alive), [done = std::move(done), run] { done(run); });
    });
    worker.detach();
}

} // namespace marvix
