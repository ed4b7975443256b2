// SPDX-License-Identifier: GPL-3.0-or-later
// Run lists, cluster and byte-range reads of attribute values, compression
// units and the LZNT1 decoder.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/logging.h"
#include "ntfs/ntfsrecords.h"
#include "ntfs/ntfsvolume.h"

namespace vestrel {

namespace {

// Largest compression unit that is read (16 clusters of 4 KiB).
constexpr uint32_t MaxCompressionUnitBytes = 65536;

// A null answer covers an attribute without a record as well as no attribute; the readers below
// then answer 0 bytes.
TNTFSVolume* VolumeOf(const TAttribute* attr)
{
    return attr && attr->record ? attr->record->fVolume : nullptr;
}

// The extent of attr's attribute that holds vcn. A file with an attribute
// list may keep any extent anywhere, its base record's included, so the
// lookup goes through the base record's list whenever there is one. The
// list itself is never in a list.
TAttribute* ExtentForVCN(TAttribute* attr, int64_t vcn)
{
    TFileRecord* record = attr->record;
    // Looking up the list itself through FindAttribute would need the very list that is being
    // read, so it is answered as it stands.
    if (!record || attr->type == ntfsattr::AttributeList) return attr;
    // An attribute in an extension record carries no list of its own, so the search has to start
    // at the base record, which getRecord may load first.
    TFileRecord* base = record->baseRecordCont ? record->baseRecordCont->getRecord() : record;
    if (base && base->attrListAttr) {
        // Null means that no extent holds vcn. ReadAttrClusters then zeros one cluster and goes
        // on, while ReadCompressedClusters stops there.
        TAttribute* extent = FindAttribute(base, attr->type, 0, vcn, attr->name, false, 0);
        if (!extent)
            attr->LogFmt(TLogLevel::Error,
                         "Find attributelist attribute error - attrType=%d, basefilerecord.mftno=%d, mftno=%d, "
                         "recOfs=%d, vcn=%d",
                         attr->type, base->MFTNo, record->MFTNo, record->Ofs, vcn);
        return extent;
    }
    // Without a list the attribute is its own sole extent. A vcn outside it is turned away later
    // by FindRunForVCN.
    return attr;
}

// A file's streams are its data; $MFT's unnamed stream is the records.
TNTFSVolume::TClusterUse UseOf(const TAttribute* attr)
{
    const bool fileData = attr->type == ntfsattr::Data && attr->record && attr->record->MFTNo != 0;
    // A folder's index allocation is read whole in one request: what lies
    // around it is other folders' blocks.
    const bool wholeIndex = attr->type == ntfsattr::IndexAllocation;
    return fileData || wholeIndex ? TNTFSVolume::TClusterUse::FileData : TNTFSVolume::TClusterUse::Metadata;
}

// Reads n clusters of one run; a failing request is retried cluster by
// cluster so that only the clusters that fail become zeros. Answers the
// clusters read.
uint32_t ReadRunClusters(TNTFSVolume& volume, uint32_t n, uint8_t* out, int64_t lcn, TNTFSVolume::TClusterUse use)
{
    const uint32_t bpc = volume.ntfsparams->BytesPerClus;
    // The whole run is tried in one request first; the loop below is the slow path after a
    // failure. With n = 4 and one unreadable cluster it answers 3, with that cluster zeroed and
    // the other three at their proper places in out.
    if (volume.ReadClusters(n, out, lcn, n * bpc, use)) return n;
    uint32_t good = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* cluster = out + uint64_t{i} * bpc;
        // With n = 1 the request above was already this cluster, so it is zeroed without a second
        // try.
        if (n > 1 && volume.ReadClusters(1, cluster, lcn + i, bpc, use))
            ++good;
        else
            std::memset(cluster, 0, bpc);
    }
    return good;
}

}  // namespace

// ---- Runs -----------------------------------------------------------------------

bool GetNextRun(const TAttribute* attr, int64_t& lcn, uint32_t& clusterCount, int32_t& runPos)
{
    // lcn is read as well as written: the run's offset is added to it. After a sparse run it holds
    // -1, which is no base, so a caller that goes on has to put back the LCN of the last allocated
    // run first. On a false answer lcn, clusterCount and runPos stay unchanged.
    if (!attr || attr->isResident() || !attr->getRunList() || runPos < 0) return false;
    const uint8_t* list = attr->getRunList();
    const size_t size = attr->getRunListLength();
    const size_t p = static_cast<size_t>(runPos);
    if (p >= size || list[p] == 0) return false;
    // The header byte holds two counts: the low half is the number of length bytes, the high half
    // the number of offset bytes after them. For the bytes 21 18 34 56 that is one length byte
    // (0x18 = 24 clusters) and two offset bytes (0x5634, little-endian).
    const unsigned lengthBytes = list[p] & 15;
    const unsigned offsetBytes = list[p] >> 4;
    // Eight bytes are the most a 64-bit offset can take. The size is compared by subtraction,
    // which cannot wrap because p < size was checked above, and it keeps the reads below inside
    // the list.
    if (offsetBytes > 8 || size - p < 1 + size_t{lengthBytes} + offsetBytes) return false;
    // The first run's offset counts from cluster 0, so whatever the caller left in lcn is dropped.
    if (runPos == 0) lcn = 0;
    int64_t delta = 0;
    if (offsetBytes > 0) {
        uint64_t raw = LEN(list + p + 1 + lengthBytes, offsetBytes);
        // Offsets are signed, since a run may lie before the previous one. The top bit of the last
        // offset byte is spread upwards: a single byte 0xF0 becomes -16. Eight bytes fill the
        // value already, and a shift by 64 would be undefined.
        if (offsetBytes < 8 && (list[p + lengthBytes + offsetBytes] & 0x80)) raw |= ~uint64_t{0} << (8 * offsetBytes);
        delta = static_cast<int64_t>(raw);
    }
    // The count has 32 bits, so at most four length bytes are read; runPos below still steps over
    // the full length field.
    clusterCount = static_cast<uint32_t>(LEN(list + p + 1, std::min(lengthBytes, 4u)));
    // The sum is formed unsigned because a damaged offset could overflow a signed addition, which
    // is undefined.
    lcn = delta == 0 ? -1 : static_cast<int64_t>(static_cast<uint64_t>(lcn) + static_cast<uint64_t>(delta));
    runPos += static_cast<int32_t>(1 + lengthBytes + offsetBytes);
    return true;
}

// Position 0 makes GetNextRun start from LCN 0, so lcn needs no value on entry.
bool GetFirstRun(const TAttribute* attr, int64_t& lcn, uint32_t& clusterCount, int32_t& runPos)
{
    runPos = 0;
    return GetNextRun(attr, lcn, clusterCount, runPos);
}

bool FindRunForVCN(const TAttribute* attr, int64_t& lcn, uint32_t& clusterCount, int64_t vcn, int32_t& runPos,
                   int64_t& runBaseLcn)
{
    if (!attr || attr->isResident() || !attr->getRunList()) return false;
    // The extent's own VCN range is tested first, as an extent may start far above VCN 0 and its
    // runs say nothing about clusters outside it.
    if (vcn < attr->getStartVCN() || vcn > attr->getLastVCN()) return false;
    lcn = 0;
    clusterCount = 0;
    runPos = 0;
    runBaseLcn = 0;
    const std::vector<TRun>& runs = attr->getRuns();
    // The binary search relies on the runs being in VCN order. It finds the first run that starts
    // after vcn, so the run before it is the one candidate. With runs at VCN 0 (8 clusters) and 8
    // (4 clusters), vcn 9 picks the second: into is 1, and 3 clusters remain.
    auto after = std::upper_bound(runs.begin(), runs.end(), vcn, [](int64_t v, const TRun& run) { return v < run.vcn; });
    if (after == runs.begin()) return false;
    const TRun& run = *(after - 1);
    const int64_t into = vcn - run.vcn;
    // The runs may cover less than the VCN range in the header claims. Passing this test also
    // means that clusterCount is at least 1, which the read loops need in order to move on.
    if (into >= int64_t{run.length}) return false;
    lcn = run.lcn == -1 ? -1 : run.lcn + into;
    clusterCount = static_cast<uint32_t>(run.length - into);
    // Position and base together let a caller go on with GetNextRun from here, passing the base as
    // lcn even when this run is sparse.
    runPos = run.endPos;
    runBaseLcn = run.baseLcn;
    return true;
}

int64_t GetFirstAllocatedLCN(const TAttribute* attr)
{
    if (!attr || attr->isResident()) return -1;
    // Leading sparse runs have no place on the disk and are passed over.
    for (const TRun& run : attr->getRuns())
        if (run.lcn != -1) return run.lcn;
    return -1;
}

// ---- Cluster reads --------------------------------------------------------------------

uint32_t ReadAttrClusters(TAttribute* attr, uint32_t clusterCount, void* buffer, int64_t vcn, uint32_t bufSize,
                          bool decompress)
{
    if (!attr || !attr->isValid() || attr->isResident() || !buffer) return 0;
    TNTFSVolume* volume = VolumeOf(attr);
    if (!volume) return 0;
    // The same thread may hold this lock already, coming from ReadNonResidentBody, and
    // ReadCompressedClusters takes it once more below, so it has to be a recursive lock.
    std::lock_guard guard(volume->lock());
    if (decompress && attr->isCompressed()) return ReadCompressedClusters(attr, clusterCount, buffer, vcn, bufSize);
    const uint32_t bpc = volume->ntfsparams->BytesPerClus;
    // The product is formed in 64 bits; in 32 bits a large cluster count could wrap and pass the
    // test.
    if (uint64_t{clusterCount} * bpc > bufSize) {
        attr->LogFmt(TLogLevel::Debug,
                     "Buffer to small cluscnt*BytesPerClus > bufsize: %d>%d; cluscnt=%d, bytesPerClus=%d",
                     uint64_t{clusterCount} * bpc, bufSize, clusterCount, bpc);
        return 0;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const TNTFSVolume::TClusterUse use = UseOf(attr);
    uint32_t goodClusters = 0;
    uint32_t remaining = clusterCount;
    while (remaining > 0) {
        // One cluster is the step when no run is found, so an unmapped stretch is crossed VCN by
        // VCN until a run turns up again.
        uint32_t n = 1;
        // The extent is looked up anew for each run, because the next VCN may belong to an extent
        // in another record.
        TAttribute* extent = ExtentForVCN(attr, vcn);
        int64_t lcn = 0, base = 0;
        uint32_t runClusters = 0;
        int32_t runPos = 0;
        if (extent && FindRunForVCN(extent, lcn, runClusters, vcn, runPos, base)) {
            n = std::min(remaining, runClusters);
            if (lcn == -1) {
                std::memset(out, 0, uint64_t{n} * bpc);
                goodClusters += n;
            } else {
                goodClusters += ReadRunClusters(*volume, n, out, lcn, use);
            }
        } else {
            if (extent)
                attr->LogFmt(TLogLevel::Debug, "Run not found (VCN=%d, MFTNo=%d, recOfs=%d, attrType=%d). Trying next VCN.",
                             vcn, attr->record ? attr->record->MFTNo : 0, attr->record ? attr->record->Ofs : -1,
                             attr->type);
            // The cluster is zeroed but not counted, and out still moves past it, so the clusters
            // after it keep their places.
            std::memset(out, 0, bpc);
        }
        vcn += n;
        remaining -= n;
        out += uint64_t{n} * bpc;
    }
    // This is a total and not a length of good data from the start. If the second of four
    // 4,096-byte clusters fails, the answer is 12,288 although the fourth cluster is filled too.
    return goodClusters * bpc;
}

uint32_t ReadCompressedClusters(TAttribute* attr, uint32_t clusterCount, void* buffer, int64_t vcn, uint32_t bufSize)
{
    TNTFSVolume* volume = VolumeOf(attr);
    if (!volume || !buffer) return 0;
    std::lock_guard guard(volume->lock());
    const uint32_t bpc = volume->ntfsparams->BytesPerClus;
    // Whatever a refused unit or a failed lookup leaves unread is zeros.
    std::memset(buffer, 0, static_cast<size_t>(std::min<uint64_t>(bufSize, uint64_t{clusterCount} * bpc)));
    const uint8_t exponent = attr->getCompressionUnit();
    // The unit is stored as a power of two: exponent 4 with 4,096-byte clusters gives 16 clusters
    // or 65,536 bytes, just within the limit, while the same exponent with 8,192-byte clusters is
    // refused. An exponent of 32 or more becomes 0 and is refused as well, before the two buffers
    // are allocated from it.
    const uint64_t unitClusters = exponent < 32 ? uint64_t{1} << exponent : 0;
    const uint64_t unitBytes = unitClusters * bpc;
    if (unitClusters == 0 || unitBytes > MaxCompressionUnitBytes) {
        attr->LogFmt(TLogLevel::Error, "compression unit of %d clusters of %d bytes is larger than 64 KiB (MFTNo=%d)",
                     unitClusters, bpc, attr->record ? attr->record->MFTNo : 0);
        return 0;
    }
    const uint32_t u = static_cast<uint32_t>(unitClusters);
    std::vector<uint8_t> unit(unitBytes), output(unitBytes);
    // A unit decodes only from its start, so reading begins at the unit boundary at or below vcn.
    // For vcn 21 and 16-cluster units, unitVcn is 16 and skip is 5, and the first pass hands out
    // at most 11 clusters.
    int64_t unitVcn = vcn - vcn % u;
    uint32_t skip = static_cast<uint32_t>(vcn - unitVcn);
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t room = bufSize;
    uint32_t wanted = clusterCount;
    uint32_t good = 0;
    const int64_t mftNo = attr->record ? attr->record->MFTNo : 0;
    const int64_t recOfs = attr->record ? attr->record->Ofs : -1;
    const TNTFSVolume::TClusterUse use = UseOf(attr);
    while (wanted > 0) {
        // Gather the unit's clusters: data clusters followed by sparse ones
        // hold compressed data; a unit of data clusters only is stored as
        // it is; a sparse unit is zeros.
        uint32_t gathered = 0;
        bool sawData = false, compressed = false, readFailed = false;
        while (gathered < u) {
            const int64_t pieceVcn = unitVcn + gathered;
            // A unit may be split over several runs and even over extents in different records, so
            // each piece has its own lookup.
            TAttribute* extent = ExtentForVCN(attr, pieceVcn);
            int64_t lcn = 0, base = 0;
            uint32_t runClusters = 0;
            int32_t runPos = 0;
            // Leaving here drops the unit gathered so far; good counts the units before it, and
            // the rest of the buffer is still zero from the start.
            if (!extent) return good;
            if (!FindRunForVCN(extent, lcn, runClusters, pieceVcn, runPos, base)) {
                attr->LogFmt(TLogLevel::Error, "Run not found (MFTNo=%d, recOfs=%d, attrType=%d, unitVCN=%d, runPos=%d)",
                             mftNo, recOfs, attr->type, pieceVcn, runPos);
                return good;
            }
            // A run may reach past the unit, and its remainder is then found again by the next
            // unit's lookup.
            const uint32_t n = std::min(u - gathered, runClusters);
            uint8_t* piece = unit.data() + uint64_t{gathered} * bpc;
            if (lcn == -1) {
                std::memset(piece, 0, uint64_t{n} * bpc);
                if (gathered == 0 && n != u)
                    attr->LogFmt(TLogLevel::Error, "Invalid LCN count value for sparse compression unit: %d", n);
                // Order decides: 5 data clusters followed by 11 sparse ones make a compressed
                // unit, while sparse clusters with no data before them leave the mark unset.
                if (sawData) compressed = true;
            } else {
                sawData = true;
                if (ReadRunClusters(*volume, n, piece, lcn, use) < n) readFailed = true;
            }
            gathered += n;
        }
        bool decoded = true;
        if (compressed) {
            uint32_t produced = 0;
            // The sparse tail was gathered as zeros, and a zero chunk header ends the decoder's
            // work, so the full unit size can be passed without knowing how long the compressed
            // data is.
            decoded = DecompressBufLZ77(unit.data(), output.data(), static_cast<uint32_t>(unitBytes),
                                        static_cast<uint32_t>(unitBytes), produced);
            produced = std::min<uint32_t>(produced, static_cast<uint32_t>(unitBytes));
            // What the unit did not produce reads as zeros; a unit that does
            // not decode is never handed out as its compressed bytes.
            std::memset(output.data() + produced, 0, unitBytes - produced);
            if (!decoded)
                attr->LogFmt(TLogLevel::Error,
                             "compression unit at VCN %d of MFTNo=%d does not decode: %d bytes decoded, the rest reads "
                             "as zeros",
                             unitVcn, mftNo, produced);
        } else {
            std::memcpy(output.data(), unit.data(), unitBytes);
        }
        const uint32_t m = std::min(u - skip, wanted);
        if (room < uint64_t{m} * bpc) {
            attr->LogFmt(TLogLevel::Error, "Error filling buffer (moveclus: %d)", m);
            break;
        }
        std::memcpy(out, output.data() + uint64_t{skip} * bpc, uint64_t{m} * bpc);
        // A unit that did not decode or read in full is handed out but adds nothing to the count,
        // so the caller sees a short answer.
        if (decoded && !readFailed) good += m * bpc;
        out += uint64_t{m} * bpc;
        room -= m * bpc;
        wanted -= m;
        // Only the first unit can start before the wanted cluster; later ones are used from their
        // beginning.
        skip = 0;
        unitVcn += u;
    }
    return good;
}

// ---- Byte-range reads --------------------------------------------------------------------

int64_t ReadNonResidentBody(TAttribute* attr, void* buffer, uint32_t bufSize, int64_t offset, uint32_t count,
                            bool useAllocatedSize, bool decompress)
{
    if (!attr || !buffer) return 0;
    if (bufSize < count) {
        attr->LogFmt(TLogLevel::Error, "Error: bufsize < dataCount (%d<%d)", bufSize, count);
        return 0;
    }
    if (offset < 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    // Resident values are served too, from the record's own copy, so callers need not tell the two
    // forms apart. Neither the volume nor its lock is needed for that.
    if (attr->isResident()) {
        const uint8_t* value = attr->getValue();
        const int64_t length = attr->getValueLength();
        if (!value || length <= offset) return 0;
        const int64_t n = std::min<int64_t>(length - offset, count);
        std::memcpy(out, value + offset, static_cast<size_t>(n));
        return n;
    }
    TNTFSVolume* volume = VolumeOf(attr);
    if (!volume) return 0;
    std::lock_guard guard(volume->lock());
    const uint32_t bpc = volume->ntfsparams->BytesPerClus;
    // Raw reads may go on to the end of the allocated clusters, past the data size; other reads
    // end at the data size.
    const int64_t limit = useAllocatedSize ? attr->getAllocatedSize() : attr->getDataSize();
    if (offset >= limit) {
        attr->LogFmt(TLogLevel::Error, "Error: dataoffset>=newDatasize (%d>=%d)", offset, limit);
        return 0;
    }
    // A request beyond the limit is cut short, not refused. The result is never larger than count,
    // so it fits 32 bits and the buffer.
    const uint32_t total = static_cast<uint32_t>(std::min<int64_t>(limit - offset, count));
    const int64_t mftNo = attr->record ? attr->record->MFTNo : 0;
    TNTFSVolume::TScratch scratch(*volume);
    int64_t good = 0;
    int64_t position = offset;
    uint32_t done = 0;
    while (done < total) {
        const int64_t vcn = position / bpc;
        const uint32_t inCluster = static_cast<uint32_t>(position % bpc);
        const uint32_t rest = total - done;
        // With 4,096-byte clusters, offset 5,000 and 10,000 bytes to read, the first pass takes
        // 3,192 bytes from position 904 of cluster 1, the second reads cluster 2 straight into the
        // caller's buffer, and the third takes the last 2,712 bytes from cluster 3.
        if (inCluster != 0 || rest < bpc) {
            // A partial cluster goes through the scratch buffer.
            const uint32_t got = ReadAttrClusters(attr, 1, scratch.data(), vcn, scratch.size(), decompress);
            const uint32_t m = std::min(bpc - inCluster, rest);
            std::memcpy(out + done, scratch.data() + inCluster, m);
            // The wanted bytes count only if the whole cluster was read.
            if (got == bpc)
                good += m;
            else if (inCluster != 0)
                attr->LogFmt(TLogLevel::Error,
                             "ReadNonResidentBody read error 1, bytesRead=%d, MFTNo=%d, vcn=%d, toRead=1 clus, "
                             "BytesPerClus=%d, decompress=%d",
                             got, mftNo, vcn, bpc, decompress ? 1 : 0);
            else
                attr->LogFmt(TLogLevel::Error,
                             "ReadNonResidentBody read error 3, MFTNo=%d, vcn=%d, toRead=1, BytesPerClus=%d, "
                             "decompress=%d",
                             mftNo, vcn, bpc, decompress ? 1 : 0);
            done += m;
            position += m;
        } else {
            const uint32_t k = rest / bpc;
            const uint32_t got = ReadAttrClusters(attr, k, out + done, vcn, k * bpc, decompress);
            if (got != k * bpc) {
                attr->LogFmt(TLogLevel::Error, "ReadNonResidentBody read error 2, MFTNo=%d, vcn=%d, toRead=%d clus",
                             mftNo, vcn, k);
                attr->LogFmt(TLogLevel::Error,
                             "ReadNonResidentBody error info: bytesRead=%d, restBytes=%d, clusCount=%d, "
                             "newdatasize=%d, allocatedSize=%d, dataSize=%d",
                             got, rest, k, limit, attr->getAllocatedSize(), attr->getDataSize());
            }
            good += got;
            // The step is what was asked for, not what was read, so that a failed cluster does not
            // shift the data behind it.
            done += k * bpc;
            position += int64_t{k} * bpc;
        }
    }
    // Bytes past the initialized size were never written: they are zeros,
    // whatever the clusters hold. Raw reads take the clusters as they are.
    if (!useAllocatedSize) {
        const int64_t initialized = attr->getInitializedSize();
        // With offset 0, total 10,000 and an initialized size of 6,000, the last 4,000 bytes are
        // cleared. If the initialized size lies before offset, from is 0 and the whole range is
        // cleared. The count in good stays as it is.
        if (offset + total > initialized) {
            const int64_t from = std::max<int64_t>(initialized, offset) - offset;
            std::memset(out + from, 0, static_cast<size_t>(total - from));
        }
    }
    return good;
}

// ---- LZNT1 ---------------------------------------------------------------------------------

bool DecompressBufLZ77(const uint8_t* source, uint8_t* destination, uint32_t sourceLength,
                       uint32_t destinationCapacity, uint32_t& produced)
{
    constexpr uint32_t ChunkSize = 4096;
    produced = 0;
    if (!source || !destination) return false;
    // The failure answer leaves produced at the bytes written so far, from which
    // ReadCompressedClusters knows where to start zeroing.
    auto fail = [](const char* text) {
        if (text) Log(TLogLevel::Debug, text);
        return false;
    };
    // s: read position in the source; chunkStart: where the current
    // chunk's output starts in the destination. Every read stays in the
    // source and its chunk, every write in the chunk's 4,096 bytes and the
    // destination.
    size_t s = 0;
    size_t chunkStart = 0;
    while (true) {
        // A source that ends exactly between two chunks is complete; a single byte left over is
        // damage.
        if (s >= sourceLength) return true;
        if (sourceLength - s < 2) return fail("DecompressBufLZ77: Error 6");
        const uint16_t header = LE16(source + s);
        s += 2;
        // The low 12 bits hold the number of data bytes less one, and bit 15 marks a compressed
        // chunk. Header 0xB003 gives n = 3, so four bytes follow and chunkEnd is the index of the
        // fourth.
        const uint32_t n = header & 0x0FFF;
        if (n == 0) return true;
        const size_t chunkEnd = s + n;  // the chunk's last byte
        if (chunkEnd >= sourceLength) return fail("DecompressBufLZ77: Error 6");
        if (!(header & 0x8000)) {
            // A stored chunk is 4,096 bytes whatever its size field says; one
            // cut by the end of the source is damage.
            if (sourceLength - s < ChunkSize) return fail("DecompressBufLZ77: Error 6");
            if (chunkStart + ChunkSize > destinationCapacity) return false;
            std::memcpy(destination + chunkStart, source + s, ChunkSize);
            s += ChunkSize;
            chunkStart += ChunkSize;
            produced += ChunkSize;
            // The output limit is sourceLength, so reaching it is success even if source bytes
            // remain.
            if (produced >= sourceLength) return true;
            continue;
        }
        uint32_t p = 0;
        uint32_t flagBits = 0;
        uint8_t flags = 0;
        while (s <= chunkEnd) {
            // Source bytes left over after 4,096 bytes of output mean a damaged chunk. The test
            // also keeps the single-byte write below inside the chunk.
            if (p >= ChunkSize) return fail("DecompressBufLZ77: Error 1");
            if (flagBits == 0) {
                // One flag byte describes the next eight items, lowest bit first: 1 for a two-byte
                // reference, 0 for a literal byte. A flag byte that is the chunk's last byte has
                // no items and simply ends it.
                flags = source[s++];
                flagBits = 8;
                if (s > chunkEnd) break;
            }
            if (flags & 1) {
                // chunkEnd is inclusive, so a token needs both s and s + 1 within it.
                if (chunkEnd - s < 1) return fail("DecompressBufLZ77: Error 6");
                const uint16_t token = LE16(source + s);
                s += 2;
                // At the chunk's start there is nothing to refer back to. This has to come before
                // the loop below, where p - 1 would wrap to a huge number and drive shift below
                // zero.
                if (p == 0) return fail("DecompressBufLZ77: Error 2");
                uint32_t mask = 0x0FFF, shift = 12;
                // The split of the token moves with p: the more output the chunk has, the more
                // bits go to the distance and the fewer to the length. At p = 100, q runs 99, 49,
                // 24 and stops at 12, leaving shift 9 and mask 0x1FF; token 0x0A05 then means
                // distance 6 and length 8. Up to p = 16 the length keeps 12 bits.
                for (uint32_t q = p - 1; q >= 16; q >>= 1) {
                    mask >>= 1;
                    --shift;
                }
                const uint32_t distance = (token >> shift) + 1;
                const uint32_t length = (token & mask) + 3;
                // A reference before the chunk's start reads output that is
                // not this chunk's.
                if (distance > p) return fail("DecompressBufLZ77: Error 2");
                if (chunkStart + p + length > destinationCapacity) return fail("DecompressBufLZ77: Error 3");
                if (p + length > ChunkSize) return fail("DecompressBufLZ77: Error 1");
                // The copy goes byte by byte because source and target may overlap: distance 1
                // with length 5 repeats the last byte five times. A block copy would not give that
                // result.
                for (uint32_t i = 0; i < length; ++i) {
                    destination[chunkStart + p] = destination[chunkStart + p - distance];
                    ++p;
                    if (++produced >= sourceLength) return true;
                }
            } else {
                if (chunkStart + p >= destinationCapacity) return fail("DecompressBufLZ77: Error 4");
                destination[chunkStart + p] = source[s++];
                ++p;
                if (++produced >= sourceLength) return true;
            }
            flags >>= 1;
            --flagBits;
        }
        // The next chunk's output follows directly after the p bytes made here, and s already
        // stands on the next header. Distances count from the new chunk's start again.
        chunkStart += p;
        if (chunkStart > destinationCapacity) return fail("DecompressBufLZ77: Error 5");
    }
}

}  // namespace vestrel
