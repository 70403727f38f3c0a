#include "engine/devices/KWParallelReads.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWMediumReads.h"
#include "engine/devices/KWRawDiskImages.h"
#include "platform/KWDeviceIO.h"

namespace kw {

namespace {

class TPlainSectorReader : public TParallelSectorReader {
public:
  TPlainSectorReader(std::unique_ptr<TReadOnlyDevice> File, UInt64 FirstByte, Cardinal BytesPerSector, UInt64 Sectors)
      : FFile(std::move(File)), FFirstByte(FirstByte), FBytesPerSector(BytesPerSector), FSectors(Sectors) {}

  bool ReadSectors(TSector First, Cardinal Count, void* Buffer) override {
    if (First >= FSectors || FSectors - First < Count) return false;
    // Unreadable runs found here are remembered unanswered; the shared path then asks about them without
    // reading them again.
    const size_t n = size_t(Count) * FBytesPerSector;
    return ReadMedium(*FFile, Buffer, n, FFirstByte + First * FBytesPerSector, n, nullptr).Ok;
  }

  void Expect(TSector First, Cardinal Count) override {
    if (First >= FSectors || FSectors - First < Count) return;
    ExpectMedium(*FFile, FFirstByte + First * FBytesPerSector, size_t(Count) * FBytesPerSector);
  }

private:
  std::unique_ptr<TReadOnlyDevice> FFile;
  UInt64 FFirstByte;
  Cardinal FBytesPerSector;
  UInt64 FSectors;
};

class TRunListSectorReader : public TParallelSectorReader {
public:
  TRunListSectorReader(std::unique_ptr<TParallelSectorReader> Device, TSectorRunList Map, Cardinal BytesPerSector)
      : FDevice(std::move(Device)), FMap(std::move(Map)), FBytesPerSector(BytesPerSector) {
    FStarts.reserve(FMap.size() + 1);
    UInt64 at = 0;
    for (const TSectorRun& r : FMap) {
      FStarts.push_back(at);
      at += r.Count;
    }
    FStarts.push_back(at);
  }

  bool ReadSectors(TSector First, Cardinal Count, void* Buffer) override {
    UInt64 p = First;
    const UInt64 end = p + Count;
    if (end > FStarts.back()) return false;
    auto* out = static_cast<Byte*>(Buffer);
    // The run holding p: the last one starting at or before it.
    size_t run = size_t(std::upper_bound(FStarts.begin(), FStarts.end(), p) - FStarts.begin()) - 1;
    while (p < end) {
      const UInt64 off = p - FStarts[run];
      const Cardinal n = Cardinal(std::min<UInt64>(FMap[run].Count - off, end - p));
      if (n > 0) {
        const UInt64 at = FMap[run].First + off;
        if (!FDevice->ReadSectors(at, n, out)) return false;
        out += size_t(n) * FBytesPerSector;
        p += n;
      }
      ++run;
    }
    return true;
  }

private:
  std::unique_ptr<TParallelSectorReader> FDevice;
  TSectorRunList FMap;
  Cardinal FBytesPerSector;
  std::vector<UInt64> FStarts;  // position of each run's first sector, then the list's end
};

// Where the sectors of device Index lie: the file, the byte of its sector 0 and how many sectors the tree's
// path would read from it (its own bound, past which it refuses).
struct TPlainPlace {
  std::string Path;
  UInt64 FirstByte = 0;
  UInt64 Sectors = 0;
};

bool PlainPlace(TDrives& Drives, Integer Index, Cardinal Bps, int Depth, TPlainPlace& Place) {
  // Sectors the tree reads as they are, without realigning them to the medium's.
  if (Depth > 1 || Drives.GetSectorSize(Index) != Bps || Drives.GetDeviceSectorSize(Index) != Bps) return false;
  TStaticLeaf* item = Drives.GetItem(Index);
  switch (Drives.GetItemType(Index)) {
    case INDEX_PHYSICAL: {
      auto* d = dynamic_cast<TST_PhysicalDrive*>(item);
      if (!d || d->SectCnt <= 0) return false;
      Place.Path = !d->AltInterface.empty() ? d->AltInterface : d->NTInterface;
      Place.Sectors = UInt64(d->SectCnt);
      return !Place.Path.empty();
    }
    case INDEX_DISK_IMAGE: {
      // A plain dump holds sector s at byte s * 512; the file's end bounds the reads.
      auto* image = dynamic_cast<TST_DiskImage*>(item);
      if (!image || Bps != 512 || !dynamic_cast<TRawDiskImageReader*>(image->FReader.get())) return false;
      std::vector<std::string> files;
      std::string reason;
      if (!TRawDiskImageReader::ReadFilesList(image->FMainFile, files, reason) || files.size() != 1) return false;
      Place.Path = files[0];
      Place.Sectors = image->FReader->SectorsCount();
      return true;
    }
    case INDEX_SIMPLE:
    case INDEX_LOST_VOLUME: {
      // A volume read through its disk, from its start on the disk.
      auto* v = dynamic_cast<TSL_SimpleVolume*>(item);
      if (!v || !v->DiskAssigned || v->VolumeStart < 0) return false;
      const Integer disk = v->DiskIndex, kind = Drives.GetItemType(disk);
      if (kind != INDEX_PHYSICAL && kind != INDEX_DISK_IMAGE) return false;
      if (!PlainPlace(Drives, disk, Bps, Depth + 1, Place) || UInt64(v->VolumeStart) >= Place.Sectors) return false;
      Place.FirstByte += UInt64(v->VolumeStart) * Bps;
      Place.Sectors -= UInt64(v->VolumeStart);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<TParallelSectorReader> OpenParallelReader(TDrives& Drives, Integer Index) {
  TPlainPlace place;
  {
    TDrives::TReadLock lock(Drives);
    if (Index < 0 || Index >= Drives.GetCount()) return nullptr;
    if (!PlainPlace(Drives, Index, Drives.GetSectorSize(Index), 0, place)) return nullptr;
  }
  auto file = std::make_unique<TReadOnlyDevice>();
  std::string error;
  if (!file->Open(place.Path, error)) return nullptr;
  return std::make_unique<TPlainSectorReader>(std::move(file), place.FirstByte, Drives.GetSectorSize(Index),
                                              place.Sectors);
}

std::unique_ptr<TParallelSectorReader> OpenRunListParallelReader(std::unique_ptr<TParallelSectorReader> Device,
                                                                 TSectorRunList Map, Cardinal BytesPerSector) {
  if (!Device) return nullptr;
  return std::make_unique<TRunListSectorReader>(std::move(Device), std::move(Map), BytesPerSector);
}

}  // namespace kw
