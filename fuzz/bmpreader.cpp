// SPDX-License-Identifier: GPL-3.0-or-later
// The input read as a BMP (headers, colour tables, masks, RLE8 and RLE4).
// Parser sources: pictures/bmpreader.cpp pictures/picture.cpp
#include "fuzz/support/picturefuzz.h"
#include "pictures/bmpreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return vestrel::fuzz::FuzzPictureReader<vestrel::TFPReaderBMP>(data, size);
}
