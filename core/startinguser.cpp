// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/startinguser.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/logging.h"

namespace vestrel {

namespace {

std::optional<TStartingUser> LookUpUser(const std::string& uidText)
{
    uid_t uid = 0;
    const char* end = uidText.data() + uidText.size();
    const auto [stop, error] = std::from_chars(uidText.data(), end, uid);
    if (error != std::errc() || stop != end || uid == 0) return std::nullopt;
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return TStartingUser{uid, entry.pw_gid};
}

}  // namespace

std::optional<TStartingUser> StartingUser()
{
    // The variable first: it costs no system call, and a save asks for
    // every file it makes.
    const char* uidText = std::getenv("PKEXEC_UID");
    if (!uidText || !*uidText) return std::nullopt;
    if (::geteuid() != 0) return std::nullopt;
    // A save makes thousands of files: the user database is asked once for
    // each value the variable takes.
    static std::mutex lock;
    static std::string knownText;
    static std::optional<TStartingUser> known;
    std::lock_guard guard(lock);
    if (knownText != uidText) {
        knownText = uidText;
        known = LookUpUser(knownText);
    }
    return known;
}

void HandNewEntryToStartingUser(int fd, int folderFd, const std::string& path)
{
    if (fd < 0 || folderFd < 0) return;
    const std::optional<TStartingUser> user = StartingUser();
    if (!user) return;
    struct stat folderStatus {};
    if (::fstat(folderFd, &folderStatus) != 0 || folderStatus.st_uid != user->uid) return;
    if (::fchown(fd, user->uid, user->gid) != 0)
        LogFmt(TLogLevel::Error, "cannot give %s to user %d: %s", path, static_cast<int64_t>(user->uid),
               std::string(std::strerror(errno)));
}

}  // namespace vestrel
