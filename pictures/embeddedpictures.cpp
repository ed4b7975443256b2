// SPDX-License-Identifier: GPL-3.0-or-later
#include "pictures/embeddedpictures.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "core/logging.h"
#include "engine/substream.h"
#include "pictures/bmpreader.h"
#include "pictures/gifreader.h"
#include "pictures/jpegreader.h"
#include "pictures/pngreader.h"
#include "pictures/tiffreader.h"

namespace vestrel {

namespace {

// Scans the start of a stream for picture signatures and decodes each candidate until one gives a
// large enough picture or three have failed. thumgenerator walks the data in overlapping blocks,
// SignatureAt names the format at a position, and ReadPictureByHint chooses a reader and decodes
// through a window on the same stream. A JPEG at offset 0 is only remembered during the scan and
// may be decoded after it. The picture is cleared before each decoding, so it holds the result of
// the last one.
constexpr int64_t kSearchLimit = 20971520;
constexpr int32_t kSearchBlock = 65536;
// The longest signature is 6 bytes: a block's last 5 bytes begin the next
// block, so every position is examined once and no signature is cut apart.
constexpr int32_t kSearchOverlap = 5;
constexpr int32_t kMaxTries = 3;

// Case does not matter: "photo.Jpg" gives HintJPEG. An extension that is not listed gives
// HintByExtension, for which ReaderOfHint has no reader, so nothing is decoded.
int32_t HintOfExtension(const std::string& name)
{
    std::string extension = NameExtension(name);
    // The parameter is unsigned char because toupper is undefined for negative values, which bytes
    // above 127 become where char is signed.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    if (extension == "JPG") return HintJPEG;
    if (extension == "TIFF" || extension == "TIF") return HintTIFF;
    if (extension == "GIF") return HintGIF;
    if (extension == "BMP") return HintBMP;
    if (extension == "PNG") return HintPNG;
    return HintByExtension;
}

std::unique_ptr<TFPCustomImageReader> ReaderOfHint(int32_t hint)
{
    switch (hint) {
    case HintJPEG: return std::make_unique<TFPReaderJPEG>();
    case HintTIFF: return std::make_unique<TFPReaderTiff>();
    case HintGIF: return std::make_unique<TFPReaderGif>();
    case HintBMP: return std::make_unique<TFPReaderBMP>();
    case HintPNG: return std::make_unique<TFPReaderPNG>();
    default: return nullptr;
    }
}

// The signature at p of the block (absolute offset base + p): its hint, or
// 0; a JPEG at offset 0 only sets jpegAtZero.
int32_t SignatureAt(const uint8_t* at, int64_t absolute, bool& jpegAtZero)
{
    // PNG and BMP count only at the very start of the data. "BM" is just two bytes and would turn
    // up by chance all through a large file.
    if (absolute == 0 && at[0] == 0x89 && at[1] == 'P' && at[2] == 'N' && at[3] == 'G') {
        LogFmt(TLogLevel::Debug2, "png at %d", absolute);
        return HintPNG;
    }
    if (absolute == 0 && at[0] == 'B' && at[1] == 'M') {
        LogFmt(TLogLevel::Debug2, "bmp at %d", absolute);
        return HintBMP;
    }
    if (at[0] == 0xFF && at[1] == 0xD8 && at[2] == 0xFF) {
        if (absolute == 0) {
            jpegAtZero = true;
            return 0;
        }
        // Once a later JPEG turns up, the one at offset 0 is no longer a fallback, even if the
        // later one then fails to decode.
        jpegAtZero = false;
        LogFmt(TLogLevel::Debug2, "embedded jpeg at %d", absolute);
        return HintJPEG;
    }
    if (std::memcmp(at, "GIF87a", 6) == 0 || std::memcmp(at, "GIF89a", 6) == 0) {
        LogFmt(TLogLevel::Debug2, "embedded gif at %d", absolute);
        return HintGIF;
    }
    if (std::memcmp(at, "MM\0*", 4) == 0 || std::memcmp(at, "II*\0", 4) == 0) {
        LogFmt(TLogLevel::Debug2, "embedded tiff at %d", absolute);
        return HintTIFF;
    }
    return 0;
}

// The first bytes of every signature; the others are passed over at once.
const std::array<bool, 256>& SignatureStarts()
{
    // Built once, on the first call; the language makes that initialisation thread-safe. A
    // signature added to SignatureAt needs its first byte here too, or the scan never tests it.
    static const std::array<bool, 256> starts = [] {
        std::array<bool, 256> table{};
        for (const int first : {0x89, int('B'), 0xFF, int('G'), int('M'), int('I')}) table[static_cast<size_t>(first)] = true;
        return table;
    }();
    return starts;
}

// Reads up to count bytes; fewer only at the end of the data.
int32_t ReadFully(TStream& stream, uint8_t* buffer, int32_t count)
{
    // One Read may deliver less than asked without being at the end, so it is repeated until the
    // count is reached or nothing more comes.
    int32_t done = 0;
    while (done < count) {
        const int32_t got = stream.Read(buffer + done, count - done);
        if (got <= 0) break;
        done += got;
    }
    return done;
}

}  // namespace

std::string NameExtension(const std::string& name)
{
    const size_t dot = name.rfind('.');
    // A dot inside a directory name does not count: "a.b/c" has no extension, while "x.tar.gif"
    // gives "gif".
    if (dot == std::string::npos || name.find_first_of("/\\", dot) != std::string::npos) return {};
    return name.substr(dot + 1);
}

bool ReadPictureByHint(int32_t hint, const std::string& name, TStream& stream, TPicture& picture)
{
    LogFmt(TLogLevel::Debug2, "-------read hint=%d", hint);
    if (hint == HintByExtension) hint = HintOfExtension(name);
    std::unique_ptr<TFPCustomImageReader> reader = ReaderOfHint(hint);
    // With no reader the caller's picture is left untouched; it is cleared only from here on.
    if (!reader) return false;
    picture = TPicture();
    try {
        LoadPicture(picture, stream, *reader);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Debug, "EX2: %s", std::string(e.what()));
    }
    Log(TLogLevel::Debug2, "------read done");
    // Success is judged by the size alone, not by whether the reader threw: a reader that fails
    // after setting a 100 x 80 picture still counts.
    return picture.Width() >= SmallestPictureSide && picture.Height() >= SmallestPictureSide;
}

int32_t thumgenerator(const std::string& name, TStream& stream, TPicture& picture)
{
    // The hint of the candidate the search ended on; 0 when it ran out.
    int32_t stoppedHint = 0;
    int32_t tries = 0;
    bool jpegAtZero = false;
    bool found = false;
    int64_t base = 0;
    int64_t remaining = std::min<int64_t>(stream.GetSize(), kSearchLimit);
    std::vector<uint8_t> block(kSearchBlock);
    const std::array<bool, 256>& starts = SignatureStarts();
    bool searching = remaining > 0;
    while (searching && remaining > 0) {
        const int32_t wanted = static_cast<int32_t>(std::min<int64_t>(remaining, kSearchBlock));
        if (stream.Seek(base, TSeekOrigin::Beginning) != base) break;
        const int32_t length = ReadFully(stream, block.data(), wanted);
        if (length <= kSearchOverlap) break;
        // SignatureAt looks at up to 6 bytes, so the last position tested is length - 6.
        for (int32_t p = 0; p <= length - 6 && searching; ++p) {
            if (!starts[block[p]]) continue;
            const int32_t hint = SignatureAt(block.data() + p, base + p, jpegAtZero);
            if (hint == 0) continue;
            const int64_t kept = stream.GetPosition();
            // The window makes the candidate's signature offset 0, which matters because the GIF
            // reader seeks to 0 before it reads.
            TSubStream window(&stream, base + p);
            window.Seek(0, TSeekOrigin::Beginning);
            found = ReadPictureByHint(hint, name, window, picture);
            stream.Seek(kept, TSeekOrigin::Beginning);
            if (found) {
                Log(TLogLevel::Debug2, "thumb ok");
                searching = false;
            } else if (++tries >= kMaxTries) {
                Log(TLogLevel::Debug2, "thumgenerator: reached max. tries");
                searching = false;
            }
            if (!searching) stoppedHint = hint;
        }
        // A short read is the end of the data.
        if (length < wanted) break;
        // A full block of 65536 bytes has positions 0 to 65530 tested, so the next block starts at
        // 65531.
        base += length - kSearchOverlap;
        remaining -= length - kSearchOverlap;
        if (remaining <= kSearchOverlap) break;
    }
    // Tried only when the scan stopped at a candidate, not when it ran out. The decoding replaces
    // the picture, but the hint returned stays that of the candidate.
    if (stoppedHint != 0 && jpegAtZero) {
        Log(TLogLevel::Debug2, "trying jpeg at ofs0");
        stream.Seek(0, TSeekOrigin::Beginning);
        if (ReadPictureByHint(HintJPEG, name, stream, picture)) Log(TLogLevel::Debug2, "thumb ok");
    }
    return stoppedHint;
}

}  // namespace vestrel
