// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/itemsearch.h"

#include <algorithm>
#include <cmath>

#include "core/texts.h"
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

namespace {

// The walk of the search over the tree below folder, loading children as it
// goes. A listing it loaded itself goes again when nothing in it was linked,
// and stays whole otherwise: a folder never keeps only part of its children,
// which would look like its complete listing afterwards. It does not go
// below the walks' depth limit and stops there; false when it stopped.
bool SearchBelow(TRecovery& engine, TVolumeItem& folder, int32_t depth, bool& anyKept)
{
    anyKept = false;
    if (!folder.isContainer() || folder.hasFlag(TVolumeItem::SKIPFOREACH)) return true;
    if (depth >= TVolumeItem::forEachMaxDepth) {
        engine.LogFmt(TLogLevel::Warning, "doSearchItems: depth limit %d reached at %s; search stopped", depth,
                      folder.name);
        return false;
    }
    const bool filledHere = folder.getChildCount(true) == 0;
    if (filledHere) folder.addChildren(nullptr);
    bool stopped = false;
    for (uint32_t i = 0; i < folder.getChildCount(true) && !stopped; ++i) {
        TVolumeItem* child = folder.getChild(i, true);
        if (!child || child->hasFlag(TVolumeItem::SKIPFOREACH)) continue;
        bool stop = false;
        bool keep = false;
        engine.matchSearchItem(child, stop, keep);
        bool keptBelow = false;
        stopped = stop || !SearchBelow(engine, *child, depth + 1, keptBelow);
        anyKept = anyKept || keep || keptBelow;
    }
    if (filledHere && !anyKept) folder.clearChildren();
    return !stopped;
}

}  // namespace

TRecoveryThread* TRecovery::startSearchItems(const std::string& searchText)
{
    return startThread<TSearchItemsThread>(searchText);
}

void TRecovery::clearSearchResults()
{
    // Looked up below the root rather than trusted from FSearchResultsFolder,
    // which would not know of a tree freed some other way.
    TVolumeItem* root = getRootItem();
    for (uint32_t i = 0; root && i < root->getChildCount(true); ++i)
        if (auto* results = dynamic_cast<TSearchResultsFolder*>(root->getChild(i, true))) results->unlinkAll();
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

    // The folder joins the root's own children, so these must be there first.
    if (root->getChildCount(true) == 0) root->addChildren(nullptr);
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
    FSearchResultsFolder = results;
    results->unlinkAll();

    if (!searchText.empty()) {
        FScanStopWatch.Start();
        bool anyKept = false;
        SearchBelow(*this, *root, 0, anyKept);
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
