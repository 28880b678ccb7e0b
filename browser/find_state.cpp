/*
 * Compares each find request with the previous one to tell a fresh search from a continued one.
 */
#include "browser/find_state.h"

namespace marvix {

FindStep FindState::next(const std::u16string& text, bool matchCase, bool forward) {
    FindStep step;
    step.forward = forward;
    step.matchCase = matchCase;
    const bool changed = text != m_lastText || matchCase != m_lastMatchCase;
    // Both flags read m_searching before it is set below, so a first search has neither.
    step.stopFirst = m_searching && changed;
    step.continuing = m_searching && !changed;
    m_searching = true;
    m_lastText = text;
    m_lastMatchCase = matchCase;
    return step;
}

bool FindState::close() {
    const bool wasSearching = m_searching;
    m_searching = false;
    m_lastText.clear();
    m_lastMatchCase = false;
    return wasSearching;
}

} // namespace marvix
