// SPDX-License-Identifier: GPL-3.0-or-later
// The TIFF reader: "II" and "MM" files, strips without compression, with
// LZW or PackBits, horizontal differencing, grey, RGB and CMYK samples of 8
// or 16 bits with an optional unassociated alpha sample, and all eight
// orientations. Each error names the problem and the stream position; the
// rows of the strips read before it stay in the picture.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "pictures/picture.h"

namespace vestrel {

// The fields of one image file directory that the reader uses.
struct TTiffIDF {
    bool reducedResolution = false, page = false, mask = false;
    uint32_t width = 0, height = 0;
    uint32_t compression = 0;
    int64_t photometric = -1;
    uint32_t thresholding = 0, cellWidth = 0, cellHeight = 0, fillOrder = 0;
    std::string documentName, imageDescription, make, model, software, dateAndTime, artist, hostComputer, copyright;
    int64_t stripOffsetsEntry = 0, stripByteCountsEntry = 0, colorMapEntry = 0, bitsPerSampleEntry = 0,
            extraSamplesEntry = 0;
    uint32_t orientation = 0, samplesPerPixel = 0, rowsPerStrip = 0;
    std::string xResolution, yResolution;
    int64_t planarConfiguration = 0;
    uint32_t resolutionUnit = 0, predictor = 0;
    uint32_t grayBits = 0, redBits = 0, greenBits = 0, blueBits = 0, alphaBits = 0;
    uint32_t bytesPerPixel = 0;
};

class TFPReaderTiff : public TFPCustomImageReader {
public:
    static constexpr uint32_t maxSide = 8000;
    // Longer pictures are kept at every n-th pixel, at most this long.
    static constexpr uint32_t maxKeptSide = 2000;
    static constexpr size_t maxTextLength = 1000;
    static constexpr uint64_t maxArrayBytes = 100000000;
    static constexpr uint64_t maxShortValues = 10000000;

    bool CheckFormat(TStream& stream) override;
    void ReadPicture(TStream& stream, TPicture& picture) override;

private:
    struct TEntry {
        uint16_t tag = 0, type = 0;
        uint32_t count = 0;
        uint8_t value[4] = {};
        int64_t position = 0;
    };

    [[noreturn]] void Fail(const std::string& message) const;
    uint16_t Read16(const uint8_t* p) const;
    uint32_t Read32(const uint8_t* p) const;
    // False in quick mode when the header is not TIFF.
    bool ReadHeader(bool quick, uint32_t& firstDirectory);
    void MoveTo(uint64_t offset);
    void ReadBytes(void* buffer, size_t count);
    uint32_t ReadDirectory(uint32_t offset, TTiffIDF& directory);
    TEntry ReadEntryAt(int64_t position);
    void ReadEntry(const TEntry& entry, TTiffIDF& directory);
    uint32_t SingleUnsigned(const TEntry& entry);
    int64_t SingleSigned(const TEntry& entry);
    std::string Rational(const TEntry& entry);
    std::string Text(const TEntry& entry);
    std::vector<uint8_t> ArrayBytes(const TEntry& entry);
    std::vector<uint32_t> ShortsOrLongs(const TEntry& entry);
    std::vector<uint16_t> Shorts(const TEntry& entry);
    void ReadImage(TTiffIDF& directory, int index, TPicture& picture);
    void SetExtras(const TTiffIDF& directory, TPicture& picture) const;

    TPictureInput* input_ = nullptr;
    std::set<uint32_t> directoriesMet_;
    bool bigEndian_ = false;
    int64_t tiffPosition_ = 0;
    TTiffIDF firstImage_;
};

}  // namespace vestrel
