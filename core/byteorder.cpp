// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/byteorder.h"

#include "core/format.h"

namespace vestrel {

// Turns a failed bounds check in TByteView::at into an EByteRange that names length, offset and
// buffer size.
void TByteView::throwRange(size_t ofs, size_t len) const
{
    throw EByteRange(Format("field of %u bytes at offset %u lies outside a buffer of %u bytes", len, ofs, size_));
}

}  // namespace vestrel
