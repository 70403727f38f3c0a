// The NTFS file reader over a hostile MFT on a device: records read from the device stream at every sector
// (small records inside larger device sectors too), the self number searched through a non-resident
// attribute list read from the same device, the streams customised and the stored form read back.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/filesystems/KWNTfs.h"
#include "engine/foundation/KWStreams64.h"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > (1u << 20)) return 0;
  // The first byte picks the device sector size, the record's offset in it and the cluster size.
  const Byte mode = Data[0];
  const Cardinal B = 512u << (mode & 3);
  const Cardinal offset = (Cardinal(mode >> 2) & 7) * 512 % B;
  const Cardinal spc = 1u << ((mode >> 5) & 7);
  TMemoryStream disk(std::vector<Byte>(Data + 1, Data + Size));
  const Cardinal sectors = Cardinal(std::min<size_t>((Size - 1) / B, 64));
  for (Cardinal s = 0; s < sectors; ++s) {
    TNTFSAttrList list;
    TNTFSFileReader r;
    if (!r.InitFromStream(s, B, disk, &list, mode & 1, nullptr, mode & 2, offset)) continue;
    r.SearchSelfNoInNonResidentAttrList(0, spc, B, disk, nullptr);
    r.CustomizeDataStreams(Cardinal(Size / (size_t(B) * spc) + 16), spc, B);
    (void)r.GetIndexBuffersRunList();
    (void)r.TotalSize();
    TMemoryStream m;
    r.SaveToStream(m);
    m.SetPosition(0);
    TNTFSFileReader back;
    back.LoadFromStream(m);
  }
  return 0;
}
