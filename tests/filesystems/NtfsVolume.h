// Test-side walk over every MFT record of a volume through the engine's own reader.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/filesystems/KWNTfs.h"
#include "engine/foundation/KWStreams64.h"
#include "tests/common/Text.h"
#include "tests/filesystems/NtfsFixture.h"

namespace ntfstest {

using kwtest::Utf8;

struct NtfsVolume {
  NtfsImage img;
  std::unique_ptr<kw::TStream64> disk;  // the image file, or a device stream given to Open
  uint32_t spc = 0;               // sectors per cluster
  uint32_t recordSize = 0;
  uint64_t totalClusters = 0;
  uint32_t mftLcn = 0;
  kw::TRunList mftRuns;           // clusters of $MFT
  std::map<uint32_t, std::unique_ptr<kw::TNTFSFileReader>> readers;  // by record number, base records merged
  std::map<uint32_t, std::unique_ptr<kw::TNTFSFileReader>> raw;      // every record as read

  // Device sector and in-sector offset of record No.
  bool Locate(uint32_t No, uint32_t& Sector, uint32_t& Offset) const {
    uint64_t byte = uint64_t(No) * recordSize;
    const uint64_t cs = uint64_t(spc) * img.sectorSize;
    for (const auto& r : mftRuns) {
      const uint64_t len = uint64_t(r.Size) * cs;
      if (byte < len) {
        const uint64_t abs = img.VolumeOffset() + uint64_t(r.LCN) * cs + byte;
        Sector = uint32_t(abs / img.sectorSize);
        Offset = uint32_t(abs % img.sectorSize);
        return true;
      }
      byte -= len;
    }
    return false;
  }

  uint64_t RecordCount() const { return kw::RunListClusters(mftRuns) * spc * img.sectorSize / recordSize; }

  std::map<uint32_t, bool> customized;  // CustomizeDataStreams result per reader

  bool Open(const NtfsImage& image, std::unique_ptr<kw::TStream64> device = nullptr) {
    img = image;
    disk = device ? std::move(device) : std::make_unique<kw::TFileStream64>(img.path, kw::fmOpenRead);
    const auto boot = ReadBytes(img.path, img.VolumeOffset(), 512);
    spc = boot[13];
    int64_t total, mft;
    std::memcpy(&total, &boot[40], 8);
    std::memcpy(&mft, &boot[48], 8);
    totalClusters = uint64_t(total) / spc;
    mftLcn = uint32_t(mft);
    const int8_t c = int8_t(boot[64]);
    recordSize = c > 0 ? uint32_t(c) * spc * img.sectorSize : 1u << (-c);
    // Record 0 at the start of $MFT gives the rest.
    const uint64_t abs = img.VolumeOffset() + uint64_t(mftLcn) * spc * img.sectorSize;
    kw::TNTFSFileReader r0;
    if (!r0.InitFromStream(uint32_t(abs / img.sectorSize), img.sectorSize, *disk, nullptr, false, nullptr, false,
                           uint32_t(abs % img.sectorSize)))
      return false;
    r0.CustomizeDataStreams(uint32_t(totalClusters), spc, img.sectorSize);
    for (const auto& s : r0.Streams())
      if (s.Name.empty() && !s.Resident()) mftRuns = s.RunList;
    return !mftRuns.empty();
  }

  // Reads every record; merges extension records into their base; completes the streams.
  void ReadAll(bool customize = true) {
    for (uint32_t no = 0; no < RecordCount(); ++no) {
      uint32_t sector, offset;
      if (!Locate(no, sector, offset)) break;
      auto r = std::make_unique<kw::TNTFSFileReader>();
      if (!r->InitFromStream(sector, img.sectorSize, *disk, nullptr, false, nullptr, false, offset)) continue;
      auto copy = std::make_unique<kw::TNTFSFileReader>();
      if (!copy->InitFromStream(sector, img.sectorSize, *disk, nullptr, false, nullptr, false, offset)) continue;
      raw[no] = std::move(copy);
      readers[no] = std::move(r);
    }
    for (auto it = readers.begin(); it != readers.end();) {
      const uint32_t base = it->second->BASE_File();
      if (base != 0 && readers.count(base) && base != it->first) {
        readers[base]->AddExtendedRecord(*it->second);
        it = readers.erase(it);
      } else {
        ++it;
      }
    }
    if (customize)
      for (auto& [no, r] : readers)
        customized[no] = r->CustomizeDataStreams(uint32_t(totalClusters), spc, img.sectorSize);
  }
};

}  // namespace ntfstest
