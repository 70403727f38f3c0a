/*
 * Finds the cluster size and MFT position of an NTFS partition from its $MFT records and builds a
 * boot sector from them. NtfsBootRecordRecoveryThread opens the drive, the recovery process checks
 * the job, and RebuildNtfsBootSector runs FindMftInfo around the middle of the partition first and
 * over its whole length if needed. Records have their sector ends restored before NtfsGetAttr
 * reads the cluster numbers that are accepted. The job structure links the scan to its owner:
 * progress, messages and results go out through it, and the stop request comes in.
 */
#include "partaccess/NtfsBootRecord.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "partaccess/LogTrace.h"
#include "partaccess/SectorDrive.h"

namespace kw::tessivar {

namespace {

constexpr uint32_t kMinPartitionSectors = 0x200000;  // 1 GiB
constexpr uint32_t kFastWindow = 20;
constexpr size_t kMaxPartialAnswers = 32;
constexpr uint32_t kIndexSize = 4096;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// The cast before the last shift keeps a top byte of 0x80 or more out of the sign bit of int.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

void Say(TMftScanThreadParams* job, const char* text) { PutText(job->oNotifyMsg, sizeof job->oNotifyMsg, text); }

bool StopAsked(const TMftScanThreadParams* job) {
  // atomic_ref binds only to a non-const object here, hence the cast; the byte is only read. The
  // atomic load makes the scan loop see a request set by another thread.
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(job->iUserRequestForStop)).load(std::memory_order_acquire) != 0;
}

// Puts the sector-end bytes of a record back from its update sequence; false when they do not match.
bool ApplyFixups(uint8_t* record, uint32_t size) {
  // The count includes the check value itself, so a 1024-byte record has 3: the check value and
  // one saved pair for each of the offsets 510 and 1022. Each sector end must hold the check value
  // before it is replaced, which exposes a record that was only partly written.
  const uint32_t usa = Le16(record + 4), count = Le16(record + 6);
  if (count == 0 || usa + 2 * count > size) return false;
  for (uint32_t i = 1; i < count; ++i) {
    const uint32_t end = i * 512;
    if (end > size) break;
    if (Le16(record + end - 2) != Le16(record + usa)) return false;
    memcpy(record + end - 2, record + usa + 2 * i, 2);
  }
  return true;
}

bool PowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// One copy of the $MFT record and the record behind it: the MFT and mirror clusters they name.
struct TMftAnswer {
  // In sectors from the partition start, while mft and mirror are cluster numbers.
  uint64_t sector;
  uint64_t mft;
  uint64_t mirror;
  uint32_t record_size;
};

// Reads the record of record_size bytes at sector s; false when unreadable or not a valid record.
bool ReadRecord(ISectorDrive* drive, uint64_t start, uint64_t s, uint32_t record_size, std::vector<uint8_t>& out) {
  out.assign(record_size, 0);
  return drive->ReadSectors(start + s, record_size / 512, out.data()) && ApplyFixups(out.data(), record_size);
}

// Cheap filter on the two sectors at hand, so that most positions cost no further read. The buffer
// must hold 1024 bytes; record_size is set only on success.
bool Candidate(int32_t depth, const uint8_t* two, uint32_t* record_size) {
  if (memcmp(two, "FILE", 4) != 0) return false;
  const uint32_t first = Le16(two + 20);
  // The flags must be exactly 1: a record in use that is not a directory.
  if (first % 8 != 0 || first <= 41 || Le16(two + 22) != 1) return false;
  const uint32_t size = Le32(two + 28);
  if (!PowerOfTwo(size) || size < 512 || size > 4096) return false;
  std::vector<uint8_t> copy(two, two + 1024);
  // Works on a copy to leave the scan buffer alone. Of a 2048 or 4096-byte record only the first
  // part is here, so its fixups wait until ReadRecord has the whole of it.
  if (size <= 1024 && !ApplyFixups(copy.data(), size)) return false;
  int64_t unused = 0;
  if (NtfsGetAttr(depth, copy.data(), std::min<uint32_t>(size, 1024), 0x30, "$MFT", &unused) != 1) return false;
  *record_size = size;
  return true;
}

}  // namespace

// Walks the attributes to the first one of the given type. Answers 1 when it is found and fits, 0
// when the end mark comes first, and 2 when the record is malformed or the attribute has another
// name or form. For 0x90 value gets the offset of the content inside the attribute, for 0x80 the
// cluster of the first run; value may be null.
int NtfsGetAttr(int32_t depth, const uint8_t* record, uint32_t size, uint32_t type, const char* name, int64_t* value) {
  if (size < 48 || memcmp(record, "FILE", 4) != 0) return 2;
  uint32_t off = Le16(record + 20);
  if (off % 8 != 0 || off < 42) return 2;
  for (;;) {
    if (off + 8 > size) return 2;
    const uint32_t t = Le32(record + off);
    if (t == 0xFFFFFFFF) return 0;
    const uint32_t len = Le32(record + off + 4);
    // A minimum of 24 makes every step advance, so the walk ends, and keeps the header fields read
    // below inside the attribute; the last test keeps it inside the record.
    if (len % 8 != 0 || len < 24 || len > size - off) return 2;
    const uint8_t* a = record + off;
    if (t == type) {
      const bool resident = a[8] == 0;
      if (type == 0x60) return 1;
      if (resident && (type == 0x30 || type == 0x90)) {
        const uint32_t voff = Le16(a + 20), vlen = Le32(a + 16);
        if (voff > len || vlen > len - voff) return 2;
        if (type == 0x90) {
          if (value) *value = voff;
          return 1;
        }
        // A file name value has 66 fixed bytes, with the length in characters at byte 64, then two
        // bytes per character: "$MFT" needs 66 + 8 = 74.
        if (vlen < 66) return 2;
        const uint8_t* v = a + voff;
        const uint32_t n = v[64];
        if (66 + 2 * n > vlen) return 2;
        const size_t want = strlen(name);
        if (n != want) return 2;
        for (uint32_t i = 0; i < n; ++i)
          if (v[66 + 2 * i] != uint8_t(name[i]) || v[67 + 2 * i] != 0) return 2;
        return 1;
      }
      if (!resident && type == 0x80) {
        if (len < 34) return 2;
        const uint32_t runs = Le16(a + 32);
        if (runs >= len) return 2;
        // The low half of the run's first byte gives the size of the length field, the high half
        // that of the offset. The bytes 31 40 00 00 0C mean one length byte (0x40) and three
        // offset bytes, 0x0C0000, so the run starts at cluster 786432.
        const uint8_t h = a[runs];
        const uint32_t lenBytes = h & 0x0F, offBytes = h >> 4;
        if (lenBytes == 0 || offBytes == 0 || offBytes > 8 || runs + 1 + lenBytes + offBytes > len) return 2;
        const uint8_t* o = a + runs + 1 + lenBytes;
        uint64_t lcn = 0;
        for (uint32_t i = 0; i < offBytes; ++i) lcn |= uint64_t(o[i]) << (8 * i);
        // The run offset is signed.
        if (offBytes < 8 && (o[offBytes - 1] & 0x80)) lcn |= ~uint64_t(0) << (8 * offBytes);
        if (value) *value = int64_t(lcn);
        return 1;
      }
      LogPrintf(depth, "NtfsGetAttr: attribute 0x%x of an unexpected form\n", type);
      return 2;
    }
    off += len;
  }
}

// Scans the sectors from first up to, but not including, last, counted from the partition start.
// The output values are written only with kMftFound; work must hold two sectors.
int FindMftInfo(int32_t depth, TMftScanThreadParams* job, ISectorDrive* drive, uint8_t* work, uint64_t first,
                uint64_t last, uint32_t* spc, uint64_t* mft_lcn, uint64_t* mirror_lcn, uint32_t* record_size) {
  static ExceptionInfo info{"FindMftInfo", __LINE__};
  return RunFramed(info, kMftException, [&] {
    const uint64_t start = job->iStartOffset;
    job->iMaxPos = uint32_t(last - first);
    job->iCurrPos = 0;
    std::vector<TMftAnswer> partial;
    std::vector<uint8_t> record;
    for (uint64_t s = first; s < last; ++s) {
      if (StopAsked(job)) {
        Say(job, "The Scan process is terminated User Request");
        return kMftStopped;
      }
      ++job->iCurrPos;
      // An unreadable place is skipped rather than ending the scan, since the other copy may still
      // be intact.
      if (!drive->ReadSectors(start + s, 2, work)) continue;
      uint32_t size = 0;
      if (!Candidate(depth, work, &size)) continue;
      int64_t mft = 0, mirror = 0;
      if (!ReadRecord(drive, start, s, size, record) ||
          NtfsGetAttr(depth, record.data(), size, 0x80, "", &mft) != 1 || mft <= 0)
        continue;
      // Record 1, $MFTMirr, follows the $MFT record in both copies.
      if (!ReadRecord(drive, start, s + size / 512, size, record) ||
          NtfsGetAttr(depth, record.data(), size, 0x30, "$MFTMirr", nullptr) != 1 ||
          NtfsGetAttr(depth, record.data(), size, 0x80, "", &mirror) != 1 || mirror <= 0)
        continue;
      LogPrintf(depth, "FindMftInfo: $MFT record at sector %lu: MFT cluster %ld, mirror cluster %ld\n",
                (unsigned long)s, long(mft), long(mirror));
      // The record found may be the original or the mirror copy, so its sector is tried against
      // both clusters. Sector 6291456 with MFT cluster 786432 gives 8 sectors per cluster; sector
      // 16 with mirror cluster 2 gives 8 too. A quotient that is no power of two or is above 128
      // is no cluster size.
      for (const uint64_t lcn : {uint64_t(mft), uint64_t(mirror)}) {
        if (s % lcn != 0 || !PowerOfTwo(s / lcn) || s / lcn > 128) continue;
        *spc = uint32_t(s / lcn);
        *mft_lcn = uint64_t(mft);
        *mirror_lcn = uint64_t(mirror);
        *record_size = size;
        Say(job, "The Parameters of File System are found");
        return kMftFound;
      }
      if (partial.size() < kMaxPartialAnswers) partial.push_back({s, uint64_t(mft), uint64_t(mirror), size});
    }
    // Copies that lie where no cluster size puts them: two of them still tell the cluster size, and
    // then that the partition does not start where it was said to.
    for (size_t i = 0; i < partial.size(); ++i)
      for (size_t j = i + 1; j < partial.size(); ++j) {
        const TMftAnswer& a = partial[i];
        const TMftAnswer& b = partial[j];
        // Both records must name the same clusters. Skipping a mirror at or before the MFT also
        // keeps dl above zero for the division.
        if (a.mft != b.mft || a.mirror != b.mirror || a.mirror <= a.mft) continue;
        // Sectors were added in rising order, so d is positive. With clusters 4 and 1004 and
        // records at sectors 95 and 8095, 8000 / 1000 gives 8 sectors per cluster, yet cluster 4
        // would belong at sector 32: the start is off by 63.
        const uint64_t d = b.sector - a.sector, dl = a.mirror - a.mft;
        if (d % dl == 0 && PowerOfTwo(d / dl) && d / dl <= 128) {
          Say(job, "An inconsistence between Partition information and File System is found. The Recovery process is "
                   "terminated.");
          return kMftInconsistent;
        }
      }
    Say(job, "The First Cluster of MFT not found. The Recovery process is stopped.");
    return kMftNotFound;
  });
}

bool BuildNtfsBootSector(uint8_t* b, uint32_t cluster_size, uint32_t sectors_per_track, uint32_t heads,
                         uint64_t partition_start, uint64_t partition_sectors, uint64_t mft_lcn, uint64_t mirror_lcn,
                         uint32_t record_size, uint32_t index_size) {
  // The hidden-sectors field is 32-bit: past it no boot sector is built, as mkntfs refuses one.
  if (cluster_size < 512 || partition_start > UINT32_MAX) return false;
  memset(b, 0, 512);
  const uint8_t jump[3] = {0xEB, 0x52, 0x90};
  memcpy(b, jump, 3);
  memcpy(b + 3, "NTFS    ", 8);
  Put16(b + 11, 512);
  b[13] = uint8_t(cluster_size / 512);
  b[21] = 0xF8;
  Put16(b + 24, sectors_per_track);
  Put16(b + 26, heads);
  Put32(b + 28, uint32_t(partition_start));
  Put32(b + 36, 0x00800080);  // drive number and extended boot signature as formatters write them
  // One sector less than the partition has, because NTFS leaves the last one out of the volume for
  // the backup boot sector.
  Put64(b + 40, partition_sectors - 1);
  Put64(b + 48, mft_lcn);
  Put64(b + 56, mirror_lcn);
  auto perCluster = [&](uint32_t size) {
    // Sizes of a cluster or more are stored as a cluster count, smaller ones as a negative power
    // of two: with 4096-byte clusters an index of 4096 gives 1, and a record of 1024 gives -10,
    // stored as 0xF6.
    if (size >= cluster_size) return uint8_t(size / cluster_size);
    int log = 0;
    while ((1u << log) < size) ++log;
    return uint8_t(-log);
  };
  b[64] = perCluster(record_size);
  b[68] = perCluster(index_size);
  b[510] = 0x55;
  b[511] = 0xAA;
  return true;
}

bool RebuildNtfsBootSector(int32_t depth, TMftScanThreadParams* job, ISectorDrive* drive, uint8_t* sector) {
  const uint64_t length = job->iPartitionLength;
  std::vector<uint8_t> work(2 * 512);
  uint32_t spc = 0, recordSize = 0;
  uint64_t mft = 0, mirror = 0;
  Say(job, "Discovering the parameters of File System. The Fast Mode...");
  // Formatters such as mkntfs place the mirror in the middle of the volume, so 40 sectors there
  // often suffice. The length must be at least 40 or the lower bound wraps; the recovery process
  // lets only 0x200000 sectors or more through.
  int r = FindMftInfo(depth, job, drive, work.data(), length / 2 - kFastWindow, length / 2 + kFastWindow, &spc, &mft,
                      &mirror, &recordSize);
  // A user's stop must not start the long scan; all other failures do, an inconsistency seen in
  // the small window included. It begins at sector 1, as sector 0 is the boot sector's place.
  if (r != kMftFound && r != kMftStopped) {
    Say(job, "Discovering the parameters of File System. The Precision Mode...");
    r = FindMftInfo(depth, job, drive, work.data(), 1, length, &spc, &mft, &mirror, &recordSize);
  }
  if (r != kMftFound) return false;
  job->iMftLcn = int64_t(mft);
  job->iMftMirrorLcn = int64_t(mirror);
  job->iSectorsPerCluster = spc;
  job->iMftRecordSize = recordSize;
  // LastHead is the highest head number, while the boot sector stores how many there are.
  return BuildNtfsBootSector(sector, spc * 512, uint32_t(drive->SectorsPerTrack()), uint32_t(drive->LastHead() + 1),
                             job->iStartOffset, length, mft, mirror, recordSize, kIndexSize);
}

uint32_t NtfsBootRecordRecoveryProcess(TMftScanThreadParams* job, ISectorDrive* drive) {
  static ExceptionInfo info{"NtfsBootRecordRecoveryThread", __LINE__};
  if (job == nullptr) return 0;
  return RunFramed(info, 0u, [&]() -> uint32_t {
    int32_t depth = 1;
    CallTracer scope(&depth, "NtfsBootRecordRecoveryThread");
    job->iIsThreadActive = 1;
    Say(job, "Initializing...");
    if (drive == nullptr) {
      job->iErrorCode = 1;
      Say(job, "General Error: 0xA50063");
      job->iIsThreadActive = 0;
      return 0;
    }
    if (job->iPartitionLength < kMinPartitionSectors) {
      job->iErrorCode = 3;
      Say(job, "Partition is too small. The recovering process is stopped.");
      job->iIsThreadActive = 0;
      return 0;
    }
    // The sector stays local; what the job's owner receives are the parameters that
    // RebuildNtfsBootSector stored in the job.
    uint8_t sector[512];
    if (!RebuildNtfsBootSector(depth, job, drive, sector)) return 0;
    Say(job, "MFT Information is found");
    job->iIsThreadActive = 0;
    return 1;
  });
}

uint32_t NtfsBootRecordRecoveryThread(TMftScanThreadParams* job) {
  if (job == nullptr) return 0;
  std::string why;
  std::unique_ptr<ISectorDrive> drive = OpenRowDrive(int32_t(job->iDriveId), false, why);
  if (!drive) LogPrintf(1, "NtfsBootRecordRecoveryThread: %s \r\n", why.c_str());
  // A failed open is passed on as null, so that the recovery process records the error in the job.
  return NtfsBootRecordRecoveryProcess(job, drive.get());
}

}  // namespace kw::tessivar
