// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/bulkstreamanalyser.h"

#include <algorithm>
#include <cstdio>

#include "core/byteorder.h"
#include "core/files.h"
#include "signatures/analysertable.h"
#include "signatures/bulksignatures.h"
#include "signatures/datastream.h"
#include "signatures/textextent.h"

namespace vestrel {

namespace {

bool isPrintableAscii(const std::string& text)
{
    for (const char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

bool isDotName(const std::string& text)
{
    return text == "." || text == "..";
}

// A 32-bit length followed by that many bytes, checked against the bytes
// left and the limit before anything is allocated.
bool readText(TStream& stream, int64_t size, size_t limit, std::string& text, const char* field)
{
    uint8_t lengthBytes[4];
    if (stream.Read(lengthBytes, 4) < 4) {
        LogFmt(TLogLevel::Error, "TFileSignature.LoadFromStream: %s length cut off by the file end", field);
        return false;
    }
    const auto length = static_cast<int32_t>(LE32(lengthBytes));
    text.clear();
    if (length <= 0) return true;
    const int64_t left = size - stream.GetPosition();
    if (static_cast<size_t>(length) > limit || length > left) {
        LogFmt(TLogLevel::Error, "TFileSignature.LoadFromStream: %s length %d beyond the limit %d or the %d bytes left",
               field, length, limit, left);
        return false;
    }
    text.resize(static_cast<size_t>(length));
    return stream.Read(text.data(), length) == length;
}

constexpr std::string_view pdfMime = "document/pdf";
constexpr std::string_view pdfEndMarker = "%%EOF";
// How far a PDF's end is looked for when it is found; a larger one, or one
// without an end marker, ends at the next file found.
constexpr int64_t pdfSearchReach = int64_t{256} << 20;

// The last byte of the line whose last text byte is at end: its \r, \n or
// \r\n when they follow, as far as stop.
int64_t withLineEnd(TComfortDataStream& stream, int64_t end, int64_t stop)
{
    uint8_t after[2] = {0, 0};
    const int64_t left = std::min<int64_t>(2, stop - end);
    if (left > 0 && stream.Seek(end + 1, TSeekOrigin::Beginning) == end + 1 &&
        stream.Read(after, static_cast<int32_t>(left)) == left) {
        if (after[0] == '\r') {
            ++end;
            if (left == 2 && after[1] == '\n') ++end;
        } else if (after[0] == '\n') {
            ++end;
        }
    }
    return end;
}

// Whether the bytes at the stream's position, after blanks and line ends,
// go on with the body of a PDF: an object ("12 0 obj") or a cross-reference
// table, as an incremental update or the rest of a linearized file does.
bool pdfBodyFollows(TComfortDataStream& stream)
{
    constexpr int32_t window = 64;
    const int64_t left = std::min<int64_t>(window, stream.GetSize() - stream.position());
    if (left <= 0) return false;
    const uint8_t* bytes = stream.getData(static_cast<int32_t>(left));
    if (!bytes) return false;
    const std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(left));
    const size_t first = text.find_first_not_of(" \t\r\n\f");
    if (first == std::string_view::npos) return false;
    const std::string_view rest = text.substr(first);
    if (rest.substr(0, 4) == "xref") return true;
    // Two numbers and "obj".
    size_t at = 0;
    for (int number = 0; number < 2; ++number) {
        const size_t digits = rest.find_first_not_of("0123456789", at);
        if (digits == at || digits == std::string_view::npos || rest[digits] != ' ') return false;
        at = rest.find_first_not_of(' ', digits);
        if (at == std::string_view::npos) return false;
    }
    return rest.substr(at, 3) == "obj";
}

// The last byte of a PDF that starts at start: the line of the last "%%EOF"
// that no more body follows, within reach bytes; -1 when there is none. A
// file found inside the PDF (a picture it holds) then does not end it.
int64_t pdfEnd(TComfortDataStream& stream, std::string_view marker, int64_t start, int64_t reach)
{
    int64_t end = -1;
    if (stream.Seek(start, TSeekOrigin::Beginning) != start) return -1;
    while (stream.searchString(marker, reach - (stream.position() - start))) {
        end = withLineEnd(stream, stream.position() + static_cast<int64_t>(marker.size()) - 1,
                          std::min(stream.GetSize(), start + reach) - 1);
        if (stream.Seek(end + 1, TSeekOrigin::Beginning) != end + 1 || !pdfBodyFollows(stream)) break;
    }
    return end;
}

// The last byte of the line that holds the last marker in [start, stop]
// (the marker and its \r, \n or \r\n), or -1 when there is none. The range
// is read backwards, one chunk at a time.
int64_t lastLineEndAfter(TComfortDataStream& stream, std::string_view marker, int64_t start, int64_t stop)
{
    constexpr int64_t chunk = 65536;
    const auto width = static_cast<int64_t>(marker.size());
    int64_t chunkEnd = stop + 1;
    while (chunkEnd - start >= width) {
        const int64_t chunkStart = std::max(start, chunkEnd - chunk);
        const auto count = static_cast<int32_t>(chunkEnd - chunkStart);
        if (stream.Seek(chunkStart, TSeekOrigin::Beginning) != chunkStart) return -1;
        const uint8_t* data = stream.getData(count);
        if (!data) return -1;
        const size_t hit = std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(count)).rfind(marker);
        if (hit != std::string_view::npos)
            return withLineEnd(stream, chunkStart + static_cast<int64_t>(hit) + width - 1, stop);
        if (chunkStart == start) break;
        // The next chunk overlaps this one by a marker's width less one, so a
        // marker across the seam is seen.
        chunkEnd = chunkStart + width - 1;
    }
    return -1;
}

constexpr std::string_view tarMime = "application/x-tar";
// tar writes its archives in blocks of 20 records by default, the last one
// filled with zeros after the two zero records that end the archive.
constexpr int64_t tarBlockSize = 20 * int64_t{tarRecordSize};

bool isZeroRecord(const uint8_t* record)
{
    return std::all_of(record, record + tarRecordSize, [](uint8_t b) { return b == 0; });
}

// The last byte of the tar archive at start, found by walking from header to
// header over each member's data, no further than reach bytes: the end of
// its last block of records where the zero records that end it are there,
// else the end of its last member (the archive's end was overwritten), or
// reach where a member runs on past it. -1 where the first header's checksum
// does not hold: the archive's end is then not known.
int64_t tarEnd(TComfortDataStream& stream, int64_t start, int64_t reach)
{
    const int64_t limit = std::min(stream.GetSize() - start, reach);
    const auto recordSize = static_cast<int64_t>(tarRecordSize);
    int64_t at = 0;
    while (at + recordSize <= limit) {
        if (stream.Seek(start + at, TSeekOrigin::Beginning) != start + at) return -1;
        const uint8_t* record = stream.getData(static_cast<int32_t>(recordSize));
        if (!record) return -1;
        if (at > 0 && isZeroRecord(record)) {
            // The zeros that fill the block that holds the two end records
            // are the archive's own.
            const int64_t blockEnd =
                std::min(limit, (at + 2 * recordSize + tarBlockSize - 1) / tarBlockSize * tarBlockSize);
            at += recordSize;
            while (at + recordSize <= blockEnd && stream.Seek(start + at, TSeekOrigin::Beginning) == start + at &&
                   (record = stream.getData(static_cast<int32_t>(recordSize))) && isZeroRecord(record))
                at += recordSize;
            return start + at - 1;
        }
        const int64_t data = TarChecksumHolds(record, tarRecordSize) ? TarMemberDataSize(record, tarRecordSize) : -1;
        if (data < 0) return at > 0 ? start + at - 1 : -1;
        const int64_t records = data / recordSize + (data % recordSize != 0);
        if (records >= (limit - at) / recordSize) return start + limit - 1;
        at += (records + 1) * recordSize;
    }
    return at > 0 ? start + std::min(at, limit) - 1 : -1;
}

}  // namespace

std::string SignatureLogText(const std::string& bytes)
{
    std::string text = "       ofs 0: ";
    for (const char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        if (b >= 32 && b <= 125) {
            text += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "#x%02X", b);
            text += hex;
        }
    }
    return text;
}

// ---- TFileSignature -----------------------------------------------------------------------------

TFileSignature::TFileSignature(std::string mime, std::string ext, std::string firstPart, int16_t firstOffset,
                               std::string secondPart, int16_t secondOffset)
    : Ext(std::move(ext)), Mime(std::move(mime)), sig1(std::move(firstPart)), sig2(std::move(secondPart)),
      ofs1(firstOffset), ofs2(secondOffset)
{
}

bool TFileSignature::LoadFromStream(TStream* stream)
{
    if (!stream) return false;
    uint8_t sync = 0;
    if (stream->Read(&sync, 1) < 1 || sync != syncByte) {
        LogFmt(TLogLevel::Error, "TFileSignature.LoadFromStream: Sync byte $CC at stream pos %d not found.",
               stream->GetPosition());
        return false;
    }
    const int64_t size = stream->GetSize();
    if (!readText(*stream, size, maxTextLength, Ext, "Ext") || !readText(*stream, size, maxTextLength, Mime, "Mime") ||
        !readText(*stream, size, maxPartLength, sig1, "sig1") || !readText(*stream, size, maxPartLength, sig2, "sig2"))
        return false;
    uint8_t tail[6];
    if (stream->Read(tail, 6) < 6) {
        Log(TLogLevel::Error, "TFileSignature.LoadFromStream: offsets and flags cut off by the file end");
        return false;
    }
    ofs1 = static_cast<int16_t>(LE16(tail));
    ofs2 = static_cast<int16_t>(LE16(tail + 2));
    flags = LE16(tail + 4);
    return true;
}

bool TFileSignature::SaveToStream(TStream* stream) const
{
    if (!stream || !(flags & writable)) return false;
    std::string bytes(1, static_cast<char>(syncByte));
    const auto putText = [&bytes](const std::string& text) {
        uint8_t length[4];
        PutLE32(length, static_cast<uint32_t>(text.size()));
        bytes.append(reinterpret_cast<const char*>(length), 4);
        bytes += text;
    };
    putText(Ext);
    putText(Mime);
    putText(sig1);
    putText(sig2);
    uint8_t tail[6];
    PutLE16(tail, static_cast<uint16_t>(ofs1));
    PutLE16(tail + 2, static_cast<uint16_t>(ofs2));
    PutLE16(tail + 4, flags);
    bytes.append(reinterpret_cast<const char*>(tail), 6);
    return stream->Write(bytes.data(), static_cast<int32_t>(bytes.size())) == static_cast<int32_t>(bytes.size());
}

std::string TFileSignature::refusal() const
{
    // The type and extension become folder and file names of found files.
    if (!isPrintableAscii(Ext) || Ext.find_first_of("/\\") != std::string::npos || isDotName(Ext))
        return "extension is not one printable name";
    const size_t slash = Mime.find('/');
    if (!isPrintableAscii(Mime) || slash == std::string::npos || slash == 0 || slash + 1 == Mime.size() ||
        Mime.find('/', slash + 1) != std::string::npos || Mime.find('\\') != std::string::npos ||
        isDotName(Mime.substr(0, slash)) || isDotName(Mime.substr(slash + 1)))
        return "MIME type is not two printable names around one \"/\"";
    if (sig1.empty()) return "no first signature";
    if (ofs1 < 0 || ofs1 + static_cast<int32_t>(sig1.size()) > partWindow)
        return "first signature does not lie within the first 600 bytes";
    if (hasSecondPart() && (sig2.empty() || ofs2 < 0 || ofs2 + static_cast<int32_t>(sig2.size()) > partWindow))
        return "second signature does not lie within the first 600 bytes";
    return {};
}

// ---- TBulkStreamAnalyser ------------------------------------------------------------------------

TBulkStreamAnalyser::TBulkStreamAnalyser(std::string signatureFilePath)
    : signatureFilePath_(std::move(signatureFilePath))
{
    records_.reserve(maxRecords);
    for (const TBulkSignatureRow& row : bulkSignatureRows)
        addRecord(std::make_unique<TFileSignature>(std::string(row.mime), std::string(row.ext),
                                                   std::string(row.bytes), row.offset));
    for (const TBulkTwoPartRow& row : bulkTwoPartRows)
        addRecord(std::make_unique<TFileSignature>(std::string(row.mime), std::string(row.ext), std::string(row.sig1),
                                                   row.ofs1, std::string(row.sig2), row.ofs2));
    LoadExtFileSignatures();
    for (const auto& record : records_) addMimeType(record->Mime, record->Ext, "ico_photoicon", "Bulk format: " + record->Ext);
    ownMatcher_.prepare();
}

TBulkStreamAnalyser::~TBulkStreamAnalyser() = default;

void TBulkStreamAnalyser::registerRecord(TSigMatcher& matcher, uint8_t id, const TFileSignature& record)
{
    if (record.hasSecondPart())
        matcher.addSignatureParts(id, {record.sig1, record.sig2}, {record.ofs1, record.ofs2});
    else
        matcher.addSignatureParts(id, {record.sig1}, {record.ofs1});
}

bool TBulkStreamAnalyser::addRecord(std::unique_ptr<TFileSignature> record)
{
    if (records_.size() >= maxRecords) return false;
    registerRecord(ownMatcher_, static_cast<uint8_t>(records_.size()), *record);
    kinds_.push_back(FindBulkKind(record->Mime));
    records_.push_back(std::move(record));
    return true;
}

bool TBulkStreamAnalyser::LoadExtFileSignatures()
{
    LogFmt(TLogLevel::Info, "TBulkStreamAnalyser.LoadExtFileSignatures: %s", signatureFilePath_);
    if (signatureFilePath_.empty()) {
        Log(TLogLevel::Warning, "No external signature filename defined.");
        return false;
    }
    bool complete = false;
    try {
        TFileStreamUNC file(signatureFilePath_, fmOpenRead);
        const int64_t size = file.GetSize();
        int64_t position = 0;
        while (position < size) {
            LogFmt(TLogLevel::Info, "Processing entry at pos=%d ", position);
            auto record = std::make_unique<TFileSignature>();
            const bool read = record->LoadFromStream(&file);
            const std::string why = read ? record->refusal() : "unreadable record";
            const auto fields = [&](const char* text, TLogLevel level) {
                LogFmt(level, text, record->Ext, record->Mime, record->flags, SignatureLogText(record->sig1),
                       record->ofs1, SignatureLogText(record->sig2), record->ofs2);
            };
            if (read && why.empty() && records_.size() < maxRecords) {
                fields("Adding external signature: %s, %s, %d, sig1: %s @ofs=%d, sig2: %s @ofs=%d", TLogLevel::Info);
                addRecord(std::move(record));
            } else {
                fields("External signature invalid: %s, %s, %d, sig1: %s @ofs=%d, sig2: %s @ofs=%d",
                       TLogLevel::Error);
                LogFmt(TLogLevel::Error, "External signature refused: %s",
                       why.empty() ? "no room for more records" : why);
            }
            // A record that could not be read has used only its sync byte:
            // reading goes on at the next byte.
            position = read ? file.GetPosition() : position + 1;
            if (file.Seek(position, TSeekOrigin::Beginning) != position) break;
        }
        complete = position >= size;
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TBulkStreamAnalyser.LoadExtFileSignatures: Exception %s occured loading %s", e.what(),
               signatureFilePath_);
    }
    Log(TLogLevel::Info, "TBulkStreamAnalyser.LoadExtFileSignatures: done");
    return complete;
}

void TBulkStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    // The engine's matcher is shared by all analysers: records beyond its
    // room are refused there, and the scan does not propose them.
    for (size_t i = 0; i < records_.size(); ++i) {
        if (matcher.signatureCount() >= TSigMatcher::maxSignatures) {
            LogFmt(TLogLevel::Error, "TBulkStreamAnalyser: no room in the signature matcher for %d records from %s on",
                   records_.size() - i, records_[i]->Mime);
            return;
        }
        registerRecord(matcher, index, *records_[i]);
    }
}

bool TBulkStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    // The disk's last bytes are matched on the shorter window that is left.
    const int64_t available = std::min<int64_t>(matchWindow, stream.GetSize() - start);
    if (available <= 0) return false;
    const uint8_t* window = stream.getData(static_cast<int32_t>(available));
    if (!window) return false;
    TAnalyserSet hits;
    ownMatcher_.match(window, static_cast<size_t>(available), hits);
    size_t winner = records_.size();
    for (size_t i = 0; i < records_.size(); ++i) {
        if (!hits.test(i)) continue;
        const TBulkKind* kind = kinds_[i];
        if (kind && kind->check && !kind->check(window, static_cast<size_t>(available))) continue;
        winner = i;
        break;
    }
    if (winner == records_.size()) return false;
    result.mimeType = records_[winner]->Mime;
    result.start = start;
    result.isMinEnd = true;
    result.analyser = this;
    const TBulkKind* kind = kinds_[winner];
    const int64_t stated = kind && kind->statedSize ? kind->statedSize(window, static_cast<size_t>(available)) : 0;
    if (stated > 0 && stated <= kindLimit(result.mimeType)) {
        result.stop = start + stated - 1;
        result.isMinEnd = false;
    } else if (kind && kind->isText) {
        const TFileSignature& record = *records_[winner];
        int64_t signatureEnd = record.ofs1 + static_cast<int64_t>(record.sig1.size());
        if (record.hasSecondPart())
            signatureEnd = std::max<int64_t>(signatureEnd, record.ofs2 + static_cast<int64_t>(record.sig2.size()));
        const TTextExtent text = MeasureText(stream, start, kindLimit(result.mimeType));
        // A signature that the text does not hold is no text of this kind
        // (a binary variant of it): that keeps its open end.
        if (text.length >= signatureEnd) {
            result.stop = start + text.length - 1;
            result.isMinEnd = false;
            result.endsWithText = true;
        }
    } else if (result.mimeType == tarMime) {
        const int64_t end = tarEnd(stream, start, kindLimit(result.mimeType));
        if (end > start) {
            result.stop = end;
            result.isMinEnd = false;
        }
    } else if (result.mimeType == pdfMime) {
        const int64_t end = pdfEnd(stream, pdfEndMarker, start, std::min(pdfSearchReach, kindLimit(result.mimeType)));
        if (end > start) {
            result.stop = end;
            result.isMinEnd = false;
        }
    }
    return true;
}

int64_t TBulkStreamAnalyser::kindLimit(std::string_view mime) const
{
    const TBulkKind* kind = FindBulkKind(mime);
    const int64_t kindMax = kind ? kind->maxSize : defaultBulkMaxSize;
    return kindMax > 0 ? std::min(kindMax, maxStreamSize) : maxStreamSize;
}

bool TBulkStreamAnalyser::FindEnd(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t limit = kindLimit(result.mimeType);
    if (limit > 0 && result.getSize() > limit) {
        LogFmt(TLogLevel::Debug, "%s at %d: open end cut to %d bytes", result.mimeType, result.start, limit);
        result.setSize(limit);
    }
    // Incremental updates append more "%%EOF": the last one ends the file.
    if (result.mimeType == pdfMime) {
        const int64_t end = lastLineEndAfter(stream, pdfEndMarker, result.start, result.stop);
        if (end >= 0) result.stop = end;
    }
    return true;
}

std::unique_ptr<TStreamAnalyser> createBulkStreamAnalyser(const TStreamAnalyserContext& context)
{
    return std::make_unique<TBulkStreamAnalyser>(context.signatureFilePath);
}

}  // namespace vestrel
