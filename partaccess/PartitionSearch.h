// The partition search job: a worker visits candidate sectors, runs the signature tests and reports
// through the caller's job record.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "partaccess/PartitionSignatures.h"
#include "partaccess/SectorDrive.h"

namespace kw::tessivar {

using ::TPartitionTable;
using ::TScanThreadParams;

// iErrorCode values.
constexpr uint32_t kScanErrorNone = 0;
constexpr uint32_t kScanErrorOpen = 1;
constexpr uint32_t kScanErrorRead = 2;

struct tag_search_pos {
  uint64_t iNext;
  uint64_t iStep;
};

// The candidate positions and the current sector of one search.
class TSearchPositions {
 public:
  TSearchPositions(uint64_t iSizeInSectors, uint64_t iLastHead, uint64_t iSectorsPerTrack);
  void InitTheSearchList(int32_t iDepth, int32_t iPrecision);
  // Moves the current sector to the next position; false when none is left inside the drive.
  bool PickNextSearchPosition();
  // Moves past a hit; false when no position is left after it.
  bool SkipFoundPartition(const TPartitionRawInfo& oHit);
  uint64_t Current() const { return m_iCurrent; }
  const std::vector<tag_search_pos>& Positions() const { return m_oPositions; }

 private:
  uint64_t ChsToLba(uint32_t c, int32_t h, int32_t s) const;
  uint64_t m_iSize, m_iLastHead, m_iSpt;
  uint64_t m_iCurrent = 0;
  std::vector<tag_search_pos> m_oPositions;
};

// One stage code the search set, and whether a pause followed it.
struct TSearchStage {
  uint32_t iCode;
  bool bPaused;
};

struct TSearchOptions {
  // Pause after the stage codes of the start (100, 102 to 104) and of the end (106, 107, 111 to 116), as the
  // tools module expects. The codes set at every position (105, 108 to 110) pause never: the tools wizard
  // polls once a second and reads only whether the job runs and its position.
  unsigned iStagePauseMs = 250;
  std::vector<TPartitionRawInfo>* pAllHits = nullptr;  // every hit, also those past the fourth
  std::vector<TSearchStage>* pStages = nullptr;        // every stage code set, in order
  const std::atomic<bool>* pStop = nullptr;            // a stop request besides the record's
};

// The four stored hits of the last search (read by GetPartitionContent and CompileMbr).
TPartitionTable& FoundPartitionsTable();

// The body of the worker: runs one search on an opened source and fills the record. pSource may be null
// when the drive could not be opened.
void RunPartitionSearch(TScanThreadParams* p, ISectorDrive* pSource, const TSearchOptions& oOptions);

// A running search started on its own thread; the record's hThread points at it.
class TSearchJob;

// Starts the worker; false (state 0, iErrorCode 1 and a text) when no thread could be started.
[[nodiscard]] bool StartSearchThread(TScanThreadParams* p, std::unique_ptr<ISectorDrive> pSource, const TSearchOptions& oOptions);
// The library's unload: asks every search to stop (through the job, not the caller's record, which may be
// gone), waits at most iWaitMs in all and frees the jobs that ended. A job still running then is left
// running with everything it uses; answers whether every job ended.
bool StopAllSearches(unsigned iWaitMs = 4000);
// Asks the worker to stop and waits at most iWaitMs; true when it has ended.
bool StopSearchThread(TScanThreadParams* p, unsigned iWaitMs);

uint32_t LoadField(const uint32_t& f);
void StoreField(uint32_t& f, uint32_t v);

}  // namespace kw::tessivar
