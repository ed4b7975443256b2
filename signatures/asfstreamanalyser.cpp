// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/asfstreamanalyser.h"

#include <cstring>

#include "core/byteorder.h"
#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {

using TGuid = uint8_t[16];

// GUIDs in their stored layout: the first three groups little-endian.
constexpr TGuid headerObject = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr TGuid headerObject2 = {0xD1, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11,
                                 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE};
constexpr TGuid dataObject = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                              0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr TGuid filePropertiesObject = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                        0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr TGuid indexObjects[] = {
    {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11, 0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB},
    {0xD3, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11, 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE},
    {0xF8, 0x03, 0xB1, 0xFE, 0xAD, 0x12, 0x64, 0x4C, 0x84, 0x0F, 0x2A, 0x1D, 0x2F, 0x7A, 0xD4, 0x8C},
    {0xD0, 0x3F, 0xB7, 0x3C, 0x4A, 0x0C, 0x03, 0x48, 0x95, 0x3D, 0xED, 0xF7, 0xB6, 0x22, 0x8F, 0x3C},
};

std::string_view AsText(const TGuid& guid) { return {reinterpret_cast<const char*>(guid), 16}; }

// Reads one object's GUID and size and skips its body; with a wanted GUID
// the object must be of that kind.
bool ReadObject(TComfortDataStream& stream, uint8_t (&guid)[16], const TGuid* wanted)
{
    uint8_t header[24];
    if (stream.Read(header, 24) != 24) return false;
    std::memcpy(guid, header, 16);
    const uint64_t size = LE64(header + 16);
    if (size <= 24 || size > static_cast<uint64_t>(INT64_MAX)) return false;
    if (wanted && std::memcmp(guid, *wanted, 16) != 0) return false;
    return SkipBytes(stream, static_cast<int64_t>(size - 24));
}

// What the file properties state: the file's size and that of each data
// packet (0 where they are not stated, as in a broadcast stream).
struct TFileProperties {
    int64_t fileSize = 0;
    int64_t packetSize = 0;
};

// Reads the file properties among the header's objects; the stream stands
// at the header object's start and is left anywhere inside it.
TFileProperties ReadFileProperties(TComfortDataStream& stream, int64_t headerEnd)
{
    constexpr int64_t firstObject = 30;
    constexpr uint32_t broadcast = 1;
    TFileProperties found;
    if (!SkipBytes(stream, firstObject)) return found;
    // Each object moves on by more than its 24-byte header.
    while (stream.position() + 24 <= headerEnd) {
        const int64_t at = stream.position();
        uint8_t head[24];
        if (stream.Read(head, 24) != 24) break;
        const uint64_t size = LE64(head + 16);
        if (size <= 24 || size > static_cast<uint64_t>(headerEnd - at)) break;
        if (std::memcmp(head, filePropertiesObject, 16) == 0 && size >= 104) {
            uint8_t body[80];
            if (stream.Read(body, 80) != 80) break;
            const uint64_t fileSize = LE64(body + 16);
            const uint32_t flags = LE32(body + 64);
            const uint32_t minPacket = LE32(body + 68);
            const uint32_t maxPacket = LE32(body + 72);
            if (!(flags & broadcast) && fileSize <= static_cast<uint64_t>(INT64_MAX))
                found.fileSize = static_cast<int64_t>(fileSize);
            if (minPacket == maxPacket) found.packetSize = minPacket;
            break;
        }
        if (!SeekTo(stream, at + static_cast<int64_t>(size))) break;
    }
    return found;
}

// The number of the data object's first packets, of the stated size, that
// begin as the first one does: with the same error-correction flags, which
// writers set alike in every packet. The packets are laid one after the
// other from the stream's position; without error-correction data in the
// first one, every packet counts.
int64_t PacketsThatHold(TComfortDataStream& stream, int64_t packetSize, int64_t end)
{
    constexpr uint8_t errorCorrectionPresent = 0x80;
    const int64_t first = stream.position();
    const uint8_t lead = stream.ReadByte();
    if (!(lead & errorCorrectionPresent)) return (end - first) / packetSize;
    int64_t packets = 0;
    // Each step moves on by one packet and ends at the data object's end.
    for (int64_t at = first; at + packetSize <= end; at += packetSize, ++packets) {
        if (!SeekTo(stream, at) || stream.ReadByte() != lead) break;
    }
    return packets;
}

}  // namespace

TASFStreamAnalyser::TASFStreamAnalyser()
{
    addMimeType("video/x-ms-asf", "asf", "ico_audio", "Microsoft ASF streaming container format");
}

void TASFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, AsText(headerObject), 0);
    matcher.addSignature(index, AsText(headerObject2), 0);
}

bool TASFStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchString(AsText(headerObject))) {
        if (!SeekTo(stream, start) || !stream.matchString(AsText(headerObject2))) return false;
    }
    if (!SeekTo(stream, start)) return false;
    uint8_t guid[16];
    if (!ReadObject(stream, guid, nullptr)) return false;
    const int64_t headerEnd = stream.position();
    if (!SeekTo(stream, start)) return false;
    const TFileProperties properties = ReadFileProperties(stream, headerEnd);
    if (!SeekTo(stream, headerEnd) || !ReadObject(stream, guid, &dataObject)) return false;
    int64_t lastEnd = stream.position();
    // The data object's packets follow its 50-byte header; where one does
    // not begin as the first, the file breaks off after the packet before.
    constexpr int64_t dataHeader = 50;
    if (properties.packetSize > 0 && SeekTo(stream, headerEnd + dataHeader)) {
        const int64_t held = PacketsThatHold(stream, properties.packetSize, lastEnd);
        const int64_t heldEnd = headerEnd + dataHeader + held * properties.packetSize;
        if (held == 0) return false;
        if (lastEnd - heldEnd >= properties.packetSize) {
            result.start = start;
            result.mimeType = "video/x-ms-asf";
            result.analyser = this;
            EndDamaged(result, heldEnd - 1);
            return true;
        }
    }
    if (!SeekTo(stream, lastEnd)) return false;
    // Each object read moves on by more than its 24-byte header.
    while (ReadObject(stream, guid, nullptr)) {
        bool isIndex = false;
        for (const TGuid& index : indexObjects) isIndex = isIndex || std::memcmp(guid, index, 16) == 0;
        if (!isIndex) break;
        lastEnd = stream.position();
    }
    result.start = start;
    result.mimeType = "video/x-ms-asf";
    result.isMinEnd = false;
    result.stop = lastEnd - 1;
    // Objects that end before the size the header states: the rest broke off.
    if (lastEnd - start < properties.fileSize) EndDamaged(result, lastEnd - 1);
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createASFStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TASFStreamAnalyser>();
}

}  // namespace vestrel
