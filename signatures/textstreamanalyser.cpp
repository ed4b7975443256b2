// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/textstreamanalyser.h"

#include <algorithm>

#include "core/bytebuffers.h"
#include "engine/recovery.h"
#include "engine/recoveryutils.h"
#include "signatures/analysertable.h"
#include "signatures/datastream.h"
#include "signatures/textextent.h"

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

bool TTextStreamAnalyser::mayStartAt(int64_t offset, const uint8_t* window, size_t size, const uint8_t* block,
                                     size_t blockSize, TComfortDataStream& stream)
{
    offeredAt_ = block ? offset : -1;
    if (run_.from >= 0) {
        if (passesRun(offset, block, blockSize)) return false;
        // The window may lie in the stream's buffer, which the run's end is
        // read through.
        const bool mayStart = MayStartText(window, size);
        endRun(stream);
        return mayStart && !(offset > noTextStart_ && offset < noTextEnd_);
    }
    return !(offset > noTextStart_ && offset < noTextEnd_) && MayStartText(window, size);
}

bool TTextStreamAnalyser::passesRun(int64_t offset, const uint8_t* block, size_t blockSize) noexcept
{
    TOpenRun& run = run_;
    if (!block || offset <= run.from || offset != run.ascii.end) return false;
    const auto count = static_cast<size_t>(
        std::min<int64_t>({static_cast<int64_t>(blockSize), scanStepSize, run.last - offset}));
    if (count == 0) return false;
    run.ended = PassAsciiRun(run.ascii, block, count) || run.ascii.end >= run.last;
    // A text measured on from the run's end ends at most the reach of its
    // slack before it: a block that far inside lies inside the run's text
    // wherever the run ends.
    return !run.ended && offset + textSlackReach + 1 < run.ascii.end;
}

void TTextStreamAnalyser::endRun(TComfortDataStream& stream)
{
    TOpenRun& run = run_;
    TAsciiRun& ascii = run.ascii;
    if (!run.ended && ascii.end < run.last) {
        const TAsciiRun rest = MeasureAsciiRun(stream, ascii.end, run.last - ascii.end);
        ascii.end = rest.end;
        ascii.atHighByte = rest.atHighByte;
        if (rest.lastLineEnd >= 0) ascii.lastLineEnd = rest.lastLineEnd;
    }
    // Every block up to the first byte that is no ASCII text continues the
    // text as well, so where that byte ends the text (a zero, a control
    // byte) the run's ASCII is all that is measured, without counts; a byte
    // above 7F may go on in UTF-8 or a code page, and the text is measured
    // on from there.
    noTextStart_ = run.from;
    noTextEnd_ = ascii.atHighByte ? run.from + MeasureTextLength(stream, run.from, ascii, maxStreamSize) : ascii.end;
    run = {};
}

void TTextStreamAnalyser::forgetRuns() noexcept
{
    refusedStart_ = refusedStop_ = -1;
    noTextStart_ = noTextEnd_ = -1;
    run_ = {};
    offeredAt_ = -1;
}

bool TTextStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    // The option is tested first: with it off nothing is read.
    if (!engine_ || !engine_->hasOption(opt::textAnalyser)) return false;
    const int64_t start = stream.position();
    const bool keywordFilter = engine_->hasOption(opt::textAnalyserKeywordFilter);
    // Called without the scan's blocks (no matcher): a run still open is
    // measured to its end first.
    if (run_.from >= 0) endRun(stream);
    // A scan moves forward: a start before the refused run is a new scan.
    if (start <= refusedStart_) refusedStart_ = refusedStop_ = -1;
    if (start <= noTextStart_) noTextStart_ = noTextEnd_ = -1;
    if (start > noTextStart_ && start < noTextEnd_) return false;
    if (keywordFilter && start > refusedStart_ && start <= refusedStop_ && refusedKeywords_ == engine_->searchKeywords)
        return false;

    bool continues = false;
    if (start >= static_cast<int64_t>(textContinuationProbe)) {
        const int64_t before = start - static_cast<int64_t>(textContinuationProbe);
        if (stream.Seek(before, TSeekOrigin::Beginning) != before) return false;
        continues = ContinuesText(stream.getData(static_cast<int32_t>(textContinuationProbe)), textContinuationProbe);
    }
    if (continues) {
        // The rest of a text that began before: its later blocks are passed.
        // Where the scan offers the blocks after this one with their bytes,
        // and the stream shows the disk's bytes as they lie, the run is
        // measured over this block and carried on over theirs; else it is
        // measured to its end here.
        run_ = {start, std::min(stream.GetSize(), start + maxStreamSize), {start, false, -1}, false};
        const auto first = static_cast<int32_t>(std::min<int64_t>(scanStepSize, run_.last - start));
        const uint8_t* bytes = nullptr;
        if (start == offeredAt_ && first > 0 && stream.showsBytesAsTheyLie(start, stream.GetSize()) &&
            stream.Seek(start, TSeekOrigin::Beginning) == start && (bytes = stream.getData(first))) {
            run_.ended = PassAsciiRun(run_.ascii, bytes, static_cast<size_t>(first)) || run_.ascii.end >= run_.last;
            if (!run_.ended) return false;
        }
        endRun(stream);
        return false;
    }
    const TTextExtent text = MeasureText(stream, start, maxStreamSize);
    if (text.length <= 0) return false;
    // A program's messages are no text files. They are strings of bytes,
    // not of UTF-16 units.
    const bool utf16 = text.encoding == TTextEncoding::Utf16LE || text.encoding == TTextEncoding::Utf16BE;
    const bool inStringTable =
        !utf16 && text.length >= minTextFileBytes && InsideStringTable(stream, start, text.length);
    if (stream.Seek(start, TSeekOrigin::Beginning) != start) return false;
    // The kind is asked once, of the text's first two sectors, after the
    // keyword filter.
    const auto head = static_cast<int32_t>(std::min<int64_t>(text.length, kindProbe));
    const uint8_t* first = stream.getData(head);
    if (!first || inStringTable || !IsTextFile(text, first, static_cast<size_t>(head))) {
        noTextStart_ = start;
        noTextEnd_ = start + text.length;
        return false;
    }
    const int64_t stop = start + text.length - 1;
    if (keywordFilter) {
        if (!holdsKeyword(stream, start, stop)) {
            refusedStart_ = start;
            refusedStop_ = stop;
            refusedKeywords_ = engine_->searchKeywords;
            return false;
        }
        // The search moved the stream's window.
        if (stream.Seek(start, TSeekOrigin::Beginning) != start || !(first = stream.getData(head))) return false;
    }
    std::shared_ptr<const TTextKindAnswer> kind = kinds_.ask(first, static_cast<size_t>(head));
    result.mimeType = "text/plain; charset=" + text.charsetName();
    if (kindsLater_ && !kind->ready())
        result.laterKind = std::move(kind);
    else if (!kind->kind().empty())
        result.mimeType = kind->kind();
    result.start = start;
    result.stop = stop;
    result.isMinEnd = false;
    result.endsWithText = true;
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createTextStreamAnalyser(const TStreamAnalyserContext& context)
{
    if (!context.engine || !context.engine->hasOption(opt::textAnalyser)) return nullptr;
    return std::make_unique<TTextStreamAnalyser>(context.engine);
}

}  // namespace vestrel
