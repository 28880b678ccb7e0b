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

enum class CommandEnd {
    NotStarted,   // logged
    Succeeded,    // ended with status 0
    Failed,       // ended with another status or by a signal
    StillRunning, // `wait` passed; it goes on without the caller
};

// Starts `words` as a new process (standard input and output on /dev/null)
// and waits until it ends or `wait` has passed. A command still running is
// reaped when it ends. Blocks the calling thread. `status` gets the exit
// status of a command that Failed (-1 for a signal).
CommandEnd runAndWaitAtMost(const std::vector<std::string>& words, std::chrono::milliseconds wait,
                            int* status = nullptr);
// The same; true when it started, whether or not it ended in time or well.
bool startAndWaitAtMost(const std::vector<std::string>& words, std::chrono::milliseconds wait);

// The whole of setExtendDualview: the setting read afresh from service.ini,
// the default "<installFolder>marvixshop-devices extend". True when the
// command ended well, or still runs after kExtendWait (the switch goes on
// without the page); false when it could not start or ended with a failure.
// The default command ends well only when the desktop is extended
// afterwards (or already was) and logs why not otherwise; a configured
// command's failure is logged here. Script thread.
bool SetExtendDualview(const std::string& installFolder);

// One output as `xrandr --query` lists it.
struct XrandrOutput {
    std::string name;
    bool connected = false;
    bool inDesktop = false; // it shows a part of the screen (has a geometry)
    bool primary = false;
    int x = 0, y = 0; // where it shows its part, when inDesktop
};

// The outputs of an `xrandr --query` text, in its order.
std::vector<XrandrOutput> parseXrandrQuery(const std::string& text);

// The arguments for one xrandr run that turns on every connected output
// that is not part of the desktop, or that mirrors the primary (shows the
// same place), at its preferred mode, each right of the one before, the
// first right of the primary (or of the first output of the desktop when
// none is marked primary). Empty when there is nothing to do.
std::vector<std::string> xrandrExtendArguments(const std::vector<XrandrOutput>& outputs);

// True when the desktop is extended: at least two connected outputs show
// a part of it, and not all at the same place.
bool xrandrExtended(const std::vector<XrandrOutput>& outputs);

} // namespace marvix
