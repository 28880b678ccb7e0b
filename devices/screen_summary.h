// What the page asks about the screens (getScreenCount, isMultiScreen,
// getViceScreenRegion), kept where a web process reads it without asking the
// host. The host is the one process with a display connection; it keeps the
// desktop's monitors current as the display server reports them and writes
// the summary into a small shared file beside the mailbox, in the user's
// private runtime folder. Web processes map that file and read it in place,
// so the answer changes the moment the host writes it.
//
// The file holds a sequence number that is odd while the host writes, so a
// reader never takes half of an update. A host that closes marks the file
// withdrawn before it removes it; a reader then looks for a new one.
//
// ScreenSummaryWriter is for one thread (the host window's), a
// ScreenSummaryReader for one thread at a time (the web process's script
// thread). Nothing here throws.
#pragma once

#include "devices/screens.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marvix {

struct ScreenSummary {
    int32_t count = 0; // monitors of the desktop (may be 0)
    ScreenRect vice;   // the second screen, zeros when there is none
    bool operator==(const ScreenSummary& o) const { return count == o.count && vice == o.vice; }
};

// The summary of `monitors` by the rules of screens.h.
ScreenSummary summarizeScreens(const std::vector<Monitor>& monitors);

// The layout of the shared file (screen_summary.cpp).
struct SharedScreenSummary;

// The file beside the mailbox at `mailbox`: mailbox + ".screens" (empty for
// an empty mailbox path).
std::string screenSummaryPathFor(const std::string& mailbox);

class ScreenSummaryWriter {
public:
    // Puts a fresh file at `path` (mode 0600, replacing one a host before
    // left) holding `first`. ok() is false when it cannot be made; publish
    // then does nothing and readers ask the host instead.
    ScreenSummaryWriter(std::string path, const ScreenSummary& first);
    // Marks the file withdrawn and removes it.
    ~ScreenSummaryWriter();
    ScreenSummaryWriter(const ScreenSummaryWriter&) = delete;
    ScreenSummaryWriter& operator=(const ScreenSummaryWriter&) = delete;

    bool ok() const { return m_shared != nullptr; }
    void publish(const ScreenSummary& summary);

private:
    std::string m_path;
    SharedScreenSummary* m_shared = nullptr;
    unsigned long m_inode = 0;
};

class ScreenSummaryReader {
public:
    explicit ScreenSummaryReader(std::string path);
    ~ScreenSummaryReader();
    ScreenSummaryReader(const ScreenSummaryReader&) = delete;
    ScreenSummaryReader& operator=(const ScreenSummaryReader&) = delete;

    // The summary the host published last; nullopt when no host publishes
    // one (none running, or its file is not a private file of this user).
    std::optional<ScreenSummary> read();

private:
    bool map();
    void unmap();

    std::string m_path;
    const SharedScreenSummary* m_shared = nullptr;
};

} // namespace marvix
