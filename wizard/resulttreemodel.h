// SPDX-License-Identifier: GPL-3.0-or-later
// The Qt model of the folder tree over the engine's live result tree. While
// a worker runs it changes that tree, so the model never reads it on the
// view's demand: it keeps a cache of every node it has shown (text, picture,
// whether it has children, its children once fetched) and answers the view
// from it. Only refresh() reads the source, and the owner calls it where the
// worker cannot change the tree: inside a report that holds the worker, or
// with no worker at all. A node the user opens in between is filled by the
// next refresh.
#pragma once

#include <QAbstractItemModel>
#include <QImage>
#include <functional>
#include <memory>
#include <vector>

namespace vestrel {

class TBaseObject;
class TTreeModelInterface;

class TResultTreeModel final : public QAbstractItemModel {
    Q_OBJECT
public:
    static constexpr int ImageIndexRole = Qt::UserRole + 1;
    static constexpr int ExpandedImageIndexRole = Qt::UserRole + 2;

    explicit TResultTreeModel(QObject* parent = nullptr);
    ~TResultTreeModel() override;

    // Forgets every node. The source is not owned; it is read at the next
    // refresh, or at once when it may be read now.
    void setSource(TTreeModelInterface* source);
    TTreeModelInterface* source() const { return source_; }

    // True when the source may be read now; without it, never outside
    // refresh().
    std::function<bool()> sourceReadable;

    // Brings the cache in line with the source: the top node, and the
    // children of every node fetched or asked for.
    void refresh();
    int refreshCount() const { return refreshCount_; }

    // Tri-state check boxes on the nodes, kept in the cache; every change,
    // by the user or by setCheckState, is reported to onChecked.
    bool checkable = false;
    // The check state the source holds for an object; read with the rest
    // of a node, so that a refresh shows the marks changed elsewhere.
    std::function<Qt::CheckState(TBaseObject* object)> checkStateOf;
    // The picture of a node's picture code.
    std::function<QImage(int code)> picture;
    std::function<void(TBaseObject* object, Qt::CheckState state)> onChecked;
    // Without notify only the shown state changes.
    void setCheckState(const QModelIndex& index, Qt::CheckState state, bool notify = true);

    TBaseObject* objectAt(const QModelIndex& index) const;
    // The index of a cached node of the object; invalid when not cached.
    QModelIndex indexOf(const TBaseObject* object) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    struct TNode {
        TBaseObject* object = nullptr;
        TNode* parent = nullptr;
        int row = 0;
        QString text;
        int image = 0;
        int expandedImage = 0;
        bool hasChildren = false;
        bool fetched = false;
        bool wanted = false;
        Qt::CheckState checkState = Qt::Unchecked;
        std::vector<std::unique_ptr<TNode>> children;
    };

    TNode* nodeOf(const QModelIndex& index) const;
    QModelIndex indexOfNode(TNode* node) const;
    bool readable() const;
    // Reads the node's own text, pictures and child flag; true when changed.
    bool readNode(TNode& node);
    void refreshChildren(TNode& node);
    static TNode* find(TNode& node, const TBaseObject* object);

    TTreeModelInterface* source_ = nullptr;
    // Holds the source's root as its only child.
    std::unique_ptr<TNode> top_;
    int refreshCount_ = 0;
};

}  // namespace vestrel
