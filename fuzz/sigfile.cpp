// SPDX-License-Identifier: GPL-3.0-or-later
// The external signature file from the input: its records read, checked
// against the limits and added behind the built-in ones; the analyser then
// matches the input itself.
// Parser sources: signatures/bulkstreamanalyser.cpp
#include "fuzz/support/fuzzsupport.h"
#include "signatures/bulkstreamanalyser.h"
#include "signatures/datastream.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    if (size > 64 * 1024) return 0;
    static const fuzz::TScratchDir scratch;
    const auto path = scratch.write("dvsig.dat", data, size);
    TBulkStreamAnalyser bulk(path.string());
    if (bulk.records().size() > TBulkStreamAnalyser::maxRecords) __builtin_trap();
    for (const auto& record : bulk.records())
        if (record->sig1.size() > TFileSignature::maxPartLength || record->sig2.size() > TFileSignature::maxPartLength)
            __builtin_trap();
    return 0;
}
