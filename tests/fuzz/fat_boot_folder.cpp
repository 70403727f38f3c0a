// Boot-sector, FSInfo and partition-table tests, the folder reader and the virtual FAT over hostile bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "engine/filesystems/KWFATfs.h"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 4) return 0;
  // The first bytes pick the parameters; the rest is the sector or cluster data.
  const Byte mode = Data[0];
  const Cardinal T = 16 + ((Cardinal(Data[1]) << 8) | Data[2]) % 4096;
  const bool dates = mode & 1, times = mode & 2, pastEnd = mode & 4;
  const TFATKind kind = TFATKind((mode >> 3) % 3);
  std::vector<Byte> buf(Data + 3, Data + Size);
  // The sector as given, shorter than 512 bytes too: each test reads only the bytes it is handed.
  const std::vector<Byte> sector(buf.begin(), buf.begin() + Int64(std::min<size_t>(512, buf.size())));

  const Int64 D = Int64(T) * 64;
  const char* why[3] = {};
  const bool boot[3] = {IsFAT12BootSectorValid(sector, 512, D, &why[0]),
                        IsFAT16BootSectorValid(sector, 512, D, &why[1]),
                        IsFAT32BootSectorValid(sector, 512, D, &why[2])};
  for (int i = 0; i < 3; ++i)
    if (boot[i] == (why[i] != nullptr)) __builtin_trap();  // a refusal names its check, a pass names none
  int hits = int(IsFSInfoSectorValid(sector, D)) + int(IsPartitionTableValid(sector, T, D)) +
             int(IsFolderStartSector(sector)) + int(IsDirectorySector(sector, dates, times, 512, D));
  volatile int sink = hits;
  (void)sink;
  for (size_t i = 0; i < sector.size(); i += 32)
    (void)CheckDirEntry(std::span(sector).subspan(i, std::min<size_t>(32, sector.size() - i)), dates, times, 512, D);
  if (sector.size() < 4) return 0;
  (void)FATDateTimeToDateTime(GetLE16(sector.data(), 0), GetLE16(sector.data(), 2));

  // Two "clusters" of the data, read and merged as one folder, then named and given run lists.
  size_t half = (buf.size() / 2) & ~size_t(31);
  if (half == 0) return 0;
  TFATFolderReader a, b, child;
  (void)a.InitializeFromBuffer(100, buf.data(), half, 2, 1, T, 512, dates, times, pastEnd);
  (void)b.InitializeFromBuffer(101, buf.data() + half, half, 3, 1, T, 512, dates, times, pastEnd);
  if (mode & 0x80)
    b.AddMeatClusters(a);
  else
    a.AddMeatClusters(b);
  TFATFolderReader& f = (mode & 0x80) ? b : a;
  child.InitializeAsCluster(Data[1] % T, 0);
  child.SetParent(&f);
  f.AssignFolderDescriptorsToChildrens(T);

  // The data doubles as both FAT copies (the second shifted by one byte).
  TFATSectorReader reader = [&](Cardinal S, Cardinal N, Cardinal B, void* Out, bool*) {
    std::memset(Out, 0, size_t(N) * B);
    size_t off = size_t(S) * B;
    if (off < buf.size()) std::memcpy(Out, buf.data() + off, std::min(buf.size() - off, size_t(N) * B));
    return true;
  };
  TVirtualFAT v(kind, 0, 0, T, 1 + (Data[2] & 3), 512, true, !(mode & 0x40), false);
  bool cancel = false;
  Int64 cur = 0;
  v.CacheDiskFATs(reader, nullptr, v.GetCacheProgressCnt(), cur, cancel);
  cur = 0;
  (void)v.CreateFATLinksLists(nullptr, v.GetCreateFATLinksListsCnt(), cur, cancel);
  std::vector<TFATFileDescriptor*> files, deferred;
  v.WriteFolderClustersAndFileClusters(f, files, deferred);
  for (auto* d : deferred) {
    d->Length %= 64 * 1024;  // bound the work per input, not the rules
    v.BuildFileRunList(*d);
  }
  TRunList r1, r2;
  Cardinal c1, c2;
  v.GetFreeSpaceRunlist(2, T, r1, r2, c1, c2);
  (void)v.CreateSimpleRAWFile(Data[1] % T, 64, nullptr, r1);
  (void)v.ClustersCountUpToEndOfNextFreeBlock(Data[2] % T, 64);
  (void)v.HasNonEmptyClustersInDiskFat(Data[2] % T, 64);
  return 0;
}
