// The subsystems behind the host window, wired for the running client: the
// print queue and its thread, the phone listener, the landline capture and
// the outside browser. Created and used on the host window's thread.
#pragma once

#include "browser/host_window_procedure.h"
#include "mailbox/host_link.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace marvix {

class CallerId;
class DeviceMonitor;
class MessageBoxes;

// The record of the last upgrade package run, in the client's own folder
// (the per-user state folder of an installed client).
inline constexpr char kUpgradeRecordName[] = "upgrade-record";

struct ClientServiceOptions {
    std::string printer;  // a fixed printer device; empty: discovery
    std::string landline; // the landline box: "sim:SOCKET", "module:PATH", or
                          // empty for service.ini [CallerId] landline
};

class ClientServices : public HostServices {
public:
    explicit ClientServices(ClientServiceOptions options);
    ~ClientServices() override;

    // The link that carries the worker threads' results to the host window
    // (the mailbox server's). Set once, before anything starts.
    void connect(std::shared_ptr<HostLink> link) { m_link = std::move(link); }

    // Makes the caller-ID sources (nothing listens until the page asks).
    // `boxes` shows their failures and must outlive the services.
    void startCallerId(MessageBoxes& boxes);
    // Starts the print thread (start-up step "print thread"). The thread and
    // the link it posts through live until the process ends.
    void startPrinting();
    // Watches for USB devices coming and going on the default main context;
    // each change queues a printer refresh. Without udev nothing is watched.
    void startDeviceMonitor();
    // Shutdown: stops landline capture and ends the caller-ID sources.
    void stopCallerId();
    // Shutdown: queues the print thread's quit job.
    void quitPrinting();

    std::optional<int32_t> queuePrint(const PrintRequest& request) override;
    void queueOpenDrawer() override;
    std::u16string takeOrderNumber() override;
    void startPhoneListener() override;
    void stopPhoneListener() override;
    void startLandlineCapture() override;
    void stopLandlineCapture() override;
    void landlineDeviceStep(uintptr_t wParam) override;
    std::string callerNumber(uintptr_t slot, intptr_t selector) override;
    intptr_t openInOutsideBrowser(const std::u16string& address) override;
    void runUpgradePackage(const std::string& path, std::function<void(const UpgradeRun&)> done,
                           std::function<void(int percent)> installing) override;
    // True once the installation service installed an upgrade: the new
    // version is to be started when this one has shut down.
    bool restartRequested() const { return *m_restart; }

private:
    std::shared_ptr<HostLink> m_link;
    ClientServiceOptions m_options;
    std::unique_ptr<DeviceMonitor> m_deviceMonitor;
    std::unique_ptr<CallerId> m_callerId;
    unsigned m_deviceSource = 0;
    // Shared with the upgrade worker: false once these services are gone;
    // true while a package is checked.
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> m_upgradeBusy = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> m_restart = std::make_shared<std::atomic<bool>>(false);
};

} // namespace marvix
