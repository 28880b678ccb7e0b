// Reading a subcommand's options so that every mistake names itself: the
// option that is unknown or lacks its value, the value that is not taken
// and what would be. Options come as "--name VALUE" or "--name=VALUE".
#pragma once

#include "common/logging.h"
#include "common/text.h"
#include "tools/subcommands.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace marvix::tools {

class Arguments {
public:
    // `who` names the command in messages ("marvixshop-receipt encode").
    Arguments(std::string who, int argc, char** argv)
        : m_who(std::move(who)), m_argc(argc), m_argv(argv) {}

    // Steps to the next argument; false after the last.
    bool next() {
        m_name.clear();
        m_inlineValue.reset();
        if (++m_index >= m_argc)
            return false;
        m_current = m_argv[m_index];
        return true;
    }
    const std::string& current() const { return m_current; }
    // An option rather than a value: starts with '-' and is not "-".
    bool isOption() const { return m_current.size() > 1 && m_current[0] == '-'; }

    // Whether the current argument is the option `name` ("--paper" or
    // "--paper=58").
    bool is(const char* name) {
        const std::string n = name;
        if (m_current == n) {
            m_name = n;
            return true;
        }
        if (m_current.compare(0, n.size() + 1, n + "=") == 0) {
            m_name = n;
            m_inlineValue = m_current.substr(n.size() + 1);
            return true;
        }
        return false;
    }
    // The value of the option `is` matched; false after saying it is missing.
    bool value(std::string& out) {
        if (m_inlineValue) {
            out = *m_inlineValue;
        } else if (m_index + 1 < m_argc) {
            out = m_argv[++m_index];
        } else {
            fail(m_name + " needs a value");
            return false;
        }
        if (out.empty()) {
            fail(m_name + " needs a value");
            return false;
        }
        return true;
    }
    // A whole number in [low, high] as the value; false after naming the
    // option, the value and what it takes (`takes`: "a number of copies").
    bool number(long low, long high, long& out, const char* takes) {
        std::string text;
        if (!value(text))
            return false;
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(text.c_str(), &end, 10);
        if (end == text.c_str() || *end || errno || v < low || v > high) {
            fail(m_name + " takes " + takes + ", not '" + text + "'");
            return false;
        }
        out = v;
        return true;
    }

    // Says what is wrong with an argument no case of the command took: an
    // option it does not know, or a value it has no place for.
    void reject() {
        if (isOption())
            fail("unknown option '" + m_current + "'");
        else
            fail("unexpected argument '" + m_current + "'");
    }
    // Writes "WHO: MESSAGE" and where the help is to standard error.
    void fail(const std::string& message) {
        std::fprintf(stderr, "%s: %s\n(see %s --help)\n", m_who.c_str(), message.c_str(),
                     m_who.c_str());
        m_failed = true;
    }
    bool failed() const { return m_failed; }
    const std::string& who() const { return m_who; }

private:
    std::string m_who;
    int m_argc;
    char** m_argv;
    int m_index = -1;
    std::string m_current;
    std::string m_name;
    std::optional<std::string> m_inlineValue;
    bool m_failed = false;
};

// What the tools log goes to the software log where the client's goes (log/
// in the executable's folder, or in --app-dir) and, so nobody has to look
// there, to standard error as well, after the tool's name.
inline std::string& softwareLogEchoPrefix() {
    static std::string prefix;
    return prefix;
}
inline void echoSoftwareLogToTerminal(const std::string& prefix) {
    softwareLogEchoPrefix() = prefix;
    setSoftwareLogEcho([](std::u16string_view message) {
        std::fprintf(stderr, "%s: [软件日志] %s\n", softwareLogEchoPrefix().c_str(),
                     toUtf8(std::u16string(message)).c_str());
    });
}

} // namespace marvix::tools
