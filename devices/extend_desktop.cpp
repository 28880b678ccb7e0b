/*
 * Runs an external command that extends the desktop, and interprets xrandr's output listing.
 * SetExtendDualview() takes the command from the settings or a default, has it split into words,
 * and waits a bounded time for it to end. The xrandr functions work on plain values: the listing
 * is parsed into outputs, from which come the arguments for extending and the test whether the
 * desktop is extended. The two halves do not call each other.
 */
#include "devices/extend_desktop.h"

#include "common/logging.h"
#include "common/service_settings.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace marvix {

// Splits by shell quoting rules but runs no shell, so variables and pipes are not interpreted:
// "/opt/my tool" -r in the setting, quotes included, gives two words. A setting that cannot be
// parsed gives no words, which runAndWaitAtMost() answers with NotStarted.
std::vector<std::string> extendCommandWords(const std::string& setting,
                                            const std::vector<std::string>& defaultCommand) {
    // A blank setting has to be caught first, because g_shell_parse_argv() treats text without
    // words as an error.
    if (setting.find_first_not_of(" \t") == std::string::npos)
        return defaultCommand;
    gint count = 0;
    gchar** argv = nullptr;
    GError* error = nullptr;
    if (!g_shell_parse_argv(setting.c_str(), &count, &argv, &error)) {
        writeSoftwareLogUtf8(std::string("extendCommand cannot be read: ") +
                             (error ? error->message : "?"));
        if (error)
            g_error_free(error);
        return {};
    }
    std::vector<std::string> words(argv, argv + count);
    g_strfreev(argv);
    return words;
}

bool startAndWaitAtMost(const std::vector<std::string>& words, std::chrono::milliseconds wait) {
    // A command that failed or is still running was started, so it counts as true here.
    return runAndWaitAtMost(words, wait) != CommandEnd::NotStarted;
}

// Writes `exitStatus` only when the result is Failed; the caller's value stays untouched
// otherwise.
CommandEnd runAndWaitAtMost(const std::vector<std::string>& words, std::chrono::milliseconds wait,
                            int* exitStatus) {
    if (words.empty() || words[0].empty())
        return CommandEnd::NotStarted;
    // The pointers borrow from `words`, which must stay unchanged until the spawn returns. The
    // list has to end with a null pointer.
    std::vector<gchar*> argv;
    for (const std::string& w : words)
        argv.push_back(const_cast<gchar*>(w.c_str()));
    argv.push_back(nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    // Leaving the child unreaped is what lets waitpid() below collect its status. Standard error
    // is not redirected, so the command's messages still go where this process writes its own.
    const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &pid, &error)) {
        writeSoftwareLogUtf8("extend command not started: " + words[0] + ": " +
                             (error ? error->message : "?"));
        if (error)
            g_error_free(error);
        return CommandEnd::NotStarted;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the command runs. The deadline is tested after this poll, so
        // even a wait of zero looks once.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return CommandEnd::Succeeded;
            // An exit status lies between 0 and 255, so -1 is free to mark an end by signal.
            if (exitStatus)
                *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return CommandEnd::Failed;
        }
        // ECHILD: someone else reaped it (SIGCHLD ignored); it has ended,
        // and how is unknown.
        if (done < 0 && errno != EINTR)
            return CommandEnd::Succeeded;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The switch goes on without the caller; a thread of its own reaps it
    // whenever it ends, so no zombie is left behind.
    std::thread([pid] {
        int status = 0;
        // Blocks until the command ends, and tries again only when a signal interrupts the wait.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return CommandEnd::StillRunning;
}

bool SetExtendDualview(const std::string& installFolder) {
    const std::string setting = serviceSetting("Screens", "extendCommand", "");
    // The folder is joined without a separator, so installFolder must end with a slash.
    const std::vector<std::string> words =
        extendCommandWords(setting, {installFolder + "marvixshop-devices", "extend"});
    int status = 0;
    // A command still running at the deadline counts as success; only one that did not start or
    // ended badly gives false.
    switch (runAndWaitAtMost(words, kExtendWait, &status)) {
    case CommandEnd::NotStarted:
        return false;
    case CommandEnd::Failed:
        // The default command has logged why itself.
        if (setting.find_first_not_of(" \t") != std::string::npos)
            writeSoftwareLogUtf8("extend command " + words[0] +
                                 (status < 0 ? " ended by a signal"
                                             : " ended with status " + std::to_string(status)));
        return false;
    case CommandEnd::Succeeded:
    case CommandEnd::StillRunning:
        break;
    }
    return true;
}

namespace {

// "1920x1080+0+0": a geometry, the sign that the output shows part of the
// screen.
bool isGeometry(const std::string& word) {
    // In "1920x1080+0+0" the x is at 4 and the first sign at 9, so there are digits between them.
    // "1920x1080" has no sign and "1920x+0+0" no height, so both are refused.
    const size_t x = word.find('x');
    const size_t plus = word.find_first_of("+-", x == std::string::npos ? 0 : x);
    if (x == 0 || x == std::string::npos || plus == std::string::npos || plus == x + 1)
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (!(c >= '0' && c <= '9') && i != x && c != '+' && c != '-')
            return false;
    }
    return true;
}

} // namespace

std::vector<XrandrOutput> parseXrandrQuery(const std::string& text) {
    std::vector<XrandrOutput> outputs;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Mode lines are indented; "Screen 0: ..." describes the whole screen.
        if (line.empty() || line[0] == ' ' || line[0] == '\t' || line.rfind("Screen ", 0) == 0)
            continue;
        std::istringstream words(line);
        XrandrOutput output;
        std::string state;
        if (!(words >> output.name >> state))
            continue;
        // Must be an exact comparison, as "disconnected" contains the same word.
        output.connected = state == "connected";
        std::string word;
        // The parenthesis opens xrandr's list of possible rotations, which says nothing about the
        // current state.
        while (words >> word && word[0] != '(') {
            if (word == "primary") {
                output.primary = true;
            } else if (isGeometry(word)) {
                output.inDesktop = true;
                // The signs belong to the numbers: from "+1920+0" the first %d reads 1920 and
                // stops at the next sign, and the second reads 0.
                const size_t offset = word.find_first_of("+-");
                std::sscanf(word.c_str() + offset, "%d%d", &output.x, &output.y);
            }
        }
        outputs.push_back(output);
    }
    return outputs;
}

// The anchor is the primary output if it is in the desktop, else the first that is. Outputs are
// chained from there: with eDP-1 shown and HDMI-1 and DP-1 connected but off, HDMI-1 goes right of
// eDP-1 and DP-1 right of HDMI-1. An empty result means that nothing needs switching.
std::vector<std::string> xrandrExtendArguments(const std::vector<XrandrOutput>& outputs) {
    const XrandrOutput* anchor = nullptr;
    for (const XrandrOutput& o : outputs) {
        if (!o.inDesktop)
            continue;
        if (o.primary) {
            anchor = &o;
            break;
        }
        if (!anchor)
            anchor = &o;
    }
    std::vector<std::string> arguments;
    std::string rightOf = anchor ? anchor->name : std::string();
    for (const XrandrOutput& o : outputs) {
        // An output with the anchor's top-left corner counts as a mirror, whatever its size. One
        // shown elsewhere is left alone below.
        const bool mirrors =
            anchor && &o != anchor && o.inDesktop && o.x == anchor->x && o.y == anchor->y;
        if (!o.connected || (o.inDesktop && !mirrors))
            continue;
        arguments.insert(arguments.end(), {"--output", o.name, "--auto"});
        // Without an anchor the first output is only switched on, and the next one is placed right
        // of it.
        if (!rightOf.empty())
            arguments.insert(arguments.end(), {"--right-of", rightOf});
        rightOf = o.name;
    }
    return arguments;
}

// One output away from the first is enough: corners 0,0 and 0,0 and 1920,0 give true, while two at
// 0,0 are a mirror and give false.
bool xrandrExtended(const std::vector<XrandrOutput>& outputs) {
    const XrandrOutput* first = nullptr;
    bool apart = false;
    int shown = 0;
    for (const XrandrOutput& o : outputs) {
        if (!o.connected || !o.inDesktop)
            continue;
        ++shown;
        if (!first)
            first = &o;
        else if (o.x != first->x || o.y != first->y)
            apart = true;
    }
    return shown >= 2 && apart;
}

} // namespace marvix
