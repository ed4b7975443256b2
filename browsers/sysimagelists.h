// SPDX-License-Identifier: GPL-3.0-or-later
// TSystemImageList: a list of square pictures that fills itself on demand
// with the desktop's icon for a file type, looked up by the name's extension
// alone (the found file never has to exist here). The owner's own pictures
// come first; the icons it adds follow, at most 250 of them, after which the
// least-asked icon is replaced in place. Pictures are QImage, so a list may
// be used on a worker thread; each list is used by one thread only.
#pragma once

#include <QImage>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/models.h"

namespace vestrel {

// A MIME type in the user's words, as the desktop describes it in the
// program's language ("JPEG image", "JPEG-Bild"); where the desktop has no
// words for it in that language, by the extension ("68K file"); the type
// itself where there is no extension either.
std::string DescribeMimeType(const std::string& mimeType, const std::string& extension = "");

class TSystemImageList : public ISystemImageList {
public:
    static constexpr uint32_t CacheLimit = 250;

    // Size kind 0 .. 5: 16, 32, 48, 96, 128 or 256 pixels; another kind
    // keeps 16.
    explicit TSystemImageList(int32_t sizeKind = 0);

    void setSizeKind(int32_t sizeKind);
    int32_t width() const { return edge_; }
    int32_t height() const { return edge_; }

    // Appends one of the owner's pictures (scaled to the list when larger);
    // answers its index.
    int32_t addImage(const QImage& image);
    int32_t imageCount() const { return static_cast<int32_t>(images_.size()); }
    // The picture at the index; an empty one outside the list.
    QImage image(int32_t index) const;

    bool systemIconsEnabled() const override { return iconsEnabled; }
    // The index of the icon for the name's extension (lower case, with its
    // dot; empty for a name without one), adding it on first use; -1 when
    // icons are off or the desktop has none.
    int32_t GetFileIconIndex(const std::string& fileName) override;
    // The desktop's description of the type, in the program's language.
    std::string describeFileType(const std::string& mimeType, const std::string& fileName) override;
    // The icon for the name at this list's size; none when the desktop has
    // none.
    std::optional<QImage> getShellIconBitmap(const std::string& fileName) const;

    // The key a name is cached under.
    static std::string extensionKey(const std::string& fileName);

    bool iconsEnabled = true;
    // Where icons come from: the name (an extension alone) and the edge in
    // pixels. By default the icon theme's picture for the name's MIME type,
    // fetched on the GUI thread.
    std::function<QImage(const std::string& name, int32_t edge)> iconSource;

private:
    struct TCacheEntry {
        std::string extension;
        int32_t hits = 0;
        int32_t imageIndex = 0;
    };

    QImage fitted(const QImage& image) const;

    int32_t edge_ = 16;
    std::vector<QImage> images_;
    std::vector<TCacheEntry> cache_;
};

// File-type icons come from the desktop's icon theme. Without a desktop
// session Qt may know neither a theme nor the system's icon folders: the data
// folders' "icons" join the search path, and Adwaita, which the program's
// packages bring, stands in where no theme is set and behind the one that
// is. Runs once, on the GUI thread.
void UseFallbackIconTheme();

// The icon theme's picture for the file name's MIME type at the edge; empty
// when the theme has none. On another thread than the GUI thread it asks the
// GUI thread and waits for the answer.
QImage ThemeIconForName(const std::string& name, int32_t edge);

}  // namespace vestrel
