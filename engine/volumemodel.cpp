// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/volumemodel.h"

#include <algorithm>
#include <array>

#include "core/filetimes.h"
#include "core/lang.h"
#include "engine/recovery.h"
#include "engine/volumes.h"

namespace vestrel {

namespace {

// Answers what the folder tree and the item table show, reading from the volume items at each
// call. The tree model runs Prepare on a node first, which fills and sorts an item without
// children and passes a whole tick down, so merely asking for a text or a count may read a folder.
// The tree counts and indexes folders only, while the table shows the full child list of its one
// folder. A table row is a position in that list, so sorting the list changes which item a row
// number means.
TVolumeItem* AsItem(TBaseObject* node) { return dynamic_cast<TVolumeItem*>(node); }

// Fills and sorts the children of an item that has none yet.
void Prepare(TVolumeItem& item)
{
    // An item with children is left as it is, order included; one whose addChildren finds nothing
    // is asked again at the next call.
    if (item.getChildCount(true) != 0) return;
    LogFmt(TLogLevel::Debug, "addchildren of %s", item.name);
    item.addChildren(nullptr);
    item.sortChildren();
    // A folder ticked whole before its children were read: they are what
    // the tick stands for, and a save takes them.
    if (!item.isChecked() || item.isCheckedMixed()) return;
    const uint32_t count = item.getChildCount(true);
    for (uint32_t i = 0; i < count; ++i)
        if (TVolumeItem* child = item.getChild(i, true)) child->setChecked(true);
}

// Image indices of the folder tree and the item table.
namespace image {
constexpr int32_t file = 0;
constexpr int32_t folder = 1;
constexpr int32_t folderSelected = 2;
constexpr int32_t tableFile = 3;
constexpr int32_t deletedFile = 5;
constexpr int32_t deletedFolderSelected = 7;
constexpr int32_t deletedFolder = 8;
constexpr int32_t searchResults = 15;
constexpr int32_t lostFile = 16;
constexpr int32_t lostFolderSelected = 17;
constexpr int32_t lostFolder = 18;
}  // namespace image

// The column number is the index here, so the order must follow enum Column; a title left out
// would be a null pointer.
constexpr std::array<const char*, TVolumeTableModel::ColumnCount> ColumnTitles = {
    "Marked", "Name", "Type", "Size", "Date Modified", "ID", "Filesystem"};

}  // namespace

TBaseObject* TVolumeTreeModel::getRoot() { return engine ? engine->getRootItem() : nullptr; }

bool TVolumeTreeModel::isLeaf(TBaseObject* node)
{
    TVolumeItem* item = AsItem(node);
    if (!item) return true;
    // Without this, a folder whose children were not read yet would have no subfolders and look
    // like a leaf.
    Prepare(*item);
    return item->getChildCount(false) == 0;
}

void TVolumeTreeModel::getText(TBaseObject* node, std::string& text)
{
    text.clear();
    TVolumeItem* item = AsItem(node);
    if (!item) return;
    Prepare(*item);
    // A folder that walks skip shows the word instead of the number: "Music (skip)" against "Music
    // (12)".
    const std::string count = item->hasFlag(TVolumeItem::SKIPFOREACH)
                                  ? (engine ? engine->translate("skip") : std::string("skip"))
                                  : std::to_string(item->getChildCount(true));
    text = item->name + " (" + count + ")";
}

int32_t TVolumeTreeModel::getChildCount(TBaseObject* node)
{
    TVolumeItem* item = AsItem(node);
    if (!item) return 0;
    Prepare(*item);
    return static_cast<int32_t>(item->getChildCount(false));
}

TBaseObject* TVolumeTreeModel::getChild(TBaseObject* node, int32_t index)
{
    TVolumeItem* item = AsItem(node);
    if (!item || index < 0) return nullptr;
    Prepare(*item);
    return item->getChild(static_cast<uint32_t>(index), false);
}

int32_t TVolumeTreeModel::getImageIndex(TBaseObject* node, bool selected)
{
    TVolumeItem* item = AsItem(node);
    if (!item || !item->isContainer()) return image::file;
    // Asked before deleted and lost, so the results folder keeps its own image whatever its flags
    // are.
    if (engine && item == engine->FSearchResultsFolder) return image::searchResults;
    // Deleted is asked before lost, so an item that is both shows as deleted.
    if (item->isDeleted()) return selected ? image::deletedFolderSelected : image::deletedFolder;
    if (item->isLost()) return selected ? image::lostFolderSelected : image::lostFolder;
    return selected ? image::folderSelected : image::folder;
}

// A null folder gives an empty table. The children are sorted but not filled here, so a folder
// that nobody has read yet shows no rows.
TVolumeTableModel::TVolumeTableModel(TRecovery* engine, TVolumeItem* folder, ISystemImageList* imageList)
    : engine(engine), folder(folder), imageList(imageList)
{
    if (folder) folder->sortChildren();
}

TVolumeItem* TVolumeTableModel::rowItem(int32_t row)
{
    // A negative row would turn into a huge unsigned index; a row past the end needs no check,
    // since getChild answers null for it.
    if (!folder || row < 0) return nullptr;
    return folder->getChild(static_cast<uint32_t>(row), true);
}

int32_t TVolumeTableModel::getRowCount() { return folder ? static_cast<int32_t>(folder->getChildCount(true)) : 0; }

TBaseObject* TVolumeTableModel::getRowItem(int32_t row) { return rowItem(row); }

void TVolumeTableModel::getColumnTitle(int32_t column, std::string& text)
{
    text = column >= 0 && column < ColumnCount ? ColumnTitles[static_cast<size_t>(column)] : "";
}

void TVolumeTableModel::getCellText(int32_t row, int32_t column, std::string& text)
{
    text.clear();
    TVolumeItem* item = rowItem(row);
    if (!item) return;
    auto translated = [this](const char* key) { return engine ? engine->translate(key) : std::string(key); };
    // colMarked reaches the default case, so its text stays empty.
    switch (column) {
    case colName:
        text = item->name;
        break;
    case colType:
        if (item->hasFlag(TVolumeItem::SKIPFOREACH))
            text = translated("skip");
        else if (item->isContainer())
            text = translated("Folder");
        else if (!item->mimeType.empty())
            text = imageList ? imageList->describeFileType(item->mimeType, item->name) : item->mimeType;
        else
            text = translated("File");
        // First, so that the narrow column does not cut the mark off.
        if (engine) {
            if (const std::string mark = engine->damagedMark(*item); !mark.empty()) text = mark + ": " + text;
        }
        break;
    case colSize:
        if (!item->isContainer()) {
            // Rounded up, so that no file with data shows 0 KB; a negative
            // size from a damaged entry counts as empty.
            const int64_t size = std::max<int64_t>(item->getSize(), 0);
            // 1 byte and 1024 bytes both give 1 KB, 1025 bytes give 2 KB. Testing the remainder
            // avoids adding 1023 to a size near the 64-bit limit.
            text = std::to_string(size / 1024 + (size % 1024 != 0 ? 1 : 0)) + " KB";
        }
        break;
    case colDateModified: {
        const uint32_t modified = item->getDateModified();
        // Zero means that no date is known; formatted as a time it would show the start of 1970.
        text = modified != 0 ? UnixTimeToText(modified) : translated("NotAvailable");
        break;
    }
    case colID:
        text = std::to_string(item->getID());
        break;
    case colFilesystem: {
        const std::string key = std::string("class_") + item->className();
        text = tr(key);
        // A result that still carries the prefix counts as untranslated, and the bare class name
        // is shown instead.
        if (text.starts_with("class_")) text = item->className();
        break;
    }
    default:
        break;
    }
}

int32_t TVolumeTableModel::getRowImageIndex(int32_t row)
{
    TVolumeItem* item = rowItem(row);
    if (!item) return 0;
    const bool isFolder = item->isContainer();
    // State goes before kind and icon, so a deleted or lost file never gets a desktop icon that
    // would hide its state.
    if (item->isDeleted()) return isFolder ? image::deletedFolder : image::deletedFile;
    if (item->isLost()) return isFolder ? image::lostFolder : image::lostFile;
    if (isFolder) return image::folder;
    if (imageList && imageList->systemIconsEnabled()) {
        const int32_t icon = imageList->GetFileIconIndex(item->name);
        // Icon 3 becomes image 53, clear of the fixed images, which end at 18. A negative index
        // falls through to the plain file image.
        if (icon >= 0) return icon + SystemIconBase;
    }
    return image::tableFile;
}

}  // namespace vestrel
