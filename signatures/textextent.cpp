// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/textextent.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/bytebuffers.h"
#include "signatures/datastream.h"

namespace vestrel {

namespace {

// Ordered so that the classes of plain ASCII and its line ends come first:
// a run of ASCII text ends at the first byte of a class above LineEnd.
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

// The classes of 64 bytes as bit masks, bit k for byte k: letters and
// digits, blanks, line ends, and the bytes that a run of ASCII text ends at
// (classes High and Stop). SSE2, which every x86-64 processor has, tells 16
// bytes in a few instructions; elsewhere the table tells them one by one.
struct TClassMasks {
    uint64_t words = 0;
    uint64_t blanks = 0;
    uint64_t lineEnds = 0;
    uint64_t others = 0;
};
constexpr size_t maskedBytes = 64;

#if defined(__SSE2__)
__m128i BytesEqual(__m128i v, char c) noexcept
{
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}

__m128i BytesWithin(__m128i v, char low, char high) noexcept
{
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
}

// The bytes of 16 that a run of ASCII text ends at: classes High and Stop.
__m128i RunEndsOf(__m128i v) noexcept
{
    // Compared as signed bytes: those above 7F are below zero.
    const __m128i controls = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i textControls = _mm_or_si128(BytesWithin(v, 0x08, 0x0D), BytesEqual(v, 0x1B));
    return _mm_or_si128(_mm_andnot_si128(textControls, controls), BytesEqual(v, 0x7F));
}

TClassMasks ClassMasksOf(const uint8_t* bytes) noexcept
{
    TClassMasks masks;
    for (size_t part = 0; part < maskedBytes; part += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + part));
        const __m128i others = RunEndsOf(v);
        const __m128i letters = BytesWithin(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
        const __m128i words = _mm_or_si128(letters, BytesWithin(v, '0', '9'));
        const __m128i blanks = _mm_or_si128(BytesEqual(v, ' '), BytesEqual(v, '\t'));
        const auto bits = [part](__m128i m) {
            return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(m))) << part;
        };
        masks.words |= bits(words);
        masks.blanks |= bits(blanks);
        masks.lineEnds |= bits(BytesEqual(v, '\n'));
        masks.others |= bits(others);
    }
    return masks;
}
#else
TClassMasks ClassMasksOf(const uint8_t* bytes) noexcept
{
    TClassMasks masks;
    for (size_t k = 0; k < maskedBytes; ++k) {
        const uint8_t c = byteClass[bytes[k]];
        const uint64_t bit = uint64_t{1} << k;
        if (c == Word) masks.words |= bit;
        if (c == Blank) masks.blanks |= bit;
        if (c == LineEnd) masks.lineEnds |= bit;
        if (c >= High) masks.others |= bit;
    }
    return masks;
}
#endif

// The two of those masks a run of ASCII text is carried on by, for half the
// work: its line ends and the bytes it ends at.
struct TRunMasks {
    uint64_t lineEnds = 0;
    uint64_t others = 0;
};

TRunMasks RunMasksOf(const uint8_t* bytes) noexcept
{
#if defined(__SSE2__)
    TRunMasks masks;
    for (size_t part = 0; part < maskedBytes; part += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + part));
        const auto bits = [part](__m128i m) {
            return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(m))) << part;
        };
        masks.lineEnds |= bits(BytesEqual(v, '\n'));
        masks.others |= bits(RunEndsOf(v));
    }
    return masks;
#else
    const TClassMasks masks = ClassMasksOf(bytes);
    return {masks.lineEnds, masks.others};
#endif
}

// The bits below the lowest bit set, all 64 when none is.
constexpr uint64_t BitsBelowFirst(uint64_t mask) noexcept
{
    return mask == 0 ? ~uint64_t{0} : (mask & (~mask + 1)) - 1;
}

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
constexpr int64_t slackReach = textSlackReach;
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

    // Plain ASCII and its line ends, the bulk of every text, 64 bytes at a
    // time: from i to the first byte above 7F or that ends a text, or n.
    size_t passAscii(const uint8_t* data, size_t n, size_t i, int64_t at)
    {
        for (; i + maskedBytes <= n; i += maskedBytes) {
            const TClassMasks masks = ClassMasksOf(data + i);
            const uint64_t kept = BitsBelowFirst(masks.others);
            const uint64_t blanks = masks.blanks | masks.lineEnds;
            if (const uint64_t lineEnds = masks.lineEnds & kept; lineEnds != 0) {
                const int last = std::bit_width(lineEnds) - 1;
                const uint64_t upToLast = last == 63 ? ~uint64_t{0} : (uint64_t{2} << last) - 1;
                atLastLineEnd = text;
                atLastLineEnd.wordCharacters += std::popcount(masks.words & upToLast);
                atLastLineEnd.blanks += std::popcount(blanks & upToLast);
                lastLineEnd = at + static_cast<int64_t>(i) + last;
            }
            text.wordCharacters += std::popcount(masks.words & kept);
            text.blanks += std::popcount(blanks & kept);
            if (masks.others != 0) return i + static_cast<size_t>(std::countr_zero(masks.others));
        }
        for (uint8_t c; i < n && (c = byteClass[data[i]]) <= LineEnd; ++i) {
            text.wordCharacters += c == Word;
            text.blanks += c == Blank || c == LineEnd;
            if (c == LineEnd) {
                lastLineEnd = at + static_cast<int64_t>(i);
                atLastLineEnd = text;
            }
        }
        return i;
    }

    bool feedBytes(const uint8_t* data, size_t n, int64_t at)
    {
        size_t i = 0;
        while (i < n) {
            // Plain ASCII, the bulk of every text, passed in wide steps.
            // Inside a UTF-8 sequence the next byte must be a continuation:
            // ASCII there breaks the sequence, and is looked at below.
            if (need_ == 0) {
                i = passAscii(data, n, i, at);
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
// Where a scan of a text resumes: its bytes from its start to at are ASCII
// text, their last line end at lastLineEnd (-1 when none).
struct TResume {
    int64_t at = 0;
    int64_t lastLineEnd = -1;
};

// Scans the bytes from start on, at most to last; nothing when none can be
// read. A resumed scan reads from the resume point on, in the state the
// ASCII before it leaves: only the text's end is known, not its counts.
std::optional<TTextScanner> ScanText(TComfortDataStream& stream, int64_t start, int64_t last,
                                     const TResume* resume = nullptr)
{
    const int64_t from = resume ? resume->at : start;
    if (from < 0 || from >= last || stream.Seek(from, TSeekOrigin::Beginning) != from) return std::nullopt;
    int64_t at = from;
    std::optional<TTextScanner> scanner;
    if (resume) {
        scanner.emplace(TTextEncoding::Ascii);
        scanner->lastLineEnd = resume->lastLineEnd;
    }
    bool open = true;
    while (open && at < last) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(at == from ? firstChunk : chunk, last - at));
        const uint8_t* data = stream.getData(n);
        if (!data) break;
        if (!scanner) scanner.emplace(EncodingOf(data, static_cast<size_t>(n)));
        open = scanner->feed(data, static_cast<size_t>(n), at);
        at += n;
    }
    if (scanner) scanner->finish(at);
    return scanner;
}

TTextExtent MeasureTextFrom(TComfortDataStream& stream, int64_t start, int64_t limit, const TResume* resume)
{
    const int64_t last = std::min(stream.GetSize(), start + std::max<int64_t>(limit, 0));
    std::optional<TTextScanner> scanner = ScanText(stream, start, last, resume);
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
        // Kept bytes up to the resume point are ASCII, and all kept.
        if (resume && end <= resume->at) return {end - start};
        std::optional<TTextScanner> kept = ScanText(stream, start, end, resume);
        if (!kept) return {};
        TTextExtent text = kept->text;
        text.length = kept->end - start;
        return text;
    }
    TTextExtent text = scan.text;
    text.length = end - start;
    return text;
}
}  // namespace

TTextExtent MeasureText(TComfortDataStream& stream, int64_t start, int64_t limit)
{
    return MeasureTextFrom(stream, start, limit, nullptr);
}

int64_t MeasureTextLength(TComfortDataStream& stream, int64_t start, const TAsciiRun& ascii, int64_t limit)
{
    if (ascii.end <= start || ascii.end >= std::min(stream.GetSize(), start + std::max<int64_t>(limit, 0)))
        return MeasureText(stream, start, limit).length;
    const TResume resume{ascii.end, ascii.lastLineEnd};
    return MeasureTextFrom(stream, start, limit, &resume).length;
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

bool PassAsciiRun(TAsciiRun& run, const uint8_t* data, size_t size) noexcept
{
    size_t i = 0;
    for (; i + maskedBytes <= size; i += maskedBytes) {
        const TRunMasks masks = RunMasksOf(data + i);
        if (const uint64_t lineEnds = masks.lineEnds & BitsBelowFirst(masks.others); lineEnds != 0)
            run.lastLineEnd = run.end + static_cast<int64_t>(i) + std::bit_width(lineEnds) - 1;
        if (masks.others != 0) {
            i += static_cast<size_t>(std::countr_zero(masks.others));
            break;
        }
    }
    for (; i < size && byteClass[data[i]] < High; ++i)
        if (data[i] == '\n') run.lastLineEnd = run.end + static_cast<int64_t>(i);
    run.end += static_cast<int64_t>(i);
    if (i == size) return false;
    run.atHighByte = byteClass[data[i]] == High;
    return true;
}

TAsciiRun MeasureAsciiRun(TComfortDataStream& stream, int64_t start, int64_t limit)
{
    const int64_t last = std::min(stream.GetSize(), start + std::max<int64_t>(limit, 0));
    TAsciiRun run{start, false, -1};
    if (start < 0 || start >= last || stream.Seek(start, TSeekOrigin::Beginning) != start) return run;
    while (run.end < last) {
        const auto n = static_cast<size_t>(std::min<int64_t>(run.end == start ? firstChunk : chunk, last - run.end));
        const uint8_t* data = stream.getData(static_cast<int32_t>(n));
        if (!data || PassAsciiRun(run, data, n)) return run;
    }
    return run;
}

int64_t EndBeforeCut(TComfortDataStream& stream, int64_t start, int64_t cut)
{
    if (cut <= start) return cut;
    const TAsciiRun ascii = MeasureAsciiRun(stream, start, cut - start);
    // The run's first byte that is no ASCII text lies after its last line
    // end, and no line end follows it before the cut.
    if (ascii.end >= cut || ascii.lastLineEnd < start || cut - (ascii.lastLineEnd + 1) > slackReach) return cut;
    if (stream.Seek(ascii.end, TSeekOrigin::Beginning) != ascii.end) return cut;
    const uint8_t* tail = stream.getData(static_cast<int32_t>(cut - ascii.end));
    if (!tail || std::memchr(tail, '\n', static_cast<size_t>(cut - ascii.end))) return cut;
    return ascii.lastLineEnd + 1;
}

namespace {
bool IsAsciiText(uint8_t b) noexcept
{
    return byteClass[b] < High;
}

// Whether the bytes before a text's start end in a table of strings:
// ASCII text back to a zero (the text starts inside a string), or a string's
// last byte and a few zeros of alignment (it starts on the next string).
bool StringEndsBefore(const uint8_t* before, size_t size) noexcept
{
    if (size == 0) return false;
    size_t k = size;
    if (IsAsciiText(before[k - 1])) {
        while (k > 0 && IsAsciiText(before[k - 1])) --k;
        return k > 0 && before[k - 1] == 0;
    }
    while (k > 0 && before[k - 1] == 0 && size - k < stringTableAlignment) --k;
    return k > 0 && k < size && IsAsciiText(before[k - 1]);
}
}  // namespace

bool InsideStringTable(TComfortDataStream& stream, int64_t start, int64_t length)
{
    if (start <= 0 || length <= 0) return false;
    // The string before a string's alignment.
    const int64_t probe = std::min<int64_t>(start, 2 * static_cast<int64_t>(stringTableAlignment));
    if (stream.Seek(start - probe, TSeekOrigin::Beginning) != start - probe) return false;
    const uint8_t* before = stream.getData(static_cast<int32_t>(probe));
    if (!before || !StringEndsBefore(before, static_cast<size_t>(probe))) return false;
    // A text cut back to its last line end ends its run of ASCII a little
    // further on.
    const TAsciiRun run = MeasureAsciiRun(stream, start + length, slackReach + 1);
    const int64_t tail = std::min<int64_t>(stream.GetSize() - run.end, stringTableAlignment + 1);
    if (run.atHighByte || tail < 2 || stream.Seek(run.end, TSeekOrigin::Beginning) != run.end) return false;
    const uint8_t* after = stream.getData(static_cast<int32_t>(tail));
    if (!after || after[0] != 0) return false;
    // The next string, or the program's other data after the table's last.
    size_t next = 1;
    while (next < static_cast<size_t>(tail) && after[next] == 0) ++next;
    return next < static_cast<size_t>(tail) && (run.end + static_cast<int64_t>(next)) % sectorSize != 0;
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
#if defined(__SSE2__)
    // Asked of every block: most blocks of other data hold a byte that ends
    // a text among their first bytes, and most texts are ASCII; both are
    // told here for all the bytes at once.
    static_assert(probe == 32);
    uint32_t ends = 0;
    uint32_t highs = 0;
    // Bytes that are in no UTF-8 sequence: C0, C1 and F5 to FF.
    uint32_t notUtf8 = 0;
    for (size_t part = 0; part < probe; part += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + part));
        ends |= static_cast<uint32_t>(_mm_movemask_epi8(RunEndsOf(v))) << part;
        highs |= static_cast<uint32_t>(_mm_movemask_epi8(v)) << part;
        const __m128i foreign = _mm_or_si128(BytesWithin(v, static_cast<char>(0xF5), static_cast<char>(0xFF)),
                                             _mm_or_si128(BytesEqual(v, static_cast<char>(0xC0)),
                                                          BytesEqual(v, static_cast<char>(0xC1))));
        notUtf8 |= static_cast<uint32_t>(_mm_movemask_epi8(foreign)) << part;
    }
    if ((ends & ~highs) != 0) return false;
    // Every byte that is not above 7F is ASCII text here.
    if (static_cast<size_t>(std::popcount(highs)) * 4 <= probe) return true;
    if (notUtf8 != 0) return false;
#endif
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
