// Support of the volume and files-root tests: payloads written field by field as the session stream lays
// them out, a disk of a FAT16 and an NTFS partition made by sfdisk, mkfs.fat and mkntfs, and its scan and
// analysis through the device tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/partitions/KWPartitions.h"
#include "filesystems/FATTestSupport.h"
#include "tests/common/Shell.h"

namespace kwvoltest {

using namespace kw;

// Little-endian bytes in the order a test writes them.
class TPayloadBytes {
public:
  TPayloadBytes& U8(uint8_t V) {
    FData.push_back(V);
    return *this;
  }
  TPayloadBytes& U16(uint16_t V) { return Put(&V, 2); }
  TPayloadBytes& U32(uint32_t V) { return Put(&V, 4); }
  TPayloadBytes& I64(int64_t V) { return Put(&V, 8); }
  TPayloadBytes& F64(double V) { return Put(&V, 8); }
  TPayloadBytes& Raw(const std::string& S) { return Put(S.data(), S.size()); }
  // An int32 length, then the bytes.
  TPayloadBytes& Str(const std::string& S) { return U32(uint32_t(S.size())).Raw(S); }
  const std::vector<Byte>& Data() const { return FData; }

private:
  TPayloadBytes& Put(const void* P, size_t N) {
    const auto* B = static_cast<const Byte*>(P);
    FData.insert(FData.end(), B, B + N);
    return *this;
  }
  std::vector<Byte> FData;
};

// A node's own payload.
inline std::vector<Byte> PayloadOf(const TStaticLeaf& Node) {
  TMemoryStream S;
  Node.SaveToStream(S);
  return S.Data();
}

// A whole tree as the session stream holds it.
inline std::vector<Byte> TreeBytesOf(const TStaticLeaf& Tree) {
  TMemoryStream S;
  TStaticWriter(S).Write(Tree);
  return S.Data();
}

inline std::vector<std::string> ReportLines(const TStaticLeaf& Node) {
  TStaticReport R;
  Node.WriteReport(R);
  return R.Strings();
}

// Output of a tool that must succeed.
inline std::string VolToolOut(const std::string& Command) {
  int Status = 0;
  std::string Out = kwtest::ShellOut(Command, &Status);
  EXPECT_EQ(Status, 0) << Command << "\n" << Out;
  return Out;
}

// "a - b" of the fsstat line that starts with Name.
inline std::pair<Cardinal, Cardinal> VolFsstatRange(const std::string& Text, const std::string& Name) {
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) {
    const size_t P = Line.find(Name + ": ");
    if (P == std::string::npos || Line.find_first_not_of("* ") != P) continue;
    unsigned long A = 0, B = 0;
    if (std::sscanf(Line.c_str() + P + Name.size() + 2, "%lu - %lu", &A, &B) == 2) return {Cardinal(A), Cardinal(B)};
  }
  ADD_FAILURE() << "no " << Name << " in\n" << Text;
  return {};
}

inline Cardinal VolFsstatNumber(const std::string& Text, const std::string& Name) {
  const size_t P = Text.find(Name + ": ");
  if (P == std::string::npos) {
    ADD_FAILURE() << "no " << Name << " in\n" << Text;
    return 0;
  }
  return Cardinal(std::stoul(Text.substr(P + Name.size() + 2)));
}

// A disk with a partition table: a FAT16 volume at sector 2048 and an NTFS volume at 22528.
inline constexpr Cardinal kDiskFATStart = 2048, kDiskFATSectors = 20480;
inline constexpr Cardinal kDiskNTFSStart = 22528, kDiskNTFSSectors = 59392;
inline std::string TwoVolumeDisk() {
  return kwtest::Fixture("files-two-volume-disk",
                         "truncate -s 40M \"$OUT\"\n"
                         "printf 'start=2048, size=20480, type=6\\nstart=22528, size=59392, type=7\\n'"
                         " | sfdisk -q \"$OUT\"\n"
                         "truncate -s $((20480*512)) p1 && mkfs.fat -F 16 -s 2 -n FAT16 -i 1234ABCD -h 2048 p1\n"
                         "truncate -s $((59392*512)) p2 && mkntfs -F -f -q -p 22528 -H 255 -S 63 -c 2048 -L NTFS p2\n"
                         "dd if=p1 of=\"$OUT\" bs=512 seek=2048 conv=notrunc status=none\n"
                         "dd if=p2 of=\"$OUT\" bs=512 seek=22528 conv=notrunc status=none\n");
}

// A device holding one FAT16 file system and no partition table.
inline std::string FATVolumeDevice() {
  return kwtest::Fixture("files-fat16-volume", "truncate -s 16M \"$OUT\" && mkfs.fat -F 16 -s 2 -n SOLO \"$OUT\"");
}

// An image file opened in a device tree as the enumeration opens it.
struct TVolTestDrive {
  TDrives Drives;
  Integer Index = -1;
  explicit TVolTestDrive(const std::string& Path) {
    TST_DiskImage* Image = Drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(Path), false);
    std::string Error;
    const bool Ok = Image->Open(Error);
    Drives.CreateIndex(false);
    if (Ok) Index = Image->FInternalIndex;
  }
  TItemID Id() const { return Drives.GetItemIdByIndex(Index); }
};

// The scan and the analysis of an image through the device tree: the full scan, or the quick scan of a device
// that holds one file system.
struct TScannedDisk {
  std::unique_ptr<TVolTestDrive> Drive;
  TScanResult Scan;
  TPartitions Partitions;

  TScannedDisk(const std::string& Image, bool Quick) : Drive(std::make_unique<TVolTestDrive>(Image)) {
    EXPECT_GE(Drive->Index, 0) << Image;
    bool Cancelled = true;
    if (Quick)
      EXPECT_EQ(Scan.QuickScanDrive(Drive->Drives, Drive->Id(), true, true, nullptr, nullptr, Cancelled, {}, {}),
                qsdrOk);
    else
      EXPECT_TRUE(Scan.ScanDrive(Drive->Drives, Drive->Id(), true, true, nullptr, Cancelled, {}, {}));
    EXPECT_FALSE(Cancelled);
    Partitions.SearchPartitions(&Scan, TPartitionsOptions{}, nullptr, nullptr, {});
  }

  template <class T>
  T* Partition() const {
    if (auto* List = Partitions.PartitionsList())
      for (Integer i = 0; i < List->ChildrensCount(); ++i)
        if (auto* P = dynamic_cast<T*>(List->GetPartitions(i))) return P;
    return nullptr;
  }
};

}  // namespace kwvoltest
