// SPDX-License-Identifier: GPL-3.0-or-later
// The container specialisations for basic types that several modules share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/containers.h"

namespace vestrel {

using TVector_int32 = TVector<int32_t>;
using TVector_uint64 = TVector<uint64_t>;
using TVector_Int64 = TVector<int64_t>;
using TVector_Pointer = TVector<void*>;

using TSet_uint32 = TSet<uint32_t>;
using TSet_uint64 = TSet<uint64_t>;

using TDynStringArray = std::vector<std::string>;

}  // namespace vestrel
