// The input read as a GIF (blocks, colour tables, LZW, interlace).
// Parser sources: pictures/newfpreadgif.cpp pictures/fpimage.cpp
#include "fuzz/support/picturefuzz.h"
#include "pictures/newfpreadgif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return vestrel::fuzz::FuzzPictureReader<vestrel::TFPReaderGif>(data, size);
}
