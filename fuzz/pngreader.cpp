// The input read as a PNG (chunks, palettes, transparency, inflate, filters, Adam7).
// Parser sources: pictures/newfpreadpng.cpp pictures/fpimage.cpp
#include "fuzz/support/picturefuzz.h"
#include "pictures/newfpreadpng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return vestrel::fuzz::FuzzPictureReader<vestrel::TFPReaderPNG>(data, size);
}
