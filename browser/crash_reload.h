// What happens when a window's web process ends abnormally: the window goes
// back to its start page, unless it already shows it; a page that brings the
// web process down on every load is reloaded at most a few times a minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string_view>

namespace marvix {

// True when the main frame should load `startUrl` again: not when the start
// URL is empty or "chrome://crash", when the main frame has no URL yet, or
// when the main frame's URL begins with the start URL (both compared in
// ASCII lower case); then the crashed page stays. Pure; any thread.
bool shouldReloadAfterCrash(std::string_view startUrl, std::string_view mainFrameUrl);

// Spaces crash reloads: at most `maxReloads` within any `window`. One per
// window (ShellWindow); main thread only.
class CrashReloadLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit CrashReloadLimiter(std::size_t maxReloads = 3,
                                Clock::duration window = std::chrono::minutes(1));

    // Books one reload for a crash at `now` and returns how long to wait
    // before carrying it out: zero while fewer than maxReloads reloads fall
    // in the last `window`, else the time until the oldest of them leaves
    // it. The caller waits (a timer) and replaces a reload it still has
    // pending with the new one.
    Clock::duration reserveReload(Clock::time_point now);

private:
    std::size_t m_maxReloads;
    Clock::duration m_window;
    std::deque<Clock::time_point> m_reloads; // booked reload times, oldest first
};

} // namespace marvix
