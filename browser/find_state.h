// The Find dialog's search state (windows with controls): a search goes on
// from the last match while neither the text nor the match-case box changed
// since the previous one; a change stops the running search first. Closing
// the dialog stops the search, clears the selection and forgets the state.
// Main thread only.
#pragma once

#include <string>

namespace marvix {

// The find-what box holds at most this many UTF-16 units.
inline constexpr int kFindTextMaxUnits = 80;

struct FindStep {
    bool stopFirst = false;  // stop the running search (text or case changed)
    bool continuing = false; // go on from the last match rather than start over
    bool forward = true;
    bool matchCase = false;
};

class FindState {
public:
    // A find-next from the dialog with its current text, match-case box and
    // direction ("down" = forward).
    FindStep next(const std::u16string& text, bool matchCase, bool forward);
    // The dialog closed: true when a search was running and must be stopped.
    bool close();

private:
    bool m_searching = false;
    std::u16string m_lastText;
    bool m_lastMatchCase = false;
};

} // namespace marvix
