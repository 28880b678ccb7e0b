// Whether a keyboard is attached, asked of udev afresh at every call, so a
// keyboard plugged in or out shows in the next answer. Any thread.
#pragma once

namespace marvix {

// True when udev knows a present input device marked as a keyboard
// (ID_INPUT_KEYBOARD=1). False when there is none, or when udev cannot be
// asked (no udev database, as in many containers).
bool hasKeyboardDevice();

} // namespace marvix
