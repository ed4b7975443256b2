// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/textreader.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <limits>

#include "core/files.h"

namespace vestrel {

namespace {

// Puts the stream back to where the caller's text ends, also when a read
// raised on the way.
class TPositionRestorer {
public:
    // Takes start and consumed by reference, so the destructor sees their last values rather than
    // those at construction. Both variables must be declared before this object in the same scope,
    // since locals are destroyed in reverse order.
    TPositionRestorer(TStream& stream, const int64_t& start, const int64_t& consumed)
        : stream_(stream), start_(start), consumed_(consumed)
    {
    }
    // Undoes the read-ahead of the chunked reads. With start 100, a chunk of 1024 bytes read and 5
    // bytes consumed, the stream stands at 1124 and goes back to 105.
    ~TPositionRestorer() { stream_.Seek(start_ + consumed_, TSeekOrigin::Beginning); }
    TPositionRestorer(const TPositionRestorer&) = delete;
    TPositionRestorer& operator=(const TPositionRestorer&) = delete;

private:
    TStream& stream_;
    const int64_t& start_;
    const int64_t& consumed_;
};

bool IsTokenByte(char c, char decimalSeparator, char thousandsSeparator)
{
    // A '\0' thousands separator stands for none; without the extra test a zero byte in the stream
    // would count as part of a number.
    return c == '-' || (c >= '0' && c <= '9') || c == 'E' || c == decimalSeparator ||
           (thousandsSeparator != '\0' && c == thousandsSeparator);
}

// Only single-byte separators can be told apart in a byte stream.
char SingleByteSeparator(const char* text)
{
    // Gives '\0' for a missing, empty or multi-byte separator, such as a UTF-8 no-break space.
    return (text && text[0] != '\0' && text[1] == '\0') ? text[0] : '\0';
}

}  // namespace

// Each early return keeps the member defaults: no stream, nothing owned and creationError_ true.
TTextReaderWriter::TTextReaderWriter(const std::string& fileName, uint16_t mode) : mode_(mode)
{
    if (mode <= fmOpenReadWrite && !FileExistsUNC(fileName)) return;
    TStream* stream = nullptr;
    try {
        stream = new TFileStreamUNC(fileName, mode);
    } catch (const std::exception&) {
        return;
    }
    stream_ = stream;
    ownsStream_ = true;
    buffer_ = std::make_unique<char[]>(BufferSize);
    // Cleared last, once the stream and its buffer both exist.
    creationError_ = false;
}

// A null stream counts as a creation error; mode_ stays 0, as no file mode is known here.
TTextReaderWriter::TTextReaderWriter(TStream* stream, bool ownsStream)
    : creationError_(stream == nullptr), stream_(stream), ownsStream_(ownsStream)
{
    if (stream_) buffer_ = std::make_unique<char[]>(BufferSize);
}

TTextReaderWriter::~TTextReaderWriter()
{
    if (ownsStream_) delete stream_;
}

void TTextReaderWriter::RequireStream() const
{
    if (!stream_) throw EStreamError("TTextReaderWriter: no stream is open");
}

bool TTextReaderWriter::Eof()
{
    RequireStream();
    return stream_->GetPosition() >= stream_->GetSize();
}

int32_t TTextReaderWriter::ReadChunk(int64_t limit)
{
    // The smallest of three bounds wins: with 5000 bytes left and a limit of 22, 22 bytes are
    // read. BufferSize caps the result, so neither the buffer nor the cast to 32 bits can
    // overflow. At the end of the data the result is 0 without a read.
    const int64_t left = stream_->GetSize() - stream_->GetPosition();
    const int64_t wanted = std::min<int64_t>({left, BufferSize, limit});
    if (wanted <= 0) return 0;
    return stream_->Read(buffer_.get(), static_cast<int32_t>(wanted));
}

void TTextReaderWriter::ReadLine(int32_t maximumLength, std::string& text)
{
    RequireStream();
    text.clear();
    const int64_t start = stream_->GetPosition();
    int64_t collected = 0;
    // From here on every exit, exceptions included, leaves the stream at start + collected. So
    // collected must count exactly the bytes that belong to the text, however far the chunks have
    // read.
    TPositionRestorer restorer(*stream_, start, collected);
    // A CR that ended the previous chunk: a line end if the next byte is LF.
    bool pendingCR = false;
    while (collected < maximumLength) {
        // A pending CR takes one byte of the room once it proves to be text;
        // one byte is read even when that leaves none, to tell.
        const int64_t room = maximumLength - collected - (pendingCR ? 1 : 0);
        // With a maximum of 10, 9 bytes collected and a CR pending, room is 0; the one byte read
        // shows whether the CR is text or starts a line end.
        const int32_t n = ReadChunk(std::max<int64_t>(room, 1));
        if (n <= 0) break;
        const char* chunk = buffer_.get();
        int32_t i = 0;
        if (pendingCR) {
            // The CR was never added to collected, so the position returns to the CR and
            // SkipLineEnd() finds the whole CR LF.
            if (chunk[0] == '\n') return;
            pendingCR = false;
            text.push_back('\r');
            ++collected;
            if (collected >= maximumLength) return;
        }
        for (; i < n; ++i) {
            if (chunk[i] != '\n') continue;
            // The CR before an LF is left out of text and count: for "ab\r\n" i is 3 and textBytes
            // 2, which leaves the position on the CR.
            const int32_t textBytes = (i > 0 && chunk[i - 1] == '\r') ? i - 1 : i;
            text.append(chunk, static_cast<size_t>(textBytes));
            collected += textBytes;
            return;
        }
        // A CR at the end of a chunk can't be judged yet, so it goes into neither text nor count
        // until the next round.
        if (chunk[n - 1] == '\r') {
            text.append(chunk, static_cast<size_t>(n - 1));
            collected += n - 1;
            pendingCR = true;
        } else {
            text.append(chunk, static_cast<size_t>(n));
            collected += n;
        }
    }
    if (pendingCR) {
        // The stream ended right after the CR: it is part of the text.
        text.push_back('\r');
        ++collected;
    }
}

bool TTextReaderWriter::SkipLineEnd()
{
    RequireStream();
    if (Eof()) return false;
    char c = 0;
    stream_->ReadBuffer(&c, 1);
    int64_t taken = 1;
    if (c == '\r') {
        if (Eof()) {
            // A CR as the very last byte is no line end; it is put back.
            stream_->Seek(-1, TSeekOrigin::Current);
            return false;
        }
        stream_->ReadBuffer(&c, 1);
        taken = 2;
    }
    if (c == '\n') return true;
    // Puts back one byte, or two when a CR was followed by something other than LF.
    stream_->Seek(-taken, TSeekOrigin::Current);
    return false;
}

bool TTextReaderWriter::ReadLn(std::string& text)
{
    // The largest int32_t serves as "no limit". For "a\r\nb" the first call gives "a" and true,
    // the second "b" and false: a caller must use the text before it stops on false, or the last
    // line is lost.
    ReadLine(std::numeric_limits<int32_t>::max(), text);
    return SkipLineEnd();
}

void TTextReaderWriter::ReadToken(int32_t maximumLength, std::string& text)
{
    RequireStream();
    text.clear();
    if (maximumLength <= 0) return;
    const lconv* conventions = std::localeconv();
    const char decimalSeparator = SingleByteSeparator(conventions->decimal_point);
    const char thousandsSeparator = SingleByteSeparator(conventions->thousands_sep);

    const int64_t start = stream_->GetPosition();
    int64_t consumed = 0;
    TPositionRestorer restorer(*stream_, start, consumed);
    bool skippingBlanks = true;
    while (true) {
        // Skipped blanks count as consumed but not toward maximumLength, so any number of them may
        // precede the token. For "   42 " consumed ends at 5 and the position is on the blank
        // after the 2.
        const int32_t n = ReadChunk(maximumLength);
        if (n <= 0) return;
        const char* chunk = buffer_.get();
        for (int32_t i = 0; i < n; ++i) {
            if (skippingBlanks && chunk[i] == ' ') {
                ++consumed;
                continue;
            }
            skippingBlanks = false;
            // The byte that ends the token is not counted, so the next read starts with it.
            if (!IsTokenByte(chunk[i], decimalSeparator, thousandsSeparator)) return;
            text.push_back(chunk[i]);
            ++consumed;
            if (static_cast<int64_t>(text.size()) >= maximumLength) return;
        }
    }
}

int64_t TTextReaderWriter::ReadInt64()
{
    std::string token;
    // The longest int64_t text, the minimum with its sign, has 20 characters and fits. A longer
    // run is cut at 22, and the rest stays in the stream.
    ReadToken(22, token);
    int64_t value = 0;
    const char* first = token.data();
    const char* last = token.data() + token.size();
    const auto [end, error] = std::from_chars(first, last, value);
    // The whole token must be a number: "12E3" stops at the E and gives 0, as does a value out of
    // range. The token stays consumed either way.
    if (token.empty() || error != std::errc() || end != last) return 0;
    return value;
}

char TTextReaderWriter::ReadChar()
{
    RequireStream();
    // A zero byte in the data also returns '\0' but moves the position on, so only Eof()
    // beforehand tells the two apart.
    if (stream_->GetSize() - stream_->GetPosition() < 1) return '\0';
    char c = 0;
    stream_->ReadBuffer(&c, 1);
    return c;
}

void TTextReaderWriter::Write(std::string_view text)
{
    RequireStream();
    if (!text.empty()) stream_->WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
}

void TTextReaderWriter::WriteLn(std::string_view text)
{
    // One write per line, so a reader of a growing log never sees half a line end.
    std::string line;
    line.reserve(text.size() + 2);
    line.append(text);
    line.append("\r\n");
    Write(line);
}

void TTextReaderWriter::WriteLineEnd()
{
    Write("\r\n");
}

void TTextReaderWriter::SeekToEnd()
{
    RequireStream();
    stream_->Seek(0, TSeekOrigin::End);
}

void TTextReaderWriter::Flush()
{
    RequireStream();
    // Only streams with a system handle can be synced; for others, such as a memory stream, this
    // does nothing.
    if (auto* file = dynamic_cast<THandleStreamUNC*>(stream_)) ::fsync(file->Handle());
}

}  // namespace vestrel
