// Test support of the partition analysis: scan results whose lists the tests fill from real sectors, the
// device scans of disk images, and an analysis root that knows a device's facts.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/scan/KWScanAdapters.h"
#include "engine/scan/KWScanRawFiles.h"
#include "tests/common/Files.h"
#include "tests/common/Shell.h"
#include "tests/scan/ScanResultTestAccess.h"

namespace kwtest {

using namespace kw;

inline std::vector<Byte> ReadImage(const std::string& Path) {
  return kwtest::ReadFile(Path);
}

// The full scan of a whole image held in memory (a damaged copy of a disk), over a stream of it.
inline void ScanImage(TScanResult& Scan, const std::vector<Byte>& Image) {
  TMemoryStream disk(Image);
  Scan.Scan(Int64(Image.size() / 512), 512, {1}, "image", 0xF8, false, disk, true, true, nullptr, {}, {}, 0,
            0xFFFFFFFF);
}

// An image file opened in a device tree as the enumeration opens it; Index is -1 when it does not open.
struct TImageDrive {
  TDrives Drives;
  Integer Index = -1;
  explicit TImageDrive(const std::string& Path) {
    TST_DiskImage* img = Drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(Path), false);
    std::string error;
    const bool ok = img->Open(error);
    Drives.CreateIndex(false);
    if (ok) Index = img->FInternalIndex;
  }
  TItemID Id() const { return Drives.GetItemIdByIndex(Index); }
};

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

// Output of a tool that must succeed.
inline std::string ToolOut(const std::string& Command) {
  int status = 0;
  std::string out = ShellOut(Command, &status);
  EXPECT_EQ(status, 0) << Command << "\n" << out;
  return out;
}

// "a - b" of a line of fsstat that starts with Name.
inline std::pair<Cardinal, Cardinal> FsstatRange(const std::string& Text, const std::string& Name) {
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) {
    const size_t p = line.find(Name + ": ");
    if (p == std::string::npos || line.find_first_not_of("* ") != p) continue;
    unsigned long a = 0, b = 0;
    if (std::sscanf(line.c_str() + p + Name.size() + 2, "%lu - %lu", &a, &b) == 2) return {Cardinal(a), Cardinal(b)};
  }
  ADD_FAILURE() << "no " << Name << " in\n" << Text;
  return {};
}

inline Cardinal FsstatNumber(const std::string& Text, const std::string& Name) {
  const size_t p = Text.find(Name + ": ");
  if (p == std::string::npos) {
    ADD_FAILURE() << "no " << Name;
    return 0;
  }
  return Cardinal(std::stoul(Text.substr(p + Name.size() + 2)));
}

}  // namespace kwtest
