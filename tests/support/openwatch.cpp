// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/openwatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace vestrel::test {

// Tells which watched files were opened, from the events of one non-blocking inotify descriptor
// that the object owns. watch() pairs each watch descriptor with its path, and opened() drains the
// queued events and maps them back through those pairs. Where the descriptor could not be made,
// watch() answers false and opened() an empty list.
TOpenWatch::TOpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (fd_ < 0) error_ = std::string("inotify_init1: ") + std::strerror(errno);
}

TOpenWatch::~TOpenWatch()
{
    if (fd_ >= 0) ::close(fd_);
}

bool TOpenWatch::watch(const std::filesystem::path& file)
{
    if (fd_ < 0) return false;
    // IN_DONT_FOLLOW: a link is watched as the link, not as what it names.
    const int wd = ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_DONT_FOLLOW);
    if (wd < 0) {
        error_ = "inotify_add_watch " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    watches_.emplace_back(wd, file);
    return true;
}

std::vector<std::filesystem::path> TOpenWatch::opened()
{
    std::vector<std::filesystem::path> files;
    if (fd_ < 0) return files;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        // An empty queue makes the non-blocking read fail instead of wait, which ends the drain;
        // the next call then tells only of later opens.
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            const auto it = std::find_if(watches_.begin(), watches_.end(),
                                         [&](const auto& w) { return w.first == event->wd; });
            if ((event->mask & IN_OPEN) && it != watches_.end() &&
                std::find(files.begin(), files.end(), it->second) == files.end())
                files.push_back(it->second);
            // An event is its header plus len bytes of name, so both count to reach the next one.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return files;
}

}  // namespace vestrel::test
