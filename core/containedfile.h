// SPDX-License-Identifier: GPL-3.0-or-later
// A file that another file names (a virtual disk's extent or parent) is
// taken only from the naming file's own folder. The program runs as root
// and reads images that users were handed: a name in such an image must
// not make it read another file of the machine or a device.
#pragma once

#include <cstdint>
#include <string>

#include "core/files.h"

namespace vestrel {

class TContainedFile {
public:
    enum class TVerdict {
        Accepted,
        // Nothing of that name: not a refusal, the caller's own case.
        Missing,
        // An absolute path, a ".." step or a link that points out of the folder.
        OutsideFolder,
        // A device, a FIFO, a socket or a folder.
        NotRegular,
    };

    // Resolves name, as written in namingFile, against namingFile's folder.
    // Nothing is opened: only the folder's entries are looked at.
    static TContainedFile resolve(const std::string& namingFile, const std::string& name);

    TVerdict verdict() const noexcept { return verdict_; }
    bool accepted() const noexcept { return verdict_ == TVerdict::Accepted; }
    bool refused() const noexcept { return verdict_ == TVerdict::OutsideFolder || verdict_ == TVerdict::NotRegular; }
    // The name as the naming file writes it.
    const std::string& name() const noexcept { return name_; }
    // Where it was looked for; for an accepted file, its path without links.
    const std::string& path() const noexcept { return path_; }
    // What a log line says of a refused or missing file.
    const char* reason() const noexcept;
    // Opens an accepted file read-only; INVALID_HANDLE_UNC when it is not
    // accepted or is no longer the regular file that was resolved (a link or
    // another file put in its place since).
    THandle open() const;

private:
    TVerdict verdict_ = TVerdict::Missing;
    std::string name_;
    std::string path_;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
    // -1 where the file system keeps no birth time.
    int64_t birthSeconds_ = -1;
    uint32_t birthNanoseconds_ = 0;
};

}  // namespace vestrel
