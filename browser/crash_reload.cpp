#include "browser/crash_reload.h"

#include <string>

namespace marvix {

namespace {

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

} // namespace

bool shouldReloadAfterCrash(std::string_view startUrl, std::string_view mainFrameUrl) {
    if (startUrl.empty() || startUrl == "chrome://crash" || mainFrameUrl.empty())
        return false;
    const std::string start = asciiLower(startUrl);
    return asciiLower(mainFrameUrl).compare(0, start.size(), start) != 0;
}

CrashReloadLimiter::CrashReloadLimiter(std::size_t maxReloads, Clock::duration window)
    : m_maxReloads(maxReloads == 0 ? 1 : maxReloads), m_window(window) {}

CrashReloadLimiter::Clock::duration CrashReloadLimiter::reserveReload(Clock::time_point now) {
    // Only the last maxReloads bookings matter: the next one may come no
    // sooner than one window after the oldest of them. Bookings still in the
    // future count too, so a burst of crashes spreads its reloads out
    // instead of bunching them at one moment.
    Clock::time_point when = now;
    if (m_reloads.size() == m_maxReloads && m_reloads.front() + m_window > when)
        when = m_reloads.front() + m_window;
    m_reloads.push_back(when);
    if (m_reloads.size() > m_maxReloads)
        m_reloads.pop_front();
    return when - now;
}

} // namespace marvix
