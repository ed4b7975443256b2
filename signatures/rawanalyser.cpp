// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/rawanalyser.h"

#include <algorithm>

#include "core/bytebuffers.h"
#include "disks/disks.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "signatures/analysertable.h"
#include "signatures/datastream.h"
#include "signatures/mimetypes.h"
#include "signatures/streamanalyser.h"
#include "signatures/textextent.h"
#include "signatures/textkinds.h"
#include "signatures/textstreamanalyser.h"

namespace vestrel {

// ---- TRawVolumeItem ---------------------------------------------------------------------------

TRawVolumeItem::TRawVolumeItem(const std::string& name, TVolume* volume, int64_t size, int64_t startBlock)
    : TVolumeItem(name, volume, false), size(size), startBlock(startBlock)
{
    kindCode = kind::Raw;
}

int32_t TRawVolumeItem::readfileAt(void* buffer, int32_t count, int64_t offset)
{
    if (!volume || !volume->disk || count <= 0 || offset < 0 || offset >= size) return 0;
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, size - offset));
    const int64_t start = startBlock * volume->disk->getBlockSize();
    auto* out = static_cast<uint8_t*>(buffer);
    for (int32_t done = 0; done < n;) {
        const auto piece = TExtIndirectSkips::PieceAt(runs, offset + done);
        const auto length = static_cast<int32_t>(std::min<int64_t>(n - done, piece.length));
        if (!volume->read(static_cast<uint32_t>(length), out + done, start + piece.offset)) {
            Log(TLogLevel::Error, "read error");
            return 0;
        }
        done += length;
    }
    return n;
}

int32_t TRawVolumeItem::wipe(TWipeParams& params)
{
    params.lastResult = 20;
    TDisk* disk = volume ? volume->disk : nullptr;
    if (isContainer() || !params.buffer || params.cancelOperation || !disk) return params.lastResult;
    const uint32_t blockSize = disk->getBlockSize();
    if (params.bufferSize < 0 || static_cast<uint32_t>(params.bufferSize) < blockSize) return params.lastResult;

    LogFmt(TLogLevel::Info, "wiping raw item %s", name);
    params.currentItem = this;
    params.currentItemName = name;
    params.fireItemStatus(this);
    if (disk->writeBlocks(1, params.buffer, startBlock)) {
        params.lastResult = 0;
        setFlag(WIPED, true);
        // What was written, not the item's size: only its first block.
        params.processedBytes += blockSize;
    } else {
        params.lastResult = 3;
    }
    params.processedItems += 1;
    params.cancelOperation = params.checkCancel(this);
    params.fireProgress(this);
    params.fireItemDone(this);
    return params.lastResult;
}

// ---- TBytesLentForTheCall -------------------------------------------------------------------------

namespace {

// Lends the disk stream the bytes the engine holds in place at its block for
// the time of one scan call, and takes them back on every way out of it,
// with what the comfort stream borrowed of them.
class TBytesLentForTheCall {
public:
    TBytesLentForTheCall(TDiskDataStream& disk, TComfortDataStream& comfort, const uint8_t* data, int64_t offset,
                         uint32_t size)
        : disk_(disk), comfort_(comfort)
    {
        if (data && size > 0) disk_.setBytesInPlace(data, offset, size);
    }
    ~TBytesLentForTheCall()
    {
        disk_.bytesNoLongerInPlace();
        comfort_.innerChanged();
    }
    TBytesLentForTheCall(const TBytesLentForTheCall&) = delete;
    TBytesLentForTheCall& operator=(const TBytesLentForTheCall&) = delete;

private:
    TDiskDataStream& disk_;
    TComfortDataStream& comfort_;
};

}  // namespace

// ---- TRawAnalyser: construction and filter --------------------------------------------------------

TRawAnalyser::TRawAnalyser(TRecovery* owner) : TAbstractRawAnalyser(owner), fromTable_(true)
{
    initialise();
    buildFromTable();
}

void TRawAnalyser::buildFromTable()
{
    mimeTypes_ = std::make_unique<TMimeTypes>();
    matcher_ = std::make_unique<TSigMatcher>();
    analysers_.clear();
    typesOf_.clear();
    textIndex_ = -1;
    text_ = nullptr;
    if (owner) signatureFilePath_ = owner->signatureFilePath;
    TStreamAnalyserContext context;
    context.engine = owner;
    context.signatureFilePath = signatureFilePath_;
    for (const TStreamAnalyserSlot& slot : streamAnalyserSlots) {
        if (!slot.create) continue;
        if (auto analyser = slot.create(context)) addStreamAnalyser(std::move(analyser));
    }
    Log(TLogLevel::Info, "----------------------------- stream analysers -------------------------------");
    for (const auto& analyser : analysers_) analyser->dump();
    matcher_->prepare();
    if (filterText_.empty())
        resetMimeFilter();
    else
        setMimeFilter(filterText_);
}

bool TRawAnalyser::tableIsStale() const
{
    if (!fromTable_ || !owner) return false;
    if (owner->signatureFilePath != signatureFilePath_) return true;
    if (!owner->hasOption(opt::textAnalyser)) return false;
    return std::none_of(analysers_.begin(), analysers_.end(),
                        [](const auto& analyser) { return dynamic_cast<TTextStreamAnalyser*>(analyser.get()); });
}

TRawAnalyser::TRawAnalyser(TRecovery* owner, std::vector<std::unique_ptr<TStreamAnalyser>> analysers)
    : TAbstractRawAnalyser(owner)
{
    initialise();
    for (auto& analyser : analysers) addStreamAnalyser(std::move(analyser));
    matcher_->prepare();
    resetMimeFilter();
}

void TRawAnalyser::initialise()
{
    mimeTypes_ = std::make_unique<TMimeTypes>();
    matcher_ = std::make_unique<TSigMatcher>();
    useSigMatcher = true;
    if (owner) signatureFilePath_ = owner->signatureFilePath;
    Log(TLogLevel::Info, "raw recovery engine initialized");
    analysers_.reserve(16);
}

TRawAnalyser::~TRawAnalyser()
{
    Log(TLogLevel::Info, "freeing raw analyser");
}

void TRawAnalyser::addStreamAnalyser(std::unique_ptr<TStreamAnalyser> analyser)
{
    const auto index = static_cast<uint32_t>(analysers_.size());
    if (index >= 256) {
        LogFmt(TLogLevel::Error, "addStreamAnalyser: no room for %s", analyser->className());
        return;
    }
    LogFmt(TLogLevel::Info, "addStreamAnalyser: adding to sigMatcher: %s (%d) ", analyser->className(), index);
    analyser->RegisterSignatures(*matcher_, static_cast<uint8_t>(index));
    std::vector<uint16_t> types;
    for (const auto& entry : analyser->mimeEntries) {
        mimeTypes_->add(entry->Mime, entry->Ext, analyser.get(), entry->Icon);
        types.push_back(mimeTypes_->find(entry->Mime)->Index);
    }
    typesOf_.push_back(std::move(types));
    if (auto* text = dynamic_cast<TTextStreamAnalyser*>(analyser.get())) {
        textIndex_ = static_cast<int32_t>(index);
        text_ = text;
    }
    analysers_.push_back(std::move(analyser));
}

void TRawAnalyser::setFilterList(const std::vector<uint16_t>& list)
{
    typeSelected_.assign(mimeTypes_->getCount(), false);
    for (const uint16_t index : list)
        if (index < typeSelected_.size()) typeSelected_[index] = true;
}

void TRawAnalyser::setMimeFilter(const std::string& filter)
{
    LogFmt(TLogLevel::Info, "setMimeFilter Filter=%s", filter);
    std::vector<uint16_t> list;
    mimeTypes_->getMatchingIndexes(filter, &list);
    setFilterList(list);
    filterText_ = filter;
}

void TRawAnalyser::resetMimeFilter()
{
    Log(TLogLevel::Info, "resetMimeFilter");
    filterText_.clear();
    std::vector<uint16_t> list;
    mimeTypes_->getMatchingIndexes("*", &list);
    setFilterList(list);
    active_.reset();
    for (uint32_t i = 0; i < analysers_.size(); ++i) active_.set(i);
}

void TRawAnalyser::computeActiveSet()
{
    // Every analyser that registered a selected type takes part, also when a
    // later analyser registered the same type again.
    active_.reset();
    for (uint32_t i = 0; i < analysers_.size(); ++i)
        for (const uint16_t type : typesOf_[i])
            if (type < typeSelected_.size() && typeSelected_[type]) active_.set(i);
}

uint32_t TRawAnalyser::getPreferredAnalyseSize()
{
    if (!owner || !owner->AnalyseVolume) return 0;
    return static_cast<uint32_t>(std::max(owner->AnalyseVolume->getAllocationBlockSize(), 0));
}

// ---- Scan ---------------------------------------------------------------------------------------------

void TRawAnalyser::refreshTable()
{
    // The engine learns the signature file's path and its saved options only
    // after it made this analyser.
    if (!tableIsStale()) return;
    Log(TLogLevel::Info, "signature file or text option changed, analysers rebuilt");
    buildFromTable();
}

void TRawAnalyser::ScanBegin()
{
    refreshTable();
    computeActiveSet();
    uniformWindowKnown_.reset();
    Log(TLogLevel::Info, "scanBegin");
    callTime_.assign(analysers_.size(), 0);
    callCount_.assign(analysers_.size(), 0);

    TCachedDisk* disk = owner ? owner->getDisk() : nullptr;
    blockSize_ = disk && disk->getBlockSize() > 0 ? disk->getBlockSize() : 512;
    diskSize_ = disk ? disk->getBlockCount() * blockSize_ : 0;
    const int64_t step = owner && owner->scanEngineBlockSize > 0 ? owner->scanEngineBlockSize : blockSize_;
    const int64_t origin = owner ? static_cast<int64_t>(owner->ScanEngineFirstDiskBlock) * blockSize_ : 0;
    scanStep_ = step;
    scanOrigin_ = origin;

    Log(TLogLevel::Info, "=== Registered mime-types -    ===");
    for (uint32_t i = 0; i < analysers_.size(); ++i) {
        TStreamAnalyser& analyser = *analysers_[i];
        if (owner && owner->FScanParams) {
            analyser.maxStreamSize = owner->FScanParams->MaxLostFileSize;
            analyser.scanOptions = owner->FScanParams->options;
        }
        analyser.scanStepSize = step;
        analyser.scanStepOrigin = origin;
        if (active_.test(i)) LogFmt(TLogLevel::Info, "%s", analyser.getDescription());
    }
    Log(TLogLevel::Info, "=== Registered mime-types - end ===");

    diskStream_ = std::make_unique<TDiskDataStream>(disk);
    stream_ = std::make_unique<TComfortDataStream>(diskStream_.get());
    working_ = std::make_unique<TAnalyseResult>();
    lastResult_.reset();
    extVolume_ = {};
    noSigMatchCount = 0;
    SigMatchCount = 0;
    queued_.clear();
    // Without the matcher every active analyser is tried anyway.
    textActive_ = useSigMatcher && textIndex_ >= 0 && active_.test(static_cast<size_t>(textIndex_)) && owner &&
                  owner->hasOption(opt::textAnalyser);
    if (text_) {
        text_->forgetRuns();
        // Where the filter takes some kinds of text and not others, a text's
        // kind decides whether it is a file, and the scan waits for it.
        const auto& types = typesOf_[static_cast<size_t>(textIndex_)];
        text_->setKindsLater(std::all_of(types.begin(), types.end(), [this](uint16_t type) {
            return type < typeSelected_.size() && typeSelected_[type];
        }));
    }
}

void TRawAnalyser::scan()
{
    if (!stream_ || !owner) return;
    if (!queued_.empty()) makeQueuedItems(false);
    const auto ofs = static_cast<int64_t>(owner->scanDiskOfs);
    // The analysers read the bytes the engine holds in place at its block
    // from there, not through the disk's read and a copy, during this call
    // only: the engine's next block takes their memory.
    const TDataBlock& block = owner->FDataBlock;
    TBytesLentForTheCall lent(*diskStream_, *stream_, block.data(), ofs, owner->scanBytesInPlace);
    if (!useSigMatcher) {
        // Every analyser is tried at every block here, and a clock read costs
        // about as much as a Detect that refuses at once: each call is timed
        // from the end of the one before (tryAnalyser), one read a call.
        stopWatch_.Start();
        for (uint32_t i = 0; i < analysers_.size(); ++i)
            if (active_.test(i) && tryAnalyser(i)) return;
        return;
    }
    // Near the disk's end the window is what is left of the disk.
    const int64_t available = std::min<int64_t>(matchWindow, diskSize() - ofs);
    TAnalyserSet candidates;
    // Whether a text may start here, asked before the candidates are tried:
    // their reads move the window. A window of one repeated byte is no text.
    bool mayBeText = false;
    // The engine's block starts at the scan position: where the whole window
    // lies in memory there, the block's own bytes and those the engine
    // holds in place after it, the matcher reads it there; only a window
    // that runs past them is read through the stream.
    noteExtSuperblock(block, available, ofs);
    const int64_t inPlace = block.data() ? std::max<int64_t>(block.getSize(), owner->scanBytesInPlace) : 0;
    if (available > 0 && inPlace >= available) {
        const uint8_t* window = block.data();
        // The engine may know already that its block is zeros.
        const size_t zeros = owner->scanBlockIsZero() ? std::min<size_t>(owner->scanEngineBlockSize, matchWindow) : 0;
        if (available == matchWindow && UniformWindow(window, matchWindow, zeros)) {
            if (!uniformWindowKnown_.test(window[0])) {
                matcher_->match(window, matchWindow, uniformWindowMatches_[window[0]]);
                uniformWindowKnown_.set(window[0]);
            }
            candidates = uniformWindowMatches_[window[0]];
        } else {
            matcher_->match(window, static_cast<size_t>(available), candidates);
            mayBeText = textActive_ && text_->mayStartAt(ofs, window, static_cast<size_t>(available), window,
                                                         static_cast<size_t>(block.getSize()), *stream_);
        }
    } else if (available > 0 && stream_->Seek(ofs, TSeekOrigin::Beginning) == ofs) {
        const uint8_t* window = stream_->getData(static_cast<int32_t>(available));
        matcher_->match(window, window ? static_cast<size_t>(available) : 0, candidates);
        const size_t size = window ? static_cast<size_t>(available) : 0;
        mayBeText = textActive_ && text_->mayStartAt(ofs, window, size, window, size, *stream_);
    }
    candidates &= active_;
    if (candidates.none()) {
        ++noSigMatchCount;
        if (mayBeText) {
            stopWatch_.Start();
            tryAnalyser(static_cast<uint32_t>(textIndex_));
        }
        return;
    }
    ++SigMatchCount;
    stopWatch_.Start();
    for (uint32_t i = 0; i < analysers_.size(); ++i)
        if (candidates.test(i) && tryAnalyser(i)) return;
    if (mayBeText) tryAnalyser(static_cast<uint32_t>(textIndex_));
}

void TRawAnalyser::endBeforeInnerFile(TAnalyseResult& result)
{
    // Running text holds no other file: a signature inside it counts only
    // where its analyser finds a file there, and one found ends the text
    // (before the slack of its last line, where that is plainly no text).
    const TStreamAnalyser* own = result.analyser;
    const int64_t first = scanOrigin_ + ((result.start - scanOrigin_) / scanStep_ + 1) * scanStep_;
    for (int64_t block = first; block <= result.stop; block += scanStep_) {
        const int64_t available = std::min<int64_t>(matchWindow, diskSize() - block);
        if (available <= 0 || stream_->Seek(block, TSeekOrigin::Beginning) != block) return;
        TAnalyserSet claims;
        matcher_->match(stream_->getData(static_cast<int32_t>(available)), static_cast<size_t>(available), claims);
        claims &= active_;
        if (textIndex_ >= 0) claims.reset(static_cast<size_t>(textIndex_));
        for (uint32_t i = 0; i < analysers_.size() && claims.any(); ++i) {
            if (!claims.test(i) || analysers_[i].get() == own) continue;
            claims.reset(i);
            TAnalyseResult inner;
            stream_->Seek(block, TSeekOrigin::Beginning);
            if (!analysers_[i]->Detect(*stream_, inner)) continue;
            const TMimeType* type = mimeTypes_->find(inner.mimeType);
            if (!type || type->Index >= typeSelected_.size() || !typeSelected_[type->Index]) continue;
            LogFmt(TLogLevel::Debug, "%s at %d ends before the %s at %d", result.mimeType, result.start,
                   inner.mimeType, block);
            result.stop = EndBeforeCut(*stream_, result.start, block) - 1;
            return;
        }
    }
}

int64_t TRawAnalyser::zeroBytesToPassBlock()
{
    if (!stream_ || !owner) return 0;
    // Without the matcher every analyser is tried at every block.
    if (!useSigMatcher) return -1;
    if (!uniformWindowKnown_.test(0)) {
        static constexpr std::array<uint8_t, matchWindow> zeros{};
        matcher_->match(zeros.data(), zeros.size(), uniformWindowMatches_[0]);
        uniformWindowKnown_.set(0);
    }
    return (uniformWindowMatches_[0] & active_).none() ? matchWindow : -1;
}

void TRawAnalyser::passZeroBlocks(uint64_t count)
{
    if (stream_ && owner && useSigMatcher) noSigMatchCount += static_cast<int64_t>(count);
}

bool TRawAnalyser::UniformWindow(const uint8_t* window, size_t size, size_t zeroBytes)
{
    if (!window || size == 0) return false;
    // The zeros known at the window's start are not tested again.
    if (zeroBytes > 0) return zeroBytes >= size || AllBytesEqual(window + zeroBytes, size - zeroBytes, 0);
    // In most windows of data the second byte is not the first: they are
    // told apart here, without the call, and on the line the window starts
    // on, which the matcher reads next.
    return (size == 1 || window[1] == window[0]) && AllBytesEqual(window, size, window[0]);
}

void TRawAnalyser::noteExtSuperblock(const TDataBlock& block, int64_t available, int64_t ofs)
{
    // Two byte compares a block: the magic of a superblock at either place.
    if (!block.data() || available <= 0) return;
    for (const int64_t at : {int64_t{0}, int64_t{1024}}) {
        const int64_t size = at == 0 ? std::min<int64_t>(available, block.getSize()) : block.getSize() - at;
        if (size < 92 || block.data()[at + 56] != 0x53 || block.data()[at + 57] != 0xEF) continue;
        const auto geometry = TExtIndirectSkips::FromSuperblock(block.data() + at, size, ofs + at);
        if (geometry.known()) extVolume_ = geometry;
    }
}

int64_t TRawAnalyser::onDisk(const TAnalyseResult& result, int64_t offset)
{
    if (!result.skips || offset < result.start) return offset;
    return result.skips->diskOffset(offset - result.start);
}

bool TRawAnalyser::tryAnalyser(uint32_t index)
{
    TStreamAnalyser& analyser = *analysers_[index];
    const auto ofs = static_cast<int64_t>(owner->scanDiskOfs);
    // A file that starts on a block of an ext2/3 volume is read around the
    // blocks of block numbers it holds.
    if (extVolume_.holds(ofs)) {
        auto skips = std::make_shared<TExtIndirectSkips>(owner->getDisk(), extVolume_, ofs);
        if (skips->applies()) {
            diskStream_->setSkips(skips.get());
            stream_->innerChanged();
            working_->skips = std::move(skips);
        }
    }
    // The watch was started by the caller or by the call before: the seek
    // and the loop's step count to this call, which is their whole cost.
    stream_->Seek(ofs, TSeekOrigin::Beginning);
    const bool detected = analyser.Detect(*stream_, *working_);
    if (working_->skips) {
        diskStream_->setSkips(nullptr);
        stream_->innerChanged();
        if (!detected) working_->skips.reset();
    }
    stopWatch_.Stop();
    callTime_[index] += stopWatch_.ElapsedMicroSeconds();
    callCount_[index] += 1;
    stopWatch_.StartTime = stopWatch_.StopTime;
    if (!detected) return false;

    TAnalyseResult& result = *working_;
    LogFmt(TLogLevel::Debug, "detected at block %d (ofs=%d), mimeType=%s by %s", owner->scanDiskBlock, ofs,
           result.mimeType, analyser.className());
    if (result.start < ofs) {
        LogFmt(TLogLevel::Warning, "Streamanalyser is BROKEN (%s): start < scandiskofs", analyser.className());
        result.start = ofs;
    }
    result.analyser = &analyser;

    const TMimeType* type = mimeTypes_->find(result.mimeType);
    if (!type || type->Index >= typeSelected_.size() || !typeSelected_[type->Index]) {
        Log(TLogLevel::Debug, "ignoring (mime type not active)");
        result.clear();
        return false;
    }

    if (result.endsWithText && !result.isMinEnd && result.stop > result.start) endBeforeInnerFile(result);
    completePending(static_cast<int64_t>(owner->scanDiskBlock));
    lastResult_ = std::move(working_);
    working_ = std::make_unique<TAnalyseResult>();
    TAnalyseResult& pending = *lastResult_;
    LogFmt(TLogLevel::Debug, "stream analyser result: type=%s, start=%d, stop=%d (size=%d)", pending.mimeType,
           pending.start, pending.stop, pending.getSize());

    // A lower bound gets the same checks as an end: one past the disk would
    // make the skip end the scan.
    const bool skip = pending.stop <= 0 || validateEnd(pending);
    if (pending.isMinEnd)
        LogFmt(TLogLevel::Debug, "stream end=%d is just a minimum value => stopPos = next file start", pending.stop);
    if (skip && pending.start < pending.stop) {
        LogFmt(TLogLevel::Debug, "skipscanToOfs=%d ; lastResult.stop=%d, lastResult.start=%d", pending.stop,
               pending.stop, pending.start);
        owner->skipScanToOfs(static_cast<uint64_t>(onDisk(pending, pending.stop)));
    }
    if (pending.isMinEnd) pending.stop = 0;
    return true;
}

bool TRawAnalyser::validateEnd(TAnalyseResult& result)
{
    // stop is the last byte: one equal to the disk size lies past the disk.
    if (result.stop <= result.start || onDisk(result, result.stop) >= diskSize()) {
        Log(TLogLevel::Warning, "invalid size or end pos");
        result.stop = 0;
        return false;
    }
    const TScanParams* params = owner->FScanParams.get();
    if (!params) return true;
    if (owner->hasOption(opt::limitMaxLostFileSize) && result.getSize() > params->MaxLostFileSize) {
        LogFmt(TLogLevel::Warning, "%s at %d exceeds MaxLostFileSize, size: %d > %d", result.mimeType, result.start,
               result.getSize(), params->MaxLostFileSize);
        result.setSize(params->MaxLostFileSize);
    } else if (owner->hasOption(opt::limitMinLostFileSize) && result.getSize() < params->MinLostFileSize) {
        LogFmt(TLogLevel::Warning, "%s at %d is below MinLostFileSize, size: %d < %d", result.mimeType, result.start,
               result.getSize(), params->MinLostFileSize);
        result.setSize(params->MinLostFileSize);
    }
    return true;
}

void TRawAnalyser::completePending(int64_t blockNumber)
{
    if (!lastResult_) return;
    TAnalyseResult& result = *lastResult_;
    Log(TLogLevel::Debug, "previous data stream is complete");
    bool open = result.stop == 0;
    if (open) {
        LogFmt(TLogLevel::Debug, "setting last result (%s @ %d) stoppos to block %d", result.mimeType, result.start,
               blockNumber);
    } else {
        LogFmt(TLogLevel::Debug, "detected data stream size: %d", result.getSize());
        if (result.stop >= diskSize()) {
            Log(TLogLevel::Warning, "invalid size");
            open = true;
        }
    }
    if (open) {
        result.stop = blockNumber * blockSize_ - 1;
        if (result.skips && result.stop >= result.start)
            result.stop = result.start + result.skips->fileBytesWithin(result.stop + 1 - result.start) - 1;
        // An end taken from the next file is no more trusted than a found one.
        const TScanParams* params = owner->FScanParams.get();
        if (params && owner->hasOption(opt::limitMaxLostFileSize) && result.getSize() > params->MaxLostFileSize) {
            LogFmt(TLogLevel::Warning, "%s at %d exceeds MaxLostFileSize, size: %d > %d", result.mimeType,
                   result.start, result.getSize(), params->MaxLostFileSize);
            result.setSize(params->MaxLostFileSize);
        }
    }
    if (result.stop < result.start) {
        // The next file starts inside this one's first block: keep that block.
        LogFmt(TLogLevel::Warning, "%s at %d ends before it starts; one block kept", result.mimeType, result.start);
        result.stop = std::min(result.start + blockSize_, diskSize()) - 1;
    }
    const int64_t before = result.stop;
    if (result.analyser) {
        if (result.skips) {
            diskStream_->setSkips(result.skips.get());
            stream_->innerChanged();
        }
        result.analyser->FindEnd(*stream_, result);
        if (result.skips) {
            diskStream_->setSkips(nullptr);
            stream_->innerChanged();
        }
    }
    if (result.stop < result.start || onDisk(result, result.stop) >= diskSize()) {
        LogFmt(TLogLevel::Warning, "%s at %d: end %d from FindEnd lies outside the file, keeping %d",
               result.mimeType, result.start, result.stop, before);
        result.stop = before;
    }
    queueItem(std::move(lastResult_));
}

void TRawAnalyser::queueItem(std::unique_ptr<TAnalyseResult> result)
{
    if (queued_.empty() && !result->laterKind) {
        makeItem(*result);
        return;
    }
    queued_.push_back(std::move(result));
    makeQueuedItems(false);
}

void TRawAnalyser::makeQueuedItems(bool all)
{
    while (!queued_.empty()) {
        TAnalyseResult& result = *queued_.front();
        if (result.laterKind) {
            if (!all && queued_.size() <= queuedLimit && !result.laterKind->ready()) return;
            if (!result.laterKind->kind().empty()) result.mimeType = result.laterKind->kind();
            result.laterKind.reset();
        }
        makeItem(result);
        queued_.pop_front();
    }
}

void TRawAnalyser::makeItem(const TAnalyseResult& result)
{
    TVolumeItem* root = owner->getRootItem();
    if (!root) {
        LogFmt(TLogLevel::Error, "no result root: %s at %d dropped", result.mimeType, result.start);
        return;
    }
    const int64_t startBlock = result.start / blockSize_;
    std::string name = std::to_string(startBlock);
    const std::string ext = mimeTypes_->getExtension(result.mimeType);
    if (!ext.empty()) name += "." + ext;
    auto item = std::make_unique<TRawVolumeItem>(name, owner->AnalyseVolume.get(), result.getSize(), startBlock);
    item->mimeType = result.mimeType;
    item->dataDamaged = result.damaged;
    if (result.skips) {
        item->runs = result.skips->runsUpTo(result.getSize() - 1);
    }
    item->setFlag(TVolumeItem::EXFAT_CONTIGUOUS, item->runs.size() <= 1);

    TVolumeItem* folder = nullptr;
    const size_t slash = result.mimeType.find('/');
    if (slash != std::string::npos) {
        std::string major = result.mimeType.substr(0, slash);
        const std::string subtype = result.mimeType.substr(slash + 1, 1024);
        const std::string key = "Category_" + major;
        const std::string translated = owner->translate(key);
        if (translated != key) major = translated;
        TVolumeItem* majorFolder = root->getOrAddFolder(major);
        majorFolder->setFlag(TVolumeItem::DELETED, true);
        folder = majorFolder->getOrAddFolder(subtype);
    } else {
        folder = root->getOrAddFolder(result.mimeType);
    }
    folder->setFlag(TVolumeItem::DELETED, true);
    item->setFlag(TVolumeItem::DELETED, true);
    TRawVolumeItem* added = item.get();
    if (!folder->addChild(item.get())) return;
    item.release();
    fireObjectFound(added);
    owner->fireItemChanged(root);
}

void TRawAnalyser::endOpenFile()
{
    if (stream_ && owner && lastResult_ && lastResult_->stop == 0)
        completePending(static_cast<int64_t>(owner->scanDiskBlock));
}

void TRawAnalyser::ScanEnd()
{
    if (stream_ && owner) completePending(diskSize() / blockSize_);
    makeQueuedItems(true);
    Log(TLogLevel::Info, "scanEnd");
    const int64_t total = noSigMatchCount + SigMatchCount;
    if (total > 0)
        LogFmt(TLogLevel::Info, "noSigMatchCount=%d (%d percent); SigMatchCount=%d (%d percent); totalMatchCount=%d",
               noSigMatchCount, noSigMatchCount * 100 / total, SigMatchCount, SigMatchCount * 100 / total, total);
    for (uint32_t i = 0; i < analysers_.size() && i < callTime_.size(); ++i) {
        if (!active_.test(i)) continue;
        LogFmt(TLogLevel::Info, "average analyser call time (%s): %.3f us", analysers_[i]->className(),
               static_cast<double>(callTime_[i]) / static_cast<double>(std::max<int64_t>(callCount_[i], 1)));
    }
    stream_.reset();
    diskStream_.reset();
    working_.reset();
    lastResult_.reset();
}

}  // namespace vestrel
