// Disks and tree listings of the job tests; the headless job itself is in HeadlessJob.h.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "filesystems/FATTestSupport.h"
#include "tests/jobs/HeadlessJob.h"

namespace kwjobtest {

using namespace kw;
namespace fs = std::filesystem;

// ---- disks ---------------------------------------------------------------------------------------------

// A disk with a FAT16 volume (folders, files, two deleted files) at sector 2048 and an NTFS volume with files
// at 22528, made by sfdisk, mkfs.fat, mtools, mkntfs and ntfscp.
inline std::string JobDisk() {
  return kwtest::Fixture(
      "jobs-fat-ntfs-disk",
      "truncate -s 40M \"$OUT\"\n"
      "printf 'start=2048, size=20480, type=6\\nstart=22528, size=59392, type=7\\n' | sfdisk -q \"$OUT\"\n"
      "seq 1 30000 > numbers.txt && seq 5 7 90000 > odd.txt && printf 'short note\\n' > note.txt\n"
      "truncate -s $((20480*512)) p1 && mkfs.fat -F 16 -s 2 -n JOBFAT -i 1234ABCD -h 2048 p1 >/dev/null\n"
      "mmd -i p1 ::DOCS ::DOCS/OLD\n"
      "mcopy -i p1 numbers.txt ::DOCS/NUMBERS.TXT && mcopy -i p1 odd.txt ::DOCS/OLD/ODD.TXT\n"
      "mcopy -i p1 note.txt ::NOTE.TXT && mcopy -i p1 odd.txt ::GONE.TXT && mcopy -i p1 note.txt ::DOCS/LOST.TXT\n"
      "mdel -i p1 ::GONE.TXT ::DOCS/LOST.TXT\n"
      "truncate -s $((59392*512)) p2 && mkntfs -F -f -q -p 22528 -H 255 -S 63 -c 2048 -L JOBNTFS p2\n"
      "ntfscp -q p2 numbers.txt numbers.txt && ntfscp -q p2 note.txt note.txt\n"
      "dd if=p1 of=\"$OUT\" bs=512 seek=2048 conv=notrunc status=none\n"
      "dd if=p2 of=\"$OUT\" bs=512 seek=22528 conv=notrunc status=none\n");
}

// A device holding one FAT16 file system and no partition table (a volume scan finds it at once).
inline std::string JobVolumeDevice() {
  return kwtest::Fixture("jobs-fat16-volume",
                         "truncate -s 16M \"$OUT\" && mkfs.fat -F 16 -s 2 -n SOLO \"$OUT\" >/dev/null\n"
                         "seq 1 3000 > a.txt && mcopy -i \"$OUT\" a.txt ::A.TXT\n");
}

// A disk without a partition table whose FAT16 volume starts at the first cylinder boundary (sector 63):
// only the lost-volume search finds it.
inline std::string JobLostVolumeDisk() {
  return kwtest::Fixture("jobs-lost-volume-disk",
                         "truncate -s 24M \"$OUT\"\n"
                         "truncate -s $((40000*512)) p1 && mkfs.fat -F 16 -s 2 -h 63 -n LOSTFAT p1 >/dev/null\n"
                         "seq 1 3000 > a.txt && mcopy -i p1 a.txt ::A.TXT\n"
                         "dd if=p1 of=\"$OUT\" bs=512 seek=63 conv=notrunc status=none\n");
}

// One line per file and folder of a files tree: path, size and state, in tree order.
inline void ListTree(const TStaticTree& Node, const std::u16string& Path, std::vector<std::string>& Out) {
  for (Integer i = 0, n = Node.GetChildrensCount(); i < n; ++i) {
    TStaticLeaf* Child = Node.GetChildren(i);
    if (auto* F = dynamic_cast<TSL_File*>(Child)) {
      const std::u16string P = Path + u"/" + F->Name();
      Out.push_back(std::string(P.begin(), P.end()) + " " + std::to_string(F->FileSize()) +
                    (F->Deleted() ? " deleted" : "") + (F->Raw() ? " raw" : ""));
    } else if (auto* Dir = dynamic_cast<TST_Folder*>(Child)) {
      const std::u16string P = Path + u"/" + Dir->Name();
      Out.push_back(std::string(P.begin(), P.end()) + "/");
      ListTree(*Dir, P, Out);
    } else if (auto* T = dynamic_cast<TStaticTree*>(Child)) {
      ListTree(*T, Path + u"|", Out);
    }
  }
}

inline std::vector<std::string> TreeListing(const TFiles& Files) {
  std::vector<std::string> Out;
  ListTree(Files, u"", Out);
  return Out;
}

// A session file folder of its own for one test.
inline fs::path SessionFolder(const std::string& Name) {
  const fs::path Dir = fs::temp_directory_path() / ("kwjobs-" + Name + "-" + std::to_string(getpid()));
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  return Dir;
}

}  // namespace kwjobtest
