// Raw output to a receipt printer, a device node or a network printer
// ("tcp://HOST:PORT", printing/network_printer.h), and the cash drawer kick.
// Called on the print thread only. Each failure is written to the software
// log with the system's error code (errno) and reported by the result.
#pragma once

#include "printing/printer_status.h"

#include "common/unique_fd.h"
#include "printing/network_printer.h"
#include "printing/printers.h"

#include <optional>
#include <string>
#include <string_view>

namespace marvix {

// The drawer pulse: ESC @ (initialise), then ESC p 0 100 100 (connector pin
// 2, 200 ms on, 200 ms off).
inline constexpr char kCashDrawerPulse[] = "\x1B\x40\x1B\x70\x00\x64\x64";
inline constexpr size_t kCashDrawerPulseSize = 7;

// Opens a printer device for writing, exclusively: a printer held by another
// program is an open failure (EBUSY or EWOULDBLOCK). A regular file is
// appended to; a FIFO must have a reader (else ENXIO), so bytes never vanish
// into a pipe nobody reads. A serial line (a tty) is switched to raw bytes,
// keeping its speed, character format and flow control: the receipt's bytes
// pass unchanged and the printer's answers can be read. Returns an invalid
// fd and sets `error` (errno) on failure. Logs nothing.
UniqueFd openPrinterDevice(const std::string& path, int& error);

// Opens the list's first path. Logs "无驱打印时，没有打印机连接电脑" when the
// list is empty (error ENODEV), or the path followed by
// "  打开打印机设备名失败，错误码：" and the code when it cannot be opened.
UniqueFd openFirstPrinter(const DevicePathList& devices, int& error);

// Purges what a serial line still holds, then writes the whole copy,
// completing it when the kernel accepts only part. False with `error` set
// when the device refuses a byte; logs nothing.
bool writeCopy(int fd, const std::string& bytes, int& error);

// The software-log line for a failed write to `path`.
void logWriteFailure(const std::string& path, int error);

// An open printer of any kind, for one job or one drawer pulse. Movable,
// closes on destruction.
class PrinterLink {
public:
    enum class Kind {
        Closed,
        File,       // a regular file, appended to
        Pipe,       // a FIFO with a reader
        Device,     // another character device
        Serial,     // a serial line (a tty), switched to raw bytes
        UsbPrinter, // a usblp node (/dev/usb/lpN)
        Network,    // a TCP connection
    };

    PrinterLink() = default;
    // Opens `device`: a network printer within `limits.connect`, anything
    // else as openPrinterDevice does; a serial line is purged once here (its
    // copies are not purged again, which would drop the unsent end of the
    // copy before). Logs nothing; on failure the result is closed, `error`
    // holds the errno value and `reason` the system's text (for a network
    // printer with the address that was tried).
    static PrinterLink open(const std::string& device, const NetworkPrinterLimits& limits,
                            int& error, std::string& reason);

    explicit operator bool() const { return m_fd.valid(); }
    Kind kind() const { return m_kind; }
    int fd() const { return m_fd.get(); }
    const std::string& device() const { return m_device; }
    // Whether the printer can answer real-time status requests over this
    // link: a network printer, a serial line, a USB printer read back
    // through usblp. Files, FIFOs and other devices cannot.
    bool answersStatus() const;

    // One copy, whole. False with `error` set when it was refused or the
    // connection was cut.
    bool write(const std::string& bytes, int& error);
    // The end of the job: a network printer must have taken every byte (see
    // finishNetworkJob); for a device there is nothing to wait for.
    bool finish(int& error);

private:
    UniqueFd m_fd;
    Kind m_kind = Kind::Closed;
    std::string m_device;
    NetworkPrinterLimits m_limits;
};

// Opens the list's first printer as PrinterLink::open does and logs a
// failure like openFirstPrinter; a network printer's line adds the system's
// text and the address tried: "tcp://HOST:PORT  打开打印机设备名失败，错误码：
// 111 Connection refused (192.0.2.7:9100)".
PrinterLink openFirstPrinterLink(const DevicePathList& devices, const NetworkPrinterLimits& limits,
                                 int& error);

// How the drawer pulse is sent: service.ini [Printing] drawerPulse.
enum class DrawerPulse {
    Auto,     // "auto" (default): the printer's status is asked first; an
              // offline printer (paper out, cover open, error) gets the
              // real-time pulse, any other ESC p as always
    EscP,     // "esc-p": always ESC p, which an offline printer holds until
              // its fault is cleared
    Realtime, // "realtime": always DLE DC4 1 m t, carried out at once
};
std::optional<DrawerPulse> drawerPulseFromWord(std::string_view word);
// The setting; auto when unset, and for an unknown word (with a log line).
DrawerPulse drawerPulseSetting();

// The real-time pulse: DLE DC4 1 0 2, connector pin 2 for 200 ms, as long
// as ESC p's.
inline constexpr char kRealtimeDrawerPulse[] = "\x10\x14\x01\x00\x02";
inline constexpr size_t kRealtimeDrawerPulseSize = 5;

struct DrawerResult {
    enum class Outcome {
        Sent,          // the printer took a pulse it carries out now
        HeldByPrinter, // ESC p went to a printer that says it is offline:
                       // the drawer opens once the fault is cleared
        NoPrinter,
        NotOpened, // the printer could not be opened or took no pulse
    };
    Outcome outcome = Outcome::NotOpened;
    bool realtime = false; // DLE DC4 was sent (else ESC p)
    PrinterStatus status;  // what the printer answered before the pulse
};

// Whether a printer that answered so holds what it is sent (offline: paper
// out, cover open, an error).
bool holdsCommands(const PrinterStatus& status);

// Opens the drawer of the first printer with `mode`. Nothing is reported to
// the page; one software-log line names what was sent and the printer's
// state, failures are logged as before.
DrawerResult openCashDrawer(const DevicePathList& devices, DrawerPulse mode);
// The print thread's: the setting's mode. False when no pulse was written.
bool openCashDrawer(const DevicePathList& devices);

} // namespace marvix
