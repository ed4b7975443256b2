// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/sigmatcher.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <utility>

namespace vestrel {

// Finds which analysers have a signature in a block, testing all signatures in one pass.
// Signatures are added first, each part going into a byte trie for its offset; prepare then packs
// the tries into flat arrays, and match walks these. The order is fixed: after prepare further
// signatures are refused, and before it match reports nothing. A signature of several parts counts
// as found once all its parts have matched, which a counter per such signature tracks.
bool TSigMatcher::refuse(const char* why, int32_t value) const
{
    LogFmt(TLogLevel::Error, "signature refused: %s (%d)", why, value);
    return false;
}

bool TSigMatcher::addSignature(uint8_t analyser, std::string_view bytes, int32_t offset)
{
    return addSignatureParts(analyser, {std::string(bytes)}, {offset});
}

// Every check that can refuse comes before the first change to a member, so a refused signature
// leaves the matcher as it was.
bool TSigMatcher::addSignatureParts(uint8_t analyser, const std::vector<std::string>& parts,
                                    const std::vector<int32_t>& offsets)
{
    if (prepared_) return refuse("matcher already prepared", static_cast<int32_t>(partsOf_.size()));
    if (partsOf_.size() >= maxSignatures) return refuse("too many signatures", static_cast<int32_t>(maxSignatures));
    if (parts.empty() || parts.size() > 255 || parts.size() != offsets.size())
        return refuse("parts and offsets do not pair up", static_cast<int32_t>(parts.size()));
    // The same part twice at one offset is one condition, not two.
    std::set<std::pair<int32_t, std::string>> distinct;
    bool matchable = true;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].size() > maxPartLength) return refuse("part too long", static_cast<int32_t>(parts[i].size()));
        if (offsets[i] < 0 || offsets[i] > maxOffset) return refuse("offset out of range", offsets[i]);
        // An empty part makes the whole signature unmatchable. It is still accepted and takes an
        // id, but goes into no trie.
        if (parts[i].empty()) matchable = false;
        distinct.emplace(offsets[i], parts[i]);
    }
    const auto id = static_cast<uint8_t>(partsOf_.size());
    partsOf_.push_back(matchable ? static_cast<uint8_t>(distinct.size()) : 0);
    analyserOf_.push_back(analyser);
    // The next free counter, used just by signatures of several parts. Signatures with 1, 2, 1 and
    // 3 parts get 0, 0, 1 and 1; the single ones never touch theirs, as match tests for one part
    // first.
    counterOf_.push_back(static_cast<uint8_t>(multiPartCount_));
    if (!matchable) return true;
    if (distinct.size() > 1) ++multiPartCount_;
    for (const auto& [offset, bytes] : distinct) insert(trieAt(offset), bytes, id);
    return true;
}

// Keeps tries_ sorted by offset, on which prepare and match rely. A later insertion may move the
// tries, so the reference is good only until the next call.
TSigMatcher::Trie& TSigMatcher::trieAt(int32_t offset)
{
    auto at = std::lower_bound(tries_.begin(), tries_.end(), offset,
                               [](const Trie& trie, int32_t value) { return trie.offset < value; });
    if (at != tries_.end() && at->offset == offset) return *at;
    Trie trie{offset, {}};
    // 0 is a valid node index, so empty slots need their own mark.
    trie.first.fill(none);
    return *tries_.insert(at, trie);
}

// Needs at least one byte. Parts with a common beginning share nodes: "RIFF" and "RIFX" at one
// offset take five nodes, three shared and one for each last letter.
void TSigMatcher::insert(Trie& trie, std::string_view bytes, uint8_t id)
{
    const auto newNode = [this]() {
        nodes_.emplace_back();
        return static_cast<uint32_t>(nodes_.size() - 1);
    };
    auto firstByte = static_cast<uint8_t>(bytes[0]);
    if (trie.first[firstByte] == none) trie.first[firstByte] = newNode();
    uint32_t node = trie.first[firstByte];
    for (size_t k = 1; k < bytes.size(); ++k) {
        const auto byte = static_cast<uint8_t>(bytes[k]);
        auto& children = nodes_[node].children;
        auto found = std::find_if(children.begin(), children.end(), [byte](const auto& c) { return c.first == byte; });
        if (found != children.end()) {
            node = found->second;
        } else {
            const uint32_t next = newNode();
            // The node is looked up anew because newNode may have moved nodes_, which leaves
            // children dangling.
            nodes_[node].children.emplace_back(byte, next);
            node = next;
        }
    }
    nodes_[node].ends.push_back(id);
}

// Nodes keep their indexes when packed, so the links in the tries and edges stay valid.
void TSigMatcher::prepare()
{
    // The nodes are gone once packed: a second call would pack nothing.
    if (prepared_) return;
    packed_.clear();
    edges_.clear();
    ends_.clear();
    packed_.reserve(nodes_.size());
    for (Node& node : nodes_) {
        std::sort(node.children.begin(), node.children.end());
        // Taken before this node's edges and ends are appended, so the current sizes are the
        // positions of its first ones.
        packed_.push_back({static_cast<uint32_t>(edges_.size()), static_cast<uint32_t>(ends_.size()),
                           static_cast<uint16_t>(node.children.size()), static_cast<uint16_t>(node.ends.size())});
        for (const auto& [byte, next] : node.children) edges_.push_back({byte, next});
        ends_.insert(ends_.end(), node.ends.begin(), node.ends.end());
    }
    nodes_.clear();
    nodes_.shrink_to_fit();
    offsets_.clear();
    lastOffset_ = tries_.empty() ? 0 : static_cast<size_t>(tries_.back().offset);
    // Row k holds 256 flags, one for each byte value that may begin a part in trie k: 'R' (82) in
    // trie 1 is entry 338.
    startsWith_.assign(tries_.size() * 256, 0);
    for (size_t k = 0; k < tries_.size(); ++k) {
        offsets_.push_back(static_cast<uint16_t>(tries_[k].offset));
        for (size_t byte = 0; byte < 256; ++byte)
            startsWith_[k * 256 + byte] = tries_[k].first[byte] != none ? static_cast<uint8_t>(1u << (k % 8)) : 0;
    }
    prepared_ = true;
    LogFmt(TLogLevel::Debug, "prepared: %d signatures at %d offsets, %d nodes", partsOf_.size(), tries_.size(),
           packed_.size());
}

uint32_t TSigMatcher::child(const PackedNode& node, uint8_t byte) const noexcept
{
    const Edge* edge = edges_.data() + node.firstEdge;
    for (uint32_t i = 0; i < node.edgeCount; ++i)
        if (edge[i].byte == byte) return edge[i].node;
    return none;
}

void TSigMatcher::match(const uint8_t* data, size_t size, TAnalyserSet& out) const
{
    out.reset();
    if (!data || !prepared_) return;
    uint8_t hits[maxSignatures];
    // Just the counters in use are cleared; the rest of the array is left uninitialised and is not
    // read.
    std::memset(hits, 0, multiPartCount_);
    const auto walk = [&](const Trie& trie, uint32_t node) {
        const auto offset = static_cast<size_t>(trie.offset);
        const uint8_t* p = data + offset;
        const size_t available = size - offset;
        for (size_t depth = 1; node != none; ++depth) {
            // Ends are reported at every node passed, so a signature that is the beginning of a
            // longer one is found too.
            const PackedNode& packed = packed_[node];
            const uint8_t* ends = ends_.data() + packed.firstEnd;
            for (uint32_t e = 0; e < packed.endCount; ++e) {
                const uint8_t id = ends[e];
                // The parts are distinct, so each adds one hit at most, in whatever order they are
                // met, and the last one sets the analyser.
                if (partsOf_[id] == 1 || ++hits[counterOf_[id]] == partsOf_[id]) out.set(analyserOf_[id]);
            }
            // Stops before reading past the window. At offset 596 of 600 bytes a part of 4 bytes
            // can still match, a longer one cannot.
            if (depth == available) break;
            node = child(packed, p[depth]);
        }
    };
    // The first byte of every trie is tested without a branch, a batch at a
    // time into a mask, and only the tries it leads into are walked: on most
    // blocks none or one, where a test per trie would mispredict often.
    constexpr size_t batch = 64;
    // Ascending offsets: the tries whose offset lies inside the window come
    // first, and a full window holds them all.
    const size_t count =
        size > lastOffset_ ? offsets_.size()
                           : static_cast<size_t>(std::lower_bound(offsets_.begin(), offsets_.end(), size) -
                                                 offsets_.begin());
    const uint16_t* offsets = offsets_.data();
    for (size_t from = 0; from < count; from += batch) {
        const size_t to = std::min(count, from + batch);
        const uint8_t* startsWith = startsWith_.data();
        uint64_t started = 0;
        // A trie's flag is its bit within its group of eight, so a group
        // is the OR of its eight flags.
        const auto flag = [&](size_t k) { return startsWith[k * 256 + data[offsets[k]]]; };
        size_t k = from;
        for (; k + 8 <= to; k += 8) {
            const uint32_t eight = flag(k) | flag(k + 1) | flag(k + 2) | flag(k + 3) | flag(k + 4) | flag(k + 5) |
                                   flag(k + 6) | flag(k + 7);
            // Bit j of started now stands for trie from + j.
            started |= uint64_t{eight} << (k - from);
        }
        // The flag already holds its place within the group, so only the group's start is shifted:
        // trie 10 has flag 4, shifted by 8 to bit 10.
        for (; k < to; ++k) started |= uint64_t{flag(k)} << ((k - from) & ~size_t{7});
        // Each round clears the lowest set bit, so just the tries that can match are visited, in
        // ascending offset.
        for (; started != 0; started &= started - 1) {
            const Trie& trie = tries_[from + static_cast<size_t>(std::countr_zero(started))];
            walk(trie, trie.first[data[trie.offset]]);
        }
    }
}

}  // namespace vestrel
