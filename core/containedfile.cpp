// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/containedfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace vestrel {

namespace {

namespace fs = std::filesystem;

// The path with every link resolved, empty when a step of it is missing.
std::string RealPath(const std::string& path)
{
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

bool LiesInside(const std::string& path, const std::string& folder)
{
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

bool HasParentStep(const fs::path& name)
{
    for (const fs::path& step : name)
        if (step == "..") return true;
    return false;
}

// What tells one file from another: its device and inode, and its birth
// time where the file system keeps one. A file put in place of a removed
// one may take its inode number, never its birth.
struct TFileIdentity {
    uint32_t mode = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t birthSeconds = -1;
    uint32_t birthNanoseconds = 0;
};

bool IdentityOf(int dirfd, const char* path, int flags, TFileIdentity& identity)
{
    struct statx st {};
    if (::statx(dirfd, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0) return false;
    identity.mode = st.stx_mode;
    identity.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    identity.inode = st.stx_ino;
    if (st.stx_mask & STATX_BTIME) {
        identity.birthSeconds = st.stx_btime.tv_sec;
        identity.birthNanoseconds = st.stx_btime.tv_nsec;
    }
    return true;
}

}  // namespace

TContainedFile TContainedFile::resolve(const std::string& namingFile, const std::string& name)
{
    TContainedFile file;
    file.name_ = name;
    file.path_ = name;
    const fs::path written(name);
    if (written.is_absolute() || HasParentStep(written)) {
        file.verdict_ = TVerdict::OutsideFolder;
        return file;
    }
    fs::path folder = fs::path(namingFile).parent_path();
    if (folder.empty()) folder = ".";
    file.path_ = (folder / written).lexically_normal().string();
    if (name.empty()) return file;
    const std::string realFolder = RealPath(folder.string());
    const std::string real = RealPath(file.path_);
    if (realFolder.empty() || real.empty()) return file;
    // The folder itself, named as ".", is no file of it.
    if (real != realFolder && !LiesInside(real, realFolder)) {
        file.verdict_ = TVerdict::OutsideFolder;
        return file;
    }
    TFileIdentity identity;
    if (!IdentityOf(AT_FDCWD, real.c_str(), 0, identity)) return file;
    if (!S_ISREG(identity.mode)) {
        file.verdict_ = TVerdict::NotRegular;
        return file;
    }
    file.verdict_ = TVerdict::Accepted;
    file.path_ = real;
    file.device_ = identity.device;
    file.inode_ = identity.inode;
    file.birthSeconds_ = identity.birthSeconds;
    file.birthNanoseconds_ = identity.birthNanoseconds;
    return file;
}

const char* TContainedFile::reason() const noexcept
{
    switch (verdict_) {
        case TVerdict::Accepted: return "accepted";
        case TVerdict::Missing: return "not found";
        case TVerdict::OutsideFolder: return "outside the folder of the file that names it";
        case TVerdict::NotRegular: return "no regular file";
    }
    return "";
}

THandle TContainedFile::open() const
{
    if (!accepted()) return INVALID_HANDLE_UNC;
    // The resolved path holds no link, so one found there now was put in
    // since; O_NONBLOCK keeps a FIFO put in its place from blocking.
    int fd = -1;
    do {
        fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return INVALID_HANDLE_UNC;
    TFileIdentity identity;
    if (!IdentityOf(fd, "", AT_EMPTY_PATH, identity) || !S_ISREG(identity.mode) || identity.device != device_ ||
        identity.inode != inode_ || identity.birthSeconds != birthSeconds_ ||
        identity.birthNanoseconds != birthNanoseconds_) {
        ::close(fd);
        return INVALID_HANDLE_UNC;
    }
    return fd;
}

}  // namespace vestrel
