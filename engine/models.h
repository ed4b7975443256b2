// SPDX-License-Identifier: GPL-3.0-or-later
// The two small interfaces through which tree and grid controls show found
// items and disks without walking the object trees themselves. A node or a
// row item is an object of the model's own kind; any other object, or nil,
// gets the neutral answer of each operation.
#pragma once

#include <cstdint>
#include <string>

#include "core/baseobject.h"

namespace vestrel {

class TTreeModelInterface {
public:
    virtual ~TTreeModelInterface() = default;

    virtual TBaseObject* getRoot() = 0;
    virtual bool isLeaf(TBaseObject* node) = 0;
    virtual void getText(TBaseObject* node, std::string& text) = 0;
    virtual int32_t getChildCount(TBaseObject* node) = 0;
    virtual TBaseObject* getChild(TBaseObject* node, int32_t index) = 0;
    virtual int32_t getAuxIndex(TBaseObject* node, int32_t value) = 0;
    virtual int32_t getImageIndex(TBaseObject* node, bool selected) = 0;
};

class TTableModelInterface {
public:
    virtual ~TTableModelInterface() = default;

    virtual int32_t getRowCount() = 0;
    virtual int32_t getColumnCount() = 0;
    virtual void getCellText(int32_t row, int32_t column, std::string& text) = 0;
    virtual void getColumnTitle(int32_t column, std::string& text) = 0;
    virtual int32_t getRowImageIndex(int32_t row) = 0;
    virtual TBaseObject* getRowItem(int32_t row) = 0;
};

// The desktop's file-type icons as the item table asks for them; the window
// implements it over its system image list.
class ISystemImageList {
public:
    virtual ~ISystemImageList() = default;

    // Off: the list gives no file icons (configuration "main", "SystemIconsEnabled").
    virtual bool systemIconsEnabled() const = 0;
    // The index of the icon for the file name's extension; negative when
    // there is none.
    virtual int32_t GetFileIconIndex(const std::string& fileName) = 0;
    // The MIME type of the named file in the user's words ("JPEG image");
    // the type itself where the list knows no words for it.
    virtual std::string describeFileType(const std::string& mimeType, const std::string& fileName)
    {
        (void)fileName;
        return mimeType;
    }
};

}  // namespace vestrel
