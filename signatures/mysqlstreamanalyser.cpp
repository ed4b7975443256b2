// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/mysqlstreamanalyser.h"

#include "core/byteorder.h"
#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// Recognises a MySQL table form and works out its size from the lengths stored in it. Detect
// consumes the two magic bytes and passes the stream on to ReadForm, which checks fixed header
// values, the storage engine's name and the field section in turn. ReadForm returns the size or
// -1, and Detect turns a size into the result's range.
constexpr int32_t headerSize = 64;
constexpr int32_t fieldsHeaderSize = 20;

// The form's size from its sections, -1 when the bytes are no form.
int64_t ReadForm(TComfortDataStream& stream, int64_t start)
{
    Log(TLogLevel::Debug, "MySQL forms file found!");
    // Detect has already read the first two bytes; filling them in keeps the indexes into header
    // equal to offsets in the file.
    uint8_t header[headerSize] = {0xFE, 0x01};
    if (stream.Read(header + 2, headerSize - 2) != headerSize - 2) return -1;
    const uint16_t ioSize = LE16(header + 6);
    const uint16_t recLength = LE16(header + 16);
    const uint32_t keyLength = LE32(header + 47);
    LogFmt(TLogLevel::Debug, "MySQL Form Version   = %d", header[2]);
    LogFmt(TLogLevel::Debug, "MySQL DB Type        = %d", header[3]);
    LogFmt(TLogLevel::Debug, "MySQL io_size        = %d", ioSize);
    LogFmt(TLogLevel::Debug, "MySQL tmp_key_length = %d", LE16(header + 14));
    LogFmt(TLogLevel::Debug, "MySQL rec_length     = %d", recLength);
    LogFmt(TLogLevel::Debug, "MySQL key_info_len   = %d", LE16(header + 28));
    LogFmt(TLogLevel::Debug, "MySQL key_length     = %d", keyLength);
    LogFmt(TLogLevel::Debug, "MySQL extra          = %d", LE32(header + 55));
    // Checked before the first seek, so that lengths taken from unrelated data do not steer the
    // stream.
    if (header[4] != 3 || header[5] != 0 || header[26] != 0 || header[27] != 2 || header[32] != 0 ||
        header[33] != 5 || header[39] != 0 || LE32(header + 41) != 0 || LE16(header + 45) != 0)
        return -1;

    // The engine name lies behind the key and record sections: an ioSize of 4096, keyLength of
    // 1024 and recLength of 100 put it at 5224.
    if (!SeekTo(stream, start + ioSize + keyLength + recLength + 4)) return -1;
    // Both accepted names have six characters, so one read of fixed length serves for either.
    const std::string driver = stream.ReadString(6);
    LogFmt(TLogLevel::Debug, "MySQL Database Driver= %s", driver);
    if (driver != "MyISAM" && driver != "InnoDB") return -1;

    uint8_t fields[fieldsHeaderSize];
    if (!SeekTo(stream, start + 2 * int64_t{ioSize} + 256) ||
        stream.Read(fields, fieldsHeaderSize) != fieldsHeaderSize || LE16(fields) != 1)
        return -1;
    const uint16_t fieldCount = LE16(fields + 2);
    const uint16_t extraLength = LE16(fields + 18);
    if (!SeekTo(stream, start + 2 * int64_t{ioSize} + 338)) return -1;
    int64_t names = 0;
    for (uint16_t i = 0; i < fieldCount; ++i) {
        const uint8_t length = stream.ReadByte();
        // An entry takes its length byte, length more bytes and two others, so a length of 3 uses
        // six bytes in all.
        if (!SkipBytes(stream, length + 2)) return -1;
        names += length;
    }
    // Behind the entries the form holds 17 bytes per field, the summed lengths once more and the
    // extra part. With ioSize 4096 the entries start at 8530; lengths 3 and 5 bring the stream to
    // 8544, and 34 + 8 + an extraLength of 10 make 8596.
    return (stream.position() - start) + 17 * int64_t{fieldCount} + names + extraLength;
}
}  // namespace

TMySQLStreamAnalyser::TMySQLStreamAnalyser()
{
    addMimeType("application/x-mysql-frm", "frm", "ico_access", "MySQL form");
    addMimeType("application/x-mysql", "myd", "ico_access", "MySQL DB");
}

void TMySQLStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, "\xFE\x01", 0);
}

bool TMySQLStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (stream.ReadByte() != 0xFE || stream.ReadByte() != 0x01) return false;
    const int64_t size = ReadForm(stream, start);
    if (size < 0) return false;
    result.start = start;
    result.mimeType = "application/x-mysql-frm";
    result.isMinEnd = size == 0;
    result.stop = size > 0 ? start + size - 1 : 0;
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createMySQLStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TMySQLStreamAnalyser>();
}

}  // namespace vestrel
