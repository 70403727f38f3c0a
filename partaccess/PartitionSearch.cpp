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
  // The end is taken from the full position, not from the 32-bit start of the entry.
  const uint64_t iEnd = m_iCurrent + oHit.iLength;
  bool bMore = PickNextSearchPosition();
  while (bMore && m_iCurrent < iEnd) bMore = PickNextSearchPosition();
  return bMore;
}

namespace {

void CopyText(char* pDst, size_t iCap, const char* pSrc) { std::snprintf(pDst, iCap, "%s", pSrc); }

bool StopRequested(const TScanThreadParams* p) { return LoadField(p->bRequestForStop) != 0; }

void SetScanState(TScanThreadParams* p, uint32_t iCode, const TSearchOptions& o) {
  StoreField(p->bIsThreadActive, iCode);
  // The pause is cut short by a stop request so that a stop is always seen quickly.
  for (unsigned t = 0; t < o.iStagePauseMs && !StopRequested(p); t += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10u, o.iStagePauseMs - t)));
}

// Reads the four sectors at a position; sectors past the end of the drive read as zeros.
bool ReadPosition(ISectorDrive& s, uint64_t iSector, uint8_t* pOut) {
  std::memset(pOut, 0, kSearchBufferSize);
  const uint64_t iSize = s.SizeInSectors();
  if (iSector >= iSize) return false;
  const uint32_t iCount = uint32_t(std::min<uint64_t>(4, iSize - iSector));
  return s.ReadSectors(iSector, iCount, pOut);
}

bool FindPartitionInfo(int32_t iDepth, const TSignatureDrive& d, const uint8_t* pBuf, TPartitionRawInfo& oHit) {
  return GetPartitionInfo(d, pBuf, oHit, iDepth) || FindExtendedPartition(d, pBuf, oHit, iDepth);
}

}  // namespace

void RunPartitionSearch(TScanThreadParams* p, ISectorDrive* pSource, const TSearchOptions& o) {
  const int32_t iDepth = 1;
  TPartitionTable& oFound = FoundPartitionsTable();
  LogPrintf(iDepth, "iDriveId %d, iPartitionId %d, Active %d\r\n", int(p->iDriveId), int(p->iPartitionId),
            int(LoadField(p->bIsThreadActive)));
  SetScanState(p, 100, o);
  std::memset(&p->oPartitionInfo, 0, sizeof(p->oPartitionInfo));
  std::memset(&oFound, 0, sizeof(oFound));
  StoreField(p->bIsThreadActive, 101);
  if (!pSource) {
    LogPrintf(iDepth, "%s: Line: %d; Error: %s \r\n", "MbrScanThread", __LINE__, "InitDrive");
    StoreField(p->iErrorCode, kScanErrorOpen);
    CopyText(p->oNotifyMsg, sizeof(p->oNotifyMsg), "General Error: 0xA50062");
    SetScanState(p, 0, o);
    return;
  }
  SetScanState(p, 102, o);
  TSignatureDrive oDrive;
  oDrive.iSizeInSectors = pSource->SizeInSectors();
  oDrive.iLastHead = pSource->LastHead();
  oDrive.iSectorsPerTrack = pSource->SectorsPerTrack();
  TSearchPositions oPos(oDrive.iSizeInSectors, oDrive.iLastHead, oDrive.iSectorsPerTrack);
  oPos.InitTheSearchList(iDepth, int32_t(p->iPrecigionType));
  SetScanState(p, 103, o);
  StoreField(p->iCurrPos, 0);
  StoreField(p->iMaxPos, uint32_t(oDrive.iSizeInSectors));
  CopyText(p->oNotifyMsg, sizeof(p->oNotifyMsg), "Scanning");
  SetScanState(p, 104, o);

  std::vector<uint8_t> oBuf(kSearchBufferSize);
  uint32_t iHits = 0;
  bool bReadError = false;
  uint64_t iBadSector = 0;
  for (;;) {
    const uint64_t iCur = oPos.Current();
    StoreField(p->iCurrPos, uint32_t(iCur));
    SetScanState(p, 105, o);
    if (StopRequested(p)) {
      LogPrintf(iDepth, "A Request For Stop is found \r\n");
      SetScanState(p, 106, o);
      break;
    }
    if (!ReadPosition(*pSource, iCur, oBuf.data())) {
      LogPrintf(iDepth, "A Read Error is found \r\n");
      bReadError = true;
      iBadSector = iCur;
      SetScanState(p, 107, o);
      break;
    }
    oDrive.iCurrentSector = iCur;
    TPartitionRawInfo oHit{};
    const bool bHit = FindPartitionInfo(iDepth, oDrive, oBuf.data(), oHit);
    SetScanState(p, 108, o);
    if (bHit) {
      SetScanState(p, 109, o);
      if (iHits < 4) oFound.PartitionItem[iHits] = oHit;
      if (o.pAllHits) o.pAllHits->push_back(oHit);
      ++iHits;
      StoreField(p->iFoundItems, iHits);
      // A partition that reaches past the last position ends the search instead of being found again.
      if (!oPos.SkipFoundPartition(oHit)) {
        SetScanState(p, 111, o);
        LogPrintf(iDepth, "The End of The Search Locations \r\n");
        break;
      }
    } else {
      SetScanState(p, 110, o);
      if (!oPos.PickNextSearchPosition()) {
        SetScanState(p, 111, o);
        LogPrintf(iDepth, "The End of The Search Locations \r\n");
        break;
      }
    }
  }
  SetScanState(p, 112, o);
  p->oPartitionInfo = oFound;
  StoreField(p->iCurrPos, 0);
  StoreField(p->iFoundItems, iHits);
  char oText[256];
  uint32_t iFinal;
  if (StopRequested(p)) {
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
  StoreField(p->iErrorCode, bReadError ? kScanErrorRead : kScanErrorNone);
  CopyText(p->oNotifyMsg, sizeof(p->oNotifyMsg), oText);
  SetScanState(p, iFinal, o);
  SetScanState(p, 116, o);
  LogPrintf(iDepth, "Terminated with: %s \r\n", p->oNotifyMsg);
  StoreField(p->bIsThreadActive, 0);
}

// --- worker threads ---------------------------------------------------------------------------------

class TSearchJob {
 public:
  ~TSearchJob() {
    if (oThread.joinable()) oThread.join();
  }
  TScanThreadParams* pRecord = nullptr;
  std::thread oThread;
  std::mutex oLock;
  std::condition_variable oEnded;
  bool bEnded = false;
};

namespace {

std::mutex g_oJobsLock;
std::list<std::unique_ptr<TSearchJob>> g_oJobs;  // joined when finished, at the next start or at unload

void ReapFinishedJobs() {
  std::lock_guard<std::mutex> g(g_oJobsLock);
  for (auto it = g_oJobs.begin(); it != g_oJobs.end();) {
    bool bEnded;
    {
      std::lock_guard<std::mutex> l((*it)->oLock);
      bEnded = (*it)->bEnded;
    }
    if (bEnded) {
      if ((*it)->oThread.joinable()) (*it)->oThread.join();
      it = g_oJobs.erase(it);
    } else {
      ++it;
    }
  }
}


}  // namespace

void StopAllSearches() {
  std::lock_guard<std::mutex> g(g_oJobsLock);
  for (auto& j : g_oJobs) {
    std::lock_guard<std::mutex> l(j->oLock);
    if (!j->bEnded) StoreField(j->pRecord->bRequestForStop, 17);
  }
  for (auto& j : g_oJobs)
    if (j->oThread.joinable()) j->oThread.join();
  g_oJobs.clear();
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
  StoreField(p->bIsThreadActive, s_iScanSequenceNumber.fetch_add(1));
  try {
    pJob->oThread = std::thread([p, pRaw, o, pSrc = std::shared_ptr<ISectorDrive>(std::move(pSource))]() {
      RunPartitionSearch(p, pSrc.get(), o);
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
  std::lock_guard<std::mutex> g(g_oJobsLock);
  g_oJobs.push_back(std::move(pJob));
  return true;
}

bool StopSearchThread(TScanThreadParams* p, unsigned iWaitMs) {
  StoreField(p->bRequestForStop, 17);
  TSearchJob* pJob = static_cast<TSearchJob*>(p->hThread);
  std::lock_guard<std::mutex> g(g_oJobsLock);
  for (auto& j : g_oJobs) {
    if (j.get() != pJob) continue;
    std::unique_lock<std::mutex> l(j->oLock);
    return j->oEnded.wait_for(l, std::chrono::milliseconds(iWaitMs), [&] { return j->bEnded; });
  }
  return true;  // no such job running: nothing to wait for
}

}  // namespace kw::tessivar
