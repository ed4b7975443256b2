#include "signatures/sigmatcher.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

namespace vestrel {

bool TSigMatcher::refuse(const char* why, int32_t value) const
{
    LogFmt(TLogLevel::Error, "signature refused: %s (%d)", why, value);
    return false;
}

bool TSigMatcher::addSignature(uint8_t analyser, std::string_view bytes, int32_t offset)
{
    return addSignatureParts(analyser, {std::string(bytes)}, {offset});
}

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
        if (parts[i].empty()) matchable = false;
        distinct.emplace(offsets[i], parts[i]);
    }
    const auto id = static_cast<uint8_t>(partsOf_.size());
    partsOf_.push_back(matchable ? static_cast<uint8_t>(distinct.size()) : 0);
    analyserOf_.push_back(analyser);
    if (!matchable) return true;
    if (distinct.size() > 1) multiPart_ = true;
    for (const auto& [offset, bytes] : distinct) insert(trieAt(offset), bytes, id);
    return true;
}

TSigMatcher::Trie& TSigMatcher::trieAt(int32_t offset)
{
    auto at = std::lower_bound(tries_.begin(), tries_.end(), offset,
                               [](const Trie& trie, int32_t value) { return trie.offset < value; });
    if (at != tries_.end() && at->offset == offset) return *at;
    Trie trie{offset, {}};
    trie.first.fill(none);
    return *tries_.insert(at, trie);
}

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
            nodes_[node].children.emplace_back(byte, next);
            node = next;
        }
    }
    nodes_[node].ends.push_back(id);
}

void TSigMatcher::prepare()
{
    edges_.clear();
    for (Node& node : nodes_) {
        std::sort(node.children.begin(), node.children.end());
        node.firstEdge = static_cast<uint32_t>(edges_.size());
        node.edgeCount = static_cast<uint32_t>(node.children.size());
        for (const auto& [byte, next] : node.children) edges_.push_back({byte, next});
        node.children.clear();
        node.children.shrink_to_fit();
    }
    prepared_ = true;
    LogFmt(TLogLevel::Debug, "prepared: %d signatures at %d offsets, %d nodes", partsOf_.size(), tries_.size(),
           nodes_.size());
}

uint32_t TSigMatcher::child(const Node& node, uint8_t byte) const noexcept
{
    if (prepared_) {
        const Edge* edge = edges_.data() + node.firstEdge;
        for (uint32_t i = 0; i < node.edgeCount; ++i)
            if (edge[i].byte == byte) return edge[i].node;
        return none;
    }
    for (const auto& [b, next] : node.children)
        if (b == byte) return next;
    return none;
}

void TSigMatcher::match(const uint8_t* data, size_t size, TAnalyserSet& out) const
{
    out.reset();
    if (!data) return;
    uint8_t hits[maxSignatures];
    if (multiPart_) std::memset(hits, 0, sizeof hits);
    for (const Trie& trie : tries_) {
        const auto offset = static_cast<size_t>(trie.offset);
        if (offset >= size) break;
        const uint8_t* p = data + offset;
        const size_t available = size - offset;
        uint32_t node = trie.first[p[0]];
        for (size_t depth = 1; node != none; ++depth) {
            for (const uint8_t id : nodes_[node].ends) {
                if (partsOf_[id] == 1 || ++hits[id] == partsOf_[id]) out.set(analyserOf_[id]);
            }
            if (depth == available) break;
            node = child(nodes_[node], p[depth]);
        }
    }
}

}  // namespace vestrel
