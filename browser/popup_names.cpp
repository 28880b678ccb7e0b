#include "browser/popup_names.h"

namespace marvix {

void PopupNames::note(uint64_t pageId, PopupNameEvent event, std::u16string name,
                      PopupOpener opener, Clock::time_point now) {
    Slots& slots = m_pages[pageId];
    switch (event) {
    case PopupNameEvent::Open:
        slots.open = Announcement{{std::move(name), opener}, now};
        break;
    case PopupNameEvent::OpenReturned:
        slots.open.reset();
        break;
    case PopupNameEvent::Target:
        slots.target = Announcement{{std::move(name), opener}, now};
        break;
    }
    if (!slots.open && !slots.target)
        m_pages.erase(pageId);
}

std::optional<AnnouncedPopup> PopupNames::take(uint64_t pageId, std::u16string_view targetName,
                                               Clock::time_point now) {
    auto page = m_pages.find(pageId);
    if (page == m_pages.end())
        return std::nullopt;
    Slots& slots = page->second;
    std::optional<AnnouncedPopup> taken;
    if (slots.open) {
        // Announced by the call that is running now: WebKit asks for the
        // window before the call returns, and nothing else of the page can
        // run meanwhile. A window.open that returned took its word along;
        // the age bounds a call whose end was never heard (its process
        // died in it).
        if (now - slots.open->at <= kPopupAnnouncementLife)
            taken = std::move(slots.open->popup);
        slots.open.reset();
    } else if (slots.target) {
        const bool fresh = now - slots.target->at <= kPopupAnnouncementLife;
        const bool sameTarget = targetName.empty() || targetName == slots.target->popup.name;
        if (fresh && sameTarget)
            taken = std::move(slots.target->popup);
        // Taken or not, it is used up: an announcement that did not fit this
        // popup belonged to a click that opened nothing.
        slots.target.reset();
    }
    if (!slots.open && !slots.target)
        m_pages.erase(page);
    return taken;
}

} // namespace marvix
