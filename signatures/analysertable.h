// SPDX-License-Identifier: GPL-3.0-or-later
// The format analysers of the signature scan in their fixed try order. An
// analyser's place in this table decides when it is tried; its index is its
// position among the analysers that exist. Each format module provides the
// factory declared for its place here.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vestrel {

class TRecovery;
class TStreamAnalyser;

// What a factory may need from the raw scan that creates it.
struct TStreamAnalyserContext {
    TRecovery* engine = nullptr;        // not owned; may be nil in tests
    std::string signatureFilePath;      // the external signature file
};

// A factory answers nil when its analyser does not take part (the text
// analyser while its option is off).
using TStreamAnalyserFactory = std::unique_ptr<TStreamAnalyser> (*)(const TStreamAnalyserContext& context);

struct TStreamAnalyserSlot {
    const char* className;
    TStreamAnalyserFactory create;  // nil while the format is not built
};

std::unique_ptr<TStreamAnalyser> createJPEGStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createIFFStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createM2TSStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createOLE2StreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createZipStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createQTStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createMPEGStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createASFStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createGZStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createARStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createRARStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createRPMStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createSWFStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createFLVStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createRTFStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createMySQLStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createLHAStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createDWGStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createPSTStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createMDBStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createMXFStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createRIFFStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createMP3StreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createCRWStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createTiffStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createRAFStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createX3FStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createOGGStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createAACStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createPNGStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createGIFStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createRMStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createPSDStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createBMPStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createMRWStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createICOStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createBulkStreamAnalyser(const TStreamAnalyserContext& context);
std::unique_ptr<TStreamAnalyser> createTextStreamAnalyser(const TStreamAnalyserContext& context);

constexpr size_t streamAnalyserSlotCount = 38;
extern const TStreamAnalyserSlot streamAnalyserSlots[streamAnalyserSlotCount];

}  // namespace vestrel
