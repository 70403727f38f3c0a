// Support of the engine session tests: a disk with a FAT16 and an NTFS volume holding files and deleted files
// (sfdisk, mkfs.fat and mtools, mkntfs and the ntfs-3g FUSE mount), an engine that sees only that image, and
// the registrations the whole engine tree needs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/session/KWEngine.h"
#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"
#include "filesystems/FATTestSupport.h"

namespace sessiontest {

using namespace kw;

inline constexpr Cardinal kFATStart = 2048, kFATSectors = 32768;
inline constexpr Cardinal kNTFSStart = 34816, kNTFSSectors = 61440;

// FAT16 at 2048 with folders, long names and two deleted files; NTFS at 34816 with folders, a fragmented file
// and a deleted file (deleted last: ntfs-3g reuses a freed record at once).
inline std::string SessionDisk() {
  return kwtest::Fixture("session-fat-ntfs-disk", R"SH(
truncate -s 48M "$OUT"
printf 'start=2048, size=32768, type=6\nstart=34816, size=61440, type=7\n' | sfdisk -q "$OUT"
truncate -s $((32768*512)) fat.img
mkfs.fat -F 16 -s 4 -n SESSFAT -i 5E55F00D -h 2048 fat.img >/dev/null
python3 -c "import random;r=random.Random(7);[open('f%d.bin'%i,'wb').write(r.randbytes(n)) for i,n in enumerate([3000,20000,70000,5000,9000])]"
mmd -i fat.img "::/Documents" "::/Documents/Old Letters"
mcopy -i fat.img f0.bin "::/Documents/A long letter name.txt"
mcopy -i fat.img f1.bin "::/Documents/Old Letters/scan.bin"
mcopy -i fat.img f2.bin "::/big.dat"
mcopy -i fat.img f3.bin "::/Documents/gone soon.doc"
mcopy -i fat.img f4.bin "::/removed.bin"
mdel -i fat.img "::/Documents/gone soon.doc" "::/removed.bin"
truncate -s $((61440*512)) ntfs.img
mkntfs -F -f -q -c 4096 -p 34816 -H 255 -S 63 -L SESSNTFS ntfs.img >/dev/null 2>&1
mkdir mnt
ntfs-3g -o no_detach ntfs.img mnt & pid=$!
for _ in $(seq 200); do mountpoint -q mnt && break; sleep 0.05; done
mountpoint -q mnt
mkdir -p "mnt/Projects/Sub Folder"
cp f0.bin "mnt/Projects/notes.txt"
cp f1.bin "mnt/Projects/Sub Folder/data.bin"
for i in 1 2 3; do head -c 65536 f2.bin >> mnt/frag.bin; sync mnt/frag.bin; head -c 65536 f2.bin > mnt/fill$i.bin; sync mnt/fill$i.bin; done
cp f3.bin "mnt/Projects/deleted.doc"; sync "mnt/Projects/deleted.doc"; rm "mnt/Projects/deleted.doc"
umount mnt 2>/dev/null || fusermount -u mnt
wait $pid
dd if=fat.img of="$OUT" bs=512 seek=2048 conv=notrunc status=none
dd if=ntfs.img of="$OUT" bs=512 seek=34816 conv=notrunc status=none
)SH");
}

// Registers every class of the engine tree for one test suite, and the reverse.
inline void RegisterSessionClasses() {
  RegisterKWDrivesInterface();
  RegisterKWDiskImages();
  RegisterKWRawDiskImages();
  RegisterKWPartitions();
  RegisterKWFiles();
  RegisterKWFilesProcessing();
  RegisterKWEngine();
}
inline void UnregisterSessionClasses() {
  UnregisterKWEngine();
  UnregisterKWFilesProcessing();
  UnregisterKWFiles();
  UnregisterKWPartitions();
  UnregisterKWRawDiskImages();
  UnregisterKWDiskImages();
  UnregisterKWDrivesInterface();
}

// An engine whose enumeration finds only the given image.
inline void UseImageOnly(TEngine& Engine, const std::string& Image) {
  TEnumOptions Options;
  Options.DiscoverDrives = false;
  Engine.SetEnumOptions(Options);
  Engine.Drives()->AddDiskImage(TRawDiskImageReader::DeviceNameFor(Image), false);
}

// What the job does first with a loaded session: the device tree is enumerated again, which opens its images.
inline void Reenumerate(TEngine& Engine) {
  TEnumOptions Options;
  Options.DiscoverDrives = false;
  Engine.SetEnumOptions(Options);
  Engine.EnumerateDrives({});
}

// The device of the first image in the engine's device tree.
inline TItemID ImageId(const TEngine& Engine) {
  const TDrives& D = *Engine.Drives();
  for (Integer i = 0; i < D.GetCount(); ++i)
    if (dynamic_cast<TST_DiskImage*>(D.GetItem(i))) return D.GetItemIdByIndex(i);
  return {};
}

// A whole tree as the session stream holds it.
inline std::vector<Byte> TreeBytes(const TStaticLeaf& Tree) {
  TMemoryStream S;
  TStaticWriter(S).Write(Tree);
  return S.Data();
}

inline std::vector<Word> ChildCodes(const TStaticTree& T) {
  std::vector<Word> Codes;
  for (Integer i = 0; i < T.GetChildrensCount(); ++i) Codes.push_back(T.GetChildren(i)->GetClassCode());
  return Codes;
}

inline std::string ReportText(const TStaticLeaf& Node) {
  TStaticReport R;
  Node.WriteReport(R);
  std::string Text;
  for (const auto& Line : R.Strings()) Text += Line + "\n";
  return Text;
}

}  // namespace sessiontest
