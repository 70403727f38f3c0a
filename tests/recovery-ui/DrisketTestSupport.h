// What the recovery form tests share: a disk made by sfdisk with a FAT32 volume (deleted files among its
// files) and an NTFS volume, the truth about it from The Sleuth Kit, a sliced image of it written by the
// engine's image writer, and a wait that keeps the GUI thread's events running.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesEnum.h"
#include "engine/devices/KWRawDiskImages.h"
#include "filesystems/FATTestSupport.h"
#include "recovery-ui/DrisketUnits.h"
#include "tests/common/Require.h"
#include "tests/common/Scratch.h"
#include "tests/common/Shell.h"

namespace kwdrisket {

namespace fs = std::filesystem;

// The engine's units for one test, started as the module starts them.
struct TDrisketUnits {
  TDrisketUnits() { kw::RegisterDrisketUnits(); }
  ~TDrisketUnits() { kw::UnregisterDrisketUnits(); }
  TDrisketUnits(const TDrisketUnits&) = delete;
  TDrisketUnits& operator=(const TDrisketUnits&) = delete;
};

// FAT32 at sector 2048 (70000 sectors; two files deleted after they were written) and NTFS at 73728.
inline std::string RecoveryDisk() {
  return kwtest::Fixture(
      "drisket-fat32-ntfs-disk",
      "truncate -s 80M \"$OUT\"\n"
      "printf 'start=2048, size=70000, type=c\\nstart=73728, size=90112, type=7\\n' | sfdisk -q \"$OUT\"\n"
      "seq 1 40000 > numbers.txt && seq 5 7 90000 > odd.txt && printf 'short note\\n' > note.txt\n"
      "truncate -s $((70000*512)) p1 && mkfs.fat -F 32 -s 1 -n DRISKFAT -i 2468ACE0 -h 2048 p1 >/dev/null\n"
      "mmd -i p1 ::PHOTOS ::PHOTOS/OLD\n"
      "mcopy -i p1 numbers.txt ::PHOTOS/NUMBERS.TXT && mcopy -i p1 odd.txt ::PHOTOS/OLD/ODD.TXT\n"
      "mcopy -i p1 note.txt ::NOTE.TXT && mcopy -i p1 odd.txt ::GONE.TXT && mcopy -i p1 note.txt ::PHOTOS/LOST.TXT\n"
      "mdel -i p1 ::GONE.TXT ::PHOTOS/LOST.TXT\n"
      "truncate -s $((90112*512)) p2 && mkntfs -F -f -q -p 73728 -H 255 -S 63 -c 4096 -L DRISKNTFS p2\n"
      "ntfscp -q p2 numbers.txt numbers.txt && ntfscp -q p2 note.txt note.txt\n"
      "dd if=p1 of=\"$OUT\" bs=512 seek=2048 conv=notrunc status=none\n"
      "dd if=p2 of=\"$OUT\" bs=512 seek=73728 conv=notrunc status=none\n");
}

// A sparse disk of 3 TiB (more than 2^32 sectors of 512 bytes), GPT by sgdisk: FAT32 BIGFAT at sector 2048
// (70000 sectors) and NTFS BIGNTFS past 2 TiB at sector 2^32 + 2048 (90112 sectors). Its NTFS boot sector
// names no start: the field is 32-bit. Fails where the file system keeps no holes.
inline std::string LargeDisk() {
  return kwtest::Fixture(
      "drisket-3tib-disk",
      "truncate -s 3T \"$OUT\"\n"
      "sgdisk -o -n 1:2048:+70000 -t 1:0700 -n 2:4294969344:+90112 -t 2:0700 \"$OUT\" >/dev/null\n"
      "seq 1 40000 > numbers.txt && printf 'short note\\n' > note.txt\n"
      "truncate -s $((70000*512)) p1 && mkfs.fat -F 32 -s 1 -n BIGFAT -i 13572468 -h 2048 p1 >/dev/null\n"
      "mcopy -i p1 numbers.txt ::NUMBERS.TXT\n"
      "truncate -s $((90112*512)) p2 && mkntfs -F -f -q -p 0 -H 255 -S 63 -c 4096 -L BIGNTFS p2\n"
      "ntfscp -q p2 note.txt note.txt\n"
      "dd if=p1 of=\"$OUT\" bs=512 seek=2048 conv=notrunc status=none\n"
      "dd if=p2 of=\"$OUT\" bs=512 seek=4294969344 conv=notrunc status=none\n"
      "test $(stat -c %b \"$OUT\") -lt $((1 << 20)) || { echo 'this file system keeps no sparse files' >&2; exit 1; }\n");
}

// A sparse 4 GiB disk with one FAT32 volume over all of it and a few files: its scan takes long enough
// to be stopped in the middle.
inline std::string LongScanDisk() {
  return kwtest::Fixture(
      "drisket-long-scan-disk",
      "truncate -s 4G \"$OUT\"\n"
      "printf 'start=2048, type=c\\n' | sfdisk -q \"$OUT\"\n"
      "mkfs.fat -F 32 -n LONGSCAN -i 1357BDF0 -h 2048 --offset 2048 \"$OUT\" $(( (8388608 - 2048) / 2 )) >/dev/null\n"
      "seq 1 40000 > numbers.txt && export MTOOLS_SKIP_CHECK=1\n"
      "mcopy -i \"$OUT\"@@1M numbers.txt ::NUMBERS.TXT && mcopy -i \"$OUT\"@@1M numbers.txt ::GONE.TXT\n"
      "mdel -i \"$OUT\"@@1M ::GONE.TXT\n");
}

// A FAT16 volume without a partition table: A.TXT at its root (1 to 3000, a line each) and B.TXT in DOCS
// (7 to 70000 by 7).
inline std::string TwoFilesVolume() {
  return kwtest::Fixture("drisket-two-files-volume",
                         "truncate -s 16M \"$OUT\" && mkfs.fat -F 16 -s 2 -n TWO \"$OUT\" >/dev/null\n"
                         "seq 1 3000 > a.txt && seq 7 7 70000 > b.txt && mmd -i \"$OUT\" ::DOCS\n"
                         "mcopy -i \"$OUT\" a.txt ::A.TXT && mcopy -i \"$OUT\" b.txt ::DOCS/B.TXT\n");
}

struct TTruthVolume {
  int64_t Start = 0, Sectors = 0;  // the partition, as mmls lists it
  int64_t FsSectors = 0;           // the file system inside, as fsstat reads its range (NTFS: whole clusters)
  std::string FileSystem;          // fsstat's "File System Type:"
};

// The partitions mmls lists, each with the file system fsstat reads there.
inline std::vector<TTruthVolume> SleuthKitVolumes(const std::string& Image) {
  std::vector<TTruthVolume> R;
  std::istringstream Lines(kwtest::ShellOut("mmls -B -a '" + Image + "'"));
  std::string L;
  while (std::getline(Lines, L)) {
    std::istringstream W(L);
    std::string Slot, Pos, Start, End, Length;
    if (!(W >> Slot >> Pos >> Start >> End >> Length)) continue;
    if (Slot.empty() || !std::isdigit(static_cast<unsigned char>(Slot[0])) || Pos.find(':') == std::string::npos) continue;
    TTruthVolume V;
    V.Start = std::stoll(Start);
    V.Sectors = std::stoll(Length);
    std::istringstream F(kwtest::ShellOut("fsstat -o " + std::to_string(V.Start) + " '" + Image + "' 2>/dev/null"));
    std::string FL;
    int64_t ClusterBytes = 0, Clusters = 0;
    while (std::getline(F, FL))
      if (FL.rfind("File System Type:", 0) == 0) V.FileSystem = FL.substr(18);
      else if (FL.rfind("Total Range: 0 - ", 0) == 0) V.FsSectors = std::stoll(FL.substr(17)) + 1;
      else if (FL.rfind("Total Sector Range: 0 - ", 0) == 0) V.FsSectors = std::stoll(FL.substr(24)) + 1;
      else if (FL.rfind("Cluster Size: ", 0) == 0) ClusterBytes = std::stoll(FL.substr(14));
      else if (FL.rfind("Total Cluster Range: 0 - ", 0) == 0) Clusters = std::stoll(FL.substr(25)) + 1;
    // An NTFS volume ends with its last whole cluster; the sectors after it hold only the backup boot sector.
    if (V.FileSystem == "NTFS" && ClusterBytes > 0 && Clusters > 0) V.FsSectors = Clusters * ClusterBytes / 512;
    R.push_back(V);
  }
  return R;
}

// A sliced image of Raw written by the engine (slices of at most MaxSlice bytes); its descriptor's path.
inline std::string SlicedImage(const std::string& Raw, const fs::path& Folder, int64_t MaxSlice) {
  fs::create_directories(Folder);
  kw::TDrives Drives;
  kw::TST_DiskImage* Image = Drives.AddDiskImage(kw::TRawDiskImageReader::DeviceNameFor(Raw), false);
  std::string Error;
  if (!Image->Open(Error)) throw std::runtime_error("cannot open " + Raw + ": " + Error);
  Drives.CreateIndex(false);
  const int Index = Image->FInternalIndex;
  kw::TDiskImageWriter Writer;
  const fs::path Kwi = Folder / "disk.kwi";
  if (Writer.CopyDisk(Kwi.string(), 0, MaxSlice, kw::Cardinal(Drives.GetSectorsCount(Index)), 0,
                      Drives.GetItemIdByIndex(Index), &Drives) != kw::cdrOk)
    throw std::runtime_error("cannot write the sliced image");
  return Kwi.string();
}

inline fs::path ScratchFolder(const std::string& Name) {
  const fs::path P = fs::path(KW_FIXTURE_DIR) / "drisket-scratch" / (Name + "-" + std::to_string(::getpid()));
  fs::remove_all(P);
  fs::create_directories(P);
  kwtest::TScratchSweep::RemoveAfterPassing(P);
  return P;
}

// Runs the GUI thread's events until Done or the time is up.
inline bool WaitFor(const std::function<bool()>& Done, int TimeoutMs = 120000) {
  return QTest::qWaitFor(Done, TimeoutMs);
}

}  // namespace kwdrisket
