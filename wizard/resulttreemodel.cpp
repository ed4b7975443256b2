// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/resulttreemodel.h"

#include <exception>
#include <string>

#include "core/logging.h"
#include "engine/models.h"

namespace vestrel {

namespace {

// Keeps a standard exception thrown by a source read in refresh or fetchMore from travelling on
// into Qt's event handling.
void LogSourceError(const char* where, const std::exception& e)
{
    LogFmt(TLogLevel::Error, "TResultTreeModel.%s: %s", where, std::string(e.what()));
}

}  // namespace

TResultTreeModel::TResultTreeModel(QObject* parent) : QAbstractItemModel(parent), top_(std::make_unique<TNode>())
{
}

TResultTreeModel::~TResultTreeModel() = default;

// The null test comes first, so sourceReadable is asked only when there is a source. setSource and
// fetchMore depend on this answer; refresh does not ask, so its caller must already know that the
// tree holds still.
bool TResultTreeModel::readable() const { return source_ && (!sourceReadable || sourceReadable()); }

void TResultTreeModel::setSource(TTreeModelInterface* source)
{
    beginResetModel();
    source_ = source;
    // The old nodes go inside the reset, because the view's indexes carry raw pointers to them.
    top_ = std::make_unique<TNode>();
    top_->wanted = true;
    endResetModel();
    // On the empty cache this refresh brings in the new root through a second reset; when the
    // source is not readable, the view stays empty until a later refresh.
    if (readable()) refresh();
}

// Every value is fetched before the cached ones are replaced, so a read that throws leaves the
// node as it was. The callers that update shown rows use the result to send dataChanged only for a
// real difference.
bool TResultTreeModel::readNode(TNode& node)
{
    std::string text;
    source_->getText(node.object, text);
    const QString shown = QString::fromStdString(text);
    const int image = source_->getImageIndex(node.object, false);
    const int expandedImage = source_->getImageIndex(node.object, true);
    const bool hasChildren = !source_->isLeaf(node.object);
    // Without checkStateOf the cached mark stands, so a refresh does not wipe what was ticked.
    const Qt::CheckState checkState = checkStateOf ? checkStateOf(node.object) : node.checkState;
    const bool changed = shown != node.text || image != node.image || expandedImage != node.expandedImage ||
                         hasChildren != node.hasChildren || checkState != node.checkState;
    node.checkState = checkState;
    node.text = shown;
    node.image = image;
    node.expandedImage = expandedImage;
    node.hasChildren = hasChildren;
    return changed;
}

void TResultTreeModel::refresh()
{
    if (!source_) return;
    ++refreshCount_;
    try {
        TBaseObject* root = source_->getRoot();
        // An empty cache differs only from a real root; a filled one differs from any other
        // pointer, null included, so a vanished root also ends in a reset.
        const bool rootChanged = top_->children.empty() ? root != nullptr : top_->children.front()->object != root;
        if (rootChanged) {
            beginResetModel();
            top_ = std::make_unique<TNode>();
            if (root) {
                auto node = std::make_unique<TNode>();
                node->object = root;
                node->parent = top_.get();
                readNode(*node);
                top_->children.push_back(std::move(node));
            }
            top_->fetched = true;
            endResetModel();
            // The children of a new root are not read here; the view asks for them through
            // fetchMore.
            return;
        }
        if (top_->children.empty()) return;
        TNode& rootNode = *top_->children.front();
        if (readNode(rootNode)) {
            const QModelIndex index = indexOfNode(&rootNode);
            emit dataChanged(index, index);
        }
        refreshChildren(rootNode);
    } catch (const std::exception& e) {
        LogSourceError("refresh", e);
    }
}

// Matches cached children with the source's list by object pointer. Rows can grow at the end in
// place; any other difference drops them all and builds them anew. Cached A, B against A, B, C, D
// keeps two rows and inserts rows 2 to 3; against B alone it removes rows 0 to 1 and inserts row
// 0.
void TResultTreeModel::refreshChildren(TNode& node)
{
    // A node that was never opened stays unread, which limits a refresh to the opened part of the
    // tree.
    if (!node.fetched && !node.wanted) return;
    std::vector<TBaseObject*> objects;
    const int32_t count = node.hasChildren ? source_->getChildCount(node.object) : 0;
    objects.reserve(static_cast<size_t>(std::max(count, 0)));
    // Null children are skipped, so a row is the position in objects and may be lower than the
    // source's own index.
    for (int32_t i = 0; i < count; ++i)
        if (TBaseObject* child = source_->getChild(node.object, i)) objects.push_back(child);

    const QModelIndex parentIndex = indexOfNode(&node);
    bool prefix = node.children.size() <= objects.size();
    for (size_t i = 0; prefix && i < node.children.size(); ++i) prefix = node.children[i]->object == objects[i];
    if (!prefix) {
        // A failed match implies at least one cached child, so the last row here is never -1.
        beginRemoveRows(parentIndex, 0, static_cast<int>(node.children.size()) - 1);
        node.children.clear();
        endRemoveRows();
    }
    // The rows that stay are updated in place; their open subtrees with them.
    for (auto& child : node.children) {
        if (readNode(*child)) {
            const QModelIndex index = indexOfNode(child.get());
            emit dataChanged(index, index);
        }
        refreshChildren(*child);
    }
    const size_t first = node.children.size();
    if (objects.size() > first) {
        // New nodes are read in full before beginInsertRows, so a throwing read cannot leave an
        // insertion open.
        std::vector<std::unique_ptr<TNode>> added;
        for (size_t i = first; i < objects.size(); ++i) {
            auto child = std::make_unique<TNode>();
            child->object = objects[i];
            child->parent = &node;
            child->row = static_cast<int>(i);
            readNode(*child);
            added.push_back(std::move(child));
        }
        beginInsertRows(parentIndex, static_cast<int>(first), static_cast<int>(objects.size()) - 1);
        for (auto& child : added) node.children.push_back(std::move(child));
        endInsertRows();
    }
    // Set only after all reads succeeded: after an exception a wanted node is still wanted, and
    // the next refresh tries again.
    node.fetched = true;
    node.wanted = false;
}

TResultTreeModel::TNode* TResultTreeModel::nodeOf(const QModelIndex& index) const
{
    if (!index.isValid()) return top_.get();
    return static_cast<TNode*>(index.internalPointer());
}

QModelIndex TResultTreeModel::indexOfNode(TNode* node) const
{
    if (!node || node == top_.get()) return {};
    // The index carries the node pointer, so it is good only while the cache holds that node.
    return createIndex(node->row, 0, node);
}

// Searches depth-first through cached nodes only, without reading the source.
TResultTreeModel::TNode* TResultTreeModel::find(TNode& node, const TBaseObject* object)
{
    if (node.object == object) return &node;
    for (auto& child : node.children)
        if (TNode* found = find(*child, object)) return found;
    return nullptr;
}

TBaseObject* TResultTreeModel::objectAt(const QModelIndex& index) const
{
    return index.isValid() ? nodeOf(index)->object : nullptr;
}

QModelIndex TResultTreeModel::indexOf(const TBaseObject* object) const
{
    if (!object) return {};
    for (auto& child : top_->children)
        if (TNode* found = find(*child, object)) return indexOfNode(found);
    return {};
}

QModelIndex TResultTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column != 0) return {};
    TNode* node = nodeOf(parent);
    if (row >= static_cast<int>(node->children.size())) return {};
    return createIndex(row, 0, node->children[static_cast<size_t>(row)].get());
}

QModelIndex TResultTreeModel::parent(const QModelIndex& child) const
{
    if (!child.isValid()) return {};
    // The root row's parent is top_, which indexOfNode turns into the invalid index Qt expects for
    // a top-level row.
    return indexOfNode(nodeOf(child)->parent);
}

int TResultTreeModel::rowCount(const QModelIndex& parent) const
{
    // By Qt's convention only column 0 has children; an invalid parent has column -1 and passes.
    if (parent.column() > 0) return 0;
    return static_cast<int>(nodeOf(parent)->children.size());
}

int TResultTreeModel::columnCount(const QModelIndex&) const { return 1; }

QVariant TResultTreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) return {};
    const TNode* node = nodeOf(index);
    switch (role) {
    case Qt::DisplayRole: return node->text;
    // A long name cut at the tree's edge reads whole in its tip.
    case Qt::ToolTipRole: return node->text;
    case ImageIndexRole: return node->image;
    case ExpandedImageIndexRole: return node->expandedImage;
    case Qt::DecorationRole: return picture ? QVariant(picture(node->image)) : QVariant();
    case Qt::CheckStateRole: return checkable ? QVariant(node->checkState) : QVariant();
    default: return {};
    }
}

bool TResultTreeModel::hasChildren(const QModelIndex& parent) const
{
    const TNode* node = nodeOf(parent);
    // Uses the flag read with the node, so the view can offer to expand it while rowCount is still
    // 0.
    return !parent.isValid() ? !node->children.empty() : node->hasChildren;
}

Qt::ItemFlags TResultTreeModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags result = QAbstractItemModel::flags(index);
    // The user toggles between checked and unchecked (a mixed node becomes
    // checked); the mixed state comes from the rows.
    if (checkable && index.isValid()) result |= Qt::ItemIsUserCheckable;
    return result;
}

bool TResultTreeModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!checkable || !index.isValid() || role != Qt::CheckStateRole) return false;
    // The default notify applies here, so a user's click reaches onChecked.
    setCheckState(index, static_cast<Qt::CheckState>(value.toInt()));
    return true;
}

void TResultTreeModel::setCheckState(const QModelIndex& index, Qt::CheckState state, bool notify)
{
    if (!index.isValid()) return;
    TNode* node = nodeOf(index);
    node->checkState = state;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    if (notify && onChecked) onChecked(node->object, state);
}

bool TResultTreeModel::canFetchMore(const QModelIndex& parent) const
{
    const TNode* node = nodeOf(parent);
    return parent.isValid() && node->hasChildren && !node->fetched;
}

void TResultTreeModel::fetchMore(const QModelIndex& parent)
{
    TNode* node = nodeOf(parent);
    if (!parent.isValid() || node->fetched) return;
    // Recorded before the readable test, so that a node opened while the source may not be read is
    // filled by the next refresh.
    node->wanted = true;
    if (!readable()) return;
    try {
        refreshChildren(*node);
    } catch (const std::exception& e) {
        LogSourceError("fetchMore", e);
    }
}

}  // namespace vestrel
