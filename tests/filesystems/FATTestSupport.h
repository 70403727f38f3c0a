// Test and benchmark support for FAT volumes: fixture images made by mkfs.fat and mtools (cached by recipe),
// a sector source over an image file, the volume geometry from its boot sector, and a small walker that reads
// every folder with TFATFolderReader and gives every file its run list through TVirtualFAT.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/Files.h"
#include "tests/common/Fixture.h"
#include "tests/common/Shell.h"
#include "tests/common/Text.h"
#include "engine/filesystems/KWFATfs.h"

namespace kwtest {

using namespace kw;

// Runs Script (bash, with $OUT naming the image to make) once per distinct recipe and returns the cached
// image's path. The recipe's hash is in the file name, so a changed recipe makes a new image.
inline std::string Fixture(const std::string& Name, const std::string& Script, const std::string& Dir = KW_FIXTURE_DIR) {
  std::string error;
  const std::filesystem::path out = CachedFixture(
      Dir, Name + ".img", Script,
      [&](const std::filesystem::path& Work, const std::filesystem::path& Out, std::string& Error) {
        {
          std::ofstream sh(Work / "make.sh");
          sh << "set -e\nexport LANG=C.UTF-8 LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 PATH=$PATH:/usr/sbin:/sbin\n"
             << "OUT=" << Quote(Out.string()) << "\n" << Script << "\n";
        }
        if (kwtest::Shell("cd " + Quote(Work.string()) + " && bash make.sh >log.txt 2>&1") == 0) return true;
        Error = ReadTextFile(Work / "log.txt");
        return false;
      },
      &error);
  if (out.empty()) throw std::runtime_error("fixture " + Name + " failed: " + error);
  return out.string();
}

// Sectors of a volume that starts at a byte offset of an image file.
class TImageSectors {
public:
  TImageSectors(const std::string& Path, uint64_t Offset) : FOffset(Offset) {
    FFd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (FFd < 0) throw std::runtime_error("cannot open " + Path);
  }
  ~TImageSectors() { ::close(FFd); }
  TImageSectors(const TImageSectors&) = delete;
  TImageSectors& operator=(const TImageSectors&) = delete;

  // Unreadable or missing sectors come back as zeros, as on the engine's reading path.
  bool Read(TSector Sector, Cardinal Count, Cardinal B, void* Buffer, bool* Cancel) const {
    if (Cancel && *Cancel) return false;
    size_t len = size_t(Count) * B;
    ssize_t n = ::pread(FFd, Buffer, len, off_t(FOffset + uint64_t(Sector) * B));
    if (n < 0) n = 0;
    if (size_t(n) < len) std::memset(static_cast<char*>(Buffer) + n, 0, len - size_t(n));
    return true;
  }
  TFATSectorReader Reader() const {
    return [this](TSector S, Cardinal C, Cardinal B, void* Buf, bool* Cancel) { return Read(S, C, B, Buf, Cancel); };
  }

private:
  int FFd;
  uint64_t FOffset;
};

struct TFATGeometry {
  TFATKind Kind = fkFAT12;
  Cardinal BytesPerSector = 0, SectorsPerCluster = 0, Reserved = 0, FATs = 0, SectorsPerFAT = 0;
  Cardinal RootEntries = 0, TotalSectors = 0, RootCluster = 0;
  Cardinal FirstFAT = 0, SecondFAT = 0, RootSector = 0, RootSectors = 0, DataStart = 0;
  Cardinal T = 0;  // FAT entries handled: clusters + 2
  Cardinal ClusterSector(Cardinal C) const { return DataStart + (C - 2) * SectorsPerCluster; }
  Cardinal BytesPerCluster() const { return BytesPerSector * SectorsPerCluster; }
};

// Geometry of a volume whose boot sector passes one of the three tests; false otherwise.
inline bool ReadGeometry(const TImageSectors& Disk, Cardinal B, Int64 DeviceSectors, TFATGeometry& G) {
  std::vector<Byte> s(B < 512 ? 512 : B);
  Disk.Read(0, 1, B, s.data(), nullptr);
  if (IsFAT32BootSectorValid(s, B, DeviceSectors))
    G.Kind = fkFAT32;
  else if (IsFAT16BootSectorValid(s, B, DeviceSectors))
    G.Kind = fkFAT16;
  else if (IsFAT12BootSectorValid(s, B, DeviceSectors))
    G.Kind = fkFAT12;
  else
    return false;
  G.BytesPerSector = B;
  G.SectorsPerCluster = s[13];
  G.Reserved = GetLE16(s.data(), 14);
  G.FATs = s[16];
  G.RootEntries = GetLE16(s.data(), 17);
  G.TotalSectors = GetLE16(s.data(), 19) ? GetLE16(s.data(), 19) : GetLE32(s.data(), 32);
  G.SectorsPerFAT = G.Kind == fkFAT32 ? GetLE32(s.data(), 36) : GetLE16(s.data(), 22);
  G.RootCluster = G.Kind == fkFAT32 ? GetLE32(s.data(), 44) : 0;
  G.FirstFAT = G.Reserved;
  G.SecondFAT = G.FATs > 1 ? G.Reserved + G.SectorsPerFAT : G.Reserved;
  G.RootSector = G.Reserved + G.FATs * G.SectorsPerFAT;
  G.RootSectors = (32 * G.RootEntries + B - 1) / B;
  G.DataStart = G.RootSector + G.RootSectors;
  G.T = (G.TotalSectors - G.DataStart) / G.SectorsPerCluster + 2;
  return true;
}

// One file or folder found by the walk.
struct TWalkEntry {
  std::string Path;  // UTF-8, "/" separated, no leading slash
  TFATFileDescriptor* D = nullptr;
  bool Folder = false;
};

// Reads a volume the way a tree builder would on an intact volume: folders from the root down along the FAT
// chains (a deleted folder keeps only the clusters its size-less entry can give: its first one and those
// that follow while they still read as its directory data), then every file's run list.
class TFATWalk {
public:
  TFATWalk(const TImageSectors& Disk, const TFATGeometry& G, bool LoadFirst = true, bool LoadSecond = true)
      : FDisk(Disk), FG(G),
        FVFAT(G.Kind, G.FirstFAT, G.SecondFAT, G.T, G.SectorsPerCluster, G.BytesPerSector, LoadFirst, LoadSecond,
              false) {}

  void Run() {
    bool cancel = false;
    Int64 cur = 0;
    FVFAT.CacheDiskFATs(FDisk.Reader(), nullptr, FVFAT.GetCacheProgressCnt(), cur, cancel);
    cur = 0;
    EXPECT_TRUE(FVFAT.CreateFATLinksLists(nullptr, FVFAT.GetCreateFATLinksListsCnt(), cur, cancel));
    auto root = std::make_unique<TFATFolderReader>();
    if (FG.Kind == fkFAT32) {
      ReadChain(*root, FG.RootCluster, true);
    } else {
      std::vector<Byte> buf(size_t(FG.RootSectors) * FG.BytesPerSector);
      FDisk.Read(FG.RootSector, FG.RootSectors, FG.BytesPerSector, buf.data(), nullptr);
      EXPECT_TRUE(root->InitializeFromBuffer(FG.RootSector, buf.data(), buf.size(), 0, FG.SectorsPerCluster, FG.T,
                                             FG.BytesPerSector, false, false, ScanPastEnd));
    }
    Walk(*root, "");
    FFolders.push_back(std::move(root));
    // Run lists: folders first claim their clusters, then files in folder order; deferred and unchained
    // files get theirs afterwards.
    std::vector<TFATFileDescriptor*> files, deferred;
    for (auto& f : FFolders) FVFAT.WriteFolderClustersAndFileClusters(*f, files, deferred);
    // As the tree builder does: files still without clusters, from the highest first cluster down; one
    // whose clusters are still free (unowned and 0 in the FAT) is taken as contiguous, the others follow
    // the virtual FAT's rules.
    std::vector<TFATFileDescriptor*> rest;
    for (auto* d : files)
      if (d->RunList.empty()) rest.push_back(d);
    rest.insert(rest.end(), deferred.begin(), deferred.end());
    std::stable_sort(rest.begin(), rest.end(), [](auto* a, auto* b) {
      return a->Cluster != b->Cluster ? a->Cluster > b->Cluster : a->Length > b->Length;
    });
    const Cardinal bpc = FG.BytesPerCluster();
    for (auto* d : rest) {
      Cardinal m = Cardinal((uint64_t(d->Length) + bpc - 1) / bpc);
      if (m == 0 || d->Cluster < 2 || uint64_t(d->Cluster) + m > FG.T) continue;
      bool free = !FVFAT.HasNonEmptyClustersInDiskFat(d->Cluster + 1, m - 1);
      for (Cardinal k = 0; k < m && free; ++k) {
        Cardinal next;
        TFATClusterOwner o;
        FVFAT.ReadItemFromVirtualFAT(d->Cluster + k, next, o);
        free = o.None() || o.AsFile() == d;
      }
      if (!free) continue;
      d->RunList = {{d->Cluster, m}};
      FVFAT.WriteFileRunListToVirtualFAT(*d, d->RunList);
    }
    for (auto* d : rest)
      if (d->RunList.empty()) FVFAT.BuildFileRunList(*d);
  }

  std::vector<TWalkEntry> Entries;
  bool ScanPastEnd = false;
  TVirtualFAT& VFAT() { return FVFAT; }
  std::vector<std::unique_ptr<TFATFolderReader>>& Folders() { return FFolders; }

  // Contents of a file through its run list (sparse runs read as zeros), cut to its size.
  std::string Contents(const TFATFileDescriptor& D) const {
    std::string out;
    std::vector<Byte> buf(FG.BytesPerCluster());
    for (auto& r : D.RunList)
      for (Cardinal k = 0; k < r.Size && out.size() < D.Length; ++k) {
        if (r.LCN == 0)
          std::fill(buf.begin(), buf.end(), 0);
        else
          FDisk.Read(FG.ClusterSector(r.LCN + k), FG.SectorsPerCluster, FG.BytesPerSector, buf.data(), nullptr);
        out.append(reinterpret_cast<char*>(buf.data()), buf.size());
      }
    if (out.size() > D.Length) out.resize(D.Length);
    return out;
  }

private:
  bool ReadCluster(TFATFolderReader& R, Cardinal C) {
    if (C < 2 || C >= FG.T) return false;
    return R.InitializeFromStream(FG.ClusterSector(C), FDisk.Reader(), C, FG.SectorsPerCluster, FG.T,
                                  FG.BytesPerSector, false, false, ScanPastEnd, nullptr);
  }

  void ReadChain(TFATFolderReader& Into, Cardinal First, bool Live) {
    std::set<Cardinal> seen{First};
    Cardinal c = First;
    bool first = true;
    for (Cardinal guard = 0; c >= 2 && c < FG.T && guard < FG.T; ++guard) {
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
      if (!seen.insert(c).second) break;  // a loop in the chain ends the folder
    }
  }

  // Files of a deleted folder count as deleted, as the tree builder marks them.
  void Walk(TFATFolderReader& F, const std::string& Prefix, bool InDeleted = false) {
    // Sub-folders: one reader each, linked as children so the folder entries name them.
    std::vector<std::pair<TFATFolderReader*, std::string>> subs;
    for (size_t i = 0; i < F.FileDescriptorsCount(); ++i) {
      TFATFileDescriptor* d = F.FileDescriptor(i);
      if (d->Attr & ATTR_VOLUME_ID) continue;
      if (d->Attr & ATTR_DIRECTORY) {
        if (d->Cluster < 2 || d->Cluster >= FG.T || FVisited.count(d->Cluster)) continue;
        FVisited[d->Cluster] = true;
        auto sub = std::make_unique<TFATFolderReader>();
        ReadChain(*sub, d->Cluster, !(d->Attr & FAT_FILE_DELETED));
        if (!sub->Folder()) continue;  // reused cluster: no "." and ".." any more
        sub->SetParent(&F);
        subs.push_back({sub.get(), std::string()});
        FFolders.push_back(std::move(sub));
      }
    }
    F.AssignFolderDescriptorsToChildrens(FG.T);
    InDeleted = InDeleted || F.Deleted();
    for (size_t i = 0; i < F.FileDescriptorsCount(); ++i) {
      if (InDeleted) F.FileDescriptor(i)->Attr |= FAT_FILE_DELETED;
      TFATFileDescriptor* d = F.FileDescriptor(i);
      if (d->Attr & ATTR_VOLUME_ID) continue;
      // A folder entry left over names a folder whose data is gone (its cluster was reused).
      Entries.push_back({Prefix + Utf8(d->Name.Str()), (d->Attr & ATTR_DIRECTORY) ? nullptr : d,
                         (d->Attr & ATTR_DIRECTORY) != 0});
    }
    for (auto& [sub, path] : subs) {
      Entries.push_back({Utf8Prefix(sub, Prefix), nullptr, true});
      Walk(*sub, Entries.back().Path + "/", InDeleted);
    }
  }

  static std::string Utf8Prefix(TFATFolderReader* Sub, const std::string& Prefix) { return Prefix + Utf8(Sub->Name()); }

public:
  static std::string Utf8(const std::u16string& S) { return kwtest::Utf8(S); }

private:
  const TImageSectors& FDisk;
  TFATGeometry FG;
  TVirtualFAT FVFAT;
  std::vector<std::unique_ptr<TFATFolderReader>> FFolders;
  std::map<Cardinal, bool> FVisited;
};

}  // namespace kwtest
