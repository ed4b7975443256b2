// SPDX-License-Identifier: GPL-3.0-or-later
// A disk over an image file that can be written (pread and pwrite on a
// copy), for the tests of wipes; header-only because only the test programs
// that link the disk library use it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "disks/disks.h"

namespace vestrel::test {

class TWritableFileDisk : public TDisk {
    VESTREL_CLASS(TWritableFileDisk)
public:
    explicit TWritableFileDisk(const std::filesystem::path& file, uint32_t blockSize = 512)
    {
        setBlockSize(blockSize);
        setBlockCount(static_cast<int64_t>(std::filesystem::file_size(file)) / blockSize);
        setName(file.filename().string());
        fd_ = ::open(file.c_str(), O_RDWR);
    }
    ~TWritableFileDisk() override
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int writes = 0;

protected:
    bool openImpl(bool) override { return fd_ >= 0; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override
    {
        const size_t bytes = size_t{count} * getBlockSize();
        return ::pread(fd_, buffer, bytes, firstBlock * getBlockSize()) == static_cast<ssize_t>(bytes);
    }
    bool writeBlocksImpl(uint32_t count, const void* buffer, int64_t firstBlock) override
    {
        ++writes;
        const size_t bytes = size_t{count} * getBlockSize();
        return ::pwrite(fd_, buffer, bytes, firstBlock * getBlockSize()) == static_cast<ssize_t>(bytes);
    }

private:
    int fd_ = -1;
};

}  // namespace vestrel::test
