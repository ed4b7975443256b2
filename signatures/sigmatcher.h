// SPDX-License-Identifier: GPL-3.0-or-later
// The signature matcher: analysers register the byte strings that begin a
// file of their format, each at an offset from the start of a block, and one
// pass over a short window of a block answers the analysers whose signatures
// are all present there. One trie per distinct offset; a window is walked
// once per offset that fits in it, without allocating.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/baseobject.h"

namespace vestrel {

// A set of analyser indexes (0 to 255).
using TAnalyserSet = std::bitset<256>;

class TSigMatcher final : public TBaseObject {
    VESTREL_FINAL_CLASS(TSigMatcher)
public:
    static constexpr size_t maxSignatures = 256;
    static constexpr size_t maxPartLength = 256;
    static constexpr int32_t maxOffset = 65535;

    // A one-part signature. False, with an ERROR line and nothing
    // registered, beyond the limits above or after prepare.
    bool addSignature(uint8_t analyser, std::string_view bytes, int32_t offset);
    // A signature whose i-th part is parts[i] at offsets[i]; it matches when
    // every part is present. An empty part can never be present.
    bool addSignatureParts(uint8_t analyser, const std::vector<std::string>& parts,
                           const std::vector<int32_t>& offsets);
    // Packs the tries for matching; called once, after the last registration.
    void prepare();

    // The analysers of every signature that lies wholly inside the size
    // bytes at data; empty for no data and before prepare. Signatures that
    // reach past the window do not match.
    void match(const uint8_t* data, size_t size, TAnalyserSet& out) const;

    size_t signatureCount() const noexcept { return partsOf_.size(); }

private:
    static constexpr uint32_t none = UINT32_MAX;

    // A node as registration builds it.
    struct Node {
        // Signatures of which a part ends at this node.
        std::vector<uint8_t> ends;
        std::vector<std::pair<uint8_t, uint32_t>> children;
    };
    // The same node packed by prepare: its edges and the signatures that
    // end here lie in edges_ and ends_, so that a walk touches small
    // contiguous arrays only.
    struct PackedNode {
        uint32_t firstEdge;
        uint32_t firstEnd;
        uint16_t edgeCount;
        uint16_t endCount;
    };
    struct Edge {
        uint8_t byte;
        uint32_t node;
    };
    struct Trie {
        int32_t offset;
        std::array<uint32_t, 256> first;
    };

    bool refuse(const char* why, int32_t value) const;
    Trie& trieAt(int32_t offset);
    void insert(Trie& trie, std::string_view bytes, uint8_t id);
    uint32_t child(const PackedNode& node, uint8_t byte) const noexcept;

    std::vector<Trie> tries_;  // ascending offsets
    // What the first pass over a window reads, filled by prepare: each
    // trie's offset, and 256 flags per trie that tell whether a byte starts
    // one of its signatures (the trie's bit in its group of eight, or 0). A
    // quarter of the size of the tries' first nodes, so that it stays in the
    // nearest cache between blocks.
    std::vector<uint16_t> offsets_;
    std::vector<uint8_t> startsWith_;
    size_t lastOffset_ = 0;  // a window longer than it holds every trie
    std::vector<Node> nodes_;
    std::vector<PackedNode> packed_;  // by node, filled by prepare
    std::vector<Edge> edges_;
    std::vector<uint8_t> ends_;
    std::vector<uint8_t> partsOf_;     // by signature id
    std::vector<uint8_t> analyserOf_;  // by signature id
    // Where a signature of several parts counts its parts found in a match:
    // only those signatures count, so a match clears as many counters as
    // there are of them, not one per signature.
    std::vector<uint8_t> counterOf_;  // by signature id
    size_t multiPartCount_ = 0;
    bool prepared_ = false;
};

}  // namespace vestrel
