// Linking the NTFS records into folders: parents by record number, lost-parent folders, cycles, and the
// "Unknown Files" folder.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/foundation/KWUtils.h"
#include "engine/scan/KWEngineProgress.h"
#include "engine/files/KWFilesNTFSProcessor.h"

namespace kw {

namespace {

// A folder made here: a directory in use, unknown or not.
TNTFSFileReader* NewMadeFolder(const std::u16string& Name, bool Unknown) {
  auto* R = new TNTFSFileReader;
  R->SetFlags(NTFS_FILE_FOLDER | NTFS_FILE_INUSE | (Unknown ? NTFS_FILE_UNKNOWN : 0));
  R->SetName(Name);
  return R;
}

std::u16string NumberedName(const char* Prefix, Int64 Number) {
  return Utf8ToWide(std::string(Prefix) + std::to_string(Number));
}

std::u16string RootName(const TNTFSPrtData& P) {
  const Integer Number = P.Prt ? P.Prt->PartitionNumber() : 0;
  std::u16string Name = Utf8ToWide(std::to_string(Number) + " NTFS");
  if (!P.VolumeLabel.empty()) Name += u"(" + P.VolumeLabel + u")";
  return Name;
}

// Damaged parent references can join folders into a loop of owners that the folder being examined only
// hangs below. That loop is cut at its member that comes first in Folders, just as if that member had been
// examined first: it leaves its owner, and marking it reaches the folder examined too.
class TCycleBreaker {
public:
  explicit TCycleBreaker(const TNTFSFileReaderArray& Folders) : FFolders(Folders) {}

  // Member lies on a loop of owners.
  void Break(TNTFSFileReader* Member) {
    if (FIndex.empty())
      for (size_t i = 0; i < FFolders.size(); ++i) FIndex.emplace(FFolders[i], i);
    TNTFSFileReader* First = Member;
    size_t FirstIndex = IndexOf(Member);
    for (TNTFSFileReader* R = Member->Parent(); R != Member; R = R->Parent()) {
      const size_t i = IndexOf(R);
      if (i < FirstIndex) {
        FirstIndex = i;
        First = R;
      }
    }
    First->Parent()->RemoveSubNode(First);
    TNTFSProcessor::MarkNodes(First);
  }

private:
  size_t IndexOf(TNTFSFileReader* R) const {
    const auto it = FIndex.find(R);
    return it == FIndex.end() ? FFolders.size() : it->second;
  }
  const TNTFSFileReaderArray& FFolders;
  std::unordered_map<const TNTFSFileReader*, size_t> FIndex;
};

// Attaches the unattached Folder: marks the top of its chain of owners, or cuts the loop the chain ends in.
void AttachFolder(TNTFSFileReader* Folder, TCycleBreaker& Breaker) {
  if (!Folder->Parent()) {
    TNTFSProcessor::MarkNodes(Folder);
    return;
  }
  // A loop of owners that leaves Folder out would keep the walk going round: an owner met twice stops it.
  std::unordered_set<const TNTFSFileReader*> Visited{Folder};
  TNTFSFileReader* R = Folder;
  for (;;) {
    TNTFSFileReader* Owner = R->Parent();
    if (!Owner) {
      TNTFSProcessor::MarkNodes(R);
      return;
    }
    if (Owner == Folder) {
      Folder->Parent()->RemoveSubNode(Folder);
      TNTFSProcessor::MarkNodes(Folder);
      return;
    }
    if (!Visited.insert(Owner).second) {
      Breaker.Break(Owner);
      return;
    }
    R = Owner;
  }
}

}  // namespace

Integer TNTFSProcessor::FindParent(const TNTFSFileReaderArray& Folders, Cardinal ParentNumber, Word ParentSequence) {
  const auto First =
      std::lower_bound(Folders.begin(), Folders.end(), ParentNumber,
                       [](const TNTFSFileReader* R, Cardinal No) { return CompareSelfNoWithReader(No, R) > 0; });
  Integer Best = -1;
  Integer BestDistance = 0;
  for (auto it = First; it != Folders.end() && (*it)->SelfNo() == ParentNumber; ++it) {
    const Integer Distance = std::abs(Integer((*it)->SeqNumber()) - Integer(ParentSequence));
    if (Distance == 0) return Integer(it - Folders.begin());
    if (Best < 0 || Distance < BestDistance) {
      Best = Integer(it - Folders.begin());
      BestDistance = Distance;
    }
  }
  return Best;
}

// The tree walks below keep their own stack: a chain of folders can be as deep as the volume has folders.
void TNTFSProcessor::MarkNodes(TNTFSFileReader* Reader) {
  std::vector<TNTFSFileReader*> Stack;
  if (Reader) Stack.push_back(Reader);
  while (!Stack.empty()) {
    TNTFSFileReader* R = Stack.back();
    Stack.pop_back();
    if (R->Marked()) continue;
    R->SetMarked(true);
    for (Integer i = 0; i < R->SubNodesCount(); ++i) Stack.push_back(R->SubNodes(i));
  }
}

void TNTFSProcessor::MarkNodesAsUnknown(TNTFSFileReader* Reader) {
  std::vector<TNTFSFileReader*> Stack;
  if (Reader) Stack.push_back(Reader);
  while (!Stack.empty()) {
    TNTFSFileReader* R = Stack.back();
    Stack.pop_back();
    R->SetUnknown(true);
    for (Integer i = 0; i < R->SubNodesCount(); ++i) Stack.push_back(R->SubNodes(i));
  }
}

void TNTFSProcessor::MarkNodesDeletedSubNodes(TNTFSFileReader* Reader, bool Deleted) {
  std::vector<std::pair<TNTFSFileReader*, bool>> Stack;
  if (Reader) Stack.emplace_back(Reader, Deleted);
  while (!Stack.empty()) {
    auto [R, D] = Stack.back();
    Stack.pop_back();
    if (D)
      R->SetDeleted(true);
    else
      D = R->Deleted();
    for (Integer i = 0; i < R->SubNodesCount(); ++i) Stack.emplace_back(R->SubNodes(i), D);
  }
}

void TNTFSProcessor::AddUnknownItem(TNTFSFileReader* Root, TNTFSFileReader*& UnknownFolder, TNTFSFileReader* Item,
                                    TNTFSFileReaderArray& UnknownSubNodes) {
  if (!UnknownFolder) {
    UnknownFolder = NewMadeFolder(u"Unknown Files", true);
    Root->AddSubNode(UnknownFolder);
  }
  if (UnknownSubNodes.empty() || UnknownSubNodes.back()->SubNodesCount() >= MAX_UNKNOWN_SUBNODES) {
    UnknownSubNodes.push_back(NewMadeFolder(NumberedName("Files ", Int64(UnknownSubNodes.size()) + 1), true));
    UnknownFolder->AddSubNode(UnknownSubNodes.back());
  }
  UnknownSubNodes.back()->AddSubNode(Item);
}

void TNTFSProcessor::BuildTree(const TEngineProgress& Progress, bool& Abort) {
  Int64 Total = 1;
  for (const auto& P : FPartitions)
    if (!P.Raw()) Total += 2 * Int64(P.Files.size()) + 3 * Int64(P.Folders.size());
  TStepProgress Step(Progress, EP_FILES_NTFS_BUILDING_FILES_TREE, Total, Abort);
  if (!Step.Start()) {
    Clear();
    return;
  }
  for (auto& P : FPartitions) {
    if (P.Raw()) continue;
    BuildPartitionTree(P, Step);
    if (Abort) {
      Clear();
      return;
    }
  }
  if (!Step.Done()) Clear();
}

// Stops at the first report that asks to; every reader stays owned by one field or array of P meanwhile.
void TNTFSProcessor::BuildPartitionTree(TNTFSPrtData& P, TStepProgress& Progress) {
  std::erase(P.Files, nullptr);
  std::erase(P.Folders, nullptr);
  P.Root = NewMadeFolder(RootName(P), false);
  std::stable_sort(P.Folders.begin(), P.Folders.end(),
                   [](const TNTFSFileReader* A, const TNTFSFileReader* B) { return CompareReadersBySelfNo(A, B) < 0; });
  const size_t FoldersRead = P.Folders.size();

  TNTFSFileReaderArray Lost;
  for (const TNTFSFileReaderArray* List : {&P.Files, &P.Folders}) {
    for (TNTFSFileReader* R : *List) {
      const Cardinal Parent = R->ParentFile();
      if (Parent == 5) {
        P.Root->AddSubNode(R);
      } else if (Parent != 0) {
        const Integer h = FindParent(P.Folders, Parent, R->ParentSeq());
        if (h >= 0)
          P.Folders[size_t(h)]->AddSubNode(R);
        else
          Lost.push_back(R);
      }
      if (!Progress.Step()) return;
    }
  }

  // Readers that name the same missing parent are kept together in a folder standing in for it.
  if (Lost.size() >= 2) {
    std::stable_sort(Lost.begin(), Lost.end(), [](const TNTFSFileReader* A, const TNTFSFileReader* B) {
      return CompareReadersByParent(A, B) < 0;
    });
    Int64 k = 0;
    for (size_t First = 0; First < Lost.size();) {
      size_t End = First + 1;
      while (End < Lost.size() && Lost[End]->ParentFile() == Lost[First]->ParentFile()) ++End;
      if (End - First >= 2) {
        P.Folders.push_back(NewMadeFolder(NumberedName("Dir", ++k), true));
        for (size_t i = End; i-- > First;) P.Folders.back()->AddSubNode(Lost[i]);
      }
      First = End;
    }
  }

  // The folders made for missing parents are not in the step's total: they report nothing.
  MarkNodes(P.Root);
  TCycleBreaker Breaker(P.Folders);
  for (size_t i = 0; i < P.Folders.size(); ++i) {
    if (!P.Folders[i]->Marked()) AttachFolder(P.Folders[i], Breaker);
    if (i < FoldersRead && !Progress.Step()) return;
  }

  Int64 Unnamed = 0;
  const auto GiveName = [&Unnamed](TNTFSFileReader* R) {
    R->SetName(NumberedName("Unnamed_", ++Unnamed));
    R->SetUnnamed(true);
  };
  for (size_t i = 0; i < P.Folders.size(); ++i) {
    TNTFSFileReader* F = P.Folders[i];
    if (!F->Parent()) {
      if (F->Name().empty()) GiveName(F);
      AddUnknownItem(P.Root, P.UnknownFolder, F, P.UnknownSubNodes);
    }
    if (i < FoldersRead && !Progress.Step()) return;
  }

  size_t Kept = 0;
  for (size_t i = 0; i < P.Files.size(); ++i) {
    TNTFSFileReader* R = P.Files[i];
    P.Files[i] = nullptr;
    bool Keep = true;
    if (!R->Parent()) {
      if (R->Name().empty()) {
        if (R->TotalSize() == 0) {
          delete R;
          Keep = false;
        } else {
          GiveName(R);
        }
      }
      if (Keep) AddUnknownItem(P.Root, P.UnknownFolder, R, P.UnknownSubNodes);
    }
    if (Keep) P.Files[Kept++] = R;
    if (!Progress.Step()) {
      std::erase(P.Files, nullptr);
      return;
    }
  }
  P.Files.resize(Kept);

  // A single numbered folder adds nothing: its items go straight into "Unknown Files".
  if (P.UnknownSubNodes.size() == 1) {
    TNTFSFileReader* Sub = P.UnknownSubNodes.front();
    P.UnknownFolder->RemoveSubNode(Sub);
    while (Sub->SubNodesCount() > 0) {
      TNTFSFileReader* Item = Sub->SubNodes(0);
      Sub->RemoveSubNode(Item);
      P.UnknownFolder->AddSubNode(Item);
    }
    delete Sub;
    P.UnknownSubNodes.clear();
  }

  if (P.UnknownFolder) {
    MarkNodesAsUnknown(P.UnknownFolder);
    MarkNodesDeletedSubNodes(P.UnknownFolder, false);
  }
  MarkNodesDeletedSubNodes(P.Root, false);
}

}  // namespace kw
