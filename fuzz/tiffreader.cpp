// SPDX-License-Identifier: GPL-3.0-or-later
// The input read as a TIFF (directories, entries, strips, LZW, PackBits).
// Parser sources: pictures/tiffreader.cpp pictures/picture.cpp
#include "fuzz/support/picturefuzz.h"
#include "pictures/tiffreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return vestrel::fuzz::FuzzPictureReader<vestrel::TFPReaderTiff>(data, size);
}
