// Raw output to a receipt printer's device node, and the cash drawer kick.
// Called on the print thread only. Each failure is written to the software
// log with the system's error code (errno) and reported by the result.
#pragma once

#include "common/unique_fd.h"
#include "printing/printers.h"

#include <string>

namespace marvix {

// The drawer pulse: ESC @ (initialise), then ESC p 0 100 100 (connector pin
// 2, 200 ms on, 200 ms off).
inline constexpr char kCashDrawerPulse[] = "\x1B\x40\x1B\x70\x00\x64\x64";
inline constexpr size_t kCashDrawerPulseSize = 7;

// Opens a printer device for writing, exclusively: a printer held by another
// program is an open failure (EBUSY or EWOULDBLOCK). A regular file is
// appended to; a FIFO must have a reader (else ENXIO), so bytes never vanish
// into a pipe nobody reads. Returns an invalid fd and sets `error` (errno) on
// failure. Logs nothing.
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

// Opens the drawer of the first printer. Nothing is reported to the page;
// failures go to the software log. False when the pulse was not written.
bool openCashDrawer(const DevicePathList& devices);

} // namespace marvix
