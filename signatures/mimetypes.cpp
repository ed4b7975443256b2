// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/mimetypes.h"

#include "signatures/mimematcher.h"

namespace vestrel {

// Keeps the registered types in two structures: types_ owns them in registration order, so a
// type's Index is its position there, and byMime_ finds the same objects by name. The map's raw
// pointers survive growth of the vector, because each object is held by its own unique_ptr.
void TMimeTypes::add(const std::string& mime, const std::string& ext, TStreamAnalyser* analyser,
                     const std::string& icon)
{
    if (TMimeType* known = find(mime)) {
        known->Analyser = analyser;
        return;
    }
    const auto index = static_cast<uint16_t>(types_.size());
    types_.push_back(std::make_unique<TMimeType>(mime, ext, icon, index, analyser));
    byMime_.emplace(mime, types_.back().get());
}

TMimeType* TMimeTypes::find(const std::string& mime) const
{
    const auto found = byMime_.find(mime);
    return found == byMime_.end() ? nullptr : found->second;
}

std::string TMimeTypes::getExtension(const std::string& mime) const
{
    const TMimeType* type = find(mime);
    return type ? type->Ext : std::string();
}

TMimeType* TMimeTypes::getByIndex(uint16_t index) const
{
    return index < types_.size() ? types_[index].get() : nullptr;
}

void TMimeTypes::getMatchingIndexes(const std::string& filter, std::vector<uint16_t>* list) const
{
    if (types_.empty() || !list) return;
    // Emptied before the matcher is built, whose constructor throws on a malformed filter; indexes
    // from an earlier call are gone by then.
    list->clear();
    const TExprWildcardMimeMatcher matcher(filter.empty() ? std::string("*") : filter);
    for (const auto& type : types_)
        if (matcher.Match(type->Mime)) list->push_back(type->Index);
}

}  // namespace vestrel
