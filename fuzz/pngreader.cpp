// SPDX-License-Identifier: GPL-3.0-or-later
// The input read as a PNG (chunks, palettes, transparency, inflate, filters, Adam7).
// Parser sources: pictures/pngreader.cpp pictures/picture.cpp
#include "fuzz/support/picturefuzz.h"
#include "pictures/pngreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return vestrel::fuzz::FuzzPictureReader<vestrel::TFPReaderPNG>(data, size);
}
