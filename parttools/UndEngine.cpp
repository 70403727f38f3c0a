/*
 * Turns what the file-system library reports into trees of drives and files, and holds the queue
 * of engine log lines. InitDriveList builds the drives; TimerTick then has the current drive pull
 * new items, which Attach hangs into the tree while updating the counters of every ancestor.
 * EndWork stops the library before the files are freed, and the engine's destructor runs it for
 * each drive before dropping the list. The library's functions are tested for null before use, so
 * without them nothing is listed or collected.
 */
#include "parttools/UndEngine.h"

#include <sys/vfs.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace kw::morrowcap {

void TEngineLog::Add(std::string Line) {
  std::lock_guard<std::mutex> L(FLogLock);
  FLines.push_back(std::move(Line));
}

bool TEngineLog::Take(std::string& Line) {
  std::lock_guard<std::mutex> L(FLogLock);
  // Take does not wait: an empty queue leaves Line untouched.
  if (FLines.empty()) return false;
  Line = std::move(FLines.front());
  FLines.pop_front();
  return true;
}

void TEngineLog::Clear() {
  std::lock_guard<std::mutex> L(FLogLock);
  FLines.clear();
}

bool TScanProgressSmoother::OnScanProgress(const TProgressInfo& Info, bool IsNtfs) {
  RealProgress = Info;
  Progress.iMin = (Progress.iMin + Info.iMin) / 2;
  int64_t Curr = Info.iCurr, Max = Info.iMax;
  if (Info.iCurrPassId == 1 && !IsNtfs) {
    // The factor grows from 0.01 towards 1 with the position; the floor keeps the division below
    // finite at position 0. At iCurr 5000 of 10000 it is 0.5, which gives 2500 of 20000.
    const double M = std::max(0.01, 2.0 / M_PI * std::atan(double(Info.iCurr) / 5000.0));
    Curr = std::llround(double(Curr) * M);
    Max = std::llround(double(Max) / M);
  }
  Progress.iCurr += Curr;
  Progress.iMax += Max;
  Progress.iCurrPassId = Info.iCurrPassId;
  Progress.iMaxPassesCnt = Info.iMaxPassesCnt;
  Progress.Msg = Info.Msg;
  ++CallBackCnt;
  if (SkipStep) {
    SkipStep = false;
    return false;
  }
  return true;
}

TEngineLog& EngineLog() {
  static TEngineLog Log;
  return Log;
}

bool CheckNTFS(const std::string& RootPath) {
  struct statfs Fs {};
  // The kernel's NTFS drivers report the same magic; a missing path is no NTFS.
  return !RootPath.empty() && statfs(RootPath.c_str(), &Fs) == 0 && uint32_t(Fs.f_type) == 0x5346544eu;
}

void TFile::SetSelected(bool Value) {
  // A repeated value must stop here, or the ancestors would count the file twice.
  if (FSelected == Value) return;
  FSelected = Value;
  const int64_t Step = Value ? 1 : -1;
  for (TFile* A = Parent; A; A = A->Parent) {
    A->FCntAllSelSubChilds += Step;
    // This file's own kind picks the counters, not the ancestor's. A folder adds nothing to the
    // selected size, and the selection of its descendants stays as it is.
    if (IsDirectory()) {
      A->FCntAllSelSubFolders += Step;
    } else {
      A->FCntAllSelSubFiles += Step;
      A->FSizeAllSelSubFiles += Step * Info.iFileSize;
    }
  }
}

void TFileIndex::Add(TFile* File) {
  if (!FNodes.emplace(File->Info.lId, File).second) throw std::runtime_error("Node already exists");
}

TFile* TFileIndex::Find(int64_t Id) const {
  const auto It = FNodes.find(Id);
  return It == FNodes.end() ? nullptr : It->second;
}

TDrive::~TDrive() {
  try {
    EndWork();
  } catch (...) {
    // A drive that will not stop is freed all the same.
  }
}

void TDrive::Attach(TFile* File) {
  // CollectNewFiles indexes File before this call, so a file that names itself as parent finds
  // itself; the second test below keeps it from becoming its own child.
  TFile* Parent = FFileIndex.Find(File->Info.lParentId);
  if (!Parent || Parent == File) {
    // A file without a known parent is the disc's root; later ones hang under it.
    if (!FRoot) {
      FRoot = File;
      return;
    }
    // A file reported before its parent also lands here, and it is not moved when that parent
    // arrives.
    Parent = FRoot;
  }
  File->Parent = Parent;
  File->Index = int(Parent->Childs.size());
  Parent->Childs.push_back(File);
  auto& Kind = File->IsDirectory() ? Parent->Folders : Parent->Files;
  File->ParentIndex = int(Kind.size());
  Kind.push_back(File);
  for (TFile* A = Parent; A; A = A->Parent) {
    ++A->FCntAllSubChilds;
    if (File->Info.bDeleted) ++A->FCntAllDelSubChilds;
    if (File->IsDirectory()) {
      ++A->FCntAllSubFolders;
      continue;
    }
    A->FSizeAllSubFiles += File->Info.iFileSize;
    if (File->Info.bDeleted) {
      ++A->FCntAllDelSubFiles;
      A->FSizeAllDelSubFiles += File->Info.iFileSize;
    }
  }
}

int64_t TDrive::CollectNewFiles() {
  if (!FsGetFsItemsCnt || !FsGetFsItemInfo) return 0;
  FInited = true;
  const int64_t Count = FsGetFsItemsCnt(&Info);
  const int64_t First = FNextFileId;
  for (; FNextFileId < Count; ++FNextFileId) {
    File_Info FI{};
    // A refused item ends the round without advancing FNextFileId, so the next call asks for it
    // again.
    if (!FsGetFsItemInfo(&Info, FNextFileId, &FI)) break;
    FFileList.push_back(std::make_unique<TFile>(this, FI));
    TFile* File = FFileList.back().get();
    try {
      FFileIndex.Add(File);
    } catch (...) {
      // Frees the file the index refused, so the list holds only files that are indexed.
      FFileList.pop_back();
      throw;
    }
    Attach(File);
  }
  if (CdFsGetKnownBlocksCnt && CdFsGetKnownBlockType) {
    const int64_t Blocks = CdFsGetKnownBlocksCnt(&Info);
    for (; FNextSect < Blocks; ++FNextSect) {
      Char_1024 Name{};
      // A block without an answer is passed over for good, since the loop still advances
      // FNextSect.
      if (!CdFsGetKnownBlockType(&Info, FNextSect, &Name)) continue;
      const std::string Type(Name, strnlen(Name, sizeof Name));
      if (std::find(FBlockTypes.begin(), FBlockTypes.end(), Type) != FBlockTypes.end()) continue;
      FBlockTypes.push_back(Type);
      if (OnNewBlockType) OnNewBlockType(Type);
    }
  }
  const int64_t Added = FNextFileId - First;
  if (Added > 0 && OnNewFiles) OnNewFiles(Added);
  return Added;
}

void TDrive::EndWork() {
  if (FInited) {
    // A refusal throws before anything is reset, so the files stay and EndWork can be called
    // again.
    if (FsStop && !FsStop(&Info)) throw std::runtime_error("FsStop Error");
    if (FRoot) {
      // The index and the root point at files FFileList owns, so they are cleared first.
      FFileIndex.Clear();
      FRoot = nullptr;
      FFileList.clear();
      FNextFileId = 0;
    }
  }
  FInited = false;
  Scanning = false;
  FNextSect = 0;
}

TDrive* TDriveList::Add(const Drive_Info& Info) {
  FItems.push_back(std::make_unique<TDrive>(FEngine, Info));
  return FItems.back().get();
}

TDividedeEngine::TDividedeEngine() : FolderStr("/") {
  // The system folder's type name comes from the Windows shell; there is none here.
}

TDividedeEngine::~TDividedeEngine() {
  Destroying = true;
  FCallBackTimerEnabled = false;
  if (FDriveList)
    for (size_t i = 0; i < FDriveList->Count(); ++i) try {
        // Each drive has its own try, so one refusal does not keep the others from being stopped.
        FDriveList->Item(i)->EndWork();
      } catch (...) {
      }
  CloseLib();
  DeInitDriveList();
}

void TDividedeEngine::InitDriveList() {
  if (!CdfsGetCdDrivesCnt || !CdfsGetCdDriveInfo) return;
  if (!FDriveList) FDriveList = std::make_unique<TDriveList>(this);
  const uint32_t Count = CdfsGetCdDrivesCnt();
  for (uint32_t i = 0; i < Count; ++i) {
    Drive_Info Info;
    std::memset(&Info, 0, sizeof Info);
    CdfsGetCdDriveInfo(i, &Info);
    TDrive* D = FDriveList->Add(Info);
    D->isNTFS = CheckNTFS(std::string(Info.oName, strnlen(Info.oName, sizeof Info.oName)));
  }
}

void TDividedeEngine::DeInitDriveList() {
  // Points at a drive the list owns, so it is cleared before the list is freed.
  CurrentDrv = nullptr;
  FDriveList.reset();
}

void TDividedeEngine::TimerTick(uint64_t NowMs) {
  // While scanning, a tick 500 ms after the last round is still too early and one at 600 ms
  // collects; when not scanning, each tick collects.
  if (NowMs - FLastFSUpdate > 500 || !FScanning) {
    FLastFSUpdate = NowMs;
    if (CurrentDrv) {
      const int64_t Added = CurrentDrv->CollectNewFiles();
      if (Added > 0 && OnNewFiles) OnNewFiles(CurrentDrv, Added);
    }
  }
  if (FScanning && OnTimer) OnTimer();
}

}  // namespace kw::morrowcap
