/*
 * Turns one key press and its modifier set into an action and a consumed flag, keeping no state; a
 * key that fails its modifier test breaks out to the default answer, None and not consumed.
 */
#include "browser/key_rule.h"

namespace marvix {

KeyDecision decideKey(Key key, unsigned modifiers) {
    const unsigned ctrlShift = ShiftModifier | ControlModifier;
    const bool exactlyCtrlShift = modifiers == ctrlShift;
    switch (key) {
    case Key::F5:
        return {KeyAction::Reload, true};
    case Key::F11:
        return {KeyAction::ToggleFullScreen, false};
    case Key::F12:
        if (exactlyCtrlShift)
            return {KeyAction::ShowInspector, true};
        break;
    case Key::Delete:
        if (exactlyCtrlShift)
            return {KeyAction::AskClearCache, false};
        break;
    case Key::I:
    case Key::C:
    case Key::J:
        // Control, Shift and Caps Lock together still match: 19 & 3 is 3.
        if ((modifiers & ctrlShift) == ctrlShift)
            return {KeyAction::Swallow, true};
        break;
    case Key::Other:
        break;
    }
    return {};
}

} // namespace marvix
