// SPDX-License-Identifier: GPL-3.0-or-later
// MIME filter expressions from the input: parsed, then asked about the MIME
// types of the scan; and the input's lines registered as signatures of the
// matcher, which then matches the input itself.
// Parser sources: signatures/mimematcher.cpp signatures/sigmatcher.cpp
#include <string>

#include "fuzz/support/fuzzsupport.h"
#include "signatures/mimematcher.h"
#include "signatures/sigmatcher.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        TExprWildcardMimeMatcher filter(text);
        for (const char* mime : {"image/jpeg", "audio/x-aiff", "application/zip", "", "text/plain"})
            (void)filter.Match(mime);
    } catch (const WildcardException&) {
    }

    TSigMatcher matcher;
    size_t start = 0;
    uint8_t analyser = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const int32_t offset = end > start ? static_cast<uint8_t>(text[start]) : 0;
        matcher.addSignature(analyser++, std::string_view(text).substr(start, end - start), offset);
        start = end + 1;
    }
    matcher.prepare();
    TAnalyserSet found;
    matcher.match(data, size, found);
    return 0;
}
