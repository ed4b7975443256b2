// SPDX-License-Identifier: GPL-3.0-or-later
// The interface of the signature scan's format analysers. Each analyser
// declares the MIME types it reports, registers the byte strings by which
// the signature matcher proposes it for a block, tests whether a file of its
// format starts at a disk position (Detect) and may settle the file's end
// once the scan knows where the next file begins (FindEnd).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/baseobject.h"

namespace vestrel {

class TComfortDataStream;
class TExtIndirectSkips;
class TSigMatcher;
class TStreamAnalyser;
class TTextKindAnswer;

class TMimeEntry final : public TBaseObject {
    VESTREL_FINAL_CLASS(TMimeEntry)
public:
    TMimeEntry(std::string mime, std::string ext, std::string icon, std::string descr)
        : Mime(std::move(mime)), Ext(std::move(ext)), Icon(std::move(icon)), Descr(std::move(descr))
    {
    }
    void dump() const;

    const std::string Mime;
    const std::string Ext;
    const std::string Icon;
    const std::string Descr;
};

// A file found on the disk: absolute byte offsets of its first and its last
// byte (inclusive); a stop of 0 is an end still open.
class TAnalyseResult final : public TBaseObject {
    VESTREL_FINAL_CLASS(TAnalyseResult)
public:
    int64_t getSize() const noexcept { return stop - start + 1; }
    void setSize(int64_t size) noexcept { stop = start + size - 1; }
    void clear();

    std::string mimeType;
    int64_t start = 0;
    int64_t stop = 0;
    // stop is only a lower bound of the end.
    bool isMinEnd = false;
    // The file's own structure breaks off: it is kept up to lastGoodByte at
    // most, and saved as damaged.
    bool damaged = false;
    int64_t lastGoodByte = 0;
    // The end is where a text ends (textextent.h): a file of another format
    // that starts on a block inside it ends it there.
    bool endsWithText = false;
    TStreamAnalyser* analyser = nullptr;  // not owned
    // A text's kind, asked beside the scan: once known, a kind not empty
    // is the file's type in place of mimeType, which then names the text's
    // character set.
    std::shared_ptr<const TTextKindAnswer> laterKind;
    // On an ext2/3 volume: the blocks of block numbers the file's bytes go
    // around. start and stop count the file's own bytes from its start.
    std::shared_ptr<TExtIndirectSkips> skips;
};

class TStreamAnalyser : public TBaseObject {
    VESTREL_CLASS(TStreamAnalyser)
public:
    static constexpr int64_t defaultMaxStreamSize = 2147483647;

    TStreamAnalyser();
    ~TStreamAnalyser() override;
    TStreamAnalyser(const TStreamAnalyser&) = delete;
    TStreamAnalyser& operator=(const TStreamAnalyser&) = delete;

    // The stream stands at the block's first byte, little-endian; the result
    // is clear and is written only when the answer is true.
    virtual bool Detect(TComfortDataStream& stream, TAnalyseResult& result) = 0;
    // Called once for every accepted result when its end is settled; the
    // base keeps the end the scan found.
    virtual bool FindEnd(TComfortDataStream& stream, TAnalyseResult& result);
    // Registers the analyser's signatures under its index; the base has none.
    virtual void RegisterSignatures(TSigMatcher& matcher, uint8_t index);

    void addMimeType(const std::string& mime, const std::string& ext, const std::string& icon,
                     const std::string& description);
    void dump() const;
    // "<class> [ <type> <type> ]"
    std::string getDescription() const;
    // True when the scan itself offers the block that starts at the offset.
    bool isScanStepStart(int64_t offset) const noexcept
    {
        return scanStepSize > 0 && offset >= scanStepOrigin && (offset - scanStepOrigin) % scanStepSize == 0;
    }

    // The most bytes one file may be read or searched over.
    int64_t maxStreamSize = defaultMaxStreamSize;
    std::vector<std::unique_ptr<TMimeEntry>> mimeEntries;
    // The engine's option bits as the scan parameters hold them.
    int64_t scanOptions = 0;
    // The scan visits the blocks that start at scanStepOrigin + k * scanStepSize
    // (disk byte offsets); an analyser leaves a file that starts on such a
    // block to the scan instead of joining it to the one before.
    int64_t scanStepSize = 512;
    int64_t scanStepOrigin = 0;
};

}  // namespace vestrel
