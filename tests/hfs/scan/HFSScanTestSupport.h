// Helpers of the HFS scan tests: the node classes registered once, a full or volume scan of an image file
// with the HFS adapter, the items of a result list, and the images the tests scan.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/carving/KWRawRecovery.h"
#include "engine/carving/RJPG.h"
#include "engine/hfs/structures/KWHFSBTree.h"
#include "engine/foundation/KWBaseClasses.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/hfs/scan/KWHFSScanResult.h"
#include "engine/scan/KWScanRawFiles.h"
#include "tests/common/Files.h"
#include "tests/common/Fixture.h"
#include "tests/common/Shell.h"

namespace kwtest {

namespace fs = std::filesystem;

// Registers what the HFS scan tests store and load, once per process (other tests of the program may have
// registered the bases already).
inline void RegisterHFSScanClasses() {
  static bool done = false;
  if (done) return;
  done = true;
  if (!kw::GetStoredClassCode(kw::TStaticLeaf::Class)) kw::RegisterKWBaseClasses();
  if (!kw::GetStoredClassCode(kw::TScanResult::Class)) kw::RegisterKWScanResult();
  if (!kw::GetStoredClassCode(kw::TSR_HFSMDBs::Class)) kw::RegisterKWHFSScanResult();
  kw::RegisterKWRawRecovery();
  kw::RegisterRJPG();  // the JPEG type the tests look files up by
}

struct THFSScan {
  std::unique_ptr<kw::TScanResult> R;
  std::array<kw::Integer, 5> Counters{};  // the adapter's counters as the scan ended
  bool QuickScanResult = false;
};

// A full scan (or, with Volume, the volume scan) of an image file with the HFS adapter.
inline THFSScan ScanHFSImage(const fs::path& Image, kw::Cardinal BytesPerSector = 512, bool Volume = false,
                             const kw::TOnGotRunListEvent& OnRunList = nullptr) {
  RegisterHFSScanClasses();
  THFSScan s;
  s.R = std::make_unique<kw::TScanResult>();
  kw::TFileStream64 stream(Image.string(), kw::fmOpenRead | kw::fmShareDenyNone);
  const kw::Int64 sectors = kw::Int64(fs::file_size(Image) / BytesPerSector);
  kw::TScanResult& r = *s.R;
  kw::TEngineProgress progress = [&](kw::Integer, kw::Int64, kw::Int64, const std::u16string&, bool&) {
    for (kw::Integer i = 0; i < 5; ++i) s.Counters[size_t(i)] = r.GetCounterAdapter(kw::HFS_ADAPTER_ID, i);
  };
  const kw::TScanAdapterClasses adapters = {&kw::THFSScanFSAdapter::Info};
  if (Volume)
    s.QuickScanResult = r.QuickScan(sectors, BytesPerSector, {1}, "image", 0xF8, stream, false, false, progress,
                                    OnRunList, {}, adapters);
  else
    r.Scan(sectors, BytesPerSector, {1}, "image", 0xF8, false, stream, false, false, progress, {}, adapters, 0,
           0xFFFFFFFF);
  return s;
}

// ---- Hand-made nodes and records ----

inline void PutBE16(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V >> 8);
  P[1] = uint8_t(V);
}
inline void PutBE32(uint8_t* P, uint32_t V) {
  for (int i = 0; i < 4; ++i) P[i] = uint8_t(V >> (24 - 8 * i));
}

// A node: descriptor, the records one after the other from byte 14, the offset table at the end.
inline void PutNode(uint8_t* Node, uint32_t Size, uint8_t Kind, uint8_t Height,
                    const std::vector<std::vector<uint8_t>>& Records) {
  std::memset(Node, 0, Size);
  Node[8] = Kind;
  Node[9] = Height;
  PutBE16(Node + 10, uint32_t(Records.size()));
  uint32_t at = 14;
  for (size_t i = 0; i < Records.size(); ++i) {
    PutBE16(Node + Size - 2 * (i + 1), at);
    std::memcpy(Node + at, Records[i].data(), Records[i].size());
    at += uint32_t(Records[i].size());
  }
  PutBE16(Node + Size - 2 * (Records.size() + 1), at);
}

// An HFS extents leaf record: file 17's data fork from its block 3, first extent (16, 4).
inline std::vector<uint8_t> HFSExtentsRecord() {
  std::vector<uint8_t> r(20, 0);
  r[0] = 7;
  PutBE32(&r[2], 17);
  PutBE16(&r[6], 3);
  PutBE16(&r[8], 16);  // a catalog record would read type 0 here: only the extents class takes it
  PutBE16(&r[10], 4);
  return r;
}

// An HFS+ extents leaf record: file 18 from block 8, one extent (100, 10).
inline std::vector<uint8_t> HFSPlusExtentsRecord() {
  std::vector<uint8_t> r(76, 0);
  PutBE16(&r[0], 10);
  PutBE32(&r[4], 18);
  PutBE32(&r[8], 8);
  PutBE32(&r[12], 100);
  PutBE32(&r[16], 10);
  return r;
}

// An HFS+ folder thread record of folder 7 in folder 2 named "Name1" (28 bytes).
inline std::vector<uint8_t> ThreadRecord() {
  std::vector<uint8_t> r(28, 0);
  PutBE16(&r[0], 6);  // key: length 6, parent 7, empty name
  PutBE32(&r[2], 7);
  PutBE16(&r[8], 3);  // folder thread
  PutBE32(&r[12], 2);
  PutBE16(&r[16], 5);
  for (int i = 0; i < 5; ++i) PutBE16(&r[18 + 2 * i], "Name1"[i]);
  return r;
}

// Every item of a list (none when the list was dropped as empty).
template <class TRecord>
std::vector<TRecord> ListItems(kw::TSR_Nodes* List) {
  std::vector<TRecord> items;
  if (!List) return items;
  kw::TScanResultFindItem fi;
  for (void* item = kw::ScanResultFindFirstItem(List, fi); item; item = kw::ScanResultFindNextItem(fi))
    items.push_back(*static_cast<const TRecord*>(item));
  return items;
}

template <class TList>
std::vector<kw::Cardinal> ListSectors(const kw::TScanResult& R) {
  std::vector<kw::Cardinal> sectors;
  auto* list = const_cast<kw::TScanResult&>(R).FindDirectChild<TList>();
  if (!list) return sectors;
  kw::TScanResultFindItem fi;
  for (void* item = kw::ScanResultFindFirstItem(list, fi); item; item = kw::ScanResultFindNextItem(fi))
    sectors.push_back(kw::ScanResultFindItemSector(fi));
  return sectors;
}

inline std::string ReportText(const kw::TStaticLeaf& Node) {
  kw::TStaticReport report;
  Node.WriteReport(report);
  std::string text;
  for (const auto& line : report.Strings()) text += line + "\n";
  return text;
}

// ---- Images ----

// A folder of files for xorriso: plain texts, a JPEG-named file, a ".journal" file under the root and one in
// a subfolder.
inline bool MakeHFSSourceTree(const fs::path& Dir, int Files, std::string& Why) {
  std::string script = "set -e; mkdir -p " + Quote(Dir.string()) + "/sub; cd " + Quote(Dir.string()) +
                       "; i=1; while [ $i -le " + std::to_string(Files) +
                       " ]; do echo \"file $i\" > f$i.txt; i=$((i+1)); done;"
                       " head -c 70000 /dev/zero | tr '\\0' 'j' > sub/photo.jpg; head -c 9000 /dev/zero | tr '\\0' 'n' > .journal;"
                       " echo x > sub/.journal; echo doc > sub/letter.doc";
  return ShellStep(script, Why);
}

// An Apple-partitioned disk made by xorriso with one HFS+ volume; BlockSize is the map's and the volume's.
inline fs::path XorrisoHFSPlusDisk(int BlockSize, int Files = 40) {
  const std::string recipe = "xorriso hfsplus apm 512 block " + std::to_string(BlockSize) + " files " + std::to_string(Files) + " v1";
  return CachedFixture(fs::path(KW_FIXTURE_DIR) / "hfs", "xorriso-hfsplus.iso", recipe,
                       [&](const fs::path& Work, const fs::path& Out, std::string& Why) {
                         if (!MakeHFSSourceTree(Work / "src", Files, Why)) return false;
                         const std::string bs = std::to_string(BlockSize);
                         return ShellStep(std::string("xorriso -as mkisofs -V FIXHFS -hfsplus -apm-block-size 512") +
                                              " -hfsplus-block-size " + bs + " -o " + Quote(Out.string()) + " " +
                                              Quote((Work / "src").string()) + " >/dev/null 2>&1",
                                          Why);
                       });
}

// A bare classic HFS volume of 4 MB made by hfsutils, labelled "Caf\x8e Disk" (MacRoman e acute): eight
// files and a JPEG-named one copied in, two of them deleted again.
inline fs::path ClassicHFSVolume() {
  return CachedFixture(fs::path(KW_FIXTURE_DIR) / "hfs", "classic-hfs.img", "hformat 4096k macroman label hcopy 8 hdel 2 v2",
                       [](const fs::path& Work, const fs::path& Out, std::string& Why) {
                         const std::string img = Quote(Out.string());
                         const std::string home = "HOME=" + Quote(Work.string()) + " ";
                         std::string s = "set -e; cd " + Quote(Work.string()) + "; dd if=/dev/zero of=" + img +
                                         " bs=1024 count=4096 status=none; " + home + "hformat -l \"$(printf 'Caf\\216 Disk')\" " + img +
                                         " >/dev/null; " + home + "hmount " + img + " >/dev/null;";
                         for (int i = 1; i <= 8; ++i)
                           s += " head -c " + std::to_string(3000 * i) + " /dev/zero | tr '\\0' 'a' > f" +
                                std::to_string(i) + ".txt; " + home + "hcopy -r f" + std::to_string(i) + ".txt :;";
                         s += " head -c 20000 /dev/zero | tr '\\0' 'p' > pic.jpg; " + home + "hcopy -r pic.jpg :;";
                         s += " " + home + "hdel :f2.txt :f5.txt; " + home + "humount >/dev/null";
                         return ShellStep(s, Why);
                       });
}

}  // namespace kwtest
