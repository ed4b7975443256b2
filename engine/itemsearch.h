// SPDX-License-Identifier: GPL-3.0-or-later
// The folder of the item search: it refers to the matching items where they
// stand in the result tree. Linking changes nothing in the item (parent,
// index, full path and wipe path stay those of its own place), and the folder
// never frees what it refers to.
#pragma once

#include <cstdint>
#include <string>

#include "engine/volumes.h"

namespace vestrel {

class TSearchResultsFolder final : public TDummyVolumeItem {
    VESTREL_FINAL_CLASS(TSearchResultsFolder)
public:
    TSearchResultsFolder(const std::string& name, TVolume* volume);

    void link(TVolumeItem* item);
    // Drops every link; no item is freed.
    void unlinkAll();
};

// The edit distance an approximate search for a text of that many bytes
// allows: 0.3 × length rounded half to even, at most 2.
int32_t AllowedSearchDistance(size_t searchTextLength);

// Whether the name matches the lower-cased search text: it occurs in the name
// with A-Z folded, or, approximately, within the allowed distance over the
// first 255 bytes of each.
bool SearchTextMatches(const std::string& name, const std::string& loweredSearchText, bool fuzzy);

}  // namespace vestrel
