// The input read as a BMP (headers, colour tables, masks, RLE8 and RLE4).
// Parser sources: pictures/newfpreadbmp.cpp pictures/fpimage.cpp
#include "fuzz/support/picturefuzz.h"
#include "pictures/newfpreadbmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return vestrel::fuzz::FuzzPictureReader<vestrel::TFPReaderBMP>(data, size);
}
