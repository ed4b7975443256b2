// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/mrwstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// Computes the length of a Minolta RAW file from its header, without looking for an end mark.
// Detect reads the fields in file order, each read bringing the stream to the next field, and
// gives up at the first that does not fit. The image data is taken to run from the data offset to
// the end of the file.
const std::vector<uint8_t> mrwMagic = {0x00, 0x4D, 0x52, 0x4D};
const std::vector<uint8_t> prdMagic = {0x00, 0x50, 0x52, 0x44};
}  // namespace

TMRWStreamAnalyser::TMRWStreamAnalyser()
{
    addMimeType("image/mrw", "mrw", "ico_minolta", "Minolta RAW");
}

void TMRWStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignatureParts(index, {std::string("\0MRM", 4), std::string("\0PRD", 4)}, {0, 8});
}

bool TMRWStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchBytes(mrwMagic)) return false;
    TByteOrderGuard bigEndian(stream, false);
    // The stored length leaves out the magic and itself, eight bytes together: 504 gives offset
    // 512, which passes the multiple-of-512 check below.
    const int64_t dataOffset = int64_t{stream.ReadDWord()} + 8;
    if (!stream.matchBytes(prdMagic)) return false;
    stream.ReadDWord();
    uint8_t version[8];
    if (stream.Read(version, 8) < 8 || dataOffset % 512 != 0) return false;
    const int64_t height = stream.ReadWord();
    const int64_t width = stream.ReadWord();
    stream.ReadWord();
    stream.ReadWord();
    const int64_t bits = stream.ReadByte();
    if (height == 0 || width == 0 || (bits != 8 && bits != 12 && bits != 16)) return false;
    // Rounded up to whole bytes: 3 by 3 pixels of 12 bits are 108 bits, and (108 + 7) / 8 = 14.
    // The 64-bit operands keep large dimensions from overflowing.
    const int64_t imageSize = (height * width * bits + 7) / 8;
    if (dataOffset + imageSize > maxStreamSize) return false;
    result.mimeType = "image/mrw";
    result.start = start;
    result.stop = start + dataOffset + imageSize - 1;
    result.isMinEnd = false;
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "mimeType: %s", result.mimeType);
    return true;
}

std::unique_ptr<TStreamAnalyser> createMRWStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TMRWStreamAnalyser>();
}

}  // namespace vestrel
