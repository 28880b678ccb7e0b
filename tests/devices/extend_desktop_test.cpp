// setExtendDualview's command: read from service.ini, started without a
// shell, waited for at most five seconds; and the default command's xrandr
// plan, through the real marvixshop-devices with a fake xrandr.
#include "common/paths.h"
#include "devices/extend_desktop.h"
#include "tests/support/software_log.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace marvix {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Starting a script by its path needs the execute bit, which is set here; the test for a file that
// is not executable calls writeFile() alone.
void writeScript(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

// Polls 500 times with 10 ms between reads, so it gives up after about five seconds and returns an
// empty string. The first text found ends the wait, so this suits files written in one go.
std::string waitForFile(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        const std::string text = readFile(path);
        if (!text.empty())
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

TEST(ExtendCommand, SettingIsSplitIntoWordsAndNeverGivenToAShell) {
    const std::vector<std::string> fallback = {"/opt/m/marvixshop-devices", "extend"};
    // A blank setting means the default command, but an unclosed quote gives no words at all
    // instead of falling back. Quotes group words and are removed; characters special to a shell
    // stay plain text, so "a;rm -rf x" is one program name, "a;rm", with two arguments.
    struct Case {
        const char* setting;
        std::vector<std::string> words;
    } cases[] = {
        {"", fallback},
        {"  \t", fallback},
        {"xrandr --auto", {"xrandr", "--auto"}},
        {"'/opt/my tools/extend' --right-of \"HDMI 1\"",
         {"/opt/my tools/extend", "--right-of", "HDMI 1"}},
        {"a;rm -rf x", {"a;rm", "-rf", "x"}},
        {"$(id) `id` > out", {"$(id)", "`id`", ">", "out"}},
        {"'open quote", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(extendCommandWords(c.setting, fallback), c.words) << c.setting;
}

class ExtendSetting : public ::testing::Test {
protected:
    TempDir dir;
    // The executable folder is set through a free function and outlives the fixture, so TearDown()
    // clears it again and no later test in this process inherits this one's folder.
    void SetUp() override { setExecutableFolder(dir.path()); }
    void TearDown() override { setExecutableFolder({}); }
    // Rewrites the whole file, so a test can call it repeatedly and the next run() sees only the
    // latest command. The text goes in unquoted: a caller whose path may hold spaces adds the
    // quotes itself.
    void setCommand(const std::string& command) {
        writeFile(dir.file("service.ini"), "[Screens]\nextendCommand=" + command + "\n");
    }
    // SetExtendDualview's answer and how long the caller waited.
    std::pair<bool, double> run() {
        const auto start = std::chrono::steady_clock::now();
        const bool started = SetExtendDualview(dir.path());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return {started, took.count()};
    }
};

TEST_F(ExtendSetting, ACommandThatEndsAtOnceIsTrue) {
    // printf repeats its format for each argument, so the bars show where one argument ends and
    // the next begins. The output goes beside the script, found through $0, whatever the working
    // directory is.
    writeScript(dir.file("extend.sh"), "printf '%s|' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n");
    setCommand("'" + dir.file("extend.sh") + "' --mode 'a b' ';' $HOME");
    const auto [started, seconds] = run();
    EXPECT_TRUE(started);
    EXPECT_LT(seconds, 4.0);
    // No polling is needed: the script has ended by the time run() returns. A literal $HOME shows
    // that nothing expanded it, and "a b" that the quoted words stayed together.
    EXPECT_EQ(readFile(dir.file("args.txt")), "--mode|a b|;|$HOME|") << "one word per argument";
}

TEST_F(ExtendSetting, ACommandThatTakesLongerIsLeftRunningAfterFiveSeconds) {
    // Ten seconds is twice the five-second limit, which leaves room to tell a caller that gave up
    // waiting from one that waited for the end.
    writeScript(dir.file("slow.sh"), "sleep 10\necho done > \"$(dirname \"$0\")/done.txt\"\n");
    setCommand(dir.file("slow.sh"));
    const auto [started, seconds] = run();
    EXPECT_TRUE(started);
    // The lower bound leaves 0.1 s for timer inaccuracy. The upper one allows four seconds of
    // delay on a busy machine and still lies below the script's own ten.
    EXPECT_GE(seconds, 4.9);
    EXPECT_LT(seconds, 9.0) << "the caller never waits for the whole command";
    EXPECT_EQ(readFile(dir.file("done.txt")), "") << "still running when the answer came";
}

TEST_F(ExtendSetting, ACommandThatFailsIsFalseAndLogged) {
    mkdir(dir.file("log").c_str(), 0700);
    writeScript(dir.file("fails.sh"), "exit 3\n");
    setCommand(dir.file("fails.sh"));
    // Ending in time is not enough: the exit status decides. Only a command still running at the
    // limit counts as true without a known status.
    EXPECT_FALSE(run().first) << "a failed switch is no extended desktop";
    EXPECT_NE(test::softwareLog(dir.file("log/"))
                  .find("extend command " + dir.file("fails.sh") + " ended with status 3"),
              std::string::npos)
        << test::softwareLog(dir.file("log/"));
}

TEST_F(ExtendSetting, AProgramThatCannotBeStartedIsFalse) {
    // Three ways to fail before anything runs: a full path with no file behind it, a bare name
    // that no PATH folder holds, and a setting that cannot be split into words.
    for (const std::string& command :
         {dir.file("missing-program"), std::string("no-such-program-anywhere --extend"),
          std::string("'unclosed")}) {
        setCommand(command);
        EXPECT_FALSE(run().first) << command;
    }
    // The script would exit with 0 if it ran, so only the missing execute permission can make the
    // answer false.
    writeFile(dir.file("not-executable.sh"), "#!/bin/sh\nexit 0\n");
    setCommand(dir.file("not-executable.sh"));
    EXPECT_FALSE(run().first);
}

// An output belongs to the desktop when a geometry such as 1920x1080+0+0 follows its state; HDMI-1
// and DP-2 are connected but have none. The Screen line and the indented mode lines must not be
// taken for outputs.
const char kTwoConnectedOneOff[] =
    "Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384\n"
    "eDP-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 344mm x "
    "194mm\n"
    "   1920x1080     60.02*+  48.00  \n"
    "HDMI-1 connected (normal left inverted right x axis y axis)\n"
    "   1280x1024     60.02 +  75.02  \n"
    "DP-1 disconnected (normal left inverted right x axis y axis)\n"
    "DP-2 connected (normal left inverted right x axis y axis)\n"
    "   800x600       60.32 +\n";

TEST(Xrandr, TellsAnExtendedDesktopFromAMirroredOne) {
    // Two shown outputs count as extended only if their positions differ: +0+0 and +1920+0 do,
    // +0+0 twice is a mirror, and then B is moved right of A. With one connected output the
    // desktop is not extended, yet there is nothing to ask for. The last case has offsets written
    // with a minus sign.
    struct Case {
        const char* query;
        bool extended;
        std::vector<std::string> arguments;
    } cases[] = {
        {"A connected primary 1920x1080+0+0 (normal)\nB connected 1280x1024+1920+0 (normal)\n",
         true,
         {}},
        {"A connected primary 1920x1080+0+0 (normal)\nB connected 1920x1080+0+0 (normal)\n",
         false,
         {"--output", "B", "--auto", "--right-of", "A"}},
        {"A connected primary 1920x1080+0+0 (normal)\nB connected (normal)\n",
         false,
         {"--output", "B", "--auto", "--right-of", "A"}},
        {"A connected primary 1920x1080+0+0 (normal)\nB disconnected (normal)\n", false, {}},
        {"A connected 1920x1080+1280+0 (normal)\nB connected primary 1280x1024-0-0 (normal)\n",
         true,
         {}},
    };
    for (const Case& c : cases) {
        const std::vector<XrandrOutput> outputs = parseXrandrQuery(c.query);
        EXPECT_EQ(xrandrExtended(outputs), c.extended) << c.query;
        EXPECT_EQ(xrandrExtendArguments(outputs), c.arguments) << c.query;
    }
}

TEST(Xrandr, ReadsWhichOutputsAreConnectedAndShown) {
    const std::vector<XrandrOutput> outputs = parseXrandrQuery(kTwoConnectedOneOff);
    // Fatal on purpose: the loop below uses the index of each output in a table of four rows, so a
    // longer list would read past its end.
    ASSERT_EQ(outputs.size(), 4u);
    struct Expected {
        const char* name;
        bool connected, inDesktop, primary;
    } expected[] = {{"eDP-1", true, true, true},
                    {"HDMI-1", true, false, false},
                    {"DP-1", false, false, false},
                    {"DP-2", true, false, false}};
    for (size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_EQ(outputs[i].name, expected[i].name);
        EXPECT_EQ(outputs[i].connected, expected[i].connected) << expected[i].name;
        EXPECT_EQ(outputs[i].inDesktop, expected[i].inDesktop) << expected[i].name;
        EXPECT_EQ(outputs[i].primary, expected[i].primary) << expected[i].name;
    }
}

TEST(Xrandr, EveryConnectedOutputOffTheDesktopGoesRightOfThePrimary) {
    // Every output of the desktop shows a place of its own (none mirrors).
    int next = 0;
    // The counter is shared by all cases and never reset, so shown outputs get 0, 2000, 4000 and
    // so on in the order they are written. Only the fact that the positions differ matters, not
    // where a case starts. Without it they would all sit at 0 and look mirrored.
    auto out = [&next](const char* name, bool connected, bool inDesktop, bool primary = false) {
        XrandrOutput o{name, connected, inDesktop, primary};
        o.x = inDesktop ? 2000 * next++ : 0;
        return o;
    };
    // Several new outputs form a chain: D goes right of B, not of A, or both would land in the
    // same place; the disconnected C is skipped. With no primary the first shown output is the
    // anchor, and with nothing shown --right-of is left out.
    struct Case {
        const char* layout;
        std::vector<XrandrOutput> outputs;
        std::vector<std::string> arguments;
    } cases[] = {
        {"nothing to add", {out("A", true, true, true), out("B", false, false)}, {}},
        {"everything already shown", {out("A", true, true, true), out("B", true, true)}, {}},
        {"one to add",
         {out("A", true, true, true), out("B", true, false)},
         {"--output", "B", "--auto", "--right-of", "A"}},
        {"primary listed after the new one",
         {out("B", true, false), out("A", true, true, true)},
         {"--output", "B", "--auto", "--right-of", "A"}},
        {"two to add: one after the other",
         {out("A", true, true, true), out("B", true, false), out("C", false, false),
          out("D", true, false)},
         {"--output", "B", "--auto", "--right-of", "A", "--output", "D", "--auto", "--right-of",
          "B"}},
        {"none marked primary: right of the first shown",
         {out("B", true, false), out("A", true, true), out("E", true, true)},
         {"--output", "B", "--auto", "--right-of", "A"}},
        {"no output shown at all", {out("B", true, false)}, {"--output", "B", "--auto"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(xrandrExtendArguments(c.outputs), c.arguments) << c.layout;
}

// The default extend command itself on a session without GNOME's display
// configuration (no session bus), with an xrandr that answers the query from
// a file, writes down what it was asked to do and then answers from
// "after.txt" when there is one. Its exit status and standard error.
std::pair<bool, std::string> runExtendTool(const TempDir& dir) {
    // The test's folder comes first so that its xrandr is found before an installed one; the other
    // two folders supply the tools the fake script calls, such as dirname and cat.
    const std::string path = "PATH=" + dir.path() + ":/usr/bin:/bin";
    gchar* argv[] = {const_cast<gchar*>(MARVIX_DEVICES_TOOL), const_cast<gchar*>("extend"),
                     nullptr};
    // This is the tool's whole environment. Neither a session bus address nor a DISPLAY is
    // inherited, so the result does not depend on the desktop the tests run under.
    gchar* envp[] = {const_cast<gchar*>(path.c_str()), nullptr};
    gchar* err = nullptr;
    gint status = -1;
    EXPECT_TRUE(g_spawn_sync(nullptr, argv, envp, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                             nullptr, &err, &status, nullptr));
    // GLib allocates the captured text, so it is copied into a string before it is freed.
    const std::string complaint = err ? err : "";
    g_free(err);
    // True only for a normal exit with status 0; a signal or any other status counts as failure.
    return {g_spawn_check_wait_status(status, nullptr), complaint};
}

TEST(Xrandr, TheDefaultCommandExtendsOnceAndChecksTheOutcome) {
    TempDir dir;
    writeFile(dir.file("query.txt"), kTwoConnectedOneOff);
    // The fake switches to after.txt once calls.txt has content, so a query before the switch and
    // one after it can differ. It records a call before it refuses it, so a refused switch still
    // shows up as asked for.
    writeScript(
        dir.file("xrandr"),
        "d=$(dirname \"$0\")\n"
        "if [ \"$1\" = --query ]; then\n"
        "  if [ -s \"$d/calls.txt\" ] && [ -f \"$d/after.txt\" ]; then cat \"$d/after.txt\";\n"
        "  else cat \"$d/query.txt\"; fi; exit 0; fi\n"
        "echo \"$@\" >> \"$d/calls.txt\"\n"
        "[ -f \"$d/refuse\" ] && { echo 'X Error of failed request:  BadMatch' >&2; exit 1; }\n"
        "exit 0\n");
    // The positions follow the chain: HDMI-1 starts at 1920, where eDP-1 ends, and DP-2 at 1920 +
    // 1280 = 3200.
    writeFile(dir.file("after.txt"), "eDP-1 connected primary 1920x1080+0+0 (normal)\n"
                                     "HDMI-1 connected 1280x1024+1920+0 (normal)\n"
                                     "DP-2 connected 800x600+3200+0 (normal)\n");
    auto [extended, complaint] = runExtendTool(dir);
    EXPECT_TRUE(extended) << complaint;
    // Each call adds one line, so the exact match also proves that both outputs were placed by a
    // single xrandr call.
    EXPECT_EQ(waitForFile(dir.file("calls.txt")),
              "--output HDMI-1 --auto --right-of eDP-1 --output DP-2 --auto --right-of HDMI-1\n");

    struct Case {
        const char* what;
        const char* query;
        const char* after; // nullptr: the query does not change
        bool refuse;       // xrandr fails the switch (Xwayland's BadMatch)
        bool extended;
        const char* logged;
        bool asked; // xrandr was asked to switch
    } cases[] = {
        {"already extended: xrandr is only asked",
         "eDP-1 connected primary 1920x1080+0+0 (normal)\nHDMI-1 connected 1280x1024+1920+0 (n)\n",
         nullptr, false, true, "", false},
        {"one screen: nothing to extend to", "eDP-1 connected primary 1920x1080+0+0 (normal)\n",
         nullptr, false, false, "extend: xrandr: only one screen is connected", false},
        {"xrandr refuses the switch",
         "eDP-1 connected primary 1920x1080+0+0 (normal)\nHDMI-1 connected (normal)\n", nullptr,
         true, false, "BadMatch", true},
        {"xrandr says yes but nothing changed",
         "eDP-1 connected primary 1920x1080+0+0 (normal)\nHDMI-1 connected (normal)\n", nullptr,
         false, false, "ran, but the desktop is not extended", true},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("query.txt"), c.query);
        // The folder is shared with the run above and between cases, so every file that steers the
        // fake is rewritten or removed. An empty calls.txt also makes the fake start from
        // query.txt again.
        writeFile(dir.file("calls.txt"), "");
        unlink(dir.file("after.txt").c_str());
        if (c.after)
            writeFile(dir.file("after.txt"), c.after);
        if (c.refuse)
            writeFile(dir.file("refuse"), "");
        else
            unlink(dir.file("refuse").c_str());
        std::tie(extended, complaint) = runExtendTool(dir);
        EXPECT_EQ(extended, c.extended) << c.what << ": " << complaint;
        EXPECT_NE(complaint.find(c.logged), std::string::npos) << c.what << ": " << complaint;
        EXPECT_EQ(readFile(dir.file("calls.txt")).empty(), !c.asked) << c.what;
    }

    // Neither GNOME's interface nor xrandr: false, and the log says so.
    unlink(dir.file("xrandr").c_str());
    // Even where /usr/bin holds a real xrandr it has no display to open, so this step fails on
    // such a machine too.
    std::tie(extended, complaint) = runExtendTool(dir);
    EXPECT_FALSE(extended);
    EXPECT_NE(complaint.find("[软件日志] extend: no GNOME display configuration on the session "
                             "bus, and xrandr: "),
              std::string::npos)
        << complaint;
}

} // namespace
} // namespace marvix
