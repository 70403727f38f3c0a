// The volumes the analysis found, read from the engine's partitions list: what the tests compare with
// The Sleuth Kit's view of the same disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/partitions/KWPartitions.h"
#include "engine/session/KWEngine.h"

namespace kwdrisket {

// One volume of the analysis: its file system, first sector and size in sectors of the scanned device.
struct TFoundVolume {
  std::string FileSystem;
  int64_t Start = 0;
  int64_t Sectors = 0;
  double Rank = 0;
};

inline std::string FileSystemOf(kw::TSR_Partition* P) {
  if (auto* F = dynamic_cast<kw::TSR_FATPartition*>(P)) return F->GetFileSystemStr();
  if (dynamic_cast<kw::TSR_NTFSPartition*>(P)) return "NTFS";
  return P->GetStaticClass().Description;
}

inline std::vector<TFoundVolume> FoundVolumes(kw::TEngine* Engine) {
  std::vector<TFoundVolume> R;
  if (!Engine || !Engine->Partitions()) return R;
  kw::TSR_PartitionsList* List = Engine->Partitions()->PartitionsList();
  if (!List) return R;
  for (kw::Integer i = 0; i < List->ChildrensCount(); ++i)
    if (kw::TSR_Partition* P = List->GetPartitions(i))
      R.push_back({FileSystemOf(P), int64_t(P->VolumeStart()), int64_t(P->VolumeSize()), P->GetRank()});
  return R;
}

}  // namespace kwdrisket
