// The client's own keys, decided on raw key presses before the page sees
// them. The window code maps the toolkit's key codes and modifier state onto
// the small enums below and carries out the answer. Pure; any thread.
//
//   F5                       any modifiers      reload                  consumed
//   F12    exactly Ctrl+Shift                   inspector, own window   consumed
//   Delete exactly Ctrl+Shift                   ask to clear the cache  not consumed
//   F11                      any modifiers      toggle full screen (2)  not consumed
//
// "Exactly" compares the whole modifier set, so an extra modifier (Alt,
// Super, a lock key such as Caps Lock or Num Lock, a held mouse button) makes
// the Ctrl+Shift keys do nothing.
//
// WebKit has shortcuts of its own for its inspector (Ctrl+Shift+I, and
// Ctrl+Shift+C / Ctrl+Shift+J in some versions). The inspector must open only
// through Ctrl+Shift+F12, in its own window, so those keys are swallowed
// whenever Control and Shift are both held, whatever else is held: GTK's
// accelerators ignore lock keys, so an exact test would let them through.
//
// A key that is not consumed reaches WebKit, and WebKitGTK hands a key the
// page did not take back to GTK, which emits key-press-event a second time
// for the same press (same keyval and event time). The window code must act
// on one of the two only, or F11 would switch full screen on and off again.
#pragma once

namespace marvix {

// The keys the rule knows; everything else is Other. Letters are the same
// key with or without Shift or Caps Lock (map both 'i' and 'I' to I).
enum class Key { Other, F5, F11, F12, Delete, I, C, J };

// Modifier bits, or-ed together. Map every toolkit state bit that has no
// counterpart here onto OtherModifier so that it still counts as "extra".
enum Modifier : unsigned {
    ShiftModifier = 1u << 0,
    ControlModifier = 1u << 1,
    AltModifier = 1u << 2,
    SuperModifier = 1u << 3, // Super, Hyper, Meta
    CapsLockModifier = 1u << 4,
    NumLockModifier = 1u << 5,
    MouseButtonModifier = 1u << 6, // a mouse button held during the key press
    OtherModifier = 1u << 7,
};

enum class KeyAction {
    None,             // the key goes on to the page as usual
    Reload,           // reload the window's page
    ShowInspector,    // open the developer tools in a window of their own
    AskClearCache,    // "确定删除缓存吗？" / "提示", OK and Cancel; OK clears the cache
    ToggleFullScreen, // full-screen request code 2 for the host window
    Swallow,          // nothing happens and the page does not see the key
};

struct KeyDecision {
    KeyAction action = KeyAction::None;
    // True: the key press ends here (neither WebKit nor the page sees it).
    bool consumed = false;
};

// The answer for one raw key press (key-down only; releases are not asked).
KeyDecision decideKey(Key key, unsigned modifiers);

} // namespace marvix
