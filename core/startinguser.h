// SPDX-License-Identifier: GPL-3.0-or-later
// Started through pkexec, the program runs as root for a user, whom pkexec
// names in PKEXEC_UID. What the program makes for that user (saved files and
// their folders, reports, disk images, a log written where they asked) then
// belongs to them and their group, so that they can move and delete it. The
// file primitives of core/files hand over every file and folder they make;
// only entries made inside a folder of that user are handed over, so that
// root's own settings, log and temporary folders stay root's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vestrel {

struct TStartingUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The user pkexec started this process for: only while it runs as root and
// PKEXEC_UID names a user of this computer other than root.
std::optional<TStartingUser> StartingUser();

// Hands the entry this process just made, open as fd, to the starting user
// when the folder it was made in, open as folderFd, belongs to them; does
// nothing otherwise. Both are descriptors, so that names swapped meanwhile
// in the user's folder cannot hand over anything else. A failure is logged,
// never raised: the entry itself was made; path names it in the log.
void HandNewEntryToStartingUser(int fd, int folderFd, const std::string& path);

}  // namespace vestrel
