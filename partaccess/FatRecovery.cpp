/*
 * Rebuilds a lost FAT boot sector in memory as a single background job and reports through the
 * caller's record. The starter ends the previous job, opens the disk, decodes the chosen partition
 * and hands both to a new thread. That thread looks for the FAT copies, falls back to the
 * directories when they do not tell enough, then settles the root directory and cluster size and
 * builds the sector. A stop can come from the caller's record or from the library's own flag. The
 * job pointer and the kept buffers are module state, each under its own lock.
 */
#include "partaccess/FatRecovery.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "partaccess/BootRecord.h"
#include "partaccess/DiskList.h"
#include "partaccess/DiskObject.h"
#include "partaccess/DriveAccess.h"
#include "partaccess/FatBootSector.h"
#include "partaccess/FatDirAnalysis.h"
#include "partaccess/FatTableSearch.h"
#include "partaccess/LogTrace.h"
#include "partaccess/PcPartition.h"
#include "partaccess/SectorDrive.h"

namespace kw::tessivar {

disk_record* g_pFatRecoveryDisk = nullptr;
partition_record* g_pFatRecoveryPartition = nullptr;

namespace {

constexpr int32_t kFatDepth = 3;
constexpr uint32_t kTextSize = 128;
constexpr uint32_t kPartitionSlots = 32;
constexpr uint64_t kFat32OnlyAbove = 2148532224ull;  // 2049 MiB
// Partitions from this size up to kFat32OnlyAbove are tested for FAT16 and FAT32, smaller ones for
// FAT12 and FAT16.
constexpr uint64_t kFat16From = 16823296ull;

enum TColor : uint32_t { kColorAttention = 1, kColorFailed = 2, kColorDone = 3 };

// The record's fields are plain integers shared between threads, so they are accessed through
// atomic_ref, which needs a non-const object; hence the cast. The acquire here pairs with the
// release in Store: whoever sees the new value also sees the text written before it.
uint32_t Load(const uint32_t& f) { return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(f)).load(std::memory_order_acquire); }
void Store(uint32_t& f, uint32_t v) { std::atomic_ref<uint32_t>(f).store(v, std::memory_order_release); }

// One job: its thread, the library's own stop request (unload or a newer start) and its end.
struct TFatJob {
  std::thread oThread;
  std::atomic<bool> bStop{false};
  std::mutex oLock;
  std::condition_variable oEnded;
  // Guarded by oLock. As the wait's predicate it also covers a job that ended before anyone began
  // to wait, when the notification has already passed.
  bool bEnded = false;
};

// Module state on the heap, freed by the unload, not by a static destructor (a job may still run then).
std::mutex g_oJobLock;
// Guarded by g_oJobLock; null when no job is held.
TFatJob* g_pJob = nullptr;
// The buffers the last built boot sector left in its record: freed when the next job starts.
std::mutex g_oBufferLock;
uint8_t* g_pOwnedOriginal = nullptr;
uint8_t* g_pOwnedRebuilt = nullptr;

// Takes ownership of the new pair and frees the one held before, so pointers handed out for an
// earlier job are dead after this call.
void KeepBuffers(uint8_t* original, uint8_t* rebuilt) {
  std::lock_guard<std::mutex> g(g_oBufferLock);
  FreeFatBootBuffer(g_pOwnedOriginal);
  FreeFatBootBuffer(g_pOwnedRebuilt);
  g_pOwnedOriginal = original;
  g_pOwnedRebuilt = rebuilt;
}

void ReleaseKeptBuffers() { KeepBuffers(nullptr, nullptr); }

// Asks the current job to stop and waits for it; true when none is left running.
bool EndPreviousJob(unsigned wait_ms) {
  // The lock is held through the whole wait, so a second start or an unload queues up behind it.
  // RecoveryThread does not take this lock and can therefore finish meanwhile.
  std::lock_guard<std::mutex> g(g_oJobLock);
  if (!g_pJob) return true;
  g_pJob->bStop.store(true, std::memory_order_release);
  {
    std::unique_lock<std::mutex> l(g_pJob->oLock);
    // On a timeout the job stays registered with its stop flag set, so a later call waits for the
    // same job again.
    if (!g_pJob->oEnded.wait_for(l, std::chrono::milliseconds(wait_ms), [&] { return g_pJob->bEnded; })) return false;
  }
  // bEnded is set while the thread still holds oLock. Joining lets it release the lock and return
  // before the mutex is destroyed with the job.
  if (g_pJob->oThread.joinable()) g_pJob->oThread.join();
  delete g_pJob;
  g_pJob = nullptr;
  return true;
}

// Writes one step's text and colour into the caller's record. Callers return the result of End,
// Fail or Cancel directly, which makes 0 the job's result.
class TStepWriter {
 public:
  TStepWriter(TFatRecoveryThreadState* p, const std::atomic<bool>* extra) : m_p(p), m_extra(extra) {}

  char* Text(int step) {
    switch (step) {
      case 1: return m_p->oMsgStep1;
      case 2: return m_p->oMsgStep2;
      case 3: return m_p->oMsgStep3;
      default: return m_p->oMsgStep4;
    }
  }
  uint32_t& Color(int step) {
    switch (step) {
      case 1: return m_p->iStep1Color;
      case 2: return m_p->iStep2Color;
      case 3: return m_p->iStep3Color;
      default: return m_p->iStep4Color;
    }
  }
  void Say(int step, const char* text) { PutText(Text(step), kTextSize, text); }
  void Say(int step, const char* text, uint32_t color) {
    Say(step, text);
    Store(Color(step), color);
  }
  bool StopRequested() const {
    return Load(m_p->iRequestForStop) != 0 || (m_extra && m_extra->load(std::memory_order_acquire));
  }
  // An ending: the step's text, the trace line and the colour, then the completion code.
  int End(int step, const char* text, uint32_t color, uint32_t done, const char* trace) {
    Say(step, text);
    LogPrintf(kFatDepth, "%s", trace);
    Store(Color(step), color);
    // Stored last: a caller that polls this code with acquire finds the final text and colour
    // already in place.
    Store(m_p->iRecoveryDone, done);
    return 0;
  }
  int Fail(int step, const char* text, uint32_t color) {
    const std::string trace = std::string(text) + "\r\n";
    return End(step, text, color, kFatRecoveryFailed, trace.c_str());
  }
  int Cancel(int step) {
    return End(step, "Canceled", kColorFailed, kFatRecoveryCancelled, "Error: Request for Stop is detected\r\n");
  }

 private:
  TFatRecoveryThreadState* m_p;
  const std::atomic<bool>* m_extra;
};

const char* KindName(uint32_t kind) { return kind == kFat12 ? "FAT12" : kind == kFat16 ? "FAT16" : "FAT32"; }

// The job's thread: runs the process, then closes the disk and frees what the starter built.
void RecoveryThread(TFatRecoveryThreadState* p, disk_list_node* list, partition_record* partition, TFatJob* job) {
  static ExceptionInfo info{"FatBootRecordRecoveryThread", __LINE__};
  // The scans get only the pointer to the record's stop field. Registering the job's flag for this
  // thread lets FatStopRequested see the library's stop as well.
  SetFatThreadStop(&job->bStop);
  RunFramed(info, 0, [&] {
    int32_t depth = 1;
    CallTracer scope(&depth, "FatBootRecordRecoveryThread");
    return FatBootRecordRecoveryProcess(depth, p, list->disk, partition, &job->bStop);
  });
  SetFatThreadStop(nullptr);
  // Only one job runs at a time: a new one starts after this one has ended.
  g_pFatRecoveryDisk = nullptr;
  g_pFatRecoveryPartition = nullptr;
  delete_list_disk(kFatDepth, list);
  delete partition;
  // The end is announced only after the disk and partition are released, so a waiting starter does
  // not reopen the drive while this job still holds it.
  std::lock_guard<std::mutex> l(job->oLock);
  job->bEnded = true;
  job->oEnded.notify_all();
}

}  // namespace

uint64_t FatSearchLimit(uint64_t size, uint32_t ss, bool fat32) {
  // In 64 bits: the FAT32 product passes 4 GiB for partitions of 512 GiB and more.
  uint64_t room;
  // One 4-byte entry per sector, the largest table possible with one sector per cluster. 4 GiB
  // with 512-byte sectors gives 8388608 * 4 = 32 MiB, plus the 64 sectors added below.
  if (fat32) {
    room = size / ss * 4;
  } else {
    // Doubles the cluster until at most 65536 clusters remain, then takes 2 bytes for each. For 1
    // GiB and 512-byte sectors it stops at 16384, so room is 131072 and the limit 163840 bytes.
    uint64_t c = ss;
    while (size / c > 65536) c *= 2;
    room = size / c * 2;
  }
  room -= room % ss;
  return uint64_t(64) * ss + room;
}

void FatRecoveryKeptBuffers(uint8_t** original, uint8_t** rebuilt) {
  // Under the lock both pointers come from the same job. They remain owned by the module.
  std::lock_guard<std::mutex> g(g_oBufferLock);
  *original = g_pOwnedOriginal;
  *rebuilt = g_pOwnedRebuilt;
}

void FreeFatRecoveryBuffers(TFatRecoveryThreadState* p) {
  FreeFatBootBuffer(p->pOrgBootContent);
  FreeFatBootBuffer(p->pNewBootContent);
  p->pOrgBootContent = nullptr;
  p->pNewBootContent = nullptr;
}

int FatBootRecoveryStep1(int32_t depth, const char* device, disk_list_node** list) {
  // The job never writes: the drive is opened read-only, so a write-protected device can be analysed too.
  *list = OpenDriveEx(depth, *list, device, 1, &i386_arch, kFatRecoveryAccessMode);
  return 1;
}

// The record is allocated before the slot is checked, so *partition can be set although 0 is
// returned; the caller owns it either way.
int FatBootRecoveryStep2(int32_t depth, TFatRecoveryThreadState* p, uint32_t slot, partition_record** partition) {
  if (p == nullptr) return 0;
  *partition = alloc_partition(&i386_arch);
  const auto& found = FoundPartitionsList();
  if (slot >= found.size()) return 0;
  pc_partition_entry entry;
  // The entry is copied byte by byte between two separately declared types, which holds only while
  // their sizes agree.
  static_assert(sizeof entry == sizeof found[slot]);
  memcpy(&entry, &found[slot], sizeof entry);
  // Reads the module's disk pointer, so the starter must set g_pFatRecoveryDisk before it calls
  // this step.
  i386_entry2partition(depth, g_pFatRecoveryDisk, 0, *partition, &entry, STATUS_PRIM_BOOT, 1, 0, 0);
  return (*partition)->errcode == BAD_NOERR ? 1 : 0;
}

int FatBootRecordRecoveryProcess(int32_t depth, TFatRecoveryThreadState* p, disk_record* disk,
                                 const partition_record* partition, const std::atomic<bool>* extra_stop) {
  TStepWriter w(p, extra_stop);
  const uint32_t* stop = &p->iRequestForStop;
  // The starter polls this flag to learn that the thread is running, so it is raised before any
  // disk work.
  Store(p->iIsThreadActive, 1);
  const uint32_t ss = disk->sector_size ? disk->sector_size : 512;
  const uint64_t size = partition->part_size;
  const uint64_t sectors = size / ss;

  // The size narrows the FAT types to test: 10 MiB leaves FAT12 and FAT16, 1 GiB leaves FAT16 and
  // FAT32, 4 GiB only FAT32.
  int p12 = 0, p16 = 0, p32 = 0;
  if (size > kFat32OnlyAbove) {
    p32 = 1;
  } else if (size >= kFat16From) {
    p32 = p16 = 1;
  } else {
    p16 = p12 = 1;
  }
  // When FAT32 is among the candidates its larger limit is used, which also covers a FAT16 table.
  const uint64_t limit = FatSearchLimit(size, ss, p32 != 0);
  LogPrintf(depth, "Maximal Offset to search FAT for: %d \r\n", int32_t(limit / 512));

  // Step 1: the FAT copies.
  uint32_t fats = 2, reserved = 0, fatLength = 0;
  w.Say(1, "Starting... ");
  // The search only logs the number of copies, so fats stays 2 for all the arithmetic below.
  uint32_t kind = Fat_FindFatPositions(kFatDepth, disk, &reserved, &fatLength, partition, limit, p12, p16, p32, 1,
                                       &fats, stop, w.Text(1), kTextSize);
  LogPrintf(depth, "FAT Find Result : Reserved: %d, Fat length: %d, Fat Cnt: %d\r\n", int32_t(reserved),
            int32_t(fatLength), int32_t(fats));
  // A type alone is not enough. A lone FAT32 table, for instance, comes back with length 0 and
  // sends the job to the directory search in step 2.
  const bool found = kind >= kFat12 && kind <= kFat32 && fatLength != 0 && reserved != 0;
  if (found)
    w.Say(1, "Done", kColorDone);
  else
    w.Say(1, "Recovery is required.", kColorAttention);
  if (w.StopRequested()) return w.Cancel(1);

  // Step 2: cluster size and data start from the directories, when the FATs did not tell.
  uint32_t spc2 = 0, rootEntries2 = 0;
  if (found) {
    w.Say(2, "Not required", kColorDone);
  } else {
    w.Say(2, "Starting...");
    uint64_t dataStart = 0;
    const int ok = Fat_FindSectorsPerCluster(kFatDepth, disk, partition, 1, &spc2, &dataStart, stop, w.Text(2),
                                             kTextSize);
    if (w.StopRequested()) return w.Cancel(2);
    if (!ok) return w.Fail(2, "Error: Cannot detect the size of cluster.", kColorFailed);
    // Both tests protect the next line: a zero spc2 would divide by zero, and a data start beyond
    // the partition would wrap the subtraction.
    if (spc2 == 0 || dataStart >= sectors) return w.Fail(2, "Error: The found size of cluster is wrong.", kColorFailed);
    kind = Fat_TypeFromClusterCount((sectors - dataStart) / spc2);
    if (kind == kFat12 || kind == kFat16) {
      reserved = 1;
      // The sector before the data start is the last one of the root directory, and the count runs
      // backwards from it.
      rootEntries2 = Fat_FindDirEntries(kFatDepth, disk, partition, dataStart - 1, stop);
      if (rootEntries2 != 512) return w.Fail(2, "Error: The Root Directory isn't located correctly.", kColorFailed);
      // With one reserved sector and 512 entries in 32 sectors, the rest is shared by the two
      // FATs: a data start of 545 gives (545 - 1 - 32) / 2 = 256 sectors each.
      fatLength = uint32_t((dataStart - reserved - ((rootEntries2 - 1) / 16 + 1)) / fats);
    } else {
      // Two equal FATs fill an even number of sectors, so the data start has the parity of the
      // reserved count. A start of 2081 is odd: 33 reserved and (2081 - 33) / 2 = 1024 sectors per
      // FAT.
      reserved = (dataStart & 1) ? 33 : 32;
      fatLength = dataStart > reserved ? uint32_t((dataStart - reserved) / fats) : 0;
    }
    w.Say(2, "Done", kColorDone);
  }

  if (kind == kFatNone || fatLength <= 1)
    return w.End(4, "There is no FAT info on the drive.", kColorFailed, kFatRecoveryFailed,
                 "Error: The FAT isn't found on the drive.");

  // Step 3: root directory and cluster size.
  w.Say(3, "Starting...");
  LogPrintf(depth, "FAT Test with: Reserved: %d, Fat length: %d, Fat Cnt: %d\r\n", int32_t(reserved),
            int32_t(fatLength), int32_t(fats));
  if (w.StopRequested()) return w.Cancel(3);
  // For FAT32 this is already the data start. For FAT12 and FAT16 it is where the root directory
  // begins, and the directory's sectors are added below. The product is formed in 64 bits so it
  // cannot overflow.
  uint64_t dataStart = uint64_t(reserved) + uint64_t(fats) * fatLength;
  uint32_t rootEntries = 0, rootCluster = 0;
  if (kind != kFat32) {
    w.Say(3, "Dir analyzing...");
    LogPrintf(depth, "Dir analyzing\r\n");
    rootEntries = Fat_AnalyseDirEntries1(kFatDepth, disk, partition, dataStart, stop);
    rootEntries = Fat_AnalyseDirEntries2(kFatDepth, disk, partition, reserved, fatLength, rootEntries, kind, fats, stop);
    if (rootEntries == 0 && rootEntries2 > 0) fatLength = 0;
    const uint32_t per = ss / 32;
    // Rounds up to whole sectors: with 16 entries per sector, both 500 and 512 entries take 32
    // sectors.
    dataStart += (rootEntries + per - 1) / per;
  }
  if (w.StopRequested()) return w.Cancel(3);
  if (dataStart >= sectors)
    return w.End(3, "Error: The partition size isn't matched. Cannot continue.", kColorAttention, kFatRecoveryFailed,
                 "Error: The partition size isn't matched. Cannot continue.");
  const uint64_t dataSize = sectors - dataStart;
  w.Say(3, "Analyzing the sectors per cluster...");
  LogPrintf(depth, "Analyzing the sectors per cluster\r\n");
  uint32_t spc = calcul_sectors_per_cluster(kFatDepth, kind, dataSize, fatLength, ss);
  // Falls back to the size found in step 2. If that step was not required, spc2 is still 0 and the
  // job ends with the error below.
  if (spc == 0 || spc > 128) spc = spc2;
  // A cluster must be a power of two of at most 128 sectors: 8 & 7 is 0 and passes, 24 & 23 is 16
  // and is rejected.
  if (spc != 0 && (spc > 128 || (spc & (spc - 1)) != 0)) {
    LogPrintf(depth, "Error: Wrong Sectors per Cluster found. (%d) Zero size is assigned\r\n", int32_t(spc));
    spc = 0;
  }
  if (spc == 0)
    return w.End(3, "Error: Wrong sectors per cluster. Cannot continue.", kColorAttention, kFatRecoveryFailed,
                 "Error: Wrong sectors per cluster.");
  if (kind == kFat32) {
    if (w.StopRequested()) return w.Cancel(3);
    // Cluster numbers start at 2, so the cap keeps the count plus 2 within 32 bits.
    const uint32_t clusters = uint32_t(std::min<uint64_t>(dataSize / spc, UINT32_MAX - 2));
    w.Say(3, "Analyzing the FAT table...");
    uint32_t firstFree = 0, freeCount = 0;
    Fat32_FreeInfo(kFatDepth, disk, partition, reserved, clusters, &firstFree, &freeCount, stop, w.Text(3), kTextSize);
    w.Say(3, "Analyzing the Root directory...");
    rootCluster = Fat32_FindRootCluster(kFatDepth, disk, partition, spc, clusters, reserved, fatLength, firstFree,
                                        fats, stop, w.Text(3), kTextSize);
    // A scan ended by a stop request is a cancellation, not a missing root.
    if (rootCluster == 0 && w.StopRequested()) return w.Cancel(3);
    if (rootCluster == 0)
      return w.End(3, "Error: Can't locate the Root Directory. Cannot continue.", kColorAttention,
                   kFatRecoveryFailed, "Error: Can't locate the Root Directory.");
  }
  // The last stop check in this function; a request that comes later no longer cancels the job
  // here.
  if (w.StopRequested()) return w.Cancel(3);
  w.Say(3, "Done", kColorDone);

  // Step 4: the boot sector.
  w.Say(4, "Starting...");
  uint8_t* original = nullptr;
  uint8_t* rebuilt = nullptr;
  uint32_t bytes = 0;
  if (!CreateFatBootSectorEx(kFatDepth, disk, partition, reserved, rootEntries, rootCluster, spc, fatLength, kind,
                             fats, &original, &rebuilt, &bytes)) {
    FreeFatBootBuffer(original);
    FreeFatBootBuffer(rebuilt);
    p->pOrgBootContent = nullptr;
    p->pNewBootContent = nullptr;
    return w.End(4, "Error: Internal Error 0x5655.", kColorAttention, kFatRecoveryFailed,
                 "Error: CreateFatBootSectorEx failed.");
  }
  // The module takes ownership before the record gets the pointers. The record only borrows them,
  // until the next start or the unload.
  KeepBuffers(original, rebuilt);
  p->pOrgBootContent = original;
  p->pNewBootContent = rebuilt;
  p->iAllocSize = bytes;
  char text[kTextSize];
  snprintf(text, sizeof text, "The boot block for the %s is created", KindName(kind));
  w.Say(4, text, kColorDone);
  // These values overlap with the iRecoveryDone codes but are a separate set: 100 to 102 name the
  // FAT type here.
  Store(p->iFsType, kind == kFat12 ? 100 : kind == kFat16 ? 101 : 102);
  LogPrintf(depth, "The FAT Boot Block is created.");
  // Published last, so a caller that sees this code also finds the buffers, their size and the
  // type filled in.
  Store(p->iRecoveryDone, kFatRecoveryBuilt);
  return 1;
}

int32_t FatRecoverBootRecordStart(TFatRecoveryThreadState* p) {
  int32_t depth = 0;
  if (p == nullptr) {
    LogPrintf(depth, "Error: Wrong Input parameter\r\n");
    return 0;
  }
  if (uint64_t(p->iDriveId) >= DriveCount()) {
    Store(p->iRecoveryDone, kFatRecoveryFailed);
    LogPrintf(depth, "Error: Bad DriveId\r\n");
    return 0;
  }
  // Shared ending for a slot number out of range and for a slot that the drive's list does not
  // mark as valid.
  auto refuseSlot = [&] {
    PutText(p->oMsgStep1, kTextSize, "Error: Internal: 0x2073");
    Store(p->iStep1Color, kColorFailed);
    Store(p->iRecoveryDone, kFatRecoveryFailed);
    LogPrintf(depth, "Error: Wrong PartitionID\r\n");
    return 0;
  };
  // The partition list has 32 slots.
  if (p->iPartitionId >= kPartitionSlots) return refuseSlot();

  // A job still running ends first; the buffers of the last one are freed.
  if (!EndPreviousJob(4000)) {
    PutText(p->oMsgStep1, kTextSize, "Error: Cannot get an access to the drive");
    Store(p->iStep1Color, kColorFailed);
    Store(p->iRecoveryDone, kFatRecoveryFailed);
    LogPrintf(depth, "Error: the previous recovery job does not end\r\n");
    return 0;
  }
  // Only after the previous job has ended, since until then it could still replace the kept pair.
  ReleaseKeptBuffers();

  const tag_localdriveinfo* row = DriveRow(p->iDriveId);
  g_pFatRecoveryDisk = nullptr;
  g_pFatRecoveryPartition = nullptr;
  disk_list_node* list = nullptr;
  FatBootRecoveryStep1(depth, row->oIntName, &list);
  if (list == nullptr) {
    PutText(p->oMsgStep1, kTextSize, "Error: Cannot get an access to the drive");
    Store(p->iStep1Color, kColorFailed);
    Store(p->iRecoveryDone, kFatRecoveryFailed);
    LogPrintf(depth, "Error: Cannot get an access to the drive\r\n");
    return 0;
  }
  g_pFatRecoveryDisk = list->disk;

  // Zeroed first, so if the drive cannot be opened no slot is valid and the request is refused
  // below. The inner block closes this second drive handle before the job starts.
  TPartitionsList slots{};
  {
    std::string why;
    std::unique_ptr<ISectorDrive> drive = OpenRowDrive(int32_t(p->iDriveId), false, why);
    if (drive)
      ListPartitions(*drive, slots);
    else
      LogPrintf(depth, "%s \r\n", why.c_str());
  }
  if (slots.iIsDataValid[p->iPartitionId] != 1) {
    delete_list_disk(depth, list);
    g_pFatRecoveryDisk = nullptr;
    return refuseSlot();
  }
  partition_record* partition = nullptr;
  FatBootRecoveryStep2(depth, p, p->iPartitionId, &partition);
  g_pFatRecoveryPartition = partition;

  {
    std::lock_guard<std::mutex> g(g_oJobLock);
    g_pJob = new TFatJob;
    try {
      // Once the thread exists it owns list and partition and deletes both, so the starter must
      // not touch them afterwards.
      g_pJob->oThread = std::thread(RecoveryThread, p, list, partition, g_pJob);
    } catch (const std::system_error&) {
      // The thread was not created, so nobody took over the disk and partition and they are
      // released here.
      delete g_pJob;
      g_pJob = nullptr;
      delete_list_disk(depth, list);
      delete partition;
      g_pFatRecoveryDisk = nullptr;
      g_pFatRecoveryPartition = nullptr;
      PutText(p->oMsgStep1, kTextSize, "Error: Cannot start the recovery thread.");
      Store(p->iStep1Color, kColorFailed);
      Store(p->iRecoveryDone, kFatRecoveryFailed);
      return 0;
    }
  }
  // Waits up to one second for a sign of life. The completion code is tested too, because a short
  // job may already be over.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (Load(p->iIsThreadActive) != 0 || Load(p->iRecoveryDone) != 0) break;
  }
  return 0;
}

bool StopFatRecovery(unsigned wait_ms) {
  if (!EndPreviousJob(wait_ms)) {
    // The job goes on with what it uses; its thread is let go.
    std::lock_guard<std::mutex> g(g_oJobLock);
    // The job object is deliberately not deleted, because the detached thread still uses its stop
    // flag, mutex and condition variable. The kept buffers are not released on this path either.
    if (g_pJob && g_pJob->oThread.joinable()) g_pJob->oThread.detach();
    g_pJob = nullptr;
    return false;
  }
  ReleaseKeptBuffers();
  return true;
}

}  // namespace kw::tessivar
