// hasKeyboard against what udev's own database says about this machine.
#include "devices/keyboard.h"
#include "tests/devices/udev_keyboards.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

TEST(Keyboard, AnswersWhatUdevKnowsNow) {
    const bool expected = test::udevKnowsAKeyboard();
    EXPECT_EQ(hasKeyboardDevice(), expected);
    // Asked afresh each time: the same machine gives the same answer.
    EXPECT_EQ(hasKeyboardDevice(), expected);
}

} // namespace
} // namespace marvix
