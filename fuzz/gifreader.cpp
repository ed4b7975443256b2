// SPDX-License-Identifier: GPL-3.0-or-later
// The input read as a GIF (blocks, colour tables, LZW, interlace).
// Parser sources: pictures/gifreader.cpp pictures/picture.cpp
#include "fuzz/support/picturefuzz.h"
#include "pictures/gifreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return vestrel::fuzz::FuzzPictureReader<vestrel::TFPReaderGif>(data, size);
}
