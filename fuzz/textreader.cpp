// SPDX-License-Identifier: GPL-3.0-or-later
// The line reader over the input: whole lines, lines cut at a limit and
// unlimited, number tokens and single characters, each pass from the start.
// Parser sources: core/textreader.cpp
#include <memory>

#include "core/streams.h"
#include "core/textreader.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

namespace {

constexpr int maxSteps = 100000;

std::unique_ptr<TTextReaderWriter> ReaderOver(const uint8_t* data, size_t size)
{
    auto stream = new TMemoryStream();
    stream->Write(data, static_cast<int32_t>(size));
    stream->Seek(0, TSeekOrigin::Beginning);
    return std::make_unique<TTextReaderWriter>(stream, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    if (size > 1 << 20) return 0;
    std::string text;
    {
        auto reader = ReaderOver(data, size);
        for (int i = 0; i < maxSteps && reader->ReadLn(text); ++i) {
        }
    }
    for (const int32_t limit : {22, 0x7FFFFFFF}) {
        auto reader = ReaderOver(data, size);
        for (int i = 0; i < maxSteps && !reader->Eof(); ++i) {
            reader->ReadLine(limit, text);
            if (!reader->SkipLineEnd() && text.empty()) reader->ReadChar();
        }
    }
    {
        auto reader = ReaderOver(data, size);
        for (int i = 0; i < maxSteps && !reader->Eof(); ++i) {
            reader->ReadToken(22, text);
            reader->ReadInt64();
            reader->ReadChar();
        }
    }
    return 0;
}
