// The 4 GiB disk of the scan and job benchmarks: an MBR, a 2 GiB NTFS volume filled through ntfs-3g and a
// 2 GiB FAT32 volume filled through mtools, made once per file count and kept in a cache folder.
#pragma once

#include <filesystem>

#include "bench/BenchDisk.h"

namespace kwbench {

// A 4 GiB disk: an MBR, a 2 GiB NTFS volume filled through ntfs-3g and a 2 GiB FAT32 volume filled through
// mtools, with half of the files each (text and random contents, 200 B to 128 KiB, 500 to a folder), and
// every hundredth file deleted afterwards.
inline const char* const kMakeScript = R"SH(set -e
out="$1"; files="$2"; work="$3"
cd "$work"
export LANG=C.UTF-8 MTOOLS_SKIP_CHECK=1
/usr/bin/python3 - "$files" <<'PY'
import os, random, sys
count = int(sys.argv[1])
rnd = random.Random(15)
gone = {"ntfs": open("ntfs.del", "w"), "fat": open("fat.del", "w")}
text = b"The quick brown fox jumps over the lazy dog; a line of a document kept on the volume.\n" * 400
for i in range(count):
    d = os.path.join("ntfs" if i % 2 == 0 else "fat", "dir%03d" % (i // 2 // 500))
    if i // 2 % 500 == 0: os.makedirs(d, exist_ok=True)
    r = rnd.random()
    size = rnd.randrange(200, 4096) if r < 0.4 else rnd.randrange(4096, 24576) if r < 0.9 else rnd.randrange(24576, 131072)
    name = ("Document number %06d.txt" % i) if i % 3 == 0 else ("f%07d.bin" % i)
    with open(os.path.join(d, name), "wb") as f:
        f.write((text * (size // len(text) + 1))[:size] if i % 3 == 0 else rnd.randbytes(size))
    if i // 2 % 100 == 50: gone[d.split("/")[0]].write(os.path.relpath(os.path.join(d, name), d.split("/")[0]) + "\n")
PY
ntfsStart=2048; ntfsSectors=4194304; fatStart=4196352; fatSectors=4192256
truncate -s $((ntfsSectors * 512)) ntfs.img
mkntfs -F -f -q -c 4096 -p $ntfsStart -H 255 -S 63 -L BENCHNTFS ntfs.img 2>/dev/null
mkdir mnt
ntfs-3g -o no_detach,big_writes ntfs.img mnt & pid=$!
until mountpoint -q mnt; do kill -0 $pid; sleep 0.05; done
cp -r ntfs/. mnt/
sed 's|^|mnt/|' ntfs.del | xargs -d '\n' rm
umount mnt
wait $pid
truncate -s $((fatSectors * 512)) fat.img
mkfs.fat -F 32 -h $fatStart -n BENCHFAT fat.img >/dev/null
mcopy -s -i fat.img fat/* ::/
sed 's|^|::/|' fat.del | xargs -d '\n' mdel -i fat.img
truncate -s 4G "$out"
printf 'label: dos\nstart=%s, size=%s, type=7\nstart=%s, size=%s, type=c\n' $ntfsStart $ntfsSectors $fatStart $fatSectors | sfdisk -q "$out"
dd if=ntfs.img of="$out" bs=1M seek=1 conv=notrunc status=none
dd if=fat.img of="$out" bs=1M seek=$((fatStart * 512)) oflag=seek_bytes conv=notrunc status=none
)SH";

// The disk, made once per file count and kept in Cache.
inline std::filesystem::path MixedBenchDisk(const std::filesystem::path& Cache, unsigned long Files) {
  return ScriptedBenchDisk(Cache, "scan-bench-disk.img", kMakeScript, Files);
}

}  // namespace kwbench
