// The input read as a JPEG (libjpeg over our stream, scaled, colour conversion).
// Parser sources: pictures/newfpreadjpeg.cpp pictures/fpimage.cpp
#include "fuzz/support/picturefuzz.h"
#include "pictures/newfpreadjpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return vestrel::fuzz::FuzzPictureReader<vestrel::TFPReaderJPEG>(data, size);
}
