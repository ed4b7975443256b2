// SPDX-License-Identifier: GPL-3.0-or-later
// Line-oriented text over any byte stream: the log file, the bad-block list,
// the SMART list and the reports. Texts are raw bytes (the program's texts are
// UTF-8). Lines are written with CR LF and read with CR LF or LF as line end;
// a CR alone is no line end. Reads go through a 1024-byte buffer and leave the
// stream position exactly after what they consumed, so they mix freely with
// the stream's own position.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/streams.h"

namespace vestrel {

class TTextReaderWriter {
public:
    static constexpr int32_t BufferSize = 1024;

    // Opens the file with the modes of core/files.h. With the plain
    // modes 0 to 2 a missing file is not even tried. Never raises: a failure
    // leaves CreationError() true, and such an object may only be destroyed.
    TTextReaderWriter(const std::string& fileName, uint16_t mode);
    // Reads and writes the stream from its current position.
    TTextReaderWriter(TStream* stream, bool ownsStream);
    ~TTextReaderWriter();
    TTextReaderWriter(const TTextReaderWriter&) = delete;
    TTextReaderWriter& operator=(const TTextReaderWriter&) = delete;

    bool CreationError() const noexcept { return creationError_; }
    uint16_t Mode() const noexcept { return mode_; }
    TStream* Stream() const noexcept { return stream_; }
    bool OwnsStream() const noexcept { return ownsStream_; }

    // True when the position is at or beyond the end of the stream.
    bool Eof();
    // Collects up to maximumLength bytes of one line; the position is left on
    // the line end, which is not consumed.
    void ReadLine(int32_t maximumLength, std::string& text);
    // Consumes CR LF or LF; true when one was there, else nothing is consumed.
    bool SkipLineEnd();
    // One whole line; true when it ended in a line end, false when the text ended.
    bool ReadLn(std::string& text);
    // Skips blanks, then collects a number token: "-", digits, "E" and the
    // locale's decimal and thousands separators.
    void ReadToken(int32_t maximumLength, std::string& text);
    // The next token as a signed decimal; 0 when it is empty or no valid number.
    int64_t ReadInt64();
    // One byte, or 0 (consuming nothing) at the end.
    char ReadChar();

    // Write errors (a full disk) raise EWriteError.
    void Write(std::string_view text);
    void WriteLn(std::string_view text);
    void WriteLineEnd();
    void SeekToEnd();
    // Asks the system to put a file's written data on its device.
    void Flush();

private:
    // EStreamError instead of a null access when the file could not be opened.
    void RequireStream() const;
    // Reads the next chunk of at most `limit` bytes into the buffer.
    int32_t ReadChunk(int64_t limit);

    bool creationError_ = true;
    uint16_t mode_ = 0;
    TStream* stream_ = nullptr;
    bool ownsStream_ = false;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace vestrel
