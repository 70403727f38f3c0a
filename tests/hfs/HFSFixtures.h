// HFS and HFS+ volumes made by real tools, cached by recipe: an HFS+ volume of xorriso cut out of its
// Apple partition map, and a classic HFS volume of hfsutils with a fragmented file and a deleted one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/Fixture.h"

namespace kwtest {

inline std::filesystem::path HfsFixtureDir() { return std::filesystem::path(KW_FIXTURE_DIR) / "hfs"; }

// Runs the recipe's lines in order (@IMG the output, @DIR the private work folder).
inline std::filesystem::path HfsRecipeImage(const std::string& Name, const std::vector<std::string>& Recipe) {
  std::string all;
  for (const auto& l : Recipe) all += l + "\n";
  return CachedFixture(HfsFixtureDir(), Name, all,
                       [&](const std::filesystem::path& Work, const std::filesystem::path& Out, std::string& Error) {
                         for (std::string line : Recipe) {
                           for (size_t p; (p = line.find("@IMG")) != std::string::npos;)
                             line.replace(p, 4, Quote(Out.string()));
                           for (size_t p; (p = line.find("@DIR")) != std::string::npos;)
                             line.replace(p, 4, Quote(Work.string()));
                           if (!ShellStep(line, Error)) return false;
                         }
                         return true;
                       });
}

// The bare HFS+ volume (2048-byte blocks, 4096-byte catalog nodes) of an xorriso image: 300 short files in
// "sub", multi-block files in "multi", "café.txt" and "top.jpg" in the root.
inline std::filesystem::path HfsPlusXorrisoVolume() {
  if (!MissingTools({"xorriso", "mmls"}).empty()) {
    NoteFixtureMissing("not installed: " + MissingTools({"xorriso", "mmls"}));
    return {};
  }
  return HfsRecipeImage(
      "xorriso-hfsplus-nodes.img",
      {"mkdir -p @DIR/root/sub @DIR/root/multi",
       "cd @DIR/root/sub && for i in $(seq 1 300); do echo \"file $i\" > file_with_a_long_name_$i.txt; done",
       "cd @DIR/root/multi && for i in 1 2 3 4 5; do head -c 5000 /dev/zero > m$i.bin; done && "
       "head -c 9000 /dev/zero > n1.bin",
       "echo x > @DIR/root/top.jpg && echo caf > @DIR/root/café.txt",
       "xorriso -as mkisofs -V FIXHFS -hfsplus -apm-block-size 512 -o @DIR/hfs.iso @DIR/root 2>/dev/null",
       "set -- $(mmls -t mac @DIR/hfs.iso | awk '/Apple_HFS/{print $3+0, $5+0}') && "
       "dd if=@DIR/hfs.iso of=@IMG bs=512 skip=$1 count=$2 status=none"});
}

// A 2 MiB classic HFS volume of hfsutils: "Docs" with 40 files (f3.txt deleted again), a name with the
// MacRoman byte 0x8E ("café.txt"), fill files up to the volume's end of which every other one is deleted, and "big.txt" (the
// lines 1 to 12000) written into the holes, so that its extents overflow into the extents file.
inline std::filesystem::path ClassicHfsVolume() {
  if (!MissingTools({"hformat", "hcopy", "hdel", "hmkdir"}).empty()) {
    NoteFixtureMissing("not installed: " + MissingTools({"hformat", "hcopy", "hdel", "hmkdir"}));
    return {};
  }
  // hfsutils keeps its current volume under $HOME: the work folder stands in for it.
  const std::string h = "export HOME=@DIR && ";
  return HfsRecipeImage(
      "hfsutils-classic-nodes.img",
      {"truncate -s 2M @IMG", h + "hformat -l ClassicVol @IMG >/dev/null",
       h + "mkdir -p @DIR/src && hmkdir :Docs && for i in $(seq 1 40); do echo \"file $i\" > @DIR/src/f$i.txt && "
           "hcopy -r @DIR/src/f$i.txt :Docs:f$i.txt; done",
       h + "printf caf > @DIR/src/\"caf$(printf '\\216').txt\" && hcopy -r @DIR/src/caf*.txt :",
       // Fill the volume up, then free every other fill file.
       h + "head -c 16384 /dev/zero > @DIR/src/fill && i=1 && while hcopy -r @DIR/src/fill :fill$i 2>/dev/null; "
           "do i=$((i+1)); done && for k in $(seq 1 2 $i); do hdel :fill$k 2>/dev/null || true; done",
       h + "seq 1 12000 > @DIR/src/big.txt && hcopy -r @DIR/src/big.txt :big.txt",
       h + "hdel :Docs:f3.txt && humount"});
}

// An Apple partition map holding the two volumes above (empty when either is missing).
inline std::filesystem::path ApmHfsPlusAndHfsDisk() {
  const std::filesystem::path Plus = HfsPlusXorrisoVolume(), Classic = ClassicHfsVolume();
  if (Plus.empty() || Classic.empty()) return {};
  return HfsRecipeImage("apm-hfsplus-and-hfs.img",
                        {"python3 " + Quote(std::string(KW_SOURCE_DIR) + "/tests/hfs/partitions/make_apm.py") +
                         " @IMG " + Quote(Plus.string()) + " " + Quote(Classic.string())});
}

}  // namespace kwtest
