// Test support of the partition analysis: scan results whose lists the tests fill from real sectors, and
// an analysis root that knows a device's facts.
#pragma once

#include <memory>

#include "engine/partitions/KWPartitions.h"
#include "engine/scan/KWScanAdapters.h"
#include "engine/scan/KWScanRawFiles.h"

namespace kw {

class TScanResultTestAccess {
public:
  static void Prepare(TScanResult& R, Cardinal DiskSectors, Cardinal BytesPerSector = 512, Byte MediaByte = 0xF8,
                      bool VolumeScan = false) {
    R.CreateScanLists();
    R.FDiskSectors = DiskSectors;
    R.FBytesPerSector = BytesPerSector;
    R.FMediaByte = MediaByte;
    R.FVolumeScan = VolumeScan;
    R.FLastSector = DiskSectors;
    R.FDiskFriendlyName = "test disk";
  }
  static void SetQuickScan(TScanResult& R, const TQSFileSystemInfo& Info) {
    R.FDoneQuickScan = true;
    R.FVolumeScan = true;
    R.FQuickScanInfo = Info;
  }
};

}  // namespace kw

namespace kwtest {

using namespace kw;

// An analysis root with the facts of a device and an empty partitions list for hand-made nodes.
struct TAnalysisBench {
  TScanResult Scan;
  TPartitions Partitions;
  TSR_PartitionsList* List = nullptr;

  explicit TAnalysisBench(Cardinal DiskSectors, Byte MediaByte = 0xF8, Cardinal BytesPerSector = 512) {
    TScanResultTestAccess::Prepare(Scan, DiskSectors, BytesPerSector, MediaByte);
    TPartitionsOptions o;
    o.ForceRAWRecovery = true;  // no searches: only the facts are taken
    Partitions.SearchPartitions(&Scan, o, nullptr, nullptr, {});
    List = new TSR_PartitionsList(&Partitions);
    Partitions.UpdatePointers();
  }
  template <class T>
  T* Add() {
    return new T(List);
  }
};

}  // namespace kwtest
