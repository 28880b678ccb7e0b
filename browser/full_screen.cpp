/*
 * Turns a numeric request into a target state and reports a step only when the flag changes.
 */
#include "browser/full_screen.h"

namespace marvix {

FullScreenStep FullScreenState::request(int code) {
    bool target;
    switch (code) {
    case 0:
        target = false;
        break;
    case 1:
        target = true;
        break;
    case 2:
        target = !m_on;
        break;
    default:
        return FullScreenStep::None;
    }
    // Repeating code 1 while on yields None.
    if (target == m_on)
        return FullScreenStep::None;
    m_on = target;
    return target ? FullScreenStep::Enter : FullScreenStep::Leave;
}

} // namespace marvix
