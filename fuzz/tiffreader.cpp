// The input read as a TIFF (directories, entries, strips, LZW, PackBits).
// Parser sources: pictures/newFPReadTiff.cpp pictures/fpimage.cpp
#include "fuzz/support/picturefuzz.h"
#include "pictures/newFPReadTiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return vestrel::fuzz::FuzzPictureReader<vestrel::TFPReaderTiff>(data, size);
}
