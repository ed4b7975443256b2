// SPDX-License-Identifier: GPL-3.0-or-later
// Formats known only by a fixed byte string at a fixed offset: the built-in
// table and the records of the external signature file. A bulk file's end is
// not known; it ends where the next accepted file begins, but no further than
// its kind's files grow, and a PDF at its last "%%EOF" before that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "signatures/bulksignatures.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamanalyser.h"

namespace vestrel {

class TStream;

// One record of the table, and the unit of the external signature file: a
// sync byte 0xCC, four texts each with a 32-bit little-endian length (Ext,
// Mime, sig1, sig2), then ofs1, ofs2 and flags as 16-bit little-endian values.
class TFileSignature {
public:
    static constexpr uint8_t syncByte = 0xCC;
    // What an external record may hold: parts end inside the engine's
    // matcher window and the matcher's part limit.
    static constexpr int32_t maxOffset = 32767;
    static constexpr size_t maxPartLength = TSigMatcher::maxPartLength;
    static constexpr int32_t partWindow = 600;
    static constexpr size_t maxTextLength = 256;
    // flags bit 0: the record may be written.
    static constexpr uint16_t writable = 1;

    TFileSignature() = default;
    TFileSignature(std::string mime, std::string ext, std::string sig1, int16_t ofs1, std::string sig2 = {},
                   int16_t ofs2 = -1);

    // Reads one record at the stream's position; false, with an ERROR line,
    // when no sync byte starts it or a length runs past the data or the
    // limits. Nothing is allocated before its length is checked.
    bool LoadFromStream(TStream* stream);
    // Writes the record when the stream is given and flags has bit 0 set.
    bool SaveToStream(TStream* stream) const;
    // Empty when the record is one the scan can use; otherwise why not.
    std::string refusal() const;
    bool hasSecondPart() const noexcept { return ofs2 != -1; }

    std::string Ext;
    std::string Mime;
    std::string sig1;
    std::string sig2;
    int16_t ofs1 = 0;
    int16_t ofs2 = -1;
    uint16_t flags = 0;
};

// A signature as the log shows it: "       ofs 0: " and its bytes, the
// printable ones as themselves and every other one as "#x" and two hex digits.
std::string SignatureLogText(const std::string& bytes);

class TBulkStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TBulkStreamAnalyser)
public:
    static constexpr size_t maxRecords = 256;
    static constexpr int32_t matchWindow = 1024;

    explicit TBulkStreamAnalyser(std::string signatureFilePath);
    ~TBulkStreamAnalyser() override;

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    bool FindEnd(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
    bool LoadExtFileSignatures();

    const std::vector<std::unique_ptr<TFileSignature>>& records() const noexcept { return records_; }

private:
    bool addRecord(std::unique_ptr<TFileSignature> record);
    static void registerRecord(TSigMatcher& matcher, uint8_t id, const TFileSignature& record);
    // The most bytes a file of the type may take: its kind's bound within
    // maxStreamSize.
    int64_t kindLimit(std::string_view mime) const;

    std::vector<std::unique_ptr<TFileSignature>> records_;
    // The kind of each record's type, or nil.
    std::vector<const TBulkKind*> kinds_;
    TSigMatcher ownMatcher_;
    std::string signatureFilePath_;
};

}  // namespace vestrel
