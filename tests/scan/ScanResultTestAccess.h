// The one class through which tests reach the state of a scan (its friend): every test program that sets up
// or reads a scan shares this one definition.
#pragma once

#include "engine/scan/KWScanResult.h"

namespace kw {

// Sets up and reads the state a scan keeps while it runs.
class TScanResultTestAccess {
public:
  // The lists of a scan, the device's size, and no date or time checks (as in a volume scan's walk).
  static void Begin(TScanResult& R, Cardinal BytesPerSector, Cardinal DiskSectors) {
    Lists(R, BytesPerSector, DiskSectors);
    R.FNeedToCheckDateOfFileDescriptors = false;
    R.FNeedToCheckTimeOfFileDescriptors = false;
    R.FCancel = false;
  }
  static void SetMapEvent(TScanResult& R, const TOnGotRunListEvent& E) { R.FQuickScanOnRunList = E; }
  static void SetCancel(TScanResult& R, bool V) { R.FCancel = V; }
  // Every sector through every structure test and the whole signature tree, as the reference of the triage.
  static void SetExhaustiveScan(TScanResult& R, bool V) { R.FExhaustiveScan = V; }
  static bool Cancel(const TScanResult& R) { return R.FCancel; }
  static Cardinal LastSector(const TScanResult& R) { return R.FLastSector; }
  static void SetNTFSGeometry(TScanResult& R, Cardinal SPCLog2) {
    R.FQuickScanNTFS_SPCLog2 = SPCLog2;
  }
  // The lists of a scan and the device it scans, with the date and time checks a scan makes.
  static void Prepare(TScanResult& R, Cardinal DiskSectors, Cardinal BytesPerSector = 512, Byte MediaByte = 0xF8,
                      bool VolumeScan = false) {
    Lists(R, BytesPerSector, DiskSectors);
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

private:
  static void Lists(TScanResult& R, Cardinal BytesPerSector, Cardinal DiskSectors) {
    R.CreateScanLists();
    R.FBytesPerSector = BytesPerSector;
    R.FDiskSectors = DiskSectors;
  }
};

}  // namespace kw
