// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF pictures and the camera raw formats built on TIFF (the Olympus ORF
// variant among them): the first image directory and the directories it
// points to are walked, the maker and model choose the type, and the strips,
// the tiles, the thumbnail, the directories and the out-of-line tag data give
// the furthest byte the file refers to: a TIFF picture ends there, a camera
// raw file (which may hold data no tag points to) at least there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signatures/streamanalyser.h"

namespace vestrel {

class TTiffStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TTiffStreamAnalyser)
public:
    static constexpr int32_t maxLevel = 5;
    static constexpr int64_t maxEntries = 5000;
    static constexpr uint32_t maxStrips = 4194304;
    static constexpr int32_t maxPages = 256;

    TTiffStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;

    // The state of the detection under way, reset by every Detect.
    uint16_t magic = 0;
    uint32_t firstIFD = 0;
    uint32_t imageWidth = 0;
    uint32_t imageLength = 0;
    uint32_t bitsPerSample = 8;
    uint32_t samplesPerPixel = 4;
    uint32_t xResolution = 0;
    uint32_t yResolution = 0;
    uint32_t resolutionUnit = 0;
    uint32_t lastStripOffset = 0;
    uint32_t lastStripIndex = 0;
    uint32_t lastStripByteCount = 0;
    uint32_t jpegOffset = 0;
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    // Sizes and ends are counted from the header start, in 64 bits so that
    // no sum of file offsets wraps.
    int64_t fileSize = 0;
    int64_t dataEnd = 0;
    // The pixels' size of all pages, uncompressed; a file far larger holds
    // offsets that are no picture's.
    double calcImageSize = 0;
    bool compressed = false;
    std::string mime = "image/tiff";
    std::string maker;
    bool noSize = false;
    int64_t totalTagCounter = 0;

private:
    bool readHeader(TComfortDataStream& stream);
    // Answers the offset of the next directory of the chain, 0 for none.
    int64_t readIFD(int32_t level, int64_t offset, uint16_t parentTag);
    // Handles one entry; false for a tag that is not known.
    bool handleTag(int32_t level, uint16_t tag, uint8_t typeSize, uint32_t count, int64_t entrySize, int64_t value,
                   uint16_t parentTag);
    // Reads count bytes at the TIFF offset as text up to its first NUL.
    std::string readText(int64_t offset, uint32_t count);
    void readSubIFDs(int32_t level, int64_t value, uint32_t count, uint16_t tag, const char* what);
    void addPageSize();
    void chooseByMaker();
    void chooseByModel(const std::string& model);
    void raiseFileSize(int64_t end);
    bool seekTo(int64_t offset);

    TComfortDataStream* stream_ = nullptr;
    int64_t headerStart_ = 0;
    std::vector<char> scratch_;
};

}  // namespace vestrel
