// SPDX-License-Identifier: GPL-3.0-or-later
// QuickTime and ISO media files (MP4, 3GPP, M4A, JPEG 2000 and the other
// brands): the top-level boxes are walked to the last one that can be
// skipped, and the major brand of "ftyp" chooses the type.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "signatures/streamanalyser.h"

namespace vestrel {

class TQTStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TQTStreamAnalyser)
public:
    TQTStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;

private:
    void addMimeTypeWithBrands(const std::string& mime, const std::string& ext,
                               std::initializer_list<const char*> brands, const std::string& icon);
    // Reads one top-level box; true when the next box can follow it.
    bool readBox(TComfortDataStream& stream);

    // How the walk of the top-level boxes ended.
    enum class TWalkEnd {
        // At bytes that are no box: after the file, or where it broke off.
        NoBox,
        // At a box of size 0, which runs to the end of the file.
        RunsToEnd,
        // At a box that cannot be skipped: its size cannot hold its own
        // header, or its body goes on past what can be read.
        Unskippable,
    };

    std::map<std::string, std::string> brands_;
    int64_t fileStart_ = 0;
    TWalkEnd walkEnd_ = TWalkEnd::NoBox;
    bool movieSeen_ = false;
    bool jpeg2000_ = false;
    bool accepted_ = false;
    int64_t lastBoxEnd_ = 0;
    std::string mimeType_;
};

}  // namespace vestrel
