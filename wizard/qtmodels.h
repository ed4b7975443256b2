// SPDX-License-Identifier: GPL-3.0-or-later
// Qt item models over the program's tree and table model interfaces. The
// tree model mirrors the nodes it has shown, so that Qt can ask for a node's
// parent; the mirror holds object references only and is dropped with every
// reset, which the owner must start before the objects behind it are freed.
#pragma once

#include <QAbstractItemModel>
#include <QAbstractTableModel>
#include <QImage>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace vestrel {

class TBaseObject;
class TTreeModelInterface;
class TTableModelInterface;

class TQtTreeModel final : public QAbstractItemModel {
    Q_OBJECT
public:
    // The picture code of a node, as the interface gives it.
    static constexpr int ImageIndexRole = Qt::UserRole + 1;

    // The source is not owned; the root's children are the top-level rows.
    TQtTreeModel(TTreeModelInterface* source, const QStringList& headers, QObject* parent = nullptr);
    ~TQtTreeModel() override;

    // Brackets a change of everything behind the model: between the two the
    // view reads nothing, and the mirror of the old objects is gone.
    void beginRescan();
    void endRescan();
    // A new source (or none): the same as a rescan; inside one it only
    // takes the source.
    void setSource(TTreeModelInterface* source);
    TTreeModelInterface* source() const { return source_; }

    TBaseObject* objectAt(const QModelIndex& index) const;
    void setHeaders(const QStringList& headers);

    // The text of a node's column, also its tool tip; without it column 0
    // shows the source's text and the others nothing.
    std::function<QString(TBaseObject* node, int column)> columnText;
    // The picture before a node's text (column 0); top level tells a row of
    // the root from a child row.
    std::function<QImage(TBaseObject* node, bool topLevel)> picture;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;

private:
    struct TNode {
        TBaseObject* object = nullptr;
        TNode* parent = nullptr;
        int row = 0;
        bool filled = false;
        std::vector<std::unique_ptr<TNode>> children;
    };

    TNode* nodeOf(const QModelIndex& index) const;
    void fill(TNode& node) const;
    void resetMirror();

    TTreeModelInterface* source_;
    QStringList headers_;
    mutable std::unique_ptr<TNode> root_;
    bool resetting_ = false;
};

class TQtTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int ImageIndexRole = Qt::UserRole + 1;

    explicit TQtTableModel(TTableModelInterface* source, QObject* parent = nullptr);

    void setSource(TTableModelInterface* source);
    TTableModelInterface* source() const { return source_; }
    TBaseObject* objectAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // Titles in the window's language in place of the source's; an empty
    // list gives the source's back.
    void setColumnTitles(const QStringList& titles);

private:
    TTableModelInterface* source_;
    QStringList titles_;
};

}  // namespace vestrel
