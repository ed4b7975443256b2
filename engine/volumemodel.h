// SPDX-License-Identifier: GPL-3.0-or-later
// The models of the engine's result tree: the folder tree from the engine's
// root item down, and the table of one folder's children. Children are
// filled and sorted when a model first asks about them.
#pragma once

#include "engine/models.h"

namespace vestrel {

class TRecovery;
class TVolumeItem;

class TVolumeTreeModel final : public TTreeModelInterface {
public:
    explicit TVolumeTreeModel(TRecovery* engine) : engine(engine) {}

    TBaseObject* getRoot() override;
    // Files are no tree nodes: a folder without subfolders is a leaf.
    bool isLeaf(TBaseObject* node) override;
    // The name and, in brackets, the number of all children.
    void getText(TBaseObject* node, std::string& text) override;
    int32_t getChildCount(TBaseObject* node) override;
    TBaseObject* getChild(TBaseObject* node, int32_t index) override;
    int32_t getAuxIndex(TBaseObject*, int32_t) override { return 0; }
    int32_t getImageIndex(TBaseObject* node, bool selected) override;

    TRecovery* engine;  // not owned
};

class TVolumeTableModel final : public TTableModelInterface {
public:
    enum Column : int32_t { colMarked = 0, colName, colType, colSize, colDateModified, colID, colFilesystem };
    static constexpr int32_t ColumnCount = 7;
    // Row images of files with a desktop icon are the icon's index plus this.
    static constexpr int32_t SystemIconBase = 50;

    // Sorts the folder's children once.
    TVolumeTableModel(TRecovery* engine, TVolumeItem* folder, ISystemImageList* imageList);

    int32_t getRowCount() override;
    int32_t getColumnCount() override { return ColumnCount; }
    void getCellText(int32_t row, int32_t column, std::string& text) override;
    void getColumnTitle(int32_t column, std::string& text) override;
    int32_t getRowImageIndex(int32_t row) override;
    TBaseObject* getRowItem(int32_t row) override;

    TRecovery* engine;            // not owned
    TVolumeItem* folder;          // not owned; may be nil
    ISystemImageList* imageList;  // not owned; may be nil

private:
    TVolumeItem* rowItem(int32_t row);
};

}  // namespace vestrel
