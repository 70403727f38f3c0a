// FAT boot-record recovery job: finds the FATs, the cluster size and the root directory of a FAT volume
// whose boot sector is lost and builds a new boot sector in memory. It reports only through the caller's
// record and never writes to the disk.
#pragma once

#include <atomic>
#include <cstdint>

#include "partaccess/TessivarExports.h"

namespace kw::tessivar {

struct disk_record;
struct disk_list_node;
struct partition_record;

using ::TFatRecoveryThreadState;

// iRecoveryDone values.
constexpr uint32_t kFatRecoveryBuilt = 100;
constexpr uint32_t kFatRecoveryFailed = 101;
constexpr uint32_t kFatRecoveryCancelled = 102;

// Access mode the job opens its drive with: that of the disk layer's job open, without the write bit.
constexpr uint32_t kFatRecoveryAccessMode = 0x16 & ~2u;

// Drive and partition of the job being started.
extern disk_record* g_pFatRecoveryDisk;
extern partition_record* g_pFatRecoveryPartition;

// The starter behind the export: checks the record, opens the drive read-only, decodes the chosen slot of
// the drive's partition list and starts the worker. Always 0.
int32_t FatRecoverBootRecordStart(TFatRecoveryThreadState* p);

// Opens the device as a disk object into *list (left null when it cannot be opened). 1.
int FatBootRecoveryStep1(int32_t depth, const char* device, disk_list_node** list);
// Decodes slot of the found-partitions list into a new partition record (*partition). 1, or 0 for a null
// record, a slot that is not listed or an entry that does not decode cleanly.
int FatBootRecoveryStep2(int32_t depth, TFatRecoveryThreadState* p, uint32_t slot, partition_record** partition);

// The job itself on an opened disk and partition: 1 when a boot sector was built. Stops also when
// extra_stop is set. The buffers it leaves in the record are freed by the next start or the unload.
int FatBootRecordRecoveryProcess(int32_t depth, TFatRecoveryThreadState* p, disk_record* disk,
                                 const partition_record* partition, const std::atomic<bool>* extra_stop = nullptr);

// How far into a partition of size bytes the FAT search reads, in bytes.
uint64_t FatSearchLimit(uint64_t size, uint32_t ss, bool fat32);

// The buffers of the last built boot sector, which the library frees when the next job starts.
void FatRecoveryKeptBuffers(uint8_t** original, uint8_t** rebuilt);

// Frees the buffers a record got from a job (the record's pointers are cleared).
void FreeFatRecoveryBuffers(TFatRecoveryThreadState* p);

// The library's unload: asks a running job to stop, waits at most wait_ms; true when none runs.
bool StopFatRecovery(unsigned wait_ms);

}  // namespace kw::tessivar
