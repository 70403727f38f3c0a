// The files page's ways of moving between folders: the back/forward history with its menus, moving up,
// jumping to a folder or an item anywhere in the tree, and find by name over the whole tree.
#include <QCursor>
#include <QScreen>

#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/files/UfrFiles.h"

namespace kw::drisket {

namespace {

constexpr int MAX_HISTORY = 50;
constexpr int MENU_NAME_UNITS = 200;

QString Quoted(const QString& Name) { return QLatin1Char('"') + Name + QLatin1Char('"'); }

bool NameMatches(PFilterMasks Masks, TStaticLeaf* Item) {
  auto* F = AsFile(Item);
  return F && F->GetFilteredVisible() && MatchFilterMasks(Masks, F->GetName());
}

}  // namespace

// ---- history -----------------------------------------------------------------------------------------

void TfrFiles::ClearHistory() {
  FHistory.clear();
  FHistoryIndex = -1;
  UpdateHistoryActions();
}

void TfrFiles::UpdateHistory(TST_Folder* Previous, TST_Folder* Next) {
  if (Previous) {
    const std::pair<QString, TST_Folder*> Entry{SafeDisplayName(Previous->GetName(), MENU_NAME_UNITS), Previous};
    const int Count = int(FHistory.size());
    if (FHistoryIndex >= 0 && FHistory[size_t(FHistoryIndex)].second == Next) {
      FHistory[size_t(FHistoryIndex)] = Entry;
      --FHistoryIndex;
    } else if (FHistoryIndex + 1 < Count && FHistory[size_t(FHistoryIndex + 1)].second == Next) {
      ++FHistoryIndex;
      FHistory[size_t(FHistoryIndex)] = Entry;
    } else {
      FHistory.erase(FHistory.begin() + (FHistoryIndex + 1), FHistory.end());
      FHistory.push_back(Entry);
      if (int(FHistory.size()) <= MAX_HISTORY)
        ++FHistoryIndex;
      else
        FHistory.erase(FHistory.begin());
    }
  }
  UpdateHistoryActions();
}

void TfrFiles::UpdateHistoryActions() {
  const bool Back = FHistoryIndex >= 0;
  const bool Forward = FHistoryIndex + 1 < int(FHistory.size());
  AMoveBack->setEnabled(Back);
  AMoveForward->setEnabled(Forward);
  if (BackDropDownButton) BackDropDownButton->setEnabled(Back);
  if (ForwardDropDownButton) ForwardDropDownButton->setEnabled(Forward);
  AMoveBack->setToolTip(Back ? QStringLiteral("Back to ") + Quoted(FHistory[size_t(FHistoryIndex)].first) : QString());
  AMoveForward->setToolTip(Forward ? QStringLiteral("Forward to ") + Quoted(FHistory[size_t(FHistoryIndex + 1)].first)
                                   : QString());
}

void TfrFiles::MoveBack() {
  if (FHistoryIndex >= 0 && size_t(FHistoryIndex) < FHistory.size())
    NavigateToFolder(FHistory[size_t(FHistoryIndex)].second);
}

void TfrFiles::MoveForward() {
  if (FHistoryIndex + 1 >= 0 && size_t(FHistoryIndex + 1) < FHistory.size())
    NavigateToFolder(FHistory[size_t(FHistoryIndex + 1)].second);
}

void TfrFiles::BackMenuItemClick(int Tag) {
  if (Tag < 0 || Tag >= int(FHistory.size())) return;
  FHistoryIndex = Tag;
  MoveBack();
}

void TfrFiles::ForwardMenuItemClick(int Tag) {
  if (Tag < 0 || Tag >= int(FHistory.size())) return;
  FHistoryIndex = Tag - 1;
  MoveForward();
}

void TfrFiles::RebuildHistoryMenus() {
  auto Caption = [](TST_Folder* F) { return SafeDisplayName(F->GetPath(true), MENU_NAME_UNITS); };
  BackPopupMenu->clear();
  for (int i = FHistoryIndex; i >= 0; --i) {
    QAction* A = BackPopupMenu->addAction(Caption(FHistory[size_t(i)].second));
    connect(A, &QAction::triggered, this, [this, i] { BackMenuItemClick(i); });
  }
  ForwardPopupMenu->clear();
  for (int i = FHistoryIndex + 1; i < int(FHistory.size()); ++i) {
    QAction* A = ForwardPopupMenu->addAction(Caption(FHistory[size_t(i)].second));
    connect(A, &QAction::triggered, this, [this, i] { ForwardMenuItemClick(i); });
  }
}

// ---- moving ----------------------------------------------------------------------------------------------

void TfrFiles::MoveUp() {
  if (!FCurrentFolderNode.isValid()) return;
  const QModelIndex Parent = FCurrentFolderNode.parent();
  if (Parent.isValid()) FoldersList->setCurrentIndex(Parent);
}

void TfrFiles::NavigateToFolder(TST_Folder* Folder) {
  if (!Folder) return;
  std::vector<TST_Folder*> Chain;
  for (TST_Folder* F = Folder; F; F = AsFolder(F->Owner())) Chain.insert(Chain.begin(), F);
  QModelIndex Node;
  for (TST_Folder* F : Chain) {
    if (Node.isValid()) {
      if (FFoldersModel->canFetchMore(Node)) FFoldersModel->fetchMore(Node);
      FoldersList->expand(Node);
    }
    const QModelIndex Child = FFoldersModel->ChildIndexOf(Node, F);
    if (!Child.isValid() || FoldersList->isRowHidden(Child.row(), Child.parent())) return;
    Node = Child;
  }
  if (FFoldersModel->canFetchMore(Node)) FFoldersModel->fetchMore(Node);
  FoldersList->expand(Node);
  FoldersList->setCurrentIndex(Node);
  FoldersList->scrollTo(Node);
}

void TfrFiles::GoToItem(TStaticLeaf* Item) {
  if (!Item) return;
  PageControl->SetActivePage(FilesTabSheet);
  TST_Folder* Owner = AsFolder(Item->Owner());
  if (!Owner) {
    NavigateToFolder(AsFolder(Item));
    return;
  }
  NavigateToFolder(Owner);
  if (FListMode) {
    const int Row = FFilesModel->RowOf(Item);
    if (Row >= 0) FocusListRow(Row);
  } else {
    ThumbsListView->SetSelectedIndex(-1);
    ThumbsListView->SetFocusedIndex(-1);
    for (int i = 0; i < ThumbsListView->Count(); ++i)
      if (ThumbsListView->Items(i) == Item) {
        ThumbsListView->SetSelectedIndex(i);
        ThumbsListView->SetFocusedIndex(i);
        ThumbsListView->ScrollIntoView(i);
        break;
      }
  }
}

// ---- find by name ---------------------------------------------------------------------------------------

void TfrFiles::FindByName() {
  if (!EngineReady()) return;
  if (!FFindDialog) {
    FFindDialog = new TFindByNameBox(this);
    QWidget* View = FListMode ? static_cast<QWidget*>(FilesList) : ThumbsListView;
    FFindDialog->move(View->mapToGlobal(QPoint(0, 0)));
    connect(FFindDialog, &TFindByNameBox::findNext, this, &TfrFiles::FindDialog1Find);
  }
  FLastFindText.clear();
  FFirstFoundItem = nullptr;
  FFindDialog->setModal(true);
  FFindDialog->show();
  FFindDialog->FileNameEdit->setFocus();
}

void TfrFiles::FindDialog1Find() {
  if (!FFindDialog || !EngineReady()) return;
  const std::u16string MaskText = FFindDialog->GetMaskText();
  PFilterMasks Masks = nullptr;
  try {
    Masks = CreateFilterMasks(MaskText, FFindDialog->GetMatchCase());
  } catch (...) {
    Masks = nullptr;
  }
  TStaticLeaf* Found = nullptr;
  if (Masks) {
    try {
      if (!FilesTabActive() && OnFindInActiveTab) {
        Found = OnFindInActiveTab(Masks);
      } else {
        bool Ok;
        if (FListMode)
          Ok = FindNextByName(Masks, FCurrentFolderNode, -1, CurrentItem()) ||
               FindNextByName(Masks, QModelIndex(), -1, nullptr);
        else
          Ok = FindNextByName(Masks, FCurrentFolderNode, ThumbsListView->FocusedIndex(), nullptr) ||
               FindNextByName(Masks, QModelIndex(), -1, nullptr);
        Found = Ok ? CurrentItem() : nullptr;
      }
    } catch (...) {
      Found = nullptr;
    }
    FreeFilterMasks(Masks);
  }
  if (Found) {
    KeepFindBoxClearOfFound();
    if (MaskText != FLastFindText) {
      FFirstFoundItem = Found;
    } else if (Found == FFirstFoundItem) {
      FFindDialog->close();
      Message(0, QStringLiteral("No more files found."));
    }
  } else {
    FFindDialog->close();
    Message(0, QStringLiteral("No files found."));
  }
  FLastFindText = MaskText;
}

void TfrFiles::KeepFindBoxClearOfFound() {
  // The box opens over the view's first rows, where finds show; it steps below the found row, or above
  // it when the screen has no room below.
  if (!FFindDialog) return;
  QRect Item;
  if (FListMode) {
    const QRect R = FilesList->visualRect(FilesList->currentIndex());
    if (!R.isValid()) return;
    Item = QRect(FilesList->viewport()->mapToGlobal(QPoint(0, R.top())), QSize(FilesList->viewport()->width(), R.height()));
  } else {
    const int Index = ThumbsListView->FocusedIndex();
    if (Index < 0) return;
    const QRect R = ThumbsListView->ItemRect(Index, tpItem);
    Item = QRect(ThumbsListView->viewport()->mapToGlobal(R.topLeft()), R.size());
  }
  const QRect Box = FFindDialog->frameGeometry();
  if (!Box.intersects(Item)) return;
  int Top = Item.bottom() + 1;
  if (const QScreen* S = FFindDialog->screen(); S && Top + Box.height() > S->availableGeometry().bottom() + 1)
    Top = Item.top() - Box.height();
  FFindDialog->move(Box.left(), Top);
}

TST_Folder* TfrFiles::DeepestFirstFolder(TST_Folder* F) const {
  while (F) {
    TST_Folder* Next = nullptr;
    for (Integer i = 0, n = F->GetChildrensCount(); i < n && !Next; ++i)
      if (auto* D = AsFolder(F->GetChildren(i)); D && D->GetFilteredVisible()) Next = D;
    if (!Next) break;
    F = Next;
  }
  return F;
}

TST_Folder* TfrFiles::NextFolderToSearch(TST_Folder* F) const {
  if (TST_Folder* Owner = AsFolder(F->Owner())) {
    bool After = false;
    for (Integer i = 0, n = Owner->GetChildrensCount(); i < n; ++i) {
      TStaticLeaf* C = Owner->GetChildren(i);
      if (C == F) {
        After = true;
        continue;
      }
      if (auto* D = AsFolder(C); After && D && D->GetFilteredVisible()) return D;
    }
    return F;
  }
  bool After = false;
  for (int r = 0; r < FFoldersModel->TopLevelCount(); ++r) {
    const QModelIndex I = FFoldersModel->index(r, 0);
    TST_Folder* T = FFoldersModel->FolderOf(I);
    if (T == F) {
      After = true;
      continue;
    }
    if (After && !FoldersList->isRowHidden(r, QModelIndex())) return T;
  }
  return nullptr;
}

bool TfrFiles::FindNextInList(PFilterMasks Masks, int Row) {
  const auto& Rows = FFilesModel->Rows();
  for (size_t r = size_t(Row < 0 ? 0 : Row + 1); r < Rows.size(); ++r)
    if (NameMatches(Masks, Rows[r].Item)) {
      FocusListRow(int(r));
      return true;
    }
  return false;
}

bool TfrFiles::FindNextInThumbs(PFilterMasks Masks, int Index) {
  for (int i = Index < 0 ? 0 : Index + 1; i < ThumbsListView->Count(); ++i)
    if (NameMatches(Masks, static_cast<TStaticLeaf*>(ThumbsListView->Items(i)))) {
      ThumbsListView->SetFocusedIndex(i);
      ThumbsListView->SetSelectedIndex(i);
      ThumbsListView->ScrollIntoView(i);
      return true;
    }
  return false;
}

bool TfrFiles::FindNextByName(PFilterMasks Masks, const QModelIndex& StartNode, int StartIndex,
                              TStaticLeaf* FileNode) {
  TST_Folder* F = nullptr;
  TST_Folder* Prev = nullptr;
  const bool NoStart = FListMode ? FileNode == nullptr : StartIndex < 0;
  if (NoStart) {
    if (StartNode.isValid()) {
      F = DeepestFirstFolder(FFoldersModel->FolderOf(StartNode));
    } else {
      for (int r = 0; r < FFoldersModel->TopLevelCount() && !F; ++r)
        if (!FoldersList->isRowHidden(r, QModelIndex())) F = DeepestFirstFolder(FFoldersModel->FolderOf(FFoldersModel->index(r, 0)));
    }
  } else {
    TStaticLeaf* It = FListMode ? FileNode
                                : (StartIndex < ThumbsListView->Count()
                                       ? static_cast<TStaticLeaf*>(ThumbsListView->Items(StartIndex))
                                       : nullptr);
    if (auto* D = AsFolder(It)) {
      F = DeepestFirstFolder(D);
    } else {
      const bool Hit = FListMode ? FindNextInList(Masks, FFilesModel->RowOf(It)) : FindNextInThumbs(Masks, StartIndex);
      if (Hit) return true;
      Prev = FFoldersModel->FolderOf(StartNode);
      F = Prev ? NextFolderToSearch(Prev) : nullptr;
    }
  }
  while (F) {
    if (F == Prev) {
      F = AsFolder(F->Owner());
      if (!F) break;
    } else {
      F = DeepestFirstFolder(F);
    }
    bool Match = false;
    for (Integer i = 0, n = F->GetChildrensCount(); i < n && !Match; ++i) Match = NameMatches(Masks, F->GetChildren(i));
    if (Match) {
      NavigateToFolder(F);
      return FListMode ? FindNextInList(Masks, -1) : FindNextInThumbs(Masks, -1);
    }
    Prev = F;
    F = NextFolderToSearch(F);
  }
  return false;
}

}  // namespace kw::drisket
