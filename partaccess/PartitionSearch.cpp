#include "partaccess/PartitionSearch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "partaccess/LogTrace.h"

namespace kw::tessivar {

uint32_t LoadField(const uint32_t& f) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(f)).load(std::memory_order_acquire);
}
void StoreField(uint32_t& f, uint32_t v) { std::atomic_ref<uint32_t>(f).store(v, std::memory_order_release); }

TPartitionTable& FoundPartitionsTable() {
  static TPartitionTable oTable{};
  return oTable;
}

TSearchPositions::TSearchPositions(uint64_t iSize, uint64_t iLastHead, uint64_t iSpt)
    : m_iSize(iSize), m_iLastHead(iLastHead), m_iSpt(iSpt) {}

uint64_t TSearchPositions::ChsToLba(uint32_t c, int32_t h, int32_t s) const {
  return (uint64_t(c) * (m_iLastHead + 1) + uint64_t(int64_t(h))) * m_iSpt + uint64_t(int64_t(s > 0 ? s - 1 : s));
}

void TSearchPositions::InitTheSearchList(int32_t iDepth, int32_t iPrecision) {
  LogPrintf(iDepth + 1, "Scan with precision: %d \r\n", iPrecision);
  if (m_iSpt == 0) return;  // no usable geometry: nothing but sector 0
  const uint64_t iCylinder = ChsToLba(1, 0, 0);
  if (iPrecision >= 1)
    for (int32_t h = 0; h < 3; ++h) m_oPositions.push_back({ChsToLba(0, h, 1), iCylinder});
  if (iPrecision >= 2)
    for (int32_t h = 0; h < 3; ++h) m_oPositions.push_back({ChsToLba(0, h, 7), iCylinder});
  // Partitioning tools have placed partitions on 1 MiB boundaries, not on cylinders, since 2008.
  if (iPrecision >= 1 && iPrecision < 3) m_oPositions.push_back({2048, 2048});
  if (iPrecision >= 3) m_oPositions.push_back({0, 2048});
}

bool TSearchPositions::PickNextSearchPosition() {
  uint64_t m = UINT64_MAX;
  for (const auto& p : m_oPositions) m = std::min(m, p.iNext);
  for (auto& p : m_oPositions)
    if (p.iNext <= m) p.iNext = p.iStep ? p.iNext + p.iStep : UINT64_MAX;
  if (m >= m_iSize) return false;
  m_iCurrent = m;
  return true;
}

bool TSearchPositions::SkipFoundPartition(const TPartitionRawInfo& oHit) {
  // The end is taken from the full position and the whole length, not from the 32-bit fields of the entry.
  const uint64_t iLength = EntryLength(oHit);
  const uint64_t iEnd = iLength > UINT64_MAX - m_iCurrent ? UINT64_MAX : m_iCurrent + iLength;
  bool bMore = PickNextSearchPosition();
  while (bMore && m_iCurrent < iEnd) bMore = PickNextSearchPosition();
  return bMore;
}

namespace {

void CopyText(char* pDst, size_t iCap, const char* pSrc) { std::snprintf(pDst, iCap, "%s", pSrc); }

// The codes set at every position: no pause after them.
bool IsPositionStage(uint32_t iCode) { return iCode == 105 || (iCode >= 108 && iCode <= 110); }

// One search: the caller's record, the options and the state of the walk.
class TSearchRun {
 public:
  TSearchRun(TScanThreadParams* p, const TSearchOptions& o) : m_p(p), m_o(o) {}

  bool StopRequested() const {
    return LoadField(m_p->bRequestForStop) != 0 || (m_o.pStop && m_o.pStop->load(std::memory_order_acquire));
  }

  void SetStage(uint32_t iCode) {
    StoreField(m_p->bIsThreadActive, iCode);
    const bool bPause = iCode != 101 && !IsPositionStage(iCode) && m_o.iStagePauseMs > 0;
    if (m_o.pStages) m_o.pStages->push_back({iCode, bPause});
    if (!bPause) return;
    // The pause is cut short by a stop request so that a stop is always seen quickly.
    for (unsigned t = 0; t < m_o.iStagePauseMs && !StopRequested(); t += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10u, m_o.iStagePauseMs - t)));
  }

  // Walks the positions and answers the hits; a failed read ends the walk with bReadError and iBadSector.
  uint32_t Walk(ISectorDrive& oSource, TSignatureDrive& oDrive, TSearchPositions& oPos, bool& bReadError,
                uint64_t& iBadSector);
  void Finish(uint32_t iHits, bool bReadError, uint64_t iBadSector);

 private:
  TScanThreadParams* m_p;
  const TSearchOptions& m_o;
};

// The record's two 32-bit progress fields hold positions shifted right until the drive's size fits: the
// caller shows their ratio, which stays true on a disk of more than 2^32 sectors.
unsigned ProgressShift(uint64_t iSize) {
  unsigned iShift = 0;
  while ((iSize >> iShift) > UINT32_MAX) ++iShift;
  return iShift;
}
uint32_t ProgressField(uint64_t iSector, unsigned iShift) { return uint32_t((iSector >> iShift) & 0xFFFFFFFFu); }

// Reads the four sectors at a position; sectors past the end of the drive read as zeros.
bool ReadPosition(ISectorDrive& s, uint64_t iSector, uint8_t* pOut) {
  std::memset(pOut, 0, kSearchBufferSize);
  const uint64_t iSize = s.SizeInSectors();
  if (iSector >= iSize) return false;
  return s.ReadSectors(iSector, std::min<uint64_t>(4, iSize - iSector), pOut);
}

bool FindPartitionInfo(int32_t iDepth, const TSignatureDrive& d, const uint8_t* pBuf, TPartitionRawInfo& oHit) {
  return GetPartitionInfo(d, pBuf, oHit, iDepth) || FindExtendedPartition(d, pBuf, oHit, iDepth);
}

constexpr int32_t kSearchDepth = 1;

uint32_t TSearchRun::Walk(ISectorDrive& oSource, TSignatureDrive& oDrive, TSearchPositions& oPos, bool& bReadError,
                          uint64_t& iBadSector) {
  TPartitionTable& oFound = FoundPartitionsTable();
  std::vector<uint8_t> oBuf(kSearchBufferSize);
  uint32_t iHits = 0;
  const unsigned iShift = ProgressShift(oDrive.iSizeInSectors);
  for (;;) {
    const uint64_t iCur = oPos.Current();
    StoreField(m_p->iCurrPos, ProgressField(iCur, iShift));
    SetStage(105);
    if (StopRequested()) {
      LogPrintf(kSearchDepth, "A Request For Stop is found \r\n");
      SetStage(106);
      break;
    }
    if (!ReadPosition(oSource, iCur, oBuf.data())) {
      LogPrintf(kSearchDepth, "A Read Error is found \r\n");
      bReadError = true;
      iBadSector = iCur;
      SetStage(107);
      break;
    }
    oDrive.iCurrentSector = iCur;
    TPartitionRawInfo oHit{};
    const bool bHit = FindPartitionInfo(kSearchDepth, oDrive, oBuf.data(), oHit);
    SetStage(108);
    bool bMore;
    if (bHit) {
      SetStage(109);
      if (iHits < 4) oFound.PartitionItem[iHits] = oHit;
      if (m_o.pAllHits) m_o.pAllHits->push_back(oHit);
      ++iHits;
      StoreField(m_p->iFoundItems, iHits);
      // A partition that reaches past the last position ends the search instead of being found again.
      bMore = oPos.SkipFoundPartition(oHit);
    } else {
      SetStage(110);
      bMore = oPos.PickNextSearchPosition();
    }
    if (!bMore) {
      SetStage(111);
      LogPrintf(kSearchDepth, "The End of The Search Locations \r\n");
      break;
    }
  }
  return iHits;
}

void TSearchRun::Finish(uint32_t iHits, bool bReadError, uint64_t iBadSector) {
  SetStage(112);
  m_p->oPartitionInfo = FoundPartitionsTable();
  StoreField(m_p->iCurrPos, 0);
  StoreField(m_p->iFoundItems, iHits);
  char oText[256];
  uint32_t iFinal;
  if (StopRequested()) {
    std::snprintf(oText, sizeof(oText), "Stopped");
    iFinal = 113;
  } else if (bReadError) {
    std::snprintf(oText, sizeof(oText), "Read Error at sector %llu. Found %u partition(s) before it.",
                  static_cast<unsigned long long>(iBadSector), iHits);
    iFinal = 115;
  } else if (iHits == 1) {
    std::snprintf(oText, sizeof(oText), "Found %d partition.", int(iHits));
    iFinal = 114;
  } else {
    std::snprintf(oText, sizeof(oText), "Found %d partitions.", int(iHits));
    iFinal = 115;
  }
  StoreField(m_p->iErrorCode, bReadError ? kScanErrorRead : kScanErrorNone);
  CopyText(m_p->oNotifyMsg, sizeof(m_p->oNotifyMsg), oText);
  SetStage(iFinal);
  SetStage(116);
  LogPrintf(kSearchDepth, "Terminated with: %s \r\n", m_p->oNotifyMsg);
  StoreField(m_p->bIsThreadActive, 0);
}

}  // namespace

void RunPartitionSearch(TScanThreadParams* p, ISectorDrive* pSource, const TSearchOptions& o) {
  TSearchRun oRun(p, o);
  LogPrintf(kSearchDepth, "iDriveId %d, iPartitionId %d, Active %d\r\n", int(p->iDriveId), int(p->iPartitionId),
            int(LoadField(p->bIsThreadActive)));
  oRun.SetStage(100);
  std::memset(&p->oPartitionInfo, 0, sizeof(p->oPartitionInfo));
  std::memset(&FoundPartitionsTable(), 0, sizeof(TPartitionTable));
  oRun.SetStage(101);
  if (!pSource) {
    LogPrintf(kSearchDepth, "%s: Line: %d; Error: %s \r\n", "MbrScanThread", __LINE__, "InitDrive");
    StoreField(p->iErrorCode, kScanErrorOpen);
    CopyText(p->oNotifyMsg, sizeof(p->oNotifyMsg), "General Error: 0xA50062");
    oRun.SetStage(0);
    return;
  }
  oRun.SetStage(102);
  TSignatureDrive oDrive;
  oDrive.iSizeInSectors = pSource->SizeInSectors();
  oDrive.iLastHead = pSource->LastHead();
  oDrive.iSectorsPerTrack = pSource->SectorsPerTrack();
  TSearchPositions oPos(oDrive.iSizeInSectors, oDrive.iLastHead, oDrive.iSectorsPerTrack);
  oPos.InitTheSearchList(kSearchDepth, int32_t(p->iPrecigionType));
  oRun.SetStage(103);
  StoreField(p->iCurrPos, 0);
  StoreField(p->iMaxPos, ProgressField(oDrive.iSizeInSectors, ProgressShift(oDrive.iSizeInSectors)));
  CopyText(p->oNotifyMsg, sizeof(p->oNotifyMsg), "Scanning");
  oRun.SetStage(104);
  bool bReadError = false;
  uint64_t iBadSector = 0;
  const uint32_t iHits = oRun.Walk(*pSource, oDrive, oPos, bReadError, iBadSector);
  oRun.Finish(iHits, bReadError, iBadSector);
}

// --- worker threads ---------------------------------------------------------------------------------

class TSearchJob {
 public:
  TScanThreadParams* pRecord = nullptr;
  std::thread oThread;
  std::atomic<bool> bStop{false};  // the unload's stop request
  std::mutex oLock;
  std::condition_variable oEnded;
  bool bEnded = false;
};

namespace {

using TJobList = std::list<std::unique_ptr<TSearchJob>>;

// The job list lives on the heap and is freed by the library's unload code, not by a static destructor:
// those run before the unload code at process exit, while jobs may still run.
std::mutex g_oJobsLock;
TJobList* g_pJobs = nullptr;
// Jobs that did not end within the unload's wait: never freed, the thread still uses them.
TJobList* g_pAbandoned = nullptr;

TJobList& Jobs() {
  if (!g_pJobs) g_pJobs = new TJobList;
  return *g_pJobs;
}

bool HasEnded(TSearchJob& j) {
  std::lock_guard<std::mutex> l(j.oLock);
  return j.bEnded;
}

void ReapFinishedJobs() {
  std::lock_guard<std::mutex> g(g_oJobsLock);
  if (!g_pJobs) return;
  for (auto it = g_pJobs->begin(); it != g_pJobs->end();) {
    if (HasEnded(**it)) {
      if ((*it)->oThread.joinable()) (*it)->oThread.join();
      it = g_pJobs->erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

bool StopAllSearches(unsigned iWaitMs) {
  TJobList oJobs;
  {
    std::lock_guard<std::mutex> g(g_oJobsLock);
    if (g_pJobs) oJobs.splice(oJobs.end(), *g_pJobs);
    delete g_pJobs;
    g_pJobs = nullptr;
  }
  for (auto& j : oJobs) j->bStop.store(true, std::memory_order_release);
  const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iWaitMs);
  bool bAllEnded = true;
  for (auto& j : oJobs) {
    std::unique_lock<std::mutex> l(j->oLock);
    if (!j->oEnded.wait_until(l, tDeadline, [&] { return j->bEnded; })) bAllEnded = false;
  }
  std::lock_guard<std::mutex> g(g_oJobsLock);
  for (auto& j : oJobs) {
    if (HasEnded(*j)) {
      if (j->oThread.joinable()) j->oThread.join();
      j.reset();
    } else {
      j->oThread.detach();
      if (!g_pAbandoned) g_pAbandoned = new TJobList;
      g_pAbandoned->push_back(std::move(j));
    }
  }
  return bAllEnded;
}

bool StartSearchThread(TScanThreadParams* p, std::unique_ptr<ISectorDrive> pSource, const TSearchOptions& o) {
  ReapFinishedJobs();
  static std::atomic<uint32_t> s_iScanSequenceNumber{50};
  StoreField(p->iErrorCode, kScanErrorNone);
  CopyText(p->oNotifyMsg, sizeof(p->oNotifyMsg), "Initializing...");
  std::memset(&FoundPartitionsTable(), 0, sizeof(TPartitionTable));
  auto pJob = std::make_unique<TSearchJob>();
  TSearchJob* pRaw = pJob.get();
  pRaw->pRecord = p;
  TSearchOptions oJobOptions = o;
  oJobOptions.pStop = &pRaw->bStop;
  StoreField(p->bIsThreadActive, s_iScanSequenceNumber.fetch_add(1));
  // The job is listed before its thread starts, so that an unload always finds it.
  std::lock_guard<std::mutex> g(g_oJobsLock);
  try {
    pJob->oThread = std::thread([p, pRaw, oJobOptions, pSrc = std::shared_ptr<ISectorDrive>(std::move(pSource))]() {
      RunPartitionSearch(p, pSrc.get(), oJobOptions);
      std::lock_guard<std::mutex> l(pRaw->oLock);
      pRaw->bEnded = true;
      pRaw->oEnded.notify_all();
    });
  } catch (const std::system_error&) {
    StoreField(p->bIsThreadActive, 0);
    StoreField(p->iErrorCode, kScanErrorOpen);
    CopyText(p->oNotifyMsg, sizeof(p->oNotifyMsg), "Cannot start the search thread.");
    return false;
  }
  p->hThread = pRaw;
  Jobs().push_back(std::move(pJob));
  return true;
}

bool StopSearchThread(TScanThreadParams* p, unsigned iWaitMs) {
  StoreField(p->bRequestForStop, 17);
  TSearchJob* pJob = static_cast<TSearchJob*>(p->hThread);
  std::lock_guard<std::mutex> g(g_oJobsLock);
  if (!g_pJobs) return true;
  for (auto& j : *g_pJobs) {
    if (j.get() != pJob) continue;
    std::unique_lock<std::mutex> l(j->oLock);
    return j->oEnded.wait_for(l, std::chrono::milliseconds(iWaitMs), [&] { return j->bEnded; });
  }
  return true;  // no such job running: nothing to wait for
}

}  // namespace kw::tessivar
