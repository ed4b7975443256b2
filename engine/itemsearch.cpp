#include "engine/itemsearch.h"

#include <algorithm>
#include <cmath>

#include "core/miscutils.h"
#include "engine/recovery.h"

namespace vestrel {

TSearchResultsFolder::TSearchResultsFolder(const std::string& name, TVolume* volume)
    : TDummyVolumeItem(name, volume, true)
{
    setOwnsChildren(false);
    // Walks reach the items through their own folders, never twice.
    setFlag(SKIPFOREACH, true);
}

void TSearchResultsFolder::link(TVolumeItem* item)
{
    if (!item || item == this) return;
    children.PushBack(item);
    lastSortColumn = 0;
}

void TSearchResultsFolder::unlinkAll()
{
    while (!children.IsEmpty()) children.PopBack();
    lastSortColumn = 0;
}

int32_t AllowedSearchDistance(size_t searchTextLength)
{
    const long double allowed = std::nearbyint(0.3L * static_cast<long double>(searchTextLength));
    return static_cast<int32_t>(std::min(allowed, 2.0L));
}

bool SearchTextMatches(const std::string& name, const std::string& loweredSearchText, bool fuzzy)
{
    if (fuzzy) {
        // The distance looks at 255 bytes of each side; no more is lowered.
        const std::string loweredName = AsciiLowerCase(std::string_view(name).substr(0, MaxApproxLength));
        return ApproxSubstringDistance(loweredSearchText, loweredName) <=
               AllowedSearchDistance(loweredSearchText.size());
    }
    return AsciiLowerCase(name).find(loweredSearchText) != std::string::npos;
}

TRecoveryThread* TRecovery::startSearchItems(const std::string& searchText)
{
    return startThread<TSearchItemsThread>(searchText);
}

void TRecovery::clearSearchResults()
{
    if (auto* results = dynamic_cast<TSearchResultsFolder*>(FSearchResultsFolder)) results->unlinkAll();
}

void TRecovery::doSearchItems(const std::string& searchText)
{
    // The text is an argument, never a format: a "%" in it is searched for.
    LogFmt(TLogLevel::Info, "doSearchItems - searchItems name: %s", searchText);
    TVolumeItem* root = getRootItem();
    if (!root) {
        Log(TLogLevel::Error, "doSearchItems: there are no results to search");
        return;
    }
    LogFmt(TLogLevel::Info, "searchItems start: %s", root->name);
    FSearchText = searchText;

    const std::string folderName = translate("SearchResults");
    TSearchResultsFolder* results = nullptr;
    for (uint32_t i = 0; i < root->getChildCount(true) && !results; ++i) {
        auto* child = dynamic_cast<TSearchResultsFolder*>(root->getChild(i, true));
        if (child && child->name == folderName) results = child;
    }
    if (!results) {
        results = new TSearchResultsFolder(folderName, root->volume);
        root->addChild(results);
    }
    if (FSearchResultsFolder != results) clearSearchResults();
    FSearchResultsFolder = results;
    results->unlinkAll();

    if (!searchText.empty()) {
        FScanStopWatch.Start();
        bool anyKept = false;
        root->forEachChild([this](TVolumeItem* item, bool& stop, bool& keep) { matchSearchItem(item, stop, keep); },
                           true, true, 0, anyKept);
    }
    Log(TLogLevel::Info, "searchItems done");
}

void TRecovery::matchSearchItem(TVolumeItem* item, bool& stop, bool& keep)
{
    auto* results = dynamic_cast<TSearchResultsFolder*>(FSearchResultsFolder);
    // The folder is skipped by the walk; reached some other way it is no
    // result of its own and its links are no items to visit.
    if (!item || !results || item == results) return;
    if (SearchTextMatches(item->name, AsciiLowerCase(FSearchText), hasOption(opt::fuzzySearch))) {
        results->link(item);
        keep = true;
    }
    FScanStopWatch.Stop();
    if (FScanStopWatch.ElapsedSeconds() >= 2) {
        fireItemChanged(results);
        stop = !fireProgress(-1.0);
        FScanStopWatch.Start();
    }
}

}  // namespace vestrel
