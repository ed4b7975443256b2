// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/containedfile.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return file;
    if (!S_ISREG(st.st_mode)) {
        file.verdict_ = TVerdict::NotRegular;
        return file;
    }
    file.verdict_ = TVerdict::Accepted;
    file.path_ = real;
    file.device_ = static_cast<uint64_t>(st.st_dev);
    file.inode_ = static_cast<uint64_t>(st.st_ino);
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
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != device_ ||
        static_cast<uint64_t>(st.st_ino) != inode_) {
        ::close(fd);
        return INVALID_HANDLE_UNC;
    }
    return fd;
}

}  // namespace vestrel
