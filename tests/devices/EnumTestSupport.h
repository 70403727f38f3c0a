// Fixtures of the enumeration tests: disk images partitioned and formatted by real tools, a fake sysfs and
// /dev tree over them, and the independent readings of mmls and blkid.
#pragma once

#include <zlib.h>

#include <cstring>
#include <map>
#include <sstream>

#include "DevicesTestSupport.h"
#include "engine/devices/KWDrivesEnum.h"
#include "engine/devices/KWRawDiskImages.h"

namespace kwtest {

inline fs::path EnumFixtureDir() {
  const fs::path d = fs::path(KW_FIXTURE_DIR) / "enum";
  fs::create_directories(d);
  return d;
}

// Runs a recipe of shell lines that builds Name in the fixture folder, once per recipe text. In the lines,
// @IMG names the image to make and @DIR a scratch folder of the build.
inline fs::path CachedImage(const std::string& Name, const std::vector<std::string>& Recipe) {
  std::string all;
  for (const auto& l : Recipe) all += l + "\n";
  std::string error;
  const fs::path img = CachedFixture(
      EnumFixtureDir(), Name + ".img", all,
      [&](const fs::path& Work, const fs::path& Out, std::string& Error) {
        for (std::string line : Recipe) {
          for (size_t p; (p = line.find("@IMG")) != std::string::npos;) line.replace(p, 4, Quote(Out.string()));
          for (size_t p; (p = line.find("@DIR")) != std::string::npos;) line.replace(p, 4, Quote(Work.string()));
          if (!ShellStep(line, Error)) return false;
        }
        return true;
      },
      &error);
  if (img.empty()) ADD_FAILURE() << error;
  return img;
}

// A file system made in a separate file and copied into the image at a sector (512-byte units).
inline std::string PutVolume(const std::string& MakeCmd, uint64_t StartSector, uint64_t Sectors,
                             const std::string& Tag) {
  const std::string vol = "@DIR/" + Tag + ".vol";
  return "rm -f " + vol + " && truncate -s " + std::to_string(Sectors * 512) + " " + vol + " && " + MakeCmd + " " +
         vol + " && dd if=" + vol + " of=@IMG bs=512 seek=" + std::to_string(StartSector) +
         " conv=notrunc status=none && rm -f " + vol;
}

// MBR disk of 128 MiB: FAT16 and NTFS primaries, an extended partition with FAT32, FAT12 and an
// unformatted logical volume.
inline fs::path MbrDiskImage() {
  return CachedImage(
      "mbr-disk",
      {"truncate -s 128M @IMG",
       "printf 'label: dos\\n2048,16384,6\\n18432,20480,7\\n38912,,5\\n40960,81920,c\\n124928,4096,1\\n131072,,83\\n' "
       "| sfdisk -q @IMG",
       PutVolume("mkfs.fat -F 16 -s 1 -n PRIMFAT16 -h 2048", 2048, 16384, "p1"),
       PutVolume("mkntfs -q -F -Q -L NtfsVol -p 18432 -H 255 -S 63", 18432, 20480, "p2"),
       PutVolume("mkfs.fat -F 32 -s 1 -n LOGFAT32 -h 40960", 40960, 81920, "p5"),
       PutVolume("mkfs.fat -F 12 -n LOGFAT12 -h 124928", 124928, 4096, "p6")});
}

// GPT disk of 96 MiB made by sgdisk: FAT32 and NTFS.
inline fs::path GptDiskImage() {
  return CachedImage("gpt-disk", {"truncate -s 96M @IMG",
                                  "sgdisk -n 1:2048:+40M -t 1:0700 -n 2:0:+16M -t 2:0700 @IMG",
                                  PutVolume("mkfs.fat -F 32 -s 1 -n GPTFAT32", 2048, 81920, "g1"),
                                  PutVolume("mkntfs -q -F -Q -L GptNtfs", 83968, 32768, "g2")});
}

// A fake machine: SysRoot/block/<name> with the files the walk reads, DevRoot/<name> a link to an image.
struct TFakeDrive {
  TFakeDrive(std::string N, fs::path I, uint32_t SS = 512, std::string V = "ATA", std::string M = "Fake Disk",
             bool R = false)
      : Name(std::move(N)), Image(std::move(I)), SectorSize(SS), Vendor(std::move(V)), Model(std::move(M)),
        Removable(R) {}
  std::string Name;
  fs::path Image;
  uint32_t SectorSize;
  std::string Vendor, Model;
  bool Removable;
  std::string BackingFile;  // loop devices
};

struct TFakeMachine {
  fs::path Root;
  kw::TEnumOptions Options;
  explicit TFakeMachine(const fs::path& Dir) : Root(Dir) {
    fs::create_directories(Root / "sys" / "block");
    fs::create_directories(Root / "dev");
    Options.Roots.SysRoot = (Root / "sys").string();
    Options.Roots.DevRoot = (Root / "dev").string();
    Options.Roots.UdevDataRoot = (Root / "udev").string();
    Options.Roots.HardwareQueries = false;
    Options.MountInfo = (Root / "mountinfo").string();
    std::ofstream(Root / "mountinfo").flush();
  }
  static void Put(const fs::path& P, const std::string& Text) {
    fs::create_directories(P.parent_path());
    std::ofstream(P) << Text << "\n";
  }
  void Add(const TFakeDrive& D, uint32_t Minor) {
    const fs::path b = Root / "sys" / "block" / D.Name;
    Put(b / "dev", "8:" + std::to_string(Minor));
    Put(b / "size", std::to_string(fs::file_size(D.Image) / 512));
    Put(b / "removable", D.Removable ? "1" : "0");
    Put(b / "queue" / "logical_block_size", std::to_string(D.SectorSize));
    Put(b / "queue" / "physical_block_size", std::to_string(D.SectorSize));
    Put(b / "queue" / "max_hw_sectors_kb", "512");
    Put(b / "device" / "vendor", D.Vendor);
    Put(b / "device" / "model", D.Model);
    if (!D.BackingFile.empty()) Put(b / "loop" / "backing_file", D.BackingFile);
    fs::remove(Root / "dev" / D.Name);
    fs::create_symlink(fs::absolute(D.Image), Root / "dev" / D.Name);
  }
  void AddEntry(const std::string& Name) { fs::create_directories(Root / "sys" / "block" / Name); }
};

// The decompressed enumeration log.
inline std::string EnumLogText(const kw::TDrives& D) {
  const auto& z = D.EnumLog().Data();
  std::string out(size_t(std::max(0, D.EnumLogSize())), '\0');
  uLongf n = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, z.data(), z.size()) != Z_OK) return {};
  out.resize(n);
  return out;
}

// Volumes of a disk node in order: start, size, file system, label.
struct TVol {
  int64_t Start, Size;
  std::string Sys, Name;
  bool operator==(const TVol&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const TVol& v) {
  return o << "{" << v.Start << "," << v.Size << "," << v.Sys << ",'" << v.Name << "'}";
}
inline std::vector<TVol> VolumesOf(kw::TStaticTree* Disk) {
  std::vector<TVol> r;
  for (int i = 0; Disk && i < Disk->GetChildrensCount(); ++i)
    if (auto* v = dynamic_cast<kw::TSL_SimpleVolume*>(Disk->GetChildren(i)))
      r.push_back({v->VolumeStart, v->VolumeSize, v->Sys, v->Name});
  return r;
}

// blkid's reading of a volume at a byte offset: TYPE and LABEL.
inline std::pair<std::string, std::string> Blkid(const fs::path& Img, uint64_t Offset) {
  const std::string out =
      ShellOut("blkid -p -O " + std::to_string(Offset) + " -o export " + Quote(Img.string()) + " 2>/dev/null");
  std::string type, label;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("TYPE=", 0) == 0) type = l.substr(5);
    if (l.rfind("LABEL=", 0) == 0) label = l.substr(6);
  }
  return {type, label};
}

// mmls's partitions: start and length of every allocated row.
inline std::vector<std::pair<int64_t, int64_t>> Mmls(const fs::path& Img, const std::string& Extra = "") {
  std::vector<std::pair<int64_t, int64_t>> r;
  std::istringstream in(ShellOut("mmls " + Extra + " " + Quote(Img.string()) + " 2>/dev/null"));
  for (std::string l; std::getline(in, l);) {
    std::istringstream f(l);
    std::string slot, part;
    int64_t start, end, len;
    if (!(f >> slot >> part >> start >> end >> len)) continue;
    if (slot.back() != ':' || part == "Meta" || part.rfind("--", 0) == 0) continue;
    std::string desc;
    std::getline(f, desc);
    if (desc.find("Extended") != std::string::npos || desc.find("Unallocated") != std::string::npos) continue;
    r.push_back({start, len});
  }
  return r;
}

// Unpacks an .xz or .zip sample of the shared test data into the fixture folder, once.
inline fs::path Sample(const std::string& Rel, const std::string& Inner = "") {
  const fs::path src = fs::path(KW_TESTDATA_DIR) / Rel;
  const std::string stem = src.filename().string();
  const std::string name = Inner.empty() ? stem.substr(0, stem.rfind('.')) : fs::path(Inner).filename().string();
  return UnpackedSample(src, Inner, EnumFixtureDir() / "samples", name);
}

}  // namespace kwtest
