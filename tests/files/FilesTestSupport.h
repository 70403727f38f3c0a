// Small trees of the files model for the tests: a volume, NTFS folders and files of each category.
#pragma once

#include <string>

#include "engine/files/KWFiles.h"

namespace kwtest {

using namespace kw;

enum class Cat { Normal, Deleted, Unknown, Raw, DeletedRaw };

inline Cardinal NTFSFlagsOf(Cat C) {
  switch (C) {
    case Cat::Normal: return NTFS_FILE_INUSE;
    case Cat::Deleted: return 0;
    case Cat::Unknown: return NTFS_FILE_INUSE | NTFS_FILE_UNKNOWN;
    case Cat::Raw: return NTFS_FILE_INUSE | NTFS_FILE_RAW_FILE;
    case Cat::DeletedRaw: return NTFS_FILE_RAW_FILE;
  }
  return 0;
}

inline TST_NTFSFolder* Folder(TStaticTree* Owner, const std::u16string& Name, Cardinal Flags = NTFS_FILE_INUSE) {
  auto* F = new TST_NTFSFolder(Owner);
  F->SetName(Name);
  F->SetFlags(Flags | NTFS_FILE_FOLDER);
  if (auto* V = dynamic_cast<TSR_Volume*>(Owner)) V->UpdatePointers();
  return F;
}

// A file with one unnamed non-resident stream of Size bytes at cluster 100.
inline TSL_NTFSFile* File(TStaticTree* Owner, const std::u16string& Name, Int64 Size, Cat C = Cat::Normal) {
  auto* F = new TSL_NTFSFile(Owner);
  F->SetName(Name);
  F->SetNTFSFlags(NTFSFlagsOf(C));
  TNTFSDataStreamShort S;
  S.RealSize = Size;
  S.RunList = NTFS_EncodeRunList(TRunList{{100, Cardinal((Size + 4095) / 4096)}}, false);
  F->SetStreams({S});
  return F;
}

// Counters bottom-up, as the tree builders leave them.
inline void Recount(TST_Folder& F) {
  for (Integer i = 0; i < F.GetChildrensCount(); ++i)
    if (auto* Sub = dynamic_cast<TST_Folder*>(F.GetChildren(i))) Recount(*Sub);
  F.UpdateSizeCounters();
}

}  // namespace kwtest
