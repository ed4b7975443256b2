// SPDX-License-Identifier: GPL-3.0-or-later
// The input read as a JPEG (libjpeg over our stream, scaled, colour conversion).
// Parser sources: pictures/jpegreader.cpp pictures/picture.cpp
#include "fuzz/support/picturefuzz.h"
#include "pictures/jpegreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return vestrel::fuzz::FuzzPictureReader<vestrel::TFPReaderJPEG>(data, size);
}
