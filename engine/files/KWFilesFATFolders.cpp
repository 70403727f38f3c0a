// The FAT tree builder: folders named and linked by the directory entries that point at them, lost folders,
// deleted and unknown marks, and the static nodes of the finished tree.
#include <algorithm>
#include <string>

#include "engine/files/KWFilesFATProcessor.h"

namespace kw {

namespace {

// Reader counts as its own ancestor, so a folder can't be hung under itself either.
bool IsAncestorOrSelf(const TFATFolderReader* Candidate, const TFATFolderReader* Reader) {
  // The tree has no circles any more, so the walk ends at the top.
  for (const TFATFolderReader* R = Reader; R; R = R->Parent())
    if (R == Candidate) return true;
  return false;
}

// Needs an array in ascending cluster order. Among folders with the same cluster the first is
// found; -1 means none.
Integer FindByCluster(const TFATFoldersArray& A, Cardinal Cluster) {
  auto it = std::lower_bound(A.begin(), A.end(), Cluster, [](const TFATFolderReader* R, Cardinal C) {
    return CompareClusterWithFATFolder(C, R) > 0;
  });
  if (it == A.end() || CompareClusterWithFATFolder(Cluster, *it) != 0) return -1;
  return Integer(it - A.begin());
}

// First index of a lost folder whose parent cluster is Cluster, in an array sorted by parent cluster.
size_t LowerByParent(const TFATFoldersArray& A, Cardinal Cluster) {
  // Without a match this is the place where the cluster would be inserted, possibly A.size(), so
  // callers check both the index and the parent cluster.
  return size_t(std::lower_bound(A.begin(), A.end(), Cluster,
                                 [](const TFATFolderReader* R, Cardinal C) {
                                   return CompareClusterWithFATFolderParent(C, R) > 0;
                                 }) -
                A.begin());
}

// Widens byte by byte, which is right for ASCII only; the callers here pass digits and fixed
// literals.
std::u16string Widen(const std::string& S) { return std::u16string(S.begin(), S.end()); }

}  // namespace

// Gives the directory entries of Reader to candidate folders by first cluster. Candidates must be
// sorted by cluster. A linked folder leaves the array, so the reader handled first wins and no
// folder is linked twice.
void TFATProcessor::SearchAndLinkFoldersByDescriptors(bool XPDelCase, Cardinal TotalClusters, TFATFolderReader& Reader,
                                                      TFATFoldersArray& Candidates) {
  if (Candidates.empty()) return;
  for (size_t i = 0, n = Reader.FileDescriptorsCount(); i < n; ++i) {
    TFATFileDescriptor& D = *Reader.FileDescriptor(i);
    if (!(D.Attr & ATTR_DIRECTORY)) continue;
    for (Cardinal k = 0, cnt = CandidateClustersCount(D, XPDelCase, TotalClusters); k < cnt; ++k) {
      // k is tried as an addition to the high 16 bits of the cluster: a stored 5 with k = 2 looks
      // for 5 + 131072 = 131077.
      const Integer c = FindByCluster(Candidates, D.Cluster + (k << 16));
      if (c < 0) continue;
      TFATFolderReader* C = Candidates[size_t(c)];
      // A candidate above the reader would close a circle.
      if (IsAncestorOrSelf(C, &Reader)) continue;
      // The entry's cluster changes only once a folder is accepted, since the later tries start
      // from the stored value. The break below keeps k from being added to the changed one.
      D.Cluster += k << 16;
      C->SetParent(&Reader);
      C->AssignFolderPropertiesFromFileDescriptor(D);
      // Erasing keeps the order that the binary search needs. The folder itself lives on in the
      // partition's list.
      Candidates.erase(Candidates.begin() + c);
      break;
    }
  }
}

// Makes a folder for a directory entry whose cluster is named as parent by at least one lost
// folder, then hangs those lost folders under it. Lost must be sorted by parent cluster; linked
// folders stay in it and are passed over because they have a parent.
void TFATProcessor::SearchAndLinkLostFolders(bool XPDelCase, TSector SecondClust, Cardinal SectPerClust_Log2,
                                             Cardinal TotalClusters, TFATFolderReader& Reader, TFATFoldersArray& Lost,
                                             TFATFoldersArray& AdditionalFolders) {
  if (Lost.empty()) return;
  // A lost folder that may go under a folder made for Cluster: still parentless and not above Reader.
  auto Eligible = [&](TFATFolderReader* L) { return !L->Parent() && !IsAncestorOrSelf(L, &Reader); };
  auto AnyEligible = [&](Cardinal Cluster) {
    for (size_t i = LowerByParent(Lost, Cluster); i < Lost.size() && Lost[i]->ParentCluster() == Cluster; ++i)
      if (Eligible(Lost[i])) return true;
    return false;
  };
  for (size_t i = 0, n = Reader.FileDescriptorsCount(); i < n; ++i) {
    TFATFileDescriptor& D = *Reader.FileDescriptor(i);
    if (!(D.Attr & ATTR_DIRECTORY)) continue;
    for (Cardinal k = 0, cnt = CandidateClustersCount(D, XPDelCase, TotalClusters); k < cnt; ++k) {
      const Cardinal c = D.Cluster + (k << 16);
      // Cluster numbers run from 2 to TotalClusters - 1. The lower bound also protects the c - 2
      // in the sector below.
      if (c < 2 || c >= TotalClusters || !AnyEligible(c)) continue;
      D.Cluster = c;
      auto* X = new TFATFolderReader();
      // Cluster 5 with 8 sectors per cluster and the second cluster at sector 100 starts at (3 <<
      // 3) + 100 = 124. The cast comes before the shift so that it is done in the sector's width.
      X->InitializeAsCluster(c, (TSector(c - 2) << SectPerClust_Log2) + SecondClust);
      AdditionalFolders.push_back(X);
      X->SetParent(&Reader);
      X->AssignFolderPropertiesFromFileDescriptor(D);
      for (size_t j = LowerByParent(Lost, c); j < Lost.size() && Lost[j]->ParentCluster() == c; ++j)
        if (Eligible(Lost[j])) Lost[j]->SetParent(X);
      break;
    }
  }
}

// Passes both marks down the whole subtree. The list of open items replaces recursion, so a deep
// folder tree doesn't use up the call stack.
void TFATProcessor::MarkDeletedAndUnknownNodes(TFATFolderReader* Reader, bool Deleted, bool Unknown) {
  struct TItem {
    TFATFolderReader* R;
    bool Deleted, Unknown;
  };
  std::vector<TItem> todo{{Reader, Deleted, Unknown}};
  while (!todo.empty()) {
    TItem It = todo.back();
    todo.pop_back();
    TFATFolderReader& R = *It.R;
    // An inherited mark is set on the folder; without one, the folder's own mark is taken up
    // instead and handed to its files and subfolders.
    if (It.Deleted)
      R.SetFlags(R.Flags() | FAT_FOLDER_DELETED);
    else
      It.Deleted = R.Deleted();
    if (It.Unknown)
      R.SetFlags(R.Flags() | FAT_FOLDER_UNKNOWN);
    else
      It.Unknown = R.Unknown();
    if (It.Deleted || It.Unknown)
      for (size_t i = 0, n = R.FileDescriptorsCount(); i < n; ++i) {
        TFATFileDescriptor& D = *R.FileDescriptor(i);
        if (It.Deleted) D.Attr |= FAT_FILE_DELETED;
        if (It.Unknown) D.Attr |= FAT_FILE_UNKNOWN;
      }
    for (size_t i = 0; i < R.ChildrensCount(); ++i) todo.push_back({R.Childrens(i), It.Deleted, It.Unknown});
  }
}

void TFATProcessor::CustomizeTree(bool XPDelCase, const TEngineProgress& Progress, bool& Abort) {
  Int64 Total = 0;
  // CustomizePartitionTree goes over the folders twice with a step for each, hence the factor of
  // two.
  for (auto& P : FPartitions) Total += 2 * Int64(P.Folders.size());
  TStepProgress Step(Progress, EP_FILES_FAT_SEARCHING_NAMES, Total, Abort);
  if (!Step.Start()) return Clear();
  for (auto& P : FPartitions) {
    CustomizePartitionTree(P, XPDelCase, Step);
    if (Abort) return Clear();
  }
  if (!Step.Done()) Clear();
}

void TFATProcessor::CustomizePartitionTree(TFATPrtData& P, bool XPDelCase, TStepProgress& Progress) {
  const TSR_FATPartition& Prt = *P.Prt;
  const Cardinal T = Prt.TotalClusters();
  // The candidates keep the order of P.Folders, so that list has to be in ascending cluster order
  // for FindByCluster to work.
  TFATFoldersArray candidates;
  for (auto* F : P.Folders)
    if (!F->Parent() && F->MainCluster() >= 2 && F->Artefact()) candidates.push_back(F);
  // The root is asked first, so its entry wins when another folder has an entry for the same
  // cluster.
  SearchAndLinkFoldersByDescriptors(XPDelCase, T, *P.Root, candidates);
  for (auto* F : P.Folders) SearchAndLinkFoldersByDescriptors(XPDelCase, T, *F, candidates);

  TFATFoldersArray lost;
  P.Root->AssignFolderDescriptorsToChildrens(T);
  for (auto* F : P.Folders) {
    F->AssignFolderDescriptorsToChildrens(T);
    // A lost folder has found no entry pointing at it but still knows the cluster of its parent.
    if (!F->Parent() && F->ParentCluster() >= 2) lost.push_back(F);
  }
  std::stable_sort(lost.begin(), lost.end(), [](const TFATFolderReader* A, const TFATFolderReader* B) {
    return CompareFATFoldersByParent(A, B) < 0;
  });

  SearchAndLinkLostFolders(XPDelCase, Prt.SecondClust(), Prt.SectPerClustLog2(), T, *P.Root, lost,
                           P.AdditionalFolders);
  for (size_t i = 0, n = P.Root->FileDescriptorsCount(); i < n; ++i) {
    const TFATFileDescriptor& D = *P.Root->FileDescriptor(i);
    // A deleted label is an old one.
    if ((D.Attr & ATTR_VOLUME_ID) && !(D.Attr & ATTR_DIRECTORY) && !(D.Attr & FAT_FILE_DELETED)) {
      // A label BACKUP makes the root's name "(BACKUP)"; CreateStaticTree later puts the partition
      // number and FAT kind in front, as in "1 FAT32(BACKUP)".
      P.Root->SetName(u"(" + D.Name.Str() + u")");
      break;
    }
  }
  // Has to wait until the lost folders and the label have been looked up, as both searches read
  // directory and label entries.
  P.Root->DeleteAllNonFileFileDescriptors();
  for (auto* F : P.Folders) {
    SearchAndLinkLostFolders(XPDelCase, Prt.SecondClust(), Prt.SectPerClustLog2(), T, *F, lost, P.AdditionalFolders);
    F->DeleteAllNonFileFileDescriptors();
    if (!Progress.Step()) return;
  }

  Integer dirNo = 0;
  for (auto*& F : P.Folders) {
    // A folder still nameless here gets a running number if it holds anything, otherwise it is
    // dropped. Its slot is set to null and not erased, because the loop is still walking the list.
    if (F->Name().empty()) {
      if (F->FileDescriptorsCount() > 0 || F->ChildrensCount() > 0) {
        F->SetName(u"Dir" + Widen(std::to_string(++dirNo)));
        F->SetFlags(F->Flags() | FAT_FOLDER_UNKNOWN);
      } else {
        delete F;
        F = nullptr;
      }
    }
    if (F && !F->Parent()) {
      // The common parent is made for the first orphan, so a partition without orphans shows no
      // such folder.
      if (!P.UnknownFolder) {
        P.UnknownFolder = new TFATFolderReader();
        P.UnknownFolder->SetFlags(FAT_FOLDER_ARTEFACT | FAT_FOLDER_UNKNOWN);
        P.UnknownFolder->SetName(u"Lost Folders");
        P.UnknownFolder->SetParent(P.Root);
      }
      F->SetParent(P.UnknownFolder);
    }
    if (!Progress.Step()) return;
  }
  std::erase(P.Folders, nullptr);
  // Comes last because marks follow the final parent links. The unknown mark of the folder for
  // orphans reaches everything put under it.
  MarkDeletedAndUnknownNodes(P.Root, false, false);
}

// ---- Static nodes -------------------------------------------------------------------------------------

Integer TFATProcessor::CreateStaticItems_CountProgress(const TFATFolderReader* Reader) {
  if (!Reader) return 0;
  Integer n = 0;
  std::vector<const TFATFolderReader*> todo{Reader};
  while (!todo.empty()) {
    const TFATFolderReader* R = todo.back();
    todo.pop_back();
    ++n;
    for (size_t i = 0; i < R->ChildrensCount(); ++i) todo.push_back(R->Childrens(i));
  }
  return n;
}

// Uses up the readers: each is deleted once its children are gone. After an abort the walk goes on
// without making nodes, so that the rest of the readers are still freed.
void TFATProcessor::CreateStaticItems(TFATFolderReader* Reader, TStaticTree* ParentNode, TStepProgress& Progress,
                                      bool& Abort) {
  if (!Reader) return;
  // Depth-first without recursion: a folder's node is finished once its last child reader is gone.
  struct TItem {
    TFATFolderReader* R;
    TST_FATFolder* Node;
  };
  std::vector<TItem> stack;
  auto Open = [&](TFATFolderReader* R, TStaticTree* Owner) {
    TST_FATFolder* Node = nullptr;
    if (!Abort) {
      Node = new TST_FATFolder(Owner);
      Node->TakeFromFATFolderReader(*R);
    }
    stack.push_back({R, Node});
  };
  Open(Reader, ParentNode);
  while (!stack.empty()) {
    TItem& top = stack.back();
    if (top.R->ChildrensCount() > 0) {
      // The first child is taken every time, which relies on a deleted reader leaving its parent's
      // list; otherwise the loop would meet it again.
      TFATFolderReader* child = top.R->Childrens(0);
      TStaticTree* owner = top.Node ? static_cast<TStaticTree*>(top.Node) : ParentNode;
      // Open may move the stack's storage, so top must not be used after this call.
      Open(child, owner);
      continue;
    }
    TItem done = top;
    stack.pop_back();
    delete done.R;
    if (!Abort && done.Node) {
      // By now the subfolders are finished, so the counters are built from the bottom up.
      done.Node->SortChildrensByName();
      done.Node->UpdateSizeCounters();
      Progress.Step();
    }
  }
}

void TFATProcessor::CreateStaticTree(TFiles& FilesRoot, const TEngineProgress& Progress, bool& Abort) {
  Int64 Total = 1;
  for (auto& P : FPartitions)
    Total += CreateStaticItems_CountProgress(P.Root) + CreateStaticItems_CountProgress(P.RawRoot);
  TStepProgress Step(Progress, EP_FILES_FAT_SORTING_FILES, Total, Abort);
  if (!Step.Start()) return Clear();
  for (auto& P : FPartitions) {
    const TSR_FATPartition& Prt = *P.Prt;
    auto* Volume = new TSR_FATVolume(&FilesRoot);
    const char* Kind = (Prt.Flags() & FAT_PRT_FAT32) ? " FAT32" : (Prt.Flags() & FAT_PRT_FAT16) ? " FAT16" : " FAT12";
    P.Root->SetName(Widen(std::to_string(Prt.PartitionNumber()) + Kind) + P.Root->Name());
    Volume->InitializeFromFATPartition(Prt, P.FAT1_Errors, P.FAT2_Errors);
    // Every reader is reachable from the root now; the arrays only let go of them.
    P.Meat.clear();
    P.Folders.clear();
    P.AdditionalFolders.clear();
    P.UnknownFolder = nullptr;
    TFATFolderReader* Root = P.Root;
    // The partition lets go of the tree before it is used up, since Clear after an abort would
    // otherwise meet deleted readers.
    P.Root = nullptr;
    CreateStaticItems(Root, Volume, Step, Abort);
    TFATFolderReader* RawRoot = P.RawRoot;
    P.RawRoot = nullptr;
    P.RawFolders.clear();
    if (auto* RootNode = Volume->RootFolder()) {
      CreateStaticItems(RawRoot, RootNode, Step, Abort);
      // The root node was finished before the raw files' folder was added, so it is sorted and
      // counted again.
      RootNode->SortChildrensByName();
      RootNode->UpdateSizeCounters();
    } else {
      // With no root node to hang them on, the raw readers would have no owner left, as P.RawRoot
      // is already null.
      delete RawRoot;
    }
    if (Abort) return Clear();
  }
  if (!Step.Done()) Clear();
}

}  // namespace kw
