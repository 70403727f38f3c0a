// The FAT tree builder's carved files: every raw descriptor that kept its clusters is named and sub-typed by
// its checker and filed under "Raw Files", in a folder per carving type or sub type with numbered sub-folders.
#include <algorithm>
#include <utility>

#include "engine/foundation/KWUtils.h"
#include "engine/files/KWFilesFATProcessor.h"
#include "engine/files/KWRawPlacement.h"

namespace kw {

namespace {

inline constexpr Integer kFATRawFilesPerFolder = MAX_UNKNOWN_SUBNODES;
inline constexpr Integer kFATRawFirstNumber = 0;
inline constexpr Integer kFATRawReadCache = 16384;

// The folder comes back unowned. The caller must store it at once in RawRoot or RawFolders,
// because a parent link set later does not own it.
TFATFolderReader* NewRawFolder(const std::u16string& Name) {
  auto* R = new TFATFolderReader();
  R->SetName(Name);
  R->SetFlags(FAT_FOLDER_RAW | FAT_FOLDER_ARTEFACT);
  return R;
}

}  // namespace

// Works in two passes. The first identifies each carved file and books it in the plan, the second
// builds the folders and moves the descriptors in. A stop during the first pass therefore leaves P
// without raw folders and every descriptor still with Raws.
bool TFATProcessor::PlaceRawFiles(TFATPrtData& P, TStream64& Stream, TScanResult& ScanResult,
                                  TFATRawDescriptors& Raws, TStepProgress& Progress) {
  TSR_RawFiles* RawFiles = ScanResult.RawFiles();
  if (!RawFiles) return true;
  const TSR_FATPartition& Prt = *P.Prt;
  const Cardinal SPC = std::max<Cardinal>(Prt.SectPerClust(), 1);
  // The base sector is where cluster 0 would lie, since FAT data begins at cluster 2. With
  // SecondClust 1000 and 8 sectors per cluster it is 984, so cluster 5 starts at 984 + 40 = 1024.
  const TRawVolumeGeometry Geometry{Prt.SecondClust() - 2 * TSector(SPC), SPC,
                                    std::max<Cardinal>(ScanResult.BytesPerSector(), 1)};
  // One group per carving type with hits in the data area, then one per sub type, in the scan's type order.
  TRawFolderPlan Plan(kFATRawFilesPerFolder, kFATRawFirstNumber);
  for (Integer i = 0, n = RawFiles->GetChildrensCount(); i < n; ++i) {
    auto* Type = dynamic_cast<TSR_RawFileType*>(RawFiles->GetChildren(i));
    TSR_RawFilesList* List = Type ? Type->SignaturesList() : nullptr;
    TRawFileChecker* Checker = Type ? Type->RawFileChecker() : nullptr;
    TScanResultFindItem fi;
    if (!List || !Checker || !ScanResultFindFirstItemFromSector(List, Prt.SecondClust(), fi)) continue;
    Plan.AddGroup(Checker, -1, Utf8ToWide(Checker->Description()));
    for (Integer s = 0, m = Checker->SubTypesCount(); s < m; ++s)
      Plan.AddGroup(Checker, s, Utf8ToWide(Checker->SubTypeDescription(s)));
  }
  std::vector<std::pair<TFATRawDescriptor*, Integer>> Placed;
  for (auto& R : Raws) {
    TFATFileDescriptor& D = *R->D;
    TRawFileChecker* Checker = R->Checker;
    if (Checker && !(D.Attr & FAT_FILE_FIRST_CLUST_XLINK) && Checker->ForRecovery()) {
      // No FAT data cluster has number 0, so a run with LCN 0 stands for a part of the file with
      // no known place.
      const bool Sparse =
          std::any_of(D.RunList.begin(), D.RunList.end(), [](const TRunListRecord& Run) { return Run.LCN == 0; });
      const TRawFileIdentity Id = IdentifyCarvedFile(*Checker, Stream, Geometry, D.RunList, Sparse, Int64(D.Length),
                                                     kFATRawReadCache, false);
      const Integer Group = Id.Selected ? Plan.FindGroup(Checker, Id.SubType) : -1;
      if (Group >= 0) {
        const Integer File = Plan.AddFile(Group);
        // The running number goes into the name only when the checker found no name in the file's
        // own data.
        D.Name.Assign(Id.Name.empty() ? CarvedFileName(*Checker, Id.SubType, Plan.FileNumber(File)) : Id.Name);
        D.MTime = D.MDate = D.CTime = D.CDate = D.ADate = 0;
        R->Item = nullptr;
        R->Checker = nullptr;
        Placed.push_back({R.get(), File});
      }
    }
    if (!Progress.Step()) return false;
  }
  Plan.Finish();
  if (Plan.Folders().empty()) return true;
  P.RawRoot = NewRawFolder(u"Raw Files");
  for (const TRawFolderPlan::TFolder& F : Plan.Folders()) {
    TFATFolderReader* Folder = NewRawFolder(F.Name);
    // Parent is an index into the folders already made, so the plan must list a parent before its
    // children.
    Folder->SetParent(F.Parent < 0 ? P.RawRoot : P.RawFolders[size_t(F.Parent)]);
    P.RawFolders.push_back(Folder);
  }
  // R->D is handed over here and the folder owns the descriptor from now on.
  for (const auto& [R, File] : Placed)
    P.RawFolders[size_t(Plan.FileFolder(File))]->AddFileDescriptor(std::move(R->D));
  return true;
}

}  // namespace kw
