// A second disk for the page tests, made by sfdisk and mkfs.fat: one FAT16 volume (512 root entries) at
// sector 4096 of a 24 MiB disk.
#pragma once

#include <string>

#include "filesystems/FATTestSupport.h"

namespace kwdrisket {

inline std::string SecondDisk() {
  return kwtest::Fixture("drisket-second-fat16-disk",
                         "truncate -s 24M \"$OUT\"\n"
                         "printf 'start=4096, size=40960, type=6\\n' | sfdisk -q \"$OUT\"\n"
                         "truncate -s $((40960*512)) p1 && mkfs.fat -F 16 -r 512 -n SECONDFAT -h 4096 p1 >/dev/null\n"
                         "printf 'second disk\\n' > note.txt && mcopy -i p1 note.txt ::NOTE.TXT\n"
                         "dd if=p1 of=\"$OUT\" bs=512 seek=4096 conv=notrunc status=none\n");
}

}  // namespace kwdrisket
