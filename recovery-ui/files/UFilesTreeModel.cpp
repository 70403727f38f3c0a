/*
 * Shows the found folders as a tree whose nodes are made only when a branch is opened. Build
 * creates the top nodes from the volumes' roots, fetchMore adds the subfolders of one node, and
 * Unpopulate drops them so that they can be fetched anew. Each model index carries a pointer to
 * its node, so a node must stay alive, and its Row must match its place among its siblings, for as
 * long as views hold indexes to it. Check states are read from the folders at each call; the model
 * only announces that they may have changed.
 */
#include "recovery-ui/files/UFilesTreeModel.h"

#include <QPixmap>

#include <algorithm>

#include "controls/qmSysImageList.h"
#include "recovery-ui/files/UFilesListModel.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/UdmResources.h"

namespace kw::drisket {

namespace {

// Asks data() for the open-folder picture; top nodes give the same picture as for DecorationRole.
constexpr int OPEN_ICON_ROLE = Qt::UserRole + 1;

// IndexOf takes the row from the node, so after sorting the numbers must be set again or parent()
// would answer wrong rows.
void Renumber(std::vector<std::unique_ptr<TFolderNode>>& Nodes) {
  for (size_t i = 0; i < Nodes.size(); ++i) Nodes[i]->Row = int(i);
}

}  // namespace

bool TFolderNode::HasSubFolders() const {
  // As TST_Folder::GetHaveSubFolders, with the node kinds told apart by their exact type.
  if (HaveSubFolders < 0) {
    // Negative means not yet asked. The loop stops at the first visible subfolder: if it is the
    // third of 1000 children, three are looked at, and later calls look at none.
    HaveSubFolders = 0;
    for (Integer i = 0, n = Folder->GetChildrensCount(); i < n && !HaveSubFolders; ++i)
      if (TST_Folder* D = AsFolder(Folder->GetChildren(i)); D && D->GetFilteredVisible()) HaveSubFolders = 1;
  }
  return HaveSubFolders != 0;
}

TFoldersTreeModel::TFoldersTreeModel(QObject* Parent) : QAbstractItemModel(Parent) {}
TFoldersTreeModel::~TFoldersTreeModel() = default;

void TFoldersTreeModel::Clear() {
  beginResetModel();
  FTop.clear();
  endResetModel();
}

// A volume adds up to two top nodes, its root folder and its raw root; without Files the tree is
// empty. Only this level is sorted, and equal names keep the volume order.
void TFoldersTreeModel::Build(TFiles* Files, bool AddHidden) {
  beginResetModel();
  FTop.clear();
  FAddHidden = AddHidden;
  if (Files) {
    for (TSR_Volume* V : Files->Volumes())
      for (TST_Folder* F : {V->RootFolder(), V->RawRoot()})
        if (F) {
          auto N = std::make_unique<TFolderNode>();
          N->Folder = F;
          FTop.push_back(std::move(N));
        }
    std::stable_sort(FTop.begin(), FTop.end(), [](const auto& A, const auto& B) {
      return QString::compare(QString::fromStdU16String(A->Folder->GetName()),
                              QString::fromStdU16String(B->Folder->GetName()), Qt::CaseInsensitive) < 0;
    });
    Renumber(FTop);
  }
  endResetModel();
}

// Null stands for the invisible root above the top nodes. The pointer is not checked, so the index
// must come from this model.
TFolderNode* TFoldersTreeModel::NodeOf(const QModelIndex& Index) const {
  return Index.isValid() ? static_cast<TFolderNode*>(Index.internalPointer()) : nullptr;
}

TST_Folder* TFoldersTreeModel::FolderOf(const QModelIndex& Index) const {
  TFolderNode* N = NodeOf(Index);
  return N ? N->Folder : nullptr;
}

QModelIndex TFoldersTreeModel::IndexOf(const TFolderNode* Node) const {
  return Node ? createIndex(Node->Row, 0, const_cast<TFolderNode*>(Node)) : QModelIndex();
}

// Searches only nodes already made: under a parent not yet fetched the answer is an invalid index.
QModelIndex TFoldersTreeModel::ChildIndexOf(const QModelIndex& Parent, const TST_Folder* Folder) const {
  for (const auto& C : ChildrenOf(NodeOf(Parent)))
    if (C->Folder == Folder) return IndexOf(C.get());
  return QModelIndex();
}

QModelIndex TFoldersTreeModel::index(int Row, int Column, const QModelIndex& Parent) const {
  if (Column != 0 || Row < 0) return QModelIndex();
  const auto& Kids = ChildrenOf(NodeOf(Parent));
  if (size_t(Row) >= Kids.size()) return QModelIndex();
  return createIndex(Row, 0, Kids[size_t(Row)].get());
}

QModelIndex TFoldersTreeModel::parent(const QModelIndex& Child) const {
  TFolderNode* N = NodeOf(Child);
  return N ? IndexOf(N->Parent) : QModelIndex();
}

int TFoldersTreeModel::rowCount(const QModelIndex& Parent) const {
  if (Parent.column() > 0) return 0;
  return int(ChildrenOf(NodeOf(Parent)).size());
}

int TFoldersTreeModel::columnCount(const QModelIndex&) const { return 1; }

// Before the fetch the folder itself is asked, so a view can draw the expand sign without any
// child nodes being made.
bool TFoldersTreeModel::hasChildren(const QModelIndex& Parent) const {
  TFolderNode* N = NodeOf(Parent);
  if (!N) return !FTop.empty();
  if (N->Populated) return !N->Children.empty();
  return N->HasSubFolders();
}

bool TFoldersTreeModel::canFetchMore(const QModelIndex& Parent) const {
  TFolderNode* N = NodeOf(Parent);
  return N && !N->Populated && N->HasSubFolders();
}

// The nodes are gathered first because Qt must be told the row range before the insertion. Rows
// count only the folders taken: children file, folder A, file, folder B give A row 0 and B row 1.
void TFoldersTreeModel::fetchMore(const QModelIndex& Parent) {
  TFolderNode* N = NodeOf(Parent);
  if (!N || N->Populated) return;
  std::vector<std::unique_ptr<TFolderNode>> Kids;
  TST_Folder* F = N->Folder;
  for (Integer i = 0, n = F->GetChildrensCount(); i < n; ++i) {
    auto* D = AsFolder(F->GetChildren(i));
    if (!D || (!FAddHidden && !D->GetFilteredVisible())) continue;
    auto K = std::make_unique<TFolderNode>();
    K->Folder = D;
    K->Parent = N;
    K->Row = int(Kids.size());
    Kids.push_back(std::move(K));
  }
  // Set even when nothing was found, so that canFetchMore ends the asking; an empty range must not
  // be announced to Qt.
  N->Populated = true;
  if (Kids.empty()) return;
  beginInsertRows(Parent, 0, int(Kids.size()) - 1);
  N->Children = std::move(Kids);
  endInsertRows();
}

// Frees the whole branch below the node. The next fetchMore reads the folder again, and so picks
// up a changed filter.
void TFoldersTreeModel::Unpopulate(const QModelIndex& Index) {
  TFolderNode* N = NodeOf(Index);
  if (!N || !N->Populated) return;
  if (!N->Children.empty()) {
    beginRemoveRows(Index, 0, int(N->Children.size()) - 1);
    N->Children.clear();
    N->Children.shrink_to_fit();
    endRemoveRows();
  }
  N->Populated = false;
}

// One signal covers a whole row of siblings, and the walk enters only branches already fetched.
void TFoldersTreeModel::RefreshSubtree(TFolderNode* Node) {
  auto& Kids = ChildrenOf(Node);
  if (Kids.empty()) return;
  emit dataChanged(IndexOf(Kids.front().get()), IndexOf(Kids.back().get()), {Qt::CheckStateRole});
  for (auto& K : Kids)
    if (K->Populated) RefreshSubtree(K.get());
}

// A folder's state depends on what lies below it, so the ancestors are announced as well. An
// invalid index without AncestorsOnly refreshes the whole tree.
void TFoldersTreeModel::RefreshChecks(const QModelIndex& Index, bool AncestorsOnly) {
  TFolderNode* N = NodeOf(Index);
  if (!AncestorsOnly) RefreshSubtree(N);
  for (TFolderNode* A = N; A; A = A->Parent) {
    const QModelIndex I = IndexOf(A);
    emit dataChanged(I, I, {Qt::CheckStateRole});
  }
}

// Visits parents before their children, and only nodes already made. Call may change the children
// of the node it is given, which are read after it returns, but not the node's siblings.
void TFoldersTreeModel::ForEachNode(const std::function<void(const QModelIndex&, TFolderNode*)>& Call) const {
  std::function<void(const std::vector<std::unique_ptr<TFolderNode>>&)> Walk =
      [&](const std::vector<std::unique_ptr<TFolderNode>>& Kids) {
        for (const auto& K : Kids) {
          Call(IndexOf(K.get()), K.get());
          Walk(K->Children);
        }
      };
  Walk(FTop);
}

QVariant TFoldersTreeModel::data(const QModelIndex& Index, int Role) const {
  TFolderNode* N = NodeOf(Index);
  if (!N) return QVariant();
  TST_Folder* F = N->Folder;
  switch (Role) {
    case Qt::DisplayRole: return SafeDisplayName(F->GetName());
    case Qt::ToolTipRole: return SafeDisplayName(F->GetName(), 2048);
    case Qt::ForegroundRole:
      return F->GetDeleted() || F->GetUnknown() ? QVariant(QColor(DELETED_ITEM_COLOR)) : QVariant();
    case Qt::DecorationRole:
    case OPEN_ICON_ROLE: {
      TqmSysImageList* L = dmResources()->qmSysImageListSmall;
      int Image;
      if (!N->Parent)
        Image = F->GetRaw() ? L->AdditionalImageIndex(2) : L->SpecialImage(0);
      else
        Image = L->SpecialImage(Role == OPEN_ICON_ROLE ? 2 : 1);
      return ItemPixmap(L, Image, OverlayImageIndex(F), 0, false);
    }
    case Qt::CheckStateRole:
      switch (F->GetSelectedState()) {
        case ssSelected: return Qt::Checked;
        case ssPartiallySelected: return Qt::PartiallyChecked;
        default: return Qt::Unchecked;
      }
    default: return QVariant();
  }
}

// The value is ignored and nothing is stored: the listener to FolderChecked changes the selection,
// and RefreshChecks then makes the views read the new state.
bool TFoldersTreeModel::setData(const QModelIndex& Index, const QVariant&, int Role) {
  if (Role != Qt::CheckStateRole || !NodeOf(Index)) return false;
  emit FolderChecked(Index);
  return true;
}

Qt::ItemFlags TFoldersTreeModel::flags(const QModelIndex& Index) const {
  if (!Index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

}  // namespace kw::drisket
