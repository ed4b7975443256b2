// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/sysimagelists.h"

#include <QCoreApplication>
#include <QIcon>
#include <QLocale>
#include <QMimeDatabase>
#include <QPainter>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/lang.h"

namespace vestrel {

namespace {

// Turns a file name into a picture and a MIME type into words a user can read. An icon request is
// reduced to its lower-case extension, looked up in a bounded cache and, on a miss, passed to
// iconSource, by default the desktop's icon theme. The result is fitted to a square of the current
// edge and stored in images_, whose index the caller receives. Theme lookups run on the GUI thread
// whichever thread asks, as long as an application object exists. The size kind, an index into
// this table (1 gives 32 pixels), should be set before images are added, since stored ones aren't
// rescaled.
constexpr std::array<int32_t, 6> SizeKindEdges{16, 32, 48, 96, 128, 256};

// Goes from the exact icon of the MIME type to its generic one and then to a plain file icon; a
// null image means the theme has none of them. The name is an extension with its dot, so ".txt" is
// looked up as "file.txt", by name alone and without opening a file.
QImage ThemeIconOnThisThread(const std::string& name, int32_t edge)
{
    UseFallbackIconTheme();
    static const QMimeDatabase mimeDatabase;
    // The extension alone names no file; a stand-in base name makes it one.
    const QMimeType mime = mimeDatabase.mimeTypeForFile(QString::fromStdString("file" + name), QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(mime.iconName());
    if (icon.isNull()) icon = QIcon::fromTheme(mime.genericIconName());
    if (icon.isNull()) icon = QIcon::fromTheme(QStringLiteral("application-x-generic"));
    if (icon.isNull()) return {};
    return icon.pixmap(edge, edge).toImage();
}

}  // namespace

std::string DescribeMimeType(const std::string& mimeType, const std::string& extension)
{
    // The desktop's words come in the language of Qt's locale, which the
    // program sets to its own; where the two differ they are not used.
    const std::string locale = globalLanguage ? globalLanguage->Locale() : std::string();
    // Only the language part counts: "de_AT" becomes "de", and no locale at all is taken as
    // English.
    const std::string language = locale.empty() ? std::string("en") : locale.substr(0, 2);
    if (QLocale().name().left(2).toStdString() == language) {
        static const QMimeDatabase mimeDatabase;
        const QMimeType type = mimeDatabase.mimeTypeForName(QString::fromStdString(mimeType));
        const QString comment = type.isValid() ? type.comment().trimmed() : QString();
        if (!comment.isEmpty()) return comment.toStdString();
    }
    // A type the desktop has no words for is named by its extension.
    std::string ext = extension;
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (ext.empty()) return mimeType;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 127 can be.
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return trFmt("filetype_byextension", ext);
}

std::string TSystemImageList::describeFileType(const std::string& mimeType, const std::string& fileName)
{
    const size_t dot = fileName.rfind('.');
    return DescribeMimeType(mimeType, dot == std::string::npos ? std::string() : fileName.substr(dot + 1));
}

void UseFallbackIconTheme()
{
    static bool done = false;
    // The flag is set before the work, so the search paths are extended once and later calls
    // return at once.
    if (std::exchange(done, true)) return;
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& folder :
         QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory))
        if (!paths.contains(folder)) paths.append(folder);
    QIcon::setThemeSearchPaths(paths);
    const QString adwaita = QStringLiteral("Adwaita");
    // Adwaita fills in only where no name is set, so a theme the desktop has chosen stays in
    // force.
    if (QIcon::fallbackThemeName().isEmpty()) QIcon::setFallbackThemeName(adwaita);
    if (QIcon::themeName().isEmpty()) QIcon::setThemeName(adwaita);
}

QImage ThemeIconForName(const std::string& name, int32_t edge)
{
    QCoreApplication* app = QCoreApplication::instance();
    // The GUI thread must take this direct path: queueing the call to itself and then waiting
    // would block forever.
    if (!app || QThread::currentThread() == app->thread()) return ThemeIconOnThisThread(name, edge);
    // Icons and pixmaps belong to the GUI thread. The answer comes back
    // under a lock of our own, so that it is seen whole by this thread.
    std::mutex lock;
    std::condition_variable answered;
    bool ready = false;
    QImage answer;
    // The lambda holds references to this function's locals, which stay alive because the function
    // can't return before ready is set. The GUI thread must be processing events meanwhile; if it
    // waits for the calling thread, neither goes on.
    QMetaObject::invokeMethod(
        app,
        [&] {
            QImage image = ThemeIconOnThisThread(name, edge);
            std::lock_guard guard(lock);
            answer = std::move(image);
            ready = true;
            // Notifying with the lock still held keeps the waiter from returning, and destroying
            // the condition variable, during this call.
            answered.notify_one();
        },
        Qt::QueuedConnection);
    std::unique_lock guard(lock);
    // The predicate covers an answer that arrives before the wait begins as well as spurious
    // wake-ups.
    answered.wait(guard, [&] { return ready; });
    return answer;
}

TSystemImageList::TSystemImageList(int32_t sizeKind) : iconSource(ThemeIconForName) { setSizeKind(sizeKind); }

void TSystemImageList::setSizeKind(int32_t sizeKind)
{
    // An unknown kind leaves the edge as it was.
    if (sizeKind >= 0 && sizeKind < static_cast<int32_t>(SizeKindEdges.size()))
        edge_ = SizeKindEdges[static_cast<size_t>(sizeKind)];
}

QImage TSystemImageList::fitted(const QImage& image) const
{
    if (image.isNull() || (image.width() == edge_ && image.height() == edge_)) return image;
    QImage box(edge_, edge_, QImage::Format_ARGB32_Premultiplied);
    box.fill(Qt::transparent);
    QPainter painter(&box);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Smaller pictures are enlarged too. With an edge of 32, a 64x32 image becomes 32x16 and is
    // drawn 8 pixels down, with transparent bands above and below.
    const QImage scaled = image.scaled(edge_, edge_, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    painter.drawImage((edge_ - scaled.width()) / 2, (edge_ - scaled.height()) / 2, scaled);
    return box;
}

int32_t TSystemImageList::addImage(const QImage& image)
{
    // Only oversized images are fitted; smaller ones keep their own size. No cache entry is made,
    // so eviction in GetFileIconIndex doesn't overwrite them.
    images_.push_back(image.width() > edge_ || image.height() > edge_ ? fitted(image) : image);
    return imageCount() - 1;
}

QImage TSystemImageList::image(int32_t index) const
{
    return index >= 0 && index < imageCount() ? images_[static_cast<size_t>(index)] : QImage();
}

std::string TSystemImageList::extensionKey(const std::string& fileName)
{
    const size_t dot = fileName.rfind('.');
    const size_t slash = fileName.find_last_of("/\\");
    // A dot before the last separator belongs to a folder: "a.b/readme" has no extension, while
    // "a.b/Photo.JPG" gives ".jpg".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string key = fileName.substr(dot);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    return key;
}

std::optional<QImage> TSystemImageList::getShellIconBitmap(const std::string& fileName) const
{
    if (!iconSource) return std::nullopt;
    const QImage icon = iconSource(fileName, edge_);
    if (icon.isNull()) return std::nullopt;
    return fitted(icon);
}

int32_t TSystemImageList::GetFileIconIndex(const std::string& fileName)
{
    if (!iconsEnabled) return -1;
    const std::string key = extensionKey(fileName);
    for (TCacheEntry& entry : cache_) {
        if (entry.extension != key) continue;
        ++entry.hits;
        if (entry.imageIndex >= 0 && entry.imageIndex < imageCount()) return entry.imageIndex;
    }
    // The source gets the key, not the full name, so all files without an extension share one
    // entry. A failed lookup isn't cached and is tried again next time.
    const std::optional<QImage> icon = getShellIconBitmap(key);
    if (!icon) return -1;
    if (cache_.size() < CacheLimit) {
        images_.push_back(*icon);
        cache_.push_back({key, 0, imageCount() - 1});
        return imageCount() - 1;
    }
    // Full: the least-asked entry (the first of equals) gives up its place.
    TCacheEntry& victim = *std::min_element(cache_.begin(), cache_.end(),
                                            [](const TCacheEntry& a, const TCacheEntry& b) { return a.hits < b.hits; });
    // The new picture takes over the victim's slot, so images_ doesn't grow and other indexes stay
    // valid. With hits of 3, 1 and 1 the second entry goes, and an index handed out for its
    // extension now shows the new picture.
    victim.extension = key;
    victim.hits = 0;
    images_[static_cast<size_t>(victim.imageIndex)] = *icon;
    return victim.imageIndex;
}

}  // namespace vestrel
