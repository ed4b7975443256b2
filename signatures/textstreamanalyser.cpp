// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/textstreamanalyser.h"

#include <algorithm>

#include "core/bytebuffers.h"
#include "engine/recovery.h"
#include "engine/recoveryutils.h"
#include "signatures/analysertable.h"
#include "signatures/datastream.h"

namespace vestrel {

TTextStreamAnalyser::TTextStreamAnalyser(TRecovery* engine) : engine_(engine)
{
    addMimeType("text/plain; charset=us-ascii", "txt", "ico_photoicon", "ASCII text");
    addMimeType("text/plain; charset=utf-8", "txt", "ico_photoicon", "UTF-8 text");
    addMimeType("text/plain; charset=utf-16", "txt", "ico_photoicon", "UTF-16 text");
    addMimeType("text/plain; charset=iso-8859-1", "txt", "ico_photoicon", "ISO-8859-1 text");
    addMimeType("text/plain; charset=unknown", "txt", "ico_photoicon", "Unknown text");
    addMimeType("text/plain; charset=ebcdic", "txt", "ico_photoicon", "EBCDIC text");
    addMimeType("text/c", "c", "photoicon.gif", "C code");
    addMimeType("text/c++", "cpp", "ico_photoicon", "C++ code");
    addMimeType("text/fortran", "for", "ico_photoicon", "Fortran code");
    addMimeType("text/makefile", "", "ico_photoicon", "Makefile code");
    addMimeType("text/pl1", "pl1", "ico_photoicon", "PL1 code");
    addMimeType("text/asm", "asm", "ico_photoicon", "ASM code");
    addMimeType("text/plain", "txt", "ico_photoicon", "Plain text");
    addMimeType("text/mail", "txt", "ico_photoicon", "Mail text");
    addMimeType("text/news", "txt", "ico_photoicon", "News text");
    addMimeType("text/java", "java", "ico_photoicon", "Java code");
    addMimeType("text/html", "html", "ico_photoicon", "HTML code");
    addMimeType("text/bcpl", "bcpl", "ico_photoicon", "BCPL code");
    addMimeType("text/m4", "m4", "ico_photoicon", "M4 code");
    addMimeType("text/po", "po", "ico_photoicon", "PO code");
    addMimeType("text/troff", "t", "ico_photoicon", "TROFF code");
}

std::string TTextStreamAnalyser::blockType(const TTextClass& text)
{
    if (!text.kind.empty()) return text.kind;
    return text.charset.empty() ? "text/plain" : "text/plain; charset=" + text.charset;
}

bool TTextStreamAnalyser::holdsKeyword(TComfortDataStream& stream, int64_t start, int64_t stop) const
{
    for (const std::string& keyword : engine_->searchKeywords) {
        if (keyword.empty() || keyword.size() >= static_cast<size_t>(keywordChunk)) continue;
        // Chunks overlap by the keyword's length - 1, so that one across a
        // chunk border is found.
        const int64_t step = keywordChunk - static_cast<int64_t>(keyword.size()) + 1;
        for (int64_t at = start; at <= stop; at += step) {
            const int64_t length = std::min<int64_t>(keywordChunk, stop - at + 1);
            if (length < static_cast<int64_t>(keyword.size())) break;
            if (stream.Seek(at, TSeekOrigin::Beginning) != at) break;
            const uint8_t* chunk = stream.getData(static_cast<int32_t>(length));
            if (!chunk) break;
            if (FindBytes(chunk, keyword.data(), static_cast<size_t>(length), keyword.size())) return true;
            if (at + length > stop) break;
        }
    }
    return false;
}

bool TTextStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    // The option is tested first: with it off no block is classified.
    if (!engine_ || !engine_->hasOption(opt::textAnalyser)) return false;
    const int64_t start = stream.position();
    const bool keywordFilter = engine_->hasOption(opt::textAnalyserKeywordFilter);
    // A scan moves forward: a start before the refused run is a new scan.
    if (start <= refusedStart_) refusedStart_ = refusedStop_ = -1;
    if (keywordFilter && start > refusedStart_ && start <= refusedStop_ && refusedKeywords_ == engine_->searchKeywords)
        return false;

    const auto n = static_cast<int32_t>(std::clamp<int64_t>(scanStepSize, 1, TDataStream::maxTransfer));
    // Every block is asked for its kind: a block of C after plain prose
    // ends the plain run. The classifier keeps its answers, so blocks
    // that repeat cost nothing the second time.
    std::string kind;
    for (;;) {
        const uint8_t* block = stream.getData(n);
        if (!block) break;
        const TTextClass text = classifier_.classify(block, static_cast<size_t>(n));
        if (!text.isText) break;
        const std::string type = blockType(text);
        if (!kind.empty() && kind != type) break;
        kind = type;
    }
    if (kind.empty()) return false;
    const int64_t stop = stream.position() - 1;
    if (stream.Seek(start, TSeekOrigin::Beginning) != start) return false;
    if (keywordFilter && !holdsKeyword(stream, start, stop)) {
        refusedStart_ = start;
        refusedStop_ = stop;
        refusedKeywords_ = engine_->searchKeywords;
        return false;
    }
    result.mimeType = kind;
    result.start = start;
    result.stop = stop;
    result.isMinEnd = false;
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createTextStreamAnalyser(const TStreamAnalyserContext& context)
{
    if (!context.engine || !context.engine->hasOption(opt::textAnalyser)) return nullptr;
    return std::make_unique<TTextStreamAnalyser>(context.engine);
}

}  // namespace vestrel
