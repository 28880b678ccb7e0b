// setExtendDualview: extend the desktop to the customer's screen by running
// a command, and the default command's plan for xrandr.
//
// The command comes from service.ini [Screens] extendCommand. Its text is
// split into words the way a shell splits them (quotes, backslashes), but no
// shell ever runs it: the first word is the program (looked up in PATH when
// it has no '/'), the others are its arguments. Empty: the client's own
// "marvixshop-devices extend" beside the executable, which places every
// connected output that is not yet part of the desktop right of the primary.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace marvix {

// How long setExtendDualview waits for the command before it answers; the
// command goes on without the caller after that.
inline constexpr std::chrono::milliseconds kExtendWait{5000};

// The words of the extend command: those of `setting` when it has any,
// else `defaultCommand`. Empty when the setting cannot be split (an open
// quote, say).
std::vector<std::string> extendCommandWords(const std::string& setting,
                                            const std::vector<std::string>& defaultCommand);

// Starts `words` as a new process (standard input and output on /dev/null)
// and waits until it ends or `wait` has passed. True when it started, whether
// or not it ended in time; false when it could not be started. A command
// still running is reaped when it ends. Blocks the calling thread.
bool startAndWaitAtMost(const std::vector<std::string>& words, std::chrono::milliseconds wait);

// The whole of setExtendDualview: the setting read afresh from service.ini,
// the default "<installFolder>marvixshop-devices extend". Script thread.
bool SetExtendDualview(const std::string& installFolder);

// One output as `xrandr --query` lists it.
struct XrandrOutput {
    std::string name;
    bool connected = false;
    bool inDesktop = false; // it shows a part of the screen (has a geometry)
    bool primary = false;
};

// The outputs of an `xrandr --query` text, in its order.
std::vector<XrandrOutput> parseXrandrQuery(const std::string& text);

// The arguments for one xrandr run that turns on every connected output
// that is not part of the desktop, at its preferred mode, each right of the
// one before, the first right of the primary (or of the first output of the
// desktop when none is marked primary). Empty when there is nothing to do.
std::vector<std::string> xrandrExtendArguments(const std::vector<XrandrOutput>& outputs);

} // namespace marvix
