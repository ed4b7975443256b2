// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/qtmodels.h"

#include <exception>
#include <string>

#include "core/logging.h"
#include "engine/models.h"

namespace vestrel {

namespace {

// Presents the program's tree and table sources to Qt views as item models. The tree keeps a
// mirror of nodes that is filled one level at a time when a view asks for it, and its indexes
// carry node addresses, so the nodes may be dropped only inside a model reset. The table keeps no
// rows and asks its source on each call. Exceptions thrown by a source are caught and logged here,
// and the view gets an empty answer, because Qt does not support exceptions passing through it.
QString ToQString(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

void LogModelError(const char* where, const std::exception& e)
{
    LogFmt(TLogLevel::Error, "%s: %s", where, std::string(e.what()));
}

}  // namespace

// ---- TQtTreeModel ----------------------------------------------------------

TQtTreeModel::TQtTreeModel(TTreeModelInterface* source, const QStringList& headers, QObject* parent)
    : QAbstractItemModel(parent), source_(source), headers_(headers)
{
    resetMirror();
}

TQtTreeModel::~TQtTreeModel() = default;

void TQtTreeModel::resetMirror()
{
    // Starts over with a root that has no children yet. If getRoot fails, its object stays null
    // and the model is simply empty.
    root_ = std::make_unique<TNode>();
    try {
        root_->object = source_ ? source_->getRoot() : nullptr;
    } catch (const std::exception& e) {
        LogModelError("TQtTreeModel.getRoot", e);
    }
}

// Opens a reset that endRescan must close. In between, the model answers as if empty and the old
// nodes are gone, so the source can rebuild its objects without a view reaching the former ones.
// The blank root keeps nodeOf usable for an invalid index.
void TQtTreeModel::beginRescan()
{
    beginResetModel();
    resetting_ = true;
    root_ = std::make_unique<TNode>();
}

void TQtTreeModel::endRescan()
{
    // The new root must stand and the flag must be down before endResetModel, because views start
    // to query the model during that call.
    resetMirror();
    resetting_ = false;
    endResetModel();
}

void TQtTreeModel::setSource(TTreeModelInterface* source)
{
    // Inside a rescan a reset is already open, so swapping the pointer is enough: endRescan
    // fetches the root from the new source.
    if (resetting_) {
        source_ = source;
        return;
    }
    beginRescan();
    source_ = source;
    endRescan();
}

void TQtTreeModel::setHeaders(const QStringList& headers)
{
    // The column count follows from the headers, so another number of them changes the model's
    // shape and needs a full reset. With the same number, new captions are enough and the tree
    // keeps its expanded rows.
    const bool sameCount = headers.size() == headers_.size();
    if (!sameCount) beginResetModel();
    headers_ = headers;
    if (!sameCount) {
        resetMirror();
        endResetModel();
    } else if (!headers_.isEmpty()) {
        emit headerDataChanged(Qt::Horizontal, 0, static_cast<int>(headers_.size()) - 1);
    }
}

TQtTreeModel::TNode* TQtTreeModel::nodeOf(const QModelIndex& index) const
{
    // An invalid index stands for the hidden root, as is usual in Qt models. The pointer in a
    // valid one holds until the mirror is next replaced.
    if (!index.isValid()) return root_.get();
    return static_cast<TNode*>(index.internalPointer());
}

void TQtTreeModel::fill(TNode& node) const
{
    if (node.filled) return;
    // Marked before the source is asked, so a source that throws halfway is not asked again on
    // every repaint; the children read so far remain until the next reset.
    node.filled = true;
    if (!source_ || !node.object || resetting_) return;
    try {
        const int32_t count = source_->getChildCount(node.object);
        for (int32_t i = 0; i < count; ++i) {
            auto child = std::make_unique<TNode>();
            child->object = source_->getChild(node.object, i);
            child->parent = &node;
            // The row counts the children kept, not the source's position: if the second of three
            // is null, the first and third get rows 0 and 1. Indexes rely on this row matching the
            // place in the vector.
            child->row = static_cast<int>(node.children.size());
            if (child->object) node.children.push_back(std::move(child));
        }
    } catch (const std::exception& e) {
        LogModelError("TQtTreeModel.getChild", e);
    }
}

TBaseObject* TQtTreeModel::objectAt(const QModelIndex& index) const
{
    if (!index.isValid() || resetting_) return nullptr;
    return nodeOf(index)->object;
}

QModelIndex TQtTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    if (resetting_ || row < 0 || column < 0 || column >= columnCount()) return {};
    TNode* node = nodeOf(parent);
    fill(*node);
    if (row >= static_cast<int>(node->children.size())) return {};
    return createIndex(row, column, node->children[static_cast<size_t>(row)].get());
}

QModelIndex TQtTreeModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || resetting_) return {};
    TNode* node = nodeOf(child);
    TNode* up = node->parent;
    // Top-level items hang under the hidden root, which has no index of its own, so their parent
    // is the invalid index.
    if (!up || up == root_.get()) return {};
    return createIndex(up->row, 0, up);
}

int TQtTreeModel::rowCount(const QModelIndex& parent) const
{
    // By Qt's convention children belong to column 0, so the other columns report none.
    if (resetting_ || parent.column() > 0) return 0;
    TNode* node = nodeOf(parent);
    fill(*node);
    return static_cast<int>(node->children.size());
}

int TQtTreeModel::columnCount(const QModelIndex&) const { return headers_.isEmpty() ? 1 : static_cast<int>(headers_.size()); }

bool TQtTreeModel::hasChildren(const QModelIndex& parent) const
{
    if (resetting_ || parent.column() > 0) return false;
    TNode* node = nodeOf(parent);
    // A level already read gives the exact answer. Otherwise isLeaf is asked instead of filling,
    // so that drawing an expander does not load the children; one that turns out to have none
    // loses its expander once read.
    if (node->filled) return !node->children.empty();
    if (!source_ || !node->object) return false;
    try {
        return !source_->isLeaf(node->object);
    } catch (const std::exception& e) {
        LogModelError("TQtTreeModel.isLeaf", e);
        return false;
    }
}

QVariant TQtTreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || resetting_ || !source_) return {};
    TBaseObject* object = nodeOf(index)->object;
    try {
        // The tip shows a text whole that its column cuts short.
        if ((role == Qt::DisplayRole || role == Qt::ToolTipRole) && columnText) return columnText(object, index.column());
        if (role == Qt::DisplayRole && index.column() == 0) {
            std::string text;
            source_->getText(object, text);
            return ToQString(text);
        }
        if (role == ImageIndexRole) return source_->getImageIndex(object, false);
        if (role == Qt::DecorationRole && index.column() == 0 && picture) {
            // The second argument tells whether the item is at the top level. A null image falls
            // through to the empty answer, so no icon is drawn.
            const QImage image = picture(object, nodeOf(index)->parent == root_.get());
            if (!image.isNull()) return image;
        }
    } catch (const std::exception& e) {
        LogModelError("TQtTreeModel.data", e);
    }
    return {};
}

QVariant TQtTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::ToolTipRole) || section < 0 ||
        section >= headers_.size())
        return {};
    return headers_[section];
}

// ---- TQtTableModel ---------------------------------------------------------

TQtTableModel::TQtTableModel(TTableModelInterface* source, QObject* parent)
    : QAbstractTableModel(parent), source_(source)
{
}

void TQtTableModel::setSource(TTableModelInterface* source)
{
    // The reset makes views forget rows and selections of the old source. A null source is allowed
    // and gives a table of 0 rows and 0 columns.
    beginResetModel();
    source_ = source;
    endResetModel();
}

TBaseObject* TQtTableModel::objectAt(int row) const
{
    if (!source_ || row < 0) return nullptr;
    try {
        return source_->getRowItem(row);
    } catch (const std::exception& e) {
        LogModelError("TQtTableModel.getRowItem", e);
        return nullptr;
    }
}

int TQtTableModel::rowCount(const QModelIndex& parent) const
{
    // Table cells have no children, so a valid parent has to answer 0.
    if (parent.isValid() || !source_) return 0;
    try {
        return source_->getRowCount();
    } catch (const std::exception& e) {
        LogModelError("TQtTableModel.getRowCount", e);
        return 0;
    }
}

int TQtTableModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid() || !source_) return 0;
    try {
        return source_->getColumnCount();
    } catch (const std::exception& e) {
        LogModelError("TQtTableModel.getColumnCount", e);
        return 0;
    }
}

QVariant TQtTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !source_) return {};
    try {
        // The tip shows a text whole that its column cuts short.
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
            std::string text;
            source_->getCellText(index.row(), index.column(), text);
            return ToQString(text);
        }
        if (role == ImageIndexRole && index.column() == 0) return source_->getRowImageIndex(index.row());
    } catch (const std::exception& e) {
        LogModelError("TQtTableModel.data", e);
    }
    return {};
}

QVariant TQtTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::ToolTipRole) || !source_) return {};
    // Own titles take precedence, and sections beyond them fall back to the source: with two
    // titles and four columns, sections 2 and 3 are still named by the source.
    if (section >= 0 && section < titles_.size()) return titles_[section];
    try {
        std::string text;
        source_->getColumnTitle(section, text);
        return ToQString(text);
    } catch (const std::exception& e) {
        LogModelError("TQtTableModel.getColumnTitle", e);
        return {};
    }
}

void TQtTableModel::setColumnTitles(const QStringList& titles)
{
    titles_ = titles;
    // Without columns the last section would be -1, which is no valid range to announce.
    if (columnCount() > 0) emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

}  // namespace vestrel
