// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/textextent.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "core/bytebuffers.h"
#include "signatures/datastream.h"

namespace vestrel {

namespace {

// Ordered so that the classes of plain ASCII come first: the tight loop
// takes them and counts words and blanks from the class's two bits.
enum TByteClass : uint8_t { Other, Word, Blank, LineEnd, High, Stop };

constexpr std::array<uint8_t, 256> MakeByteClasses()
{
    std::array<uint8_t, 256> classes{};
    for (int b = 0; b < 256; ++b) {
        uint8_t c = Stop;
        if (b >= 0x80)
            c = High;
        else if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))
            c = Word;
        else if (b == '\n')
            c = LineEnd;
        else if (b == ' ' || b == '\t')
            c = Blank;
        // Backspace (overstrike in formatted manual pages), tab, vertical
        // tab, form feed, carriage return and escape (colours in logs).
        else if ((b >= 0x20 && b < 0x7F) || (b >= 0x08 && b <= 0x0D) || b == 0x1B)
            c = Other;
        classes[static_cast<size_t>(b)] = c;
    }
    return classes;
}
constexpr std::array<uint8_t, 256> byteClass = MakeByteClasses();

// A high byte of an 8-bit code page: ISO-8859 letters from A0 on, and the
// Windows code page's signs in 80 to 9F except the five it leaves out.
constexpr bool IsCodePageByte(uint8_t b)
{
    return b >= 0xA0 || (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D);
}

// The continuation bytes a UTF-8 lead byte announces; 0 for a byte that
// leads no sequence.
constexpr int Utf8Continuations(uint8_t b)
{
    if (b >= 0xC2 && b <= 0xDF) return 1;
    if (b >= 0xE0 && b <= 0xEF) return 2;
    if (b >= 0xF0 && b <= 0xF4) return 3;
    return 0;
}

// UTF-16 units of the scripts texts are written in: Latin, Greek, Cyrillic
// and the other alphabets up to Arabic, general punctuation, kana and CJK,
// Hangul and full-width forms. Random units mostly fall outside.
constexpr bool IsCommonUnit(uint16_t u)
{
    return u < 0x0800 || (u >= 0x2000 && u <= 0x206F) || (u >= 0x3000 && u <= 0x30FF) ||
           (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0xFF00 && u <= 0xFFEF);
}

// How much slack after a text's last line end may be taken for the tail of
// a random gap.
constexpr int64_t slackReach = 256;
// Files start on sectors.
constexpr int64_t sectorSize = 512;
// The first read is small: most runs that are no text end in a few bytes.
constexpr int32_t firstChunk = 512;
constexpr int32_t chunk = 65536;
// No text repeats a code page's letter this often in a row.
constexpr int64_t maxRepeatedHighBytes = 64;

class TTextScanner {
public:
    explicit TTextScanner(TTextEncoding encoding) { text.encoding = encoding; }

    // Takes the next n bytes at disk offset at; false once the text ended.
    bool feed(const uint8_t* data, size_t n, int64_t at)
    {
        return text.encoding == TTextEncoding::Utf16LE || text.encoding == TTextEncoding::Utf16BE
                   ? feedUnits(data, n, at)
                   : feedBytes(data, n, at);
    }

    // The data ended (or could not be read) at offset at.
    void finish(int64_t at)
    {
        if (ended_) return;
        // A sequence cut off by the end is not kept.
        end = need_ > 0 || pendingHighSurrogate_ ? sequenceStart_ : at;
        ended_ = true;
    }

    TTextExtent text;
    // The counts up to and with the last line end: a text cut there keeps
    // them, and is not measured again.
    TTextExtent atLastLineEnd;
    int64_t end = 0;
    // The text stopped at bytes that are no text, not at a zero.
    bool stoppedByNoise = false;
    int64_t lastLineEnd = -1;
    // Where a text of ASCII turned into an 8-bit code page.
    int64_t switchedAt = -1;

private:
    void stop(int64_t at, bool noise)
    {
        end = at;
        stoppedByNoise = noise;
        ended_ = true;
    }

    void turnLatin(int64_t at)
    {
        text.encoding = TTextEncoding::Latin;
        switchedAt = at;
    }

    bool feedBytes(const uint8_t* data, size_t n, int64_t at)
    {
        size_t i = 0;
        while (i < n) {
            // Plain ASCII, the bulk of every text, in a tight loop. Its
            // counts are local: the bytes could alias the members. Inside a
            // UTF-8 sequence the next byte must be a continuation: ASCII
            // there breaks the sequence, and is looked at below.
            if (need_ == 0) {
                int64_t words = 0;
                int64_t blanks = 0;
                for (uint8_t c; i < n && (c = byteClass[data[i]]) <= Blank; ++i) {
                    words += c & 1;
                    blanks += c >> 1;
                }
                text.wordCharacters += words;
                text.blanks += blanks;
                if (i == n) break;
            }
            const uint8_t b = data[i];
            const uint8_t c = byteClass[b];
            const int64_t offset = at + static_cast<int64_t>(i);
            ++i;
            if (need_ > 0) {
                if (c == High && b < 0xC0) {
                    if (--need_ == 0) {
                        ++text.wordCharacters;
                        ++text.wideCharacters;
                        if (text.encoding == TTextEncoding::Ascii) text.encoding = TTextEncoding::Utf8;
                    }
                    continue;
                }
                // A broken sequence: UTF-8 text ends before it, ASCII text
                // was in a code page after all.
                need_ = 0;
                if (text.encoding == TTextEncoding::Utf8) {
                    stop(sequenceStart_, true);
                    return false;
                }
                turnLatin(sequenceStart_);
                // The lead and the bytes it took are letters of the code page.
                text.wordCharacters += offset - sequenceStart_;
                text.wideCharacters += offset - sequenceStart_;
            }
            if (c == LineEnd) {
                lastLineEnd = offset;
                ++text.blanks;
                atLastLineEnd = text;
            } else if (c == Stop) {
                stop(offset, b != 0);
                return false;
            } else if (c == High) {
                if (text.encoding != TTextEncoding::Latin) {
                    need_ = Utf8Continuations(b);
                    if (need_ > 0) {
                        sequenceStart_ = offset;
                        continue;
                    }
                    if (text.encoding == TTextEncoding::Utf8) {
                        stop(offset, true);
                        return false;
                    }
                    turnLatin(offset);
                }
                if (!IsCodePageByte(b)) {
                    stop(offset, true);
                    return false;
                }
                // No text repeats one letter of a code page on and on: that
                // is fill (erased flash, a picture's flat area).
                repeats_ = b == lastHigh_ && offset == lastHighAt_ + 1 ? repeats_ + 1 : 1;
                lastHigh_ = b;
                lastHighAt_ = offset;
                if (repeats_ == maxRepeatedHighBytes) {
                    stop(offset - maxRepeatedHighBytes + 1, true);
                    return false;
                }
                if (b < 0xA0) text.windowsCodePage = true;
                ++text.wordCharacters;
                ++text.wideCharacters;
            }
        }
        return true;
    }

    bool feedUnits(const uint8_t* data, size_t n, int64_t at)
    {
        const bool little = text.encoding == TTextEncoding::Utf16LE;
        for (size_t i = 0; i + 1 < n; i += 2) {
            const auto u = static_cast<uint16_t>(little ? data[i] | data[i + 1] << 8 : data[i] << 8 | data[i + 1]);
            const int64_t offset = at + static_cast<int64_t>(i);
            if (pendingHighSurrogate_) {
                pendingHighSurrogate_ = false;
                if (u < 0xDC00 || u > 0xDFFF) {
                    stop(sequenceStart_, true);
                    return false;
                }
                ++text.wordCharacters;
                continue;
            }
            if (u < 0x80) {
                const uint8_t c = byteClass[u];
                if (c == Stop) {
                    stop(offset, u != 0);
                    return false;
                }
                text.wordCharacters += c == Word;
                text.blanks += c == Blank || c == LineEnd;
                if (c == LineEnd) {
                    lastLineEnd = offset;
                    atLastLineEnd = text;
                }
                continue;
            }
            if ((u >= 0xDC00 && u <= 0xDFFF) || u >= 0xFFFE) {
                stop(offset, true);
                return false;
            }
            if (u >= 0xD800 && u <= 0xDBFF) {
                pendingHighSurrogate_ = true;
                sequenceStart_ = offset;
                continue;
            }
            ++text.wordCharacters;
            if (!IsCommonUnit(u)) ++text.wideCharacters;
        }
        return true;
    }

    bool ended_ = false;
    uint8_t lastHigh_ = 0;
    int64_t lastHighAt_ = -2;
    int64_t repeats_ = 0;
    int need_ = 0;
    bool pendingHighSurrogate_ = false;
    int64_t sequenceStart_ = 0;
};

// Whether the bytes from the zero at offset to limit (a sector's end, at
// most a few bytes on) are zeros too.
bool ZerosFollow(TComfortDataStream& stream, int64_t offset, int64_t limit)
{
    constexpr int64_t checked = 16;
    const int64_t count = std::min(checked, limit - offset);
    if (count <= 0 || stream.Seek(offset, TSeekOrigin::Beginning) != offset) return true;
    const uint8_t* bytes = stream.getData(static_cast<int32_t>(count));
    return !bytes || AllBytesEqual(bytes, static_cast<size_t>(count), 0);
}

TTextEncoding EncodingOf(const uint8_t* bytes, size_t size)
{
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return TTextEncoding::Utf16LE;
    if (size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return TTextEncoding::Utf16BE;
    return TTextEncoding::Ascii;
}

bool IsUtf16(TTextEncoding encoding)
{
    return encoding == TTextEncoding::Utf16LE || encoding == TTextEncoding::Utf16BE;
}

}  // namespace

std::string TTextExtent::charsetName() const
{
    switch (encoding) {
    case TTextEncoding::Ascii: return "us-ascii";
    case TTextEncoding::Utf8: return "utf-8";
    case TTextEncoding::Latin: return windowsCodePage ? "unknown" : "iso-8859-1";
    case TTextEncoding::Utf16LE:
    case TTextEncoding::Utf16BE: return "utf-16";
    }
    return "unknown";
}

namespace {
// Scans the bytes from start on, at most to last; nothing when none can be read.
std::optional<TTextScanner> ScanText(TComfortDataStream& stream, int64_t start, int64_t last)
{
    if (start < 0 || start >= last || stream.Seek(start, TSeekOrigin::Beginning) != start) return std::nullopt;
    int64_t at = start;
    std::optional<TTextScanner> scanner;
    bool open = true;
    while (open && at < last) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(at == start ? firstChunk : chunk, last - at));
        const uint8_t* data = stream.getData(n);
        if (!data) break;
        if (!scanner) scanner.emplace(EncodingOf(data, static_cast<size_t>(n)));
        open = scanner->feed(data, static_cast<size_t>(n), at);
        at += n;
    }
    if (scanner) scanner->finish(at);
    return scanner;
}
}  // namespace

TTextExtent MeasureText(TComfortDataStream& stream, int64_t start, int64_t limit)
{
    const int64_t last = std::min(stream.GetSize(), start + std::max<int64_t>(limit, 0));
    std::optional<TTextScanner> scanner = ScanText(stream, start, last);
    if (!scanner) return {};
    TTextScanner& scan = *scanner;
    int64_t end = scan.end;
    const int64_t unit = IsUtf16(scan.text.encoding) ? 2 : 1;
    // A zero that random slack holds is followed by more random bytes, the
    // zeros after a text's end by zeros to the sector's end.
    if (!scan.stoppedByNoise && end < last &&
        !ZerosFollow(stream, end, std::min(last, (end / sectorSize + 1) * sectorSize)))
        scan.stoppedByNoise = true;
    // Slack after the text's last line that happened to pass for text: it
    // stopped at noise, or turned into a code page on its last line.
    // It ends after the last line end, or, in a text without one near its
    // end, where its ASCII turned into a code page. ASCII that turns into a
    // code page on a sector's first byte is followed by another file there.
    const bool noisyTail = scan.stoppedByNoise || scan.switchedAt > scan.lastLineEnd;
    if (scan.switchedAt > start && scan.switchedAt % sectorSize == 0 && end - scan.switchedAt <= slackReach)
        end = scan.switchedAt;
    else if (noisyTail && scan.lastLineEnd >= start && end - (scan.lastLineEnd + unit) <= slackReach)
        end = scan.lastLineEnd + unit;
    else if (noisyTail && scan.switchedAt > start && end - scan.switchedAt <= slackReach)
        end = scan.switchedAt;
    // The counts of a text cut short are those of what is kept: those taken
    // at its last line end, or else those of its kept bytes measured again.
    if (end < scan.end && end == scan.lastLineEnd + unit) {
        TTextExtent text = scan.atLastLineEnd;
        text.length = end - start;
        return text;
    }
    if (end < scan.end) {
        std::optional<TTextScanner> kept = ScanText(stream, start, end);
        if (!kept) return {};
        TTextExtent text = kept->text;
        text.length = kept->end - start;
        return text;
    }
    TTextExtent text = scan.text;
    text.length = end - start;
    return text;
}

bool IsTextFile(const TTextExtent& text, const uint8_t* firstBytes, size_t firstSize)
{
    if (text.length < minTextFileBytes || text.wordCharacters < 8 || !firstBytes || firstSize == 0) return false;
    const size_t head = static_cast<size_t>(std::min<int64_t>(text.length, static_cast<int64_t>(firstSize)));
    if (AllBytesEqual(firstBytes, head, firstBytes[0])) return false;
    if (IsUtf16(text.encoding)) return text.wideCharacters * 10 <= text.length / 2;
    // Words are parted by blanks, and lines by line ends, also in scripts
    // that have no blanks.
    const bool longText = text.length >= 256;
    if (text.blanks == 0 || (longText && text.blanks * 256 < text.length)) return false;
    // Runs of random or compressed bytes without a byte that ends a text are
    // mostly above 7F and hold few blanks; texts in a code page are mostly
    // ASCII, or at least parted into words.
    if (text.encoding == TTextEncoding::Latin)
        return text.wideCharacters * 5 <= text.length || (longText && text.blanks * 12 >= text.length);
    if (text.encoding == TTextEncoding::Utf8) return longText || text.wideCharacters * 4 <= text.length;
    return true;
}

namespace {
// The bytes before the first one of the eight that is no ASCII text, or 8:
// a byte above 7F, below 20 or 7F is looked at by its class, the others
// are printable.
size_t AsciiTextPrefix(const uint8_t* bytes) noexcept
{
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    const uint64_t controls = (word - 0x20 * ones) & ~word;
    const uint64_t deletes = ((word ^ 0x7F * ones) - ones) & ~(word ^ 0x7F * ones);
    if (((word | controls | deletes) & highs) == 0) return 8;
    size_t i = 0;
    while (i < 8 && byteClass[bytes[i]] < High) ++i;
    return i;
}
}  // namespace

TAsciiRun MeasureAsciiRun(TComfortDataStream& stream, int64_t start, int64_t limit)
{
    const int64_t last = std::min(stream.GetSize(), start + std::max<int64_t>(limit, 0));
    TAsciiRun run{start, false};
    if (start < 0 || start >= last || stream.Seek(start, TSeekOrigin::Beginning) != start) return run;
    while (run.end < last) {
        const auto n = static_cast<size_t>(std::min<int64_t>(run.end == start ? firstChunk : chunk, last - run.end));
        const uint8_t* data = stream.getData(static_cast<int32_t>(n));
        if (!data) return run;
        size_t i = 0;
        while (i + 8 <= n) {
            const size_t taken = AsciiTextPrefix(data + i);
            i += taken;
            if (taken < 8) break;
        }
        while (i < n && byteClass[data[i]] < High) ++i;
        run.end += static_cast<int64_t>(i);
        if (i < n) {
            run.atHighByte = byteClass[data[i]] == High;
            return run;
        }
    }
    return run;
}

bool ContinuesText(const uint8_t* before, size_t size) noexcept
{
    if (!before || size == 0) return false;
    for (size_t i = 0; i < size; ++i)
        if (byteClass[before[i]] >= High) return false;
    return true;
}

bool MayStartText(const uint8_t* bytes, size_t size) noexcept
{
    if (!bytes) return false;
    if (IsUtf16(EncodingOf(bytes, size))) return true;
    constexpr auto probe = static_cast<size_t>(minTextFileBytes);
    if (size < probe) return false;
    // Mostly ASCII (a code page's text), or UTF-8 throughout: random bytes
    // without a byte that ends a text are neither.
    size_t ascii = 0;
    bool utf8 = true;
    int need = 0;
    for (size_t i = 0; i < probe; ++i) {
        const uint8_t c = byteClass[bytes[i]];
        if (c == Stop) return false;
        if (c != High) {
            ++ascii;
            utf8 = utf8 && need == 0;
        } else if (need > 0) {
            utf8 = utf8 && bytes[i] < 0xC0;
            --need;
        } else {
            need = Utf8Continuations(bytes[i]);
            utf8 = utf8 && need > 0;
        }
    }
    return ascii * 4 >= probe * 3 || utf8;
}

}  // namespace vestrel
