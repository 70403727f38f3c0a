// The folder tree of the files page: a lazy tree over the found folders of the files model. A node is made
// only for a folder whose parent was expanded (and freed when it collapses again); names, pictures and
// the tri-state check boxes are read from the folders at paint time, so a selection change costs the
// files model's own work and one repaint.
#pragma once

#include <QAbstractItemModel>

#include <memory>
#include <vector>

#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"

namespace kw::drisket {

// A node of the tree: the folder it shows (its TFolderNodeData) and the nodes made for its subfolders.
struct TFolderNode {
  TST_Folder* Folder = nullptr;
  TFolderNode* Parent = nullptr;
  int Row = 0;
  bool Populated = false;
  // Whether the folder has a subfolder the filter shows: -1 until asked (a folder of a million files
  // is not walked at every paint).
  mutable signed char HaveSubFolders = -1;
  bool HasSubFolders() const;
  std::vector<std::unique_ptr<TFolderNode>> Children;
};

class TFoldersTreeModel : public QAbstractItemModel {
  Q_OBJECT

public:
  explicit TFoldersTreeModel(QObject* Parent = nullptr);
  ~TFoldersTreeModel() override;

  // One top-level node per volume root folder and raw root, sorted by name. With AddHidden, folders that
  // the filter hides get nodes too (the view hides their rows); otherwise only visible ones are made.
  void Build(TFiles* Files, bool AddHidden);
  void Clear();
  bool AddHidden() const { return FAddHidden; }

  TST_Folder* FolderOf(const QModelIndex& Index) const;
  TFolderNode* NodeOf(const QModelIndex& Index) const;
  QModelIndex IndexOf(const TFolderNode* Node) const;
  // The node of Folder among the children made under Parent (the top level for an invalid one).
  QModelIndex ChildIndexOf(const QModelIndex& Parent, const TST_Folder* Folder) const;
  int TopLevelCount() const { return int(FTop.size()); }

  // Frees the nodes below Index (its folder was collapsed).
  void Unpopulate(const QModelIndex& Index);
  // Repaints the check boxes: of Index's subtree (the whole tree for an invalid one) unless AncestorsOnly,
  // then of Index and its ancestors.
  void RefreshChecks(const QModelIndex& Index, bool AncestorsOnly);
  // Every node made so far, depth first (the page re-applies the filter to them).
  void ForEachNode(const std::function<void(const QModelIndex&, TFolderNode*)>& Call) const;

  QModelIndex index(int Row, int Column, const QModelIndex& Parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& Child) const override;
  int rowCount(const QModelIndex& Parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& Parent = QModelIndex()) const override;
  bool hasChildren(const QModelIndex& Parent = QModelIndex()) const override;
  bool canFetchMore(const QModelIndex& Parent) const override;
  void fetchMore(const QModelIndex& Parent) override;
  QVariant data(const QModelIndex& Index, int Role) const override;
  bool setData(const QModelIndex& Index, const QVariant& Value, int Role) override;
  Qt::ItemFlags flags(const QModelIndex& Index) const override;

signals:
  void FolderChecked(const QModelIndex& Index);

private:
  void RefreshSubtree(TFolderNode* Node);
  std::vector<std::unique_ptr<TFolderNode>>& ChildrenOf(TFolderNode* Node) { return Node ? Node->Children : FTop; }
  const std::vector<std::unique_ptr<TFolderNode>>& ChildrenOf(const TFolderNode* Node) const {
    return Node ? Node->Children : FTop;
  }
  std::vector<std::unique_ptr<TFolderNode>> FTop;
  bool FAddHidden = false;
};

}  // namespace kw::drisket
