// Disk images with one FAT partition made by sfdisk, mkfs.fat and mtools, cached by their recipe, and
// the helpers the boot-sector recovery tests share: the job run on a disk object, BPB fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "partaccess/DiskObject.h"
#include "partaccess/FatRecovery.h"
#include "partaccess/PcPartition.h"
#include "tests/common/Files.h"
#include "tests/common/Fixture.h"
#include "tests/common/Shell.h"

namespace fatimg {

namespace fs = std::filesystem;

constexpr uint64_t kPartStart = 2048;

struct TFatCase {
  const char* Name;
  uint64_t Sectors;      // partition size
  const char* Mkfs;      // mkfs.fat options
  unsigned PartType;     // MBR type byte
  unsigned Folders;      // first-level folders, three files each
  unsigned RootFiles;    // extra files in the root
};

inline fs::path FixtureDir() {
  fs::path p = fs::path(KW_FIXTURE_DIR) / "partaccess-fat";
  fs::create_directories(p);
  return p;
}

// The image of a case; an empty path when a tool is missing or failed (KW_REQUIRE_BUILT tells).
inline fs::path FatDisk(const TFatCase& c) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mmd", "mcopy"})
    if (!kwtest::HaveTool(tool)) {
      kwtest::NoteFixtureMissing(std::string("not installed: ") + tool);
      return {};
    }
  const std::string recipe = std::string(c.Name) + ":" + std::to_string(c.Sectors) + ":" + c.Mkfs + ":" +
                             std::to_string(c.PartType) + ":" + std::to_string(c.Folders) + ":" +
                             std::to_string(c.RootFiles) + ":v2";
  return kwtest::CachedFixture(
      FixtureDir(), std::string("fat-") + c.Name + ".img", recipe,
      [&](const fs::path& work, const fs::path& out, std::string& why) {
        const std::string q = kwtest::Quote(out.string());
        const std::string vol = kwtest::Quote((work / "vol.img").string());
        char type[8];
        snprintf(type, sizeof type, "%x", c.PartType);
        std::string cmd = "truncate -s " + std::to_string((kPartStart + c.Sectors + 2048) * 512) + " " + q +
                          " && printf 'label: dos\\nstart=" + std::to_string(kPartStart) + ", size=" +
                          std::to_string(c.Sectors) + ", type=" + type + "\\n' | sfdisk -q " + q +
                          " && truncate -s " + std::to_string(c.Sectors * 512) + " " + vol +
                          " && mkfs.fat -g 255/63 -h " + std::to_string(kPartStart) + " -i 1234ABCD " + c.Mkfs + " " +
                          vol + " >/dev/null";
        if (!kwtest::ShellStep(cmd, why)) return false;
        const fs::path file = work / "data.txt";
        for (unsigned i = 1; i <= c.Folders; ++i) {
          const std::string dir = "::/FOLDER" + std::to_string(i);
          cmd = "mmd -i " + vol + " " + dir;
          for (unsigned j = 1; j <= 3; ++j)
            cmd += " && seq 1 " + std::to_string(i * 1900 + j * 800) + " > " + kwtest::Quote(file.string()) +
                   " && mcopy -i " + vol + " " + kwtest::Quote(file.string()) + " " + dir + "/FILE" +
                   std::to_string(j) + ".TXT";
          if (!kwtest::ShellStep(cmd, why)) return false;
        }
        for (unsigned j = 1; j <= c.RootFiles; ++j) {
          cmd = "seq 1 " + std::to_string(j * 1500) + " > " + kwtest::Quote(file.string()) + " && mcopy -i " + vol +
                " " + kwtest::Quote(file.string()) + " ::/ROOT" + std::to_string(j) + ".TXT";
          if (!kwtest::ShellStep(cmd, why)) return false;
        }
        return kwtest::ShellStep("dd if=" + vol + " of=" + q + " bs=512 seek=" + std::to_string(kPartStart) +
                                     " conv=notrunc,sparse status=none",
                                 why);
      });
}

// A working copy of an image in the scratch folder.
inline fs::path CopyOf(const fs::path& source, const fs::path& target) {
  fs::remove(target);
  kwtest::Shell("cp --sparse=always " + kwtest::Quote(source.string()) + " " + kwtest::Quote(target.string()));
  return target;
}

inline void ZeroBootSector(const fs::path& image) {
  kwtest::Shell("dd if=/dev/zero of=" + kwtest::Quote(image.string()) + " bs=512 seek=" + std::to_string(kPartStart) +
                " count=1 conv=notrunc status=none");
}

inline uint32_t Field(const uint8_t* b, uint32_t offset, uint32_t size) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < size; ++i) v |= uint32_t(b[offset + i]) << (8 * i);
  return v;
}

struct TBpbField {
  const char* Name;
  uint32_t Offset, Size;
};

// Every BPB field; the FAT32 fields only for FAT32.
inline std::vector<TBpbField> BpbFields(bool fat32) {
  std::vector<TBpbField> f = {{"sector_size", 11, 2}, {"cluster_size", 13, 1}, {"reserved", 14, 2},
                              {"fats", 16, 1},        {"dir_entries", 17, 2},  {"sectors", 19, 2},
                              {"media", 21, 1},       {"fat_length", 22, 2},   {"secs_track", 24, 2},
                              {"heads", 26, 2},       {"hidden", 28, 4},       {"total_sect", 32, 4}};
  if (fat32) {
    const std::vector<TBpbField> more = {{"fat32_length", 36, 4}, {"flags", 40, 2},       {"version", 42, 2},
                                         {"root_cluster", 44, 4}, {"info_sector", 48, 2}, {"backup_boot", 50, 2}};
    f.insert(f.end(), more.begin(), more.end());
  }
  return f;
}

// "name value" lines of every BPB field, for the test output.
inline std::string BpbListing(const uint8_t* b, bool fat32) {
  std::string out;
  for (const auto& f : BpbFields(fat32)) out += std::string(f.Name) + " " + std::to_string(Field(b, f.Offset, f.Size)) + "\n";
  return out;
}

// "name kept rebuilt" lines of the fields that differ; empty when all agree.
inline std::string BpbDifferences(const uint8_t* kept, const uint8_t* rebuilt, bool fat32) {
  std::string out;
  for (const auto& f : BpbFields(fat32)) {
    const uint32_t a = Field(kept, f.Offset, f.Size), b = Field(rebuilt, f.Offset, f.Size);
    if (a != b) out += std::string(f.Name) + " " + std::to_string(a) + " " + std::to_string(b) + "\n";
  }
  return out;
}

// The first partition of an image opened as the job opens its drive, with its decoded record.
struct TOpenedPartition {
  kw::tessivar::disk_record* Disk = nullptr;
  kw::tessivar::partition_record* Partition = nullptr;
  explicit TOpenedPartition(const fs::path& image) {
    using namespace kw::tessivar;
    Disk = FileTestAvailability(0, image.c_str(), 0, &i386_arch, kFatRecoveryAccessMode);
    if (!Disk) return;
    uint8_t mbr[512];
    if (Disk->pread(0, Disk, 512, mbr, 0) != 0) return;
    pc_partition_entry e;
    memcpy(&e, mbr + 446, sizeof e);
    Partition = alloc_partition(&i386_arch);
    i386_entry2partition(0, Disk, 0, Partition, &e, STATUS_PRIM_BOOT, 1, 0, 0);
  }
  ~TOpenedPartition() {
    delete Partition;
    kw::tessivar::free_disk(0, Disk);
  }
  TOpenedPartition(const TOpenedPartition&) = delete;
  TOpenedPartition& operator=(const TOpenedPartition&) = delete;
};

}  // namespace fatimg
