#include "browser/popup_names.h"

namespace marvix {

void PopupNames::note(uint64_t pageId, PopupNameEvent event, std::u16string name,
                      PopupOpener opener) {
    Slots& slots = m_pages[pageId];
    switch (event) {
    case PopupNameEvent::Open:
        slots.open = AnnouncedPopup{std::move(name), opener};
        break;
    case PopupNameEvent::OpenReturned:
        slots.open.reset();
        break;
    case PopupNameEvent::Target:
        slots.target = AnnouncedPopup{std::move(name), opener};
        break;
    }
    if (!slots.open && !slots.target)
        m_pages.erase(pageId);
}

std::optional<AnnouncedPopup> PopupNames::take(uint64_t pageId) {
    auto page = m_pages.find(pageId);
    if (page == m_pages.end())
        return std::nullopt;
    std::optional<AnnouncedPopup> name;
    Slots& slots = page->second;
    if (slots.open)
        name.swap(slots.open);
    else
        name.swap(slots.target);
    if (!slots.open && !slots.target)
        m_pages.erase(page);
    return name;
}

} // namespace marvix
