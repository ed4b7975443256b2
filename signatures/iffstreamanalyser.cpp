// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/iffstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/datastream.h"
#include "signatures/sigmatcher.h"

namespace vestrel {

namespace {
// Each identifier is four characters long, so the space that pads "CAT " is part of the match with
// the four bytes read.
constexpr const char* chunkIds[] = {"FORM", "LIST", "CAT "};
}  // namespace

TIFFStreamAnalyser::TIFFStreamAnalyser()
{
    addMimeType("application/x-aif", "aif", "ico_audio", "Interchange bitmap");
    addMimeType("application/x-iff", "iff", "ico_audio", "Interchange bitmap");
}

void TIFFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    for (const char* id : chunkIds) matcher.addSignature(index, id, 0);
}

bool TIFFStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    // Overwritten on each call, even one that then fails; formType changes only once this
    // identifier has matched.
    chunkId = stream.ReadString(4);
    if (chunkId != chunkIds[0] && chunkId != chunkIds[1] && chunkId != chunkIds[2]) return false;
    // IFF lengths are big-endian. The switch covers just this one read, so little-endian order is
    // back before any return below.
    stream.setLittleEndian(false);
    const int64_t length = stream.ReadDWord();
    stream.setLittleEndian(true);
    formType = stream.ReadString(4);
    std::string mime;
    if (formType == "AIFF")
        mime = "application/x-aif";
    else if (formType == "ILBM")
        mime = "application/x-iff";
    else
        return false;
    // The form holds its type and whole chunks, the first of them named in
    // letters; its length is no more than one file may be.
    const std::string firstId = stream.ReadString(4);
    stream.setLittleEndian(false);
    const int64_t firstSize = stream.ReadDWord();
    stream.setLittleEndian(true);
    // The length leaves out the 8 bytes of identifier and length before it. At least 12 must
    // follow: 4 of form type and 8 of the first chunk's header. That chunk's data has to fit in
    // what remains after those 12.
    if (length < 12 || length > maxStreamSize - 8 || firstId.size() != 4 || firstSize > length - 12) return false;
    // Spaces pass, as identifiers may be padded with them. Bytes above 0x7E fail whether char is
    // signed or not, since a negative value is below 0x20.
    for (const char c : firstId)
        if (c < 0x20 || c > 0x7E) return false;
    result.mimeType = mime;
    result.start = start;
    // The whole file is length + 8 bytes and stop is its last byte: a length of 100 makes 108
    // bytes, ending at start + 107.
    result.stop = start + length + 7;
    result.isMinEnd = false;
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createIFFStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TIFFStreamAnalyser>();
}

}  // namespace vestrel
