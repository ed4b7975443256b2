// SPDX-License-Identifier: GPL-3.0-or-later
// The input searched for embedded pictures as the thumbnails search a found
// file: every signature in the blocks and across their overlap, each
// candidate decoded through a window of the stream by its reader, at most
// three tries, then the JPEG at offset 0. The search reports bad data only
// by finding no picture; anything that escapes is a finding.
// Parser sources: pictures/embeddedpictures.cpp
// Max length: 1048576
#include "core/bufstream.h"
#include "fuzz/support/picturefuzz.h"
#include "pictures/embeddedpictures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vestrel::fuzz::InitServices();
    if (size > 1 << 20) return 0;
    vestrel::TBufMemoryStream stream(data, static_cast<int64_t>(size));
    vestrel::TPicture picture;
    vestrel::thumgenerator("found.dat", stream, picture);
    vestrel::fuzz::TouchPixels(picture);
    return 0;
}
