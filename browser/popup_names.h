// The target names pages announce before WebKit asks the host for a popup
// (WebKit does not pass them on): window.open announces its name for the
// time of the call; a link or form with a target announces it before WebKit
// acts on the click or submit. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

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

class PopupNames {
public:
    void note(uint64_t pageId, PopupNameEvent event, std::u16string name,
              PopupOpener opener = PopupOpener::Trusted);
    // The name of the popup page `pageId` asks for now, taken: the name of
    // a running window.open first (WebKit asks during the call), else the
    // last link or form target. nullopt when the page announced none.
    std::optional<AnnouncedPopup> take(uint64_t pageId);

private:
    struct Slots {
        std::optional<AnnouncedPopup> open;
        std::optional<AnnouncedPopup> target;
    };
    std::map<uint64_t, Slots> m_pages;
};

} // namespace marvix
