/*
 * Sets up the spawn attributes once in the constructor; start() then uses them together with
 * whatever file actions the caller has added by that time.
 */
#include "upgrade/session_spawn.h"

#include <csignal>

namespace marvix::upgrade_internal {

SessionSpawn::SessionSpawn() {
    posix_spawnattr_init(&m_attributes);
    posix_spawn_file_actions_init(&m_actions);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&m_attributes, &none);
    posix_spawnattr_setsigdefault(&m_attributes, &all);
    // The signal mask and the default set stored above take effect only because their flags are
    // named here.
    posix_spawnattr_setflags(&m_attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SessionSpawn::~SessionSpawn() {
    posix_spawn_file_actions_destroy(&m_actions);
    posix_spawnattr_destroy(&m_attributes);
}

int SessionSpawn::start(pid_t& pid, char* const argv[], char* const envp[]) {
    return posix_spawnp(&pid, argv[0], &m_actions, &m_attributes, argv, envp);
}

} // namespace marvix::upgrade_internal
