// SPDX-License-Identifier: GPL-3.0-or-later
// TExtList: a list with one extra signed 64-bit value beside its elements.
// A record keeps its attributes in one; a directory index root keeps the
// VCNs of its sub-nodes in one.
#pragma once

#include <cstdint>
#include <vector>

namespace vestrel {

template <typename T>
class TExtList : public std::vector<T> {
public:
    int64_t extra = 0;
};

}  // namespace vestrel
