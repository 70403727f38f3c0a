// Helpers of the RAID reconstruction tests: where each logical stripe unit of a set lies (written from the
// layouts' definitions, independently of the engine), and MFT runs as the member probing would collect them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/partitions/KWRAIDReconstruction.h"

namespace kwtest {

struct TPlace {
  int Disk;
  int64_t Row;
};

inline const char* LayoutName(kw::TRAIDType T) {
  switch (T) {
    case kw::rtRAID0: return "raid0";
    case kw::rtRAID5_bk: return "left-asymmetric";
    case kw::rtRAID5_fw: return "right-asymmetric";
    case kw::rtRAID5_bk_dynamic: return "left-symmetric";
    case kw::rtRAID5_fw_dynamic: return "right-symmetric";
    case kw::rtRAID5_HP: return "delayed";
  }
  return "?";
}

// Disk and row of logical unit U in a set of N disks (parity delay D for the delayed layout).
inline TPlace PlaceOf(kw::TRAIDType T, int N, int64_t U, int D = 1) {
  if (T == kw::rtRAID0) return {int(U % N), U / N};
  const int64_t row = U / (N - 1);
  const int col = int(U % (N - 1));
  int p = 0;
  switch (T) {
    case kw::rtRAID5_bk:
    case kw::rtRAID5_bk_dynamic: p = N - 1 - int(row % N); break;
    case kw::rtRAID5_fw:
    case kw::rtRAID5_fw_dynamic: p = int(row % N); break;
    case kw::rtRAID5_HP: p = N - 1 - int((row / D) % N); break;
    default: break;
  }
  if (T == kw::rtRAID5_bk_dynamic || T == kw::rtRAID5_fw_dynamic) return {(p + 1 + col) % N, row};
  return {col >= p ? col + 1 : col, row};
}

// One synthetic member: MFT runs of 2-sector records, one per unit of the MFT on the member, merged where
// the probing would see one run (consecutive numbers in adjacent sectors).
struct TSyntheticSet {
  kw::TRAIDType Type = kw::rtRAID0;
  int N = 0;
  uint32_t S = 0;  // stripe unit in sectors
  int D = 1;
  std::vector<uint32_t> Offsets;  // per RAID disk
  std::vector<int> MemberOfDisk;  // RAID disk -> member number given to the reconstruction
};

// Fills the reconstruction's members and MFT runs for a set whose MFT covers units First..Last.
inline void FillSyntheticMFT(kw::TRAIDReconstruction& R, const TSyntheticSet& Set, int64_t First, int64_t Last) {
  const size_t n = size_t(Set.N);
  R.Clear();
  R.FMaxDrivesCnt = Set.N;
  R.FDrives.assign(n, {});
  for (size_t i = 0; i < n; ++i) {
    R.FDrives[i].id = {0, 0, uint8_t(i)};
    R.FDrives[i].SectorsCount = 1 << 22;
  }
  R.FMinSectorsCnt = 1 << 22;
  R.FMFTFileRecords.assign(n, nullptr);
  R.FMFTBlocks.assign(n, nullptr);
  R.FHFSFileRecords.assign(n, nullptr);
  R.FHFSIndexRecords.assign(n, nullptr);
  R.FHFSBlocks.assign(n, nullptr);
  R.FDeltas.assign(n, nullptr);
  const uint32_t m = Set.S / 2;
  std::vector<std::vector<kw::TMFTBlock>> runs(n);
  for (int64_t u = First; u <= Last; ++u) {
    const TPlace p = PlaceOf(Set.Type, Set.N, u, Set.D);
    const int member = Set.MemberOfDisk[size_t(p.Disk)];
    const uint32_t first = Set.Offsets[size_t(p.Disk)] + uint32_t(p.Row) * Set.S;
    kw::TMFTBlock b{2, uint32_t(u) * m, first, uint32_t(u) * m + m - 1, first + Set.S - 2, 2, 2, true, nullptr};
    auto& list = runs[size_t(member)];
    if (!list.empty() && list.back().LastNo + 1 == b.FirstNo && list.back().LastSector + 2 == b.FirstSector) {
      list.back().LastNo = b.LastNo;
      list.back().LastSector = b.LastSector;
    } else {
      list.push_back(b);
    }
  }
  for (size_t i = 0; i < n; ++i)
    for (const auto& b : runs[i]) R.FMFTBlocks[i] = new kw::TMFTBlock{b.RecordSize, b.FirstNo, b.FirstSector, b.LastNo,
                                                                       b.LastSector, b.LastFixups, b.LastTrustLevel,
                                                                       b.LastValid, R.FMFTBlocks[i]};
}

inline std::string Describe(const kw::TRAIDConfiguration& C) {
  std::string s = std::string(LayoutName(C.RaidType)) + " S=" + std::to_string(C.SectorsPerStripe) +
                  " D=" + std::to_string(C.HPParityDelay) + " [";
  for (const auto& d : C.Disks) s += " " + std::to_string(d.DiskIndex) + "@" + std::to_string(d.Offset);
  return s + " ] w=" + std::to_string(C.Weight);
}

// The first result is the set: layout, stripe unit, delay, disk order and offsets.
inline void ExpectFirstResultIs(const kw::TRAIDReconstruction& R, const TSyntheticSet& Set) {
  ASSERT_GT(R.GetConfigsCount(), 0);
  const kw::TRAIDConfiguration& c = *R.GetConfig(0);
  std::string expect = std::string(LayoutName(Set.Type)) + " S=" + std::to_string(Set.S) + " D=" +
                       std::to_string(Set.Type == kw::rtRAID5_HP ? Set.D : 1) + " [";
  for (int j = 0; j < Set.N; ++j)
    expect += " " + std::to_string(Set.MemberOfDisk[size_t(j)]) + "@" + std::to_string(Set.Offsets[size_t(j)]);
  expect += " ]";
  const std::string got = Describe(c);
  EXPECT_EQ(got.substr(0, got.find(" w=")), expect) << "results: " << [&] {
    std::string all;
    for (int i = 0; i < std::min(R.GetConfigsCount(), 6); ++i) all += "\n  " + Describe(*R.GetConfig(i));
    return all;
  }();
}

}  // namespace kwtest
