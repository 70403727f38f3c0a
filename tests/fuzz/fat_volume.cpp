// A whole hostile FAT volume image read the way the tree builder reads one: the FAT copies cached and
// linked, the folders walked from the root along their chains, every file given its run list. The boot
// sector must pass its test; everything after it (FATs, folders, chains) is the fuzzer's.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "engine/filesystems/KWFATfs.h"

using namespace kw;

namespace {

struct TVolume {
  std::vector<Byte> Image;
  Cardinal B = 512, S = 1, T = 0, FirstFAT = 0, SecondFAT = 0, RootSector = 0, RootSectors = 0, DataStart = 0;
  Cardinal RootCluster = 0;
  TFATKind Kind = fkFAT12;
  bool ScanPastEnd = false;

  // Sectors past the image read as zeros, as the engine's reading path gives unreadable ones.
  TFATSectorReader Reader() const {
    return [this](Cardinal Sector, Cardinal Count, Cardinal Bytes, void* Out, bool*) {
      const size_t len = size_t(Count) * Bytes, off = size_t(Sector) * Bytes;
      std::memset(Out, 0, len);
      if (off < Image.size()) std::memcpy(Out, Image.data() + off, std::min(len, Image.size() - off));
      return true;
    };
  }
  Cardinal ClusterSector(Cardinal C) const { return DataStart + (C - 2) * S; }
};

bool ReadGeometry(TVolume& V) {
  const Byte* s = V.Image.data();
  V.B = GetLE16(s, 11);
  if (V.B < 512 || V.B > 4096 || (V.B & (V.B - 1)) || V.Image.size() < V.B) return false;
  // The image is the head of a 1 MiB disk (at 512-byte sectors) whose rest reads as zeros.
  const Int64 dev = std::max<Int64>(Int64(V.Image.size() / V.B), 2048);
  if (IsFAT32BootSectorValid(s, V.B, dev))
    V.Kind = fkFAT32;
  else if (IsFAT16BootSectorValid(s, V.B, dev))
    V.Kind = fkFAT16;
  else if (IsFAT12BootSectorValid(s, V.B, dev))
    V.Kind = fkFAT12;
  else
    return false;
  V.S = s[13];
  const Cardinal reserved = GetLE16(s, 14), fats = s[16], rootEntries = GetLE16(s, 17);
  const Cardinal total = GetLE16(s, 19) ? GetLE16(s, 19) : GetLE32(s, 32);
  const Cardinal perFAT = V.Kind == fkFAT32 ? GetLE32(s, 36) : GetLE16(s, 22);
  V.RootCluster = V.Kind == fkFAT32 ? GetLE32(s, 44) : 0;
  V.FirstFAT = reserved;
  V.SecondFAT = fats > 1 ? reserved + perFAT : reserved;
  const UInt64 root = UInt64(reserved) + UInt64(fats) * perFAT, rootSectors = (32ull * rootEntries + V.B - 1) / V.B;
  if (V.S == 0 || root + rootSectors >= total) return false;
  V.RootSector = Cardinal(root);
  V.RootSectors = Cardinal(rootSectors);
  V.DataStart = Cardinal(root + rootSectors);
  V.T = (total - V.DataStart) / V.S + 2;
  // Keep one input's work small; the tests decide what a valid volume is, not this bound.
  return V.T <= 65536 && size_t(V.S) * V.B <= 65536;
}

class TWalk {
public:
  TWalk(const TVolume& V, bool LoadFirst, bool LoadSecond)
      : FV(V), FVFAT(V.Kind, V.FirstFAT, V.SecondFAT, V.T, V.S, V.B, LoadFirst, LoadSecond, false) {}

  void Run() {
    bool cancel = false;
    Int64 cur = 0;
    FVFAT.CacheDiskFATs(FV.Reader(), nullptr, FVFAT.GetCacheProgressCnt(), cur, cancel);
    cur = 0;
    (void)FVFAT.CreateFATLinksLists(nullptr, FVFAT.GetCreateFATLinksListsCnt(), cur, cancel);
    auto root = std::make_unique<TFATFolderReader>();
    if (FV.Kind == fkFAT32) {
      ReadChain(*root, FV.RootCluster, true);
    } else {
      std::vector<Byte> buf(size_t(FV.RootSectors) * FV.B);
      FV.Reader()(FV.RootSector, FV.RootSectors, FV.B, buf.data(), nullptr);
      (void)root->InitializeFromBuffer(FV.RootSector, buf.data(), buf.size(), 0, FV.S, FV.T, FV.B, false, false,
                                 FV.ScanPastEnd);
    }
    Walk(*root);
    FFolders.push_back(std::move(root));
    std::vector<TFATFileDescriptor*> files, deferred;
    for (auto& f : FFolders) FVFAT.WriteFolderClustersAndFileClusters(*f, files, deferred);
    const UInt64 bpc = UInt64(FV.S) * FV.B;
    for (auto* d : files) {
      TRunList r;
      if (d->RunList.empty() && d->Cluster >= 2) (void)FVFAT.GetFileDiskRunlist(d->Cluster, d->Length, r);
    }
    for (auto* d : deferred) {
      const UInt64 m = (UInt64(d->Length) + bpc - 1) / bpc;
      if (m > FV.T) d->Length = Cardinal(UInt64(FV.T) * bpc);  // bound the work, not the rules
      FVFAT.BuildFileRunList(*d);
    }
    TRunList a, b;
    Cardinal ca, cb;
    FVFAT.GetFreeSpaceRunlist(2, FV.T, a, b, ca, cb);
  }

private:
  bool ReadCluster(TFATFolderReader& R, Cardinal C) {
    if (C < 2 || C >= FV.T) return false;
    return R.InitializeFromStream(FV.ClusterSector(C), FV.Reader(), C, FV.S, FV.T, FV.B, false, false,
                                  FV.ScanPastEnd, nullptr);
  }

  void ReadChain(TFATFolderReader& Into, Cardinal First, bool Live) {
    std::set<Cardinal> seen{First};
    Cardinal c = First;
    bool first = true;
    for (Cardinal guard = 0; c >= 2 && c < FV.T && guard < 64; ++guard) {
      if (first) {
        ReadCluster(Into, c);
        first = false;
      } else {
        TFATFolderReader more;
        if (!ReadCluster(more, c) && !Live) break;
        Into.AddMeatClusters(more);
      }
      if (!Live) break;
      Cardinal n;
      if (!FVFAT.GetNextDiskFATCluster(c, n)) break;
      c = n;
      if (!seen.insert(c).second) break;
    }
  }

  void Walk(TFATFolderReader& F) {
    std::vector<TFATFolderReader*> subs;
    for (size_t i = 0; i < F.FileDescriptorsCount() && FFolders.size() < 64; ++i) {
      TFATFileDescriptor* d = F.FileDescriptor(i);
      if ((d->Attr & ATTR_VOLUME_ID) || !(d->Attr & ATTR_DIRECTORY)) continue;
      if (d->Cluster < 2 || d->Cluster >= FV.T || !FVisited.insert(d->Cluster).second) continue;
      auto sub = std::make_unique<TFATFolderReader>();
      ReadChain(*sub, d->Cluster, !(d->Attr & FAT_FILE_DELETED));
      if (!sub->Folder()) continue;
      sub->SetParent(&F);
      subs.push_back(sub.get());
      FFolders.push_back(std::move(sub));
    }
    F.AssignFolderDescriptorsToChildrens(FV.T);
    for (auto* sub : subs) Walk(*sub);
  }

  const TVolume& FV;
  TVirtualFAT FVFAT;
  std::vector<std::unique_ptr<TFATFolderReader>> FFolders;
  std::set<Cardinal> FVisited;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 512 || Size > (1u << 20)) return 0;
  TVolume v;
  v.Image.assign(Data, Data + Size);
  if (!ReadGeometry(v)) return 0;
  // The OEM name's first byte, which no test looks at, picks the reader's options.
  const Byte mode = Data[3];
  v.ScanPastEnd = mode & 1;
  TWalk(v, !(mode & 2), !(mode & 4)).Run();
  return 0;
}
