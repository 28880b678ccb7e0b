// Files and folders for the owner's eyes only: the logs, the settings the
// client writes, receipt images, the cookie database. Their contents are
// order details, caller numbers and login tokens, so they are made with mode
// 0600 (folders 0700) whatever the process's umask: the mode is set
// explicitly after creation, as a umask only ever takes bits away and may
// even take the owner's own.
//
// Thread-safe; nothing throws.
#pragma once

#include <string>

namespace marvix {

// open(path, flags | O_CREAT | O_CLOEXEC) for a file that is the caller's to
// make or overwrite (a temporary or partial file of its own): the file ends
// with mode 0600 whether it was new or not. -1, errno set, on failure.
int createPrivateFile(const std::string& path, int flags);

// Makes `folder` and every missing parent, each new one with mode 0700.
// Folders that exist already are left as they are. True when `folder` is a
// folder afterwards.
bool makePrivateFolders(const std::string& folder);

// Takes the group's and others' permissions from an existing file or folder
// (not following a symbolic link) that another program made, or an older
// version of this one. False when it is missing or cannot be changed.
bool restrictToOwner(const std::string& path);

} // namespace marvix
