// Internal to upgrade/: the start of a program that must not end with the
// process that starts it (the installer a client starts, the installer and
// dpkg's repair the installation service runs). Nothing outside upgrade/
// includes this.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace marvix::upgrade_internal {

// posix_spawn's attributes and file actions for a program in a session of
// its own, with no signal blocked and every signal at its default. The
// session keeps a signal to the starter's process group (a terminal's
// interrupt, the end of the client's session) away from the program; the
// starter's blocked signals (the service blocks the ones it stops on) and
// ignored ones (SIGPIPE) are not handed down. Owns both and releases them
// when it goes.
//
// Any thread may make and use one; it belongs to that thread. Nothing
// throws: start() says by its result whether the program runs.
class SessionSpawn {
public:
    SessionSpawn();
    ~SessionSpawn();
    SessionSpawn(const SessionSpawn&) = delete;
    SessionSpawn& operator=(const SessionSpawn&) = delete;

    // What is done in the child before the program runs (descriptors
    // opened, the folder changed), in the order it is added.
    posix_spawn_file_actions_t* actions() { return &m_actions; }
    // posix_spawnp of `argv` (argv[0] searched in PATH) with `envp`: 0 when
    // it runs (`pid` set), otherwise the error number.
    int start(pid_t& pid, char* const argv[], char* const envp[]);

private:
    posix_spawnattr_t m_attributes;
    posix_spawn_file_actions_t m_actions;
};

} // namespace marvix::upgrade_internal
