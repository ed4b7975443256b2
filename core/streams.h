// SPDX-License-Identifier: GPL-3.0-or-later
// The byte-stream family every file, memory block, disk and found item is
// read and written through: an abstract stream with 64-bit positions, the
// stream error kinds, and a growable memory stream that owns its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/exceptions.h"

namespace vestrel {

VESTREL_EXCEPTION(EStreamError, Exception);
// Opening or creating a named file failed.
VESTREL_EXCEPTION(EFOpenError, EStreamError);
VESTREL_EXCEPTION(EFCreateError, EStreamError);
// A read that failed or came back short where the caller needed every byte.
VESTREL_EXCEPTION(EReadError, EStreamError);
// A write that failed or came back short (a full disk, a read-only stream).
VESTREL_EXCEPTION(EWriteError, EStreamError);

// An input/output failure with the operating system's error code beside its text.
class EInOutError : public Exception {
public:
    EInOutError(std::string message, int errorCode) : Exception(std::move(message)), errorCode_(errorCode) {}
    const char* className() const noexcept override { return "EInOutError"; }
    int errorCode() const noexcept { return errorCode_; }

private:
    int errorCode_;
};

enum class TSeekOrigin { Beginning, Current, End };

class TStream {
public:
    TStream() = default;
    virtual ~TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Bytes actually read; 0 only at the end of the data. A read that fails
    // raises EReadError, so a damaged source is never mistaken for its end.
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    // Bytes actually written; 0 when the write failed.
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    // The new position, or -1 when the stream refuses it (the position then
    // stays where it was).
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    // By default from seeks: to the end and back.
    virtual int64_t GetSize();
    // Streams that cannot change their size raise EStreamError.
    virtual void SetSize(int64_t newSize);

    int64_t GetPosition() { return Seek(0, TSeekOrigin::Current); }
    // EStreamError when the stream refuses the position.
    void SetPosition(int64_t position);

    // Every byte or EReadError / EWriteError.
    void ReadBuffer(void* buffer, int32_t count);
    void WriteBuffer(const void* buffer, int32_t count);
    // Copies count bytes from the source's position (the whole source from its
    // start when count is 0); returns the bytes copied.
    int64_t CopyFrom(TStream& source, int64_t count);

protected:
    // The text a failed write adds to its EWriteError; descendants that know
    // the reason (an errno) override it.
    virtual std::string LastWriteErrorText() const { return {}; }
};

// The position a seek asks for, checked against [0, size]; -1 outside it.
int64_t ResolveSeekWithinData(int64_t offset, TSeekOrigin origin, int64_t position, int64_t size) noexcept;

// A stream over bytes it owns; writing past the end grows it.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;

    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return static_cast<int64_t>(data_.size()); }
    void SetSize(int64_t newSize) override;

    const uint8_t* Memory() const noexcept { return data_.data(); }
    std::string DataAsString() const { return std::string(data_.begin(), data_.end()); }
    void Clear() noexcept;

private:
    std::vector<uint8_t> data_;
    int64_t position_ = 0;
};

}  // namespace vestrel
