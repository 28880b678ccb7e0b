// Runs a command-line tool from a test as a user or an installer runs it,
// and collects what it says and how it ends.
#pragma once

#include <string>
#include <vector>

namespace marvix::test {

// Where the tool's standard error goes.
enum class ErrorOutput {
    Apart,      // collected in ToolRun::err
    WithOutput, // into ToolRun::out, in the order written (2>&1)
    ToTestLog,  // to the test's own standard error, where ctest shows it
};

struct ToolRun {
    int status = -1; // exit status; -1 when it did not start, died of a signal or was killed
    std::string out;
    std::string err; // with ErrorOutput::Apart only

    // Standard output line by line, without the newlines; text after the
    // last newline is left out.
    std::vector<std::string> lines() const;
};

// Runs `argv` (argv[0] is looked up in PATH unless it holds a '/') with
// standard input from /dev/null and waits for it to end. A tool still
// running after a minute is killed; one that cannot be started fails the
// test.
ToolRun runTool(std::vector<std::string> argv, ErrorOutput errors = ErrorOutput::Apart);

// `line` cut at its spaces: the arguments of a command line that needs no
// quoting (options, numbers, temporary paths).
std::vector<std::string> words(const std::string& line);

} // namespace marvix::test
