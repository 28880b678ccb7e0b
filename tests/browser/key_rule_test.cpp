/*
 * Pins which window action a key press triggers and whether the press is consumed, as decided by
 * decideKey from the key and the modifier bits. A single table drives it, with rows that differ in
 * one modifier placed close together to show where a rule stops applying. Action and consumption
 * are checked separately because neither follows from the other.
 */
#include "browser/key_rule.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

// Serves both as the exact combination some keys require and as the base to which rows add one
// more bit.
constexpr unsigned kCtrlShift = ControlModifier | ShiftModifier;

struct KeyCase {
    const char* what;
    Key key;
    unsigned modifiers;
    KeyAction action;
    // Independent of the action: F11 toggles full screen yet isn't consumed, while F5 reloads and
    // is.
    bool consumed;
};

TEST(KeyRule, Table) {
    // Strictness varies by key. F5 and F11 act here with extra modifiers too, whereas F12 and
    // Delete need exactly Ctrl+Shift, so even Num Lock or Caps Lock turns them into None. The I, C
    // and J shortcuts tolerate lock keys but need both Ctrl and Shift.
    const KeyCase cases[] = {
        {"F5", Key::F5, 0, KeyAction::Reload, true},
        {"Ctrl+Alt+F5", Key::F5, ControlModifier | AltModifier, KeyAction::Reload, true},
        {"F5 with Num Lock", Key::F5, NumLockModifier, KeyAction::Reload, true},
        {"F11", Key::F11, 0, KeyAction::ToggleFullScreen, false},
        {"Shift+F11 with Caps Lock", Key::F11, ShiftModifier | CapsLockModifier,
         KeyAction::ToggleFullScreen, false},
        {"Ctrl+Shift+F12", Key::F12, kCtrlShift, KeyAction::ShowInspector, true},
        {"F12", Key::F12, 0, KeyAction::None, false},
        {"Ctrl+F12", Key::F12, ControlModifier, KeyAction::None, false},
        {"Ctrl+Shift+Alt+F12", Key::F12, kCtrlShift | AltModifier, KeyAction::None, false},
        {"Ctrl+Shift+F12 with Num Lock", Key::F12, kCtrlShift | NumLockModifier, KeyAction::None,
         false},
        {"Ctrl+Shift+Delete", Key::Delete, kCtrlShift, KeyAction::AskClearCache, false},
        {"Delete", Key::Delete, 0, KeyAction::None, false},
        {"Shift+Delete", Key::Delete, ShiftModifier, KeyAction::None, false},
        {"Ctrl+Shift+Alt+Delete", Key::Delete, kCtrlShift | AltModifier, KeyAction::None, false},
        {"Ctrl+Shift+Delete with Caps Lock", Key::Delete, kCtrlShift | CapsLockModifier,
         KeyAction::None, false},
        {"Ctrl+Shift+Super+Delete", Key::Delete, kCtrlShift | SuperModifier, KeyAction::None,
         false},
        {"Ctrl+Shift+Delete with a button held", Key::Delete, kCtrlShift | MouseButtonModifier,
         KeyAction::None, false},
        {"Ctrl+Shift+Delete with another state bit", Key::Delete, kCtrlShift | OtherModifier,
         KeyAction::None, false},
        // WebKit's own inspector keys never reach WebKit, lock keys or not.
        {"Ctrl+Shift+I", Key::I, kCtrlShift, KeyAction::Swallow, true},
        {"Ctrl+Shift+I with Caps Lock", Key::I, kCtrlShift | CapsLockModifier, KeyAction::Swallow,
         true},
        {"Ctrl+Shift+C", Key::C, kCtrlShift, KeyAction::Swallow, true},
        {"Ctrl+Shift+J with Num Lock", Key::J, kCtrlShift | NumLockModifier, KeyAction::Swallow,
         true},
        {"Ctrl+I stays the page's", Key::I, ControlModifier, KeyAction::None, false},
        {"Ctrl+C stays the page's", Key::C, ControlModifier, KeyAction::None, false},
        {"Shift+J types a J", Key::J, ShiftModifier, KeyAction::None, false},
        {"other key", Key::Other, kCtrlShift, KeyAction::None, false},
    };
    for (const KeyCase& c : cases) {
        const KeyDecision decision = decideKey(c.key, c.modifiers);
        EXPECT_EQ(decision.action, c.action) << c.what;
        EXPECT_EQ(decision.consumed, c.consumed) << c.what;
    }
}

} // namespace
} // namespace marvix
