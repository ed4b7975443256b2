// SPDX-License-Identifier: GPL-3.0-or-later
// Text files: a text is one file from its first to its last byte of text
// (textextent.h), whatever kinds of text follow one another inside it; its
// kind, and so its name's extension, is asked of libmagic once, of its first
// bytes, on threads beside the scan (textkinds.h). With the keyword filter
// only texts that hold one of the engine's search keywords are kept. No
// signatures: the scan offers it the blocks that no other analyser claims.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "signatures/streamanalyser.h"
#include "signatures/textclassifier.h"
#include "signatures/textextent.h"
#include "signatures/textkinds.h"

namespace vestrel {

class TRecovery;

class TTextStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TTextStreamAnalyser)
public:
    static constexpr int32_t keywordChunk = 2048;
    // The bytes libmagic is asked the kind of: its tests cost about a
    // millisecond for 4 KiB, a third of that for the first two sectors.
    static constexpr int32_t kindProbe = 1024;

    // The engine is not owned; its options, keywords and scan step are read.
    explicit TTextStreamAnalyser(TRecovery* engine);

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    // Whether a text may start on the block at the offset, whose first bytes
    // the window holds: asked by the scan before Detect, at memory speed.
    // block holds the block's bytes as the scan read them (nil when it read
    // them otherwise): the ASCII run of a text that goes on over the scan's
    // blocks is carried on from them, not read again; where they do not
    // show it, it is read on through the stream.
    bool mayStartAt(int64_t offset, const uint8_t* window, size_t size, const uint8_t* block, size_t blockSize,
                    TComfortDataStream& stream);
    // Forgets the runs measured: a new scan, perhaps of another disk.
    void forgetRuns() noexcept;
    // Whether a text's kind may come later than its result
    // (TAnalyseResult::laterKind): the scan takes every type of text, so
    // that the kind decides nothing but the file's name and folder, and
    // the scan makes its files from its results in the order found. Else
    // Detect waits for the kind.
    void setKindsLater(bool later) noexcept { kindsLater_ = later; }

    // The type of one block: the kind of text, else "text/plain; charset=..".
    static std::string blockType(const TTextClass& text);

private:
    bool holdsKeyword(TComfortDataStream& stream, int64_t start, int64_t stop) const;
    // Whether the block at offset lies inside the open run, carried on over
    // the block's bytes; false where that is not known yet.
    bool passesRun(int64_t offset, const uint8_t* block, size_t blockSize) noexcept;
    // Measures the open run to its end and closes it into the run measured
    // that is no text file.
    void endRun(TComfortDataStream& stream);

    TRecovery* engine_;
    TTextKindPool kinds_{TTextKindPool::threadsBesideScan()};
    bool kindsLater_ = false;
    // The last run the keyword filter refused: a later block inside it
    // starts a part of that run, which holds no keyword either.
    int64_t refusedStart_ = -1;
    int64_t refusedStop_ = -1;
    std::vector<std::string> refusedKeywords_;
    // The last run measured that is no text file: a later block inside it
    // starts a part of that run, which is none either, and is not measured
    // again (a long run would cost its length at every block).
    int64_t noTextStart_ = -1;
    int64_t noTextEnd_ = -1;
    // The ASCII run of a text that goes on from before the block it was met
    // on (ContinuesText): it is no file, and so no block inside it starts
    // one. From that block on, as far as the scan's blocks showed it; last
    // is as far as it is measured. from is -1 when no run is open.
    struct TOpenRun {
        int64_t from = -1;
        int64_t last = 0;
        TAsciiRun ascii;
        bool ended = false;
    };
    TOpenRun run_;
    // The block the scan offered last with its bytes (mayStartAt): Detect
    // opens a run there only, where the next blocks come with theirs.
    int64_t offeredAt_ = -1;
};

}  // namespace vestrel
