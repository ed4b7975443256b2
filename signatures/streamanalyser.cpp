// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/streamanalyser.h"

namespace vestrel {

// Gives format analysers their shared base: a list of MIME entries, filled through addMimeType and
// read back in that order by dump and getDescription, and defaults that register no signatures and
// keep the end already found.
void TMimeEntry::dump() const
{
    LogFmt(TLogLevel::Info, "Mime=%s, Ext=%s, Icon=%s, Descr=%s", Mime, Ext, Icon, Descr);
}

void TAnalyseResult::clear()
{
    // A cleared result still has getSize() 1, as 0 - 0 + 1 = 1, so the size cannot show that it is
    // empty.
    mimeType.clear();
    start = 0;
    stop = 0;
    isMinEnd = false;
    damaged = false;
    lastGoodByte = 0;
    endsWithText = false;
    analyser = nullptr;
    skips.reset();
    laterKind.reset();
}

TStreamAnalyser::TStreamAnalyser()
{
    mimeEntries.reserve(16);
}

TStreamAnalyser::~TStreamAnalyser() = default;

bool TStreamAnalyser::FindEnd(TComfortDataStream&, TAnalyseResult&)
{
    return true;
}

void TStreamAnalyser::RegisterSignatures(TSigMatcher&, uint8_t) {}

void TStreamAnalyser::addMimeType(const std::string& mime, const std::string& ext, const std::string& icon,
                                  const std::string& description)
{
    // Entries are held by pointer, so their addresses survive growth past the 16 reserved.
    mimeEntries.push_back(std::make_unique<TMimeEntry>(mime, ext, icon, description));
}

void TStreamAnalyser::dump() const
{
    LogFmt(TLogLevel::Info, "--------------------- %s, max stream size:%d ----------------------", className(),
           maxStreamSize);
    for (const auto& entry : mimeEntries) entry->dump();
}

std::string TStreamAnalyser::getDescription() const
{
    std::string text = std::string(className()) + " [ ";
    // The blank after each type also precedes the bracket: " [ video/x-swf ]", or " [ ]" without
    // entries.
    for (const auto& entry : mimeEntries) text += entry->Mime + " ";
    return text + "]";
}

}  // namespace vestrel
