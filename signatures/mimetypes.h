// SPDX-License-Identifier: GPL-3.0-or-later
// The registry of every MIME type that a format analyser can report, in
// registration order, with its extension, icon and reporting analyser, and
// the selection of the types that a filter expression matches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/baseobject.h"

namespace vestrel {

class TStreamAnalyser;

class TMimeType final : public TBaseObject {
    VESTREL_FINAL_CLASS(TMimeType)
public:
    TMimeType(std::string mime, std::string ext, std::string icon, uint16_t index, TStreamAnalyser* analyser)
        : Mime(std::move(mime)), Ext(std::move(ext)), Icon(std::move(icon)), Index(index), Analyser(analyser)
    {
    }

    const std::string Mime;
    const std::string Ext;
    const std::string Icon;
    const uint16_t Index;
    // The analyser that registered the type last; not owned.
    TStreamAnalyser* Analyser;
};

class TMimeTypes final : public TBaseObject {
    VESTREL_FINAL_CLASS(TMimeTypes)
public:
    TMimeTypes() { types_.reserve(16); }

    // A known type only gets the new analyser; its extension, icon and index
    // stay those of its first registration.
    void add(const std::string& mime, const std::string& ext, TStreamAnalyser* analyser, const std::string& icon);
    TMimeType* find(const std::string& mime) const;
    // The type's extension; empty for an unknown type.
    std::string getExtension(const std::string& mime) const;
    TMimeType* getByIndex(uint16_t index) const;
    uint32_t getCount() const noexcept { return static_cast<uint32_t>(types_.size()); }
    // The indexes of the types the filter selects (the empty filter selects
    // all); raises WildcardException for a malformed filter, leaving the
    // list empty. Without types or list nothing changes.
    void getMatchingIndexes(const std::string& filter, std::vector<uint16_t>* list) const;

private:
    std::vector<std::unique_ptr<TMimeType>> types_;
    std::map<std::string, TMimeType*> byMime_;
};

}  // namespace vestrel
