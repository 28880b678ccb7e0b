// The target names pages announce before WebKit asks the host for a popup
// (WebKit does not pass them on): window.open (and document.open with a
// name) announces its name for the time of the call; a link or form with a
// target announces it before WebKit acts on the click or submit.
//
// An announcement is the word of one call, so it is taken once and only
// while it is fresh: a link whose target names a window that already exists
// opens nothing, and its announcement must not place the next popup,
// which may come from another site's frame. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace marvix {

enum class PopupNameEvent {
    Open,         // window.open is about to run with this name
    OpenReturned, // that call returned
    Target,       // a link or form with this target was clicked or submitted
};

// Whether the frame that announced is the service's own
// (common/origin_trust.h): only then may the name place the popup.
enum class PopupOpener { Trusted, Untrusted };

struct AnnouncedPopup {
    std::u16string name;
    PopupOpener opener = PopupOpener::Trusted;
};

// How long a link's or form's announcement waits for its popup. WebKit asks
// within milliseconds of the click; the rest is room for a loaded machine.
inline constexpr std::chrono::milliseconds kPopupAnnouncementLife{2000};

class PopupNames {
public:
    using Clock = std::chrono::steady_clock;

    void note(uint64_t pageId, PopupNameEvent event, std::u16string name,
              PopupOpener opener = PopupOpener::Trusted, Clock::time_point now = Clock::now());

    // The announcement of the popup page `pageId` asks for now, taken: the
    // name of a running window.open first (WebKit asks during the call),
    // else the last link or form target when it names the same target as
    // WebKit does (`targetName`, when WebKit gives one). Either only when it
    // is younger than kPopupAnnouncementLife. nullopt when no
    // announcement is for this popup: it is then nobody's word, and what
    // is left of the page's announcements is dropped.
    std::optional<AnnouncedPopup> take(uint64_t pageId, std::u16string_view targetName = {},
                                       Clock::time_point now = Clock::now());

private:
    struct Announcement {
        AnnouncedPopup popup;
        Clock::time_point at;
    };
    struct Slots {
        std::optional<Announcement> open;
        std::optional<Announcement> target;
    };
    std::map<uint64_t, Slots> m_pages;
};

} // namespace marvix
