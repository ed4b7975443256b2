// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/tiffstreamanalyser.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// Recognises TIFF pictures and the camera raw formats built on them, and works out how far such a
// file reaches. Detect reads the header, then follows the chain of page directories through
// readIFD, which hands its entries to handleTag; that may call readIFD again for nested
// directories. All levels write to the same member fields: maker and model settle the type, while
// picture data, directories and out-of-line values push the two end marks outwards. Only after the
// walk does Detect judge the magic, weigh the size against the pixels and fill in the result.
constexpr size_t scratchSize = 32768;
// Bytes per value, indexed by an entry's type. readIFD caps the type at 14, so this table and the
// names below need all of 0 to 14; unknown types count one byte a value.
constexpr uint8_t typeSizes[15] = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 1};
constexpr const char* typeNames[15] = {"unknown", "BYTE",      "ASCII", "SHORT",  "LONG",
                                       "RATIONAL", "SBYTE",    "UNDEF", "SSHORT", "SLONG",
                                       "SRATIONAL", "FLOAT",   "DOUBLE", "IFD",   "unknown"};

struct TPrefixRule {
    const char* prefix;
    const char* mime;
};
// The prefixes are in lower case because maker is lowered before it is compared. The first match
// wins.
constexpr TPrefixRule makerRules[] = {
    {"mamiya", "image/mef"},     {"sony", "image/arw"},       {"olympus", "image/orf"},  {"nikon", "image/nef"},
    {"kodak", "image/kdc"},      {"phase one", "image/phaseone"}, {"canon", "image/cr2"}, {"sinar", "image/sti"},
    {"hasselblad", "image/3fr"}, {"panasonic", "image/panasonic"}, {"pentax", "image/pef"},
    {"seiko epson", "image/erf"}, {"leica", "image/leica"},
};
// Panasonic models whose raw files keep the older layout.
constexpr const char* panasonicClassicModels[] = {"dmc-fz18", "dmc-fz30", "dmc-fz50", "dmc-fz8",
                                                  "dmc-l1",   "dmc-lc1",  "dmc-lx1",  "dmc-lx2"};

bool startsWith(const std::string& text, const char* prefix)
{
    // From position 0 rfind can match only at the very start, so the rest of the text is not
    // searched.
    return text.rfind(prefix, 0) == 0;
}

std::string lowercase(std::string text)
{
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the inner cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
}  // namespace

TTiffStreamAnalyser::TTiffStreamAnalyser()
{
    // Every type the detection can put into mime has its line here; keep the two in step when a
    // rule is added.
    addMimeType("image/tiff", "tif", "ico_photoicon", "TIFF image");
    addMimeType("image/mef", "mef", "ico_mamiya", "Mamiya RAW");
    addMimeType("image/orf", "orf", "ico_olympus", "Olympus RAW");
    addMimeType("image/nef", "nef", "ico_nikon", "Nikon RAW");
    addMimeType("image/nrw", "nrw", "ico_nikon", "Nikon RAW");
    addMimeType("image/kdc", "kdc", "ico_kodak", "Kodak RAW");
    addMimeType("image/cr2", "cr2", "ico_canon", "Canon RAW");
    addMimeType("image/dcr", "dcr", "ico_kodak", "Kodak RAW");
    addMimeType("image/phaseone", "tif", "ico_phaseone", "Phaseone RAW");
    addMimeType("image/mos", "mos", "ico_leaf", "Leaf RAW");
    addMimeType("image/dng", "dng", "ico_adobe", "DNG RAW");
    addMimeType("image/dcs", "dcs", "ico_kodak", "Kodak RAW");
    addMimeType("image/sti", "sti", "ico_sinar", "Sinar RAW");
    addMimeType("image/3fr", "3fr", "ico_hasselblad", "Hasselblad RAW");
    addMimeType("image/arw", "arw", "ico_sony", "Sony RAW");
    addMimeType("image/panasonic", "raw", "ico_panasonic", "Panasonic RAW");
    addMimeType("image/pef", "pef", "ico_pentax", "Pentax RAW");
    addMimeType("image/sr2", "sr2", "ico_sony", "Sony RAW");
    addMimeType("image/srf", "srf", "ico_sony", "Sony RAW");
    addMimeType("image/erf", "erf", "ico_photoicon", "Epson RAW");
    addMimeType("image/leica", "raw", "ico_leica", "Leica RAW");
    addMimeType("image/fff", "fff", "ico_hasselblad", "Hasselblad RAW");
    addMimeType("image/rw2", "rw2", "ico_panasonic", "Panasonic RAW");
}

void TTiffStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    // Only the byte order mark is matched, as the magic after it varies between the formats. Two
    // letters turn up often by chance, so Detect has to reject the false hits.
    matcher.addSignature(index, "MM", 0);
    matcher.addSignature(index, "II", 0);
}

// TIFF offsets count from the header, which may lie anywhere in the stream, so headerStart_ is
// added. True only if the stream landed exactly on the target.
bool TTiffStreamAnalyser::seekTo(int64_t offset)
{
    const int64_t target = headerStart_ + offset;
    return stream_->Seek(target, TSeekOrigin::Beginning) == target;
}

// Expects the stream in little-endian order, as Detect sets it: "II" changes nothing, "MM"
// switches. Fields a previous detection left behind are reset here, before the first directory is
// read.
bool TTiffStreamAnalyser::readHeader(TComfortDataStream& stream)
{
    char order[2];
    if (stream.Read(order, 2) < 2) return false;
    if (order[0] == 'M' && order[1] == 'M') {
        stream.setLittleEndian(false);
        Log(TLogLevel::Debug, "TIFF Big Endian");
    } else if (order[0] == 'I' && order[1] == 'I') {
        Log(TLogLevel::Debug, "TIFF Little Endian");
    } else {
        return false;
    }
    // The byte order must be settled before this first multi-byte read.
    magic = stream.ReadWord();
    Log(TLogLevel::Debug, "TIFF header ok");
    if (magic == 0x5352) Log(TLogLevel::Debug, "ORF magic found");
    firstIFD = stream.ReadDWord();
    imageWidth = imageLength = 0;
    xResolution = yResolution = resolutionUnit = 0;
    lastStripOffset = lastStripIndex = lastStripByteCount = 0;
    jpegOffset = 0;
    tileWidth = tileLength = 0;
    fileSize = 0;
    mime = "image/tiff";
    // Both defaults serve pages without these tags: addPageSize then reckons 8 * 4 / 8 = 4 bytes a
    // pixel.
    bitsPerSample = 8;
    samplesPerPixel = 4;
    return true;
}

// Gives an empty text when the offset cannot be reached or nothing is read. The stream's place is
// kept, so the caller can go on with its directory.
std::string TTiffStreamAnalyser::readText(int64_t offset, uint32_t count)
{
    stream_->push();
    std::string text;
    if (seekTo(offset)) {
        const auto n = static_cast<int32_t>(std::min<uint32_t>(count, static_cast<uint32_t>(scratchSize - 1)));
        const int32_t got = n > 0 ? stream_->Read(scratch_.data(), n) : 0;
        // A failed read may answer a negative count, which would become a huge size_t.
        text.assign(scratch_.data(), static_cast<size_t>(std::max(got, 0)));
        text = text.substr(0, text.find('\0'));
    }
    stream_->pop();
    return text;
}

// An unlisted maker leaves mime as it was. Hasselblad files also set noSize, which makes Detect
// report no end.
void TTiffStreamAnalyser::chooseByMaker()
{
    for (const TPrefixRule& rule : makerRules)
        if (startsWith(maker, rule.prefix)) {
            mime = rule.mime;
            if (startsWith(maker, "hasselblad")) noSize = true;
            return;
        }
}

// Refines the type chosen by maker, so tag 271 has to be handled before 272; TIFF sorts its
// entries by tag, which gives that order. Models without a rule keep the maker's type.
void TTiffStreamAnalyser::chooseByModel(const std::string& model)
{
    if (startsWith(maker, "sony")) {
        if (startsWith(model, "dsc-r1"))
            mime = "image/sr2";
        else if (startsWith(model, "dslr-a100"))
            mime = "image/arw";
    } else if (startsWith(maker, "kodak")) {
        // The longer prefixes go first, since "dcs" matches them too: "dcs560" becomes image/dcr,
        // "dcs420" image/dcs, and any other Kodak model stays image/kdc.
        if (startsWith(model, "dcs pro") || startsWith(model, "dcs5"))
            mime = "image/dcr";
        else if (startsWith(model, "dcs"))
            mime = "image/dcs";
    } else if (startsWith(maker, "nikon")) {
        if (startsWith(model, "coolpix p6000")) mime = "image/nrw";
    } else if (startsWith(maker, "panasonic")) {
        const bool classic = std::any_of(std::begin(panasonicClassicModels), std::end(panasonicClassicModels),
                                         [&](const char* prefix) { return startsWith(model, prefix); });
        if (!classic) {
            mime = "image/rw2";
            noSize = true;
        }
    }
}

// Takes the offset just past some data and only ever raises the size: a strip at 1000 with 200
// bytes gives 1200, and a later end of 900 changes nothing.
void TTiffStreamAnalyser::raiseFileSize(int64_t end)
{
    if (end <= fileSize) return;
    fileSize = end;
    LogFmt(TLogLevel::Info, "new file size: %d", fileSize);
}

// A single offset fits in the entry, so value is the directory itself; with more, value points to
// a list of 32-bit offsets. The chain after a nested directory is not followed, as the result of
// readIFD is dropped.
void TTiffStreamAnalyser::readSubIFDs(int32_t level, int64_t value, uint32_t count, uint16_t tag, const char* what)
{
    stream_->push();
    if (count == 1) {
        readIFD(level + 1, value, tag);
    } else if (seekTo(value)) {
        for (uint32_t i = 0; i < count; ++i) {
            const int64_t offset = stream_->ReadDWord();
            LogFmt(TLogLevel::Debug, "%s: %d", what, offset);
            // readIFD moves the stream, while the next offset of the list is read from here.
            stream_->push();
            readIFD(level + 1, offset, tag);
            stream_->pop();
        }
    }
    stream_->pop();
}

// value is the data itself if entrySize is at most 4, otherwise the offset of the data. readIFD
// reads its next entry from the current place, so each case that moves the stream must push before
// and pop after.
bool TTiffStreamAnalyser::handleTag(int32_t level, uint16_t tag, uint8_t typeSize, uint32_t count, int64_t entrySize,
                                    int64_t value, uint16_t parentTag)
{
    switch (tag) {
    case 256:
        imageWidth = static_cast<uint32_t>(value);
        LogFmt(TLogLevel::Debug, "image width: %d", imageWidth);
        return true;
    case 257:
        imageLength = static_cast<uint32_t>(value);
        LogFmt(TLogLevel::Debug, "image length: %d", imageLength);
        return true;
    case 258:
        // Three SHORT values take 6 bytes and lie elsewhere; the first of them then stands for all
        // samples.
        if (entrySize <= 4) {
            bitsPerSample = static_cast<uint32_t>(value);
        } else {
            stream_->push();
            if (seekTo(value)) bitsPerSample = static_cast<uint32_t>(stream_->ReadValue(typeSize));
            stream_->pop();
        }
        LogFmt(TLogLevel::Debug, "bits per sample: %d", bitsPerSample);
        return true;
    case 271:
        maker = lowercase(readText(value, std::min<uint32_t>(count, 32)));
        chooseByMaker();
        LogFmt(TLogLevel::Debug, "Maker = %s", maker);
        return true;
    case 272: {
        const std::string model = lowercase(readText(value, std::min<uint32_t>(count, 32)));
        chooseByModel(model);
        LogFmt(TLogLevel::Debug, "Model = %s", model);
        LogFmt(TLogLevel::Debug, "Mime  = %s", mime);
        return true;
    }
    // Tiles are found and measured as strips are.
    case 273: case 324:
        if (count == 1) {
            lastStripOffset = static_cast<uint32_t>(value);
            return true;
        }
        stream_->push();
        if (seekTo(value)) {
            LogFmt(TLogLevel::Debug, "len=%d", count);
            if (count > maxStrips) {
                count = maxStrips;
                Log(TLogLevel::Debug, "truncating!");
            }
            // Writers use SHORT or LONG offsets: read them by the entry's type.
            for (uint32_t i = 0; i < count; ++i) {
                const auto offset = static_cast<uint32_t>(stream_->ReadValue(typeSize));
                // Strips need not be stored in order, so the highest offset is sought. Offsets 8,
                // 5000, 2000 give 5000 with index 1, and the index later picks the matching byte
                // count.
                if (offset > lastStripOffset) {
                    lastStripOffset = offset;
                    lastStripIndex = i;
                }
            }
        }
        stream_->pop();
        return true;
    // Value 1 means uncompressed. One compressed directory is enough to set the flag for the whole
    // file, which widens the size limit in Detect.
    case 259: compressed = compressed || value != 1; return true;
    case 277: samplesPerPixel = static_cast<uint32_t>(value); return true;
    case 278: LogFmt(TLogLevel::Debug, "rows per strip: %d", value); return true;
    case 279: case 325:
        if (count == 1) {
            lastStripByteCount = static_cast<uint32_t>(value);
        } else {
            stream_->push();
            // Only the length of the furthest strip matters: for index 1 and SHORT counts it lies
            // at value + 2. The offsets must have been handled before, which the ascending tag
            // order provides.
            if (seekTo(value + int64_t{typeSize} * lastStripIndex))
                lastStripByteCount = static_cast<uint32_t>(stream_->ReadValue(typeSize));
            stream_->pop();
        }
        if (lastStripOffset != 0 && lastStripByteCount != 0)
            raiseFileSize(int64_t{lastStripOffset} + lastStripByteCount);
        return true;
    case 280: dataEnd = std::max(dataEnd, value); return true;
    case 282: xResolution = static_cast<uint32_t>(value); return true;
    case 283: yResolution = static_cast<uint32_t>(value); return true;
    case 296: resolutionUnit = static_cast<uint32_t>(value); return true;
    // Descriptive texts need no handling, but readIFD still counts their out-of-line data.
    case 270: case 305: case 306: case 315: case 316: case 33432: return true;
    case 322: tileWidth = static_cast<uint32_t>(value); return true;
    case 323: tileLength = static_cast<uint32_t>(value); return true;
    case 330: readSubIFDs(level, value, std::min<uint32_t>(count, 10), tag, " next SubIFD offset"); return true;
    case 513: jpegOffset = static_cast<uint32_t>(value); return true;
    case 514:
        // The length is of use only once tag 513 has given the thumbnail's offset.
        if (jpegOffset != 0) raiseFileSize(int64_t{jpegOffset} + value);
        return true;
    case 700:
        if (level == 0) LogFmt(TLogLevel::Debug, "xmp meta tag found, val=%d len=%d", value, count);
        return true;
    case 34310: mime = "image/mos"; return true;
    case 34665: readSubIFDs(level, value, std::min<uint32_t>(count, 2), tag, " next Exif SubIFD"); return true;
    case 34853: case 40965:
        stream_->push();
        readIFD(level + 1, value, tag);
        stream_->pop();
        return true;
    case 37500:
        // The maker note is walked as a directory only when it was reached through the Exif
        // directory, tag 34665.
        if (parentTag == 34665) {
            Log(TLogLevel::Debug, "Canon Maker Note SubIFD");
            stream_->push();
            readIFD(level + 1, value, tag);
            stream_->pop();
        }
        return true;
    case 50457: {
        std::string xml = readText(value, std::min<uint32_t>(count, 32767));
        // Blanks the first two characters without changing the length; the minimum covers texts
        // shorter than two.
        xml.replace(0, std::min<size_t>(2, xml.size()), std::min<size_t>(2, xml.size()), ' ');
        if (xml.find("Hasselblad") != std::string::npos) mime = "image/fff";
        return true;
    }
    case 50706:
        // This tag sorts after maker and model, so it replaces the type they chose.
        mime = "image/dng";
        Log(TLogLevel::Debug, "special DNG file tag found");
        return true;
    default: return false;
    }
}

// Answers 0 on every failure too, so a damaged directory ends the chain of pages while what was
// gathered so far is kept. The level limit bounds the recursion: levels 0 to 5 are read.
int64_t TTiffStreamAnalyser::readIFD(int32_t level, int64_t offset, uint16_t parentTag)
{
    if (level > maxLevel) {
        LogFmt(TLogLevel::Debug, "warning: level too high: %d", level);
        return 0;
    }
    if (offset == 0) return 0;
    Log(TLogLevel::Debug, "-------------------------------------");
    LogFmt(TLogLevel::Debug, "ifdcounter: %d, level: %d, ifdofs: %d", totalTagCounter, level, offset);
    if (!seekTo(offset)) {
        LogFmt(TLogLevel::Debug, "error: could not seek to ifdofs=%d (newOfs=%d)", offset, stream_->position());
        return 0;
    }
    const uint16_t n = stream_->ReadWord();
    if (n > maxEntries) {
        LogFmt(TLogLevel::Debug, "warning: entries too high: %d -truncating", n);
        return 0;
    }
    // The directory itself: its count, its entries and the next offset.
    const int64_t entriesStart = stream_->position();
    // Counted before the entries are read, so that a walk that stops early still covers the whole
    // directory. At offset 8 with 10 entries it ends at 8 + 2 + 120 + 4 = 134.
    dataEnd = std::max(dataEnd, offset + 2 + 12 * int64_t{n} + 4);
    // n is at most maxEntries here, so the 16-bit j cannot wrap round.
    for (uint16_t j = 1; j <= n; ++j) {
        // The counter runs over all directories of one detection, nested ones included. Once it is
        // used up, each further directory stops at its first entry.
        if (totalTagCounter++ >= maxEntries) {
            totalTagCounter = maxEntries;
            LogFmt(TLogLevel::Debug, "WARNING: totalTagCounter too high: %d", totalTagCounter);
            return 0;
        }
        const uint16_t tag = stream_->ReadWord();
        // The cap keeps the type within typeSizes and typeNames.
        const uint16_t type = std::min<uint16_t>(stream_->ReadWord(), 14);
        const uint32_t count = stream_->ReadDWord();
        if (count == 0) {
            LogFmt(TLogLevel::Debug, "WARNING: len <= 0: %d", count);
            return 0;
        }
        const uint8_t typeSize = typeSizes[type];
        // Widened first, as a 32-bit count times 8 may exceed 32 bits.
        const int64_t entrySize = int64_t{count} * typeSize;
        const bool inEntry = entrySize <= 4;
        // Two SHORT values fill the 4 bytes of the entry, three need an offset. Either read has to
        // use up all 4 bytes, because the next entry follows directly.
        const int64_t value = inEntry ? stream_->ReadPaddedValue(typeSize) : stream_->ReadDWord();
        LogFmt(TLogLevel::Debug, "%d/%d, level %d, tag %d, type %d (%s%s), count %d, value/ofs %d, tagsz %d, filesize %d",
               j, n, level, tag, type, typeNames[type], inEntry ? "" : "/ofs", count, value, entrySize, fileSize);
        handleTag(level, tag, typeSize, count, entrySize, value, parentTag);
        // Data of unknown tags are the file's bytes as well.
        if (!inEntry && entrySize <= maxStreamSize) dataEnd = std::max(dataEnd, value + entrySize);
    }
    Log(TLogLevel::Debug, "------------------");
    // The offset of the next directory follows the last entry, 12 bytes for each; the absolute
    // seek finds it wherever the entries left the stream.
    if (stream_->Seek(entriesStart + 12 * int64_t{n}, TSeekOrigin::Beginning) != entriesStart + 12 * int64_t{n})
        return 0;
    return stream_->ReadDWord();
}

// Adds the uncompressed size of the page just read. Pages without a size or with implausible
// sample values add nothing.
void TTiffStreamAnalyser::addPageSize()
{
    if (imageWidth == 0 || imageLength == 0 || samplesPerPixel < 1 || samplesPerPixel > 5 || bitsPerSample < 1 ||
        bitsPerSample > 32)
        return;
    // In floating point: the product of four 32-bit fields may pass 64 bits.
    // Tiles cover the picture in whole tiles.
    const auto padded = [](uint32_t side, uint32_t tile) {
        const auto length = static_cast<double>(side);
        // Rounds up to whole tiles: a side of 1000 with tiles of 256 needs 4 and counts as 1024. A
        // tile of 0 means the page has none.
        return tile == 0 ? length : std::ceil(length / tile) * tile;
    };
    const double size =
        padded(imageLength, tileLength) * padded(imageWidth, tileWidth) * samplesPerPixel * bitsPerSample / 8;
    LogFmt(TLogLevel::Debug, "page size=%.0f; w=%d, l=%d, spp=%d, bps=%d", size, imageWidth, imageLength,
           samplesPerPixel, bitsPerSample);
    calcImageSize += size;
}

bool TTiffStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    TByteOrderGuard order(stream, true);
    stream_ = &stream;
    // Must be taken before readHeader moves the stream, as all seeks build on it.
    headerStart_ = stream.position();
    if (!readHeader(stream)) return false;
    scratch_.resize(scratchSize);
    noSize = false;
    dataEnd = 0;
    maker.clear();
    totalTagCounter = 0;
    // The pages of a picture are a chain of directories; the count and the
    // tag cap end a chain that loops.
    calcImageSize = 0;
    compressed = false;
    int64_t page = firstIFD;
    for (int32_t pages = 0; page != 0 && pages < maxPages; ++pages) {
        // Cleared for each page, so that a directory without a size does not count the previous
        // one again. Bits and samples carry over.
        imageWidth = imageLength = tileWidth = tileLength = 0;
        page = readIFD(0, page, 0);
        addPageSize();
    }
    // Tested only after the walk, because another magic is accepted for Olympus and the maker
    // comes from the directories.
    if (magic != 42 && magic != 85 && !startsWith(maker, "olympus")) {
        Log(TLogLevel::Debug, "bad TIFF magic");
        return false;
    }
    if (noSize) {
        fileSize = 0;
    } else {
        fileSize = std::max(fileSize, dataEnd);
        // Compressed data of noisy pictures may come out larger than the
        // pixels they hold.
        const double limit = compressed ? 2.0 : 1.2;
        LogFmt(TLogLevel::Info, "fileSize=%d; calcImageSize=%.0f", fileSize, calcImageSize);
        // A page of 1000 by 1000 pixels with 3 bytes each allows 3,600,000 bytes, or 6,000,000 if
        // compressed. Beyond that the size is dropped but the type still stands. With no known
        // pixel size there is nothing to compare.
        if (calcImageSize > 0 && static_cast<double>(fileSize) > limit * calcImageSize) {
            Log(TLogLevel::Error, "fileSize > calcImageSize*limit => filesize=0");
            fileSize = 0;
        }
    }
    result.start = headerStart_;
    // A size of 0 means the end is unknown, and stop and isMinEnd are left as the caller passed
    // them. Otherwise stop is the last byte itself: start 512 and size 1000 give 1511.
    if (fileSize != 0) {
        result.stop = headerStart_ + fileSize - 1;
        result.isMinEnd = mime != "image/tiff";
    }
    result.mimeType = mime;
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createTiffStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TTiffStreamAnalyser>();
}

}  // namespace vestrel
