// What is left of the optical-disc client's engine: the queue of engine log lines that the session
// client's log sender sends to the server, the progress smoother, and the engine with its drives and file
// trees. The engine never loads its file-system library, so it never lists a drive nor scans.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "parttools/UndLib.h"

namespace kw::morrowcap {

class TEngineLog {
 public:
  void Add(std::string Line);
  // The oldest line, taken out of the queue; false when it is empty.
  bool Take(std::string& Line);
  void Clear();

 private:
  std::mutex FLogLock;
  std::deque<std::string> FLines;
};

// The module's one queue.
TEngineLog& EngineLog();

// A scan's progress as the engine reports it.
struct TProgressInfo {
  int64_t iMin = 0, iCurr = 0, iMax = 0;
  uint32_t iCurrPassId = 0, iMaxPassesCnt = 0;
  std::string Msg;
};

// Smooths the engine's progress reports: the first pass over a drive that is not NTFS moves fast at first
// and slows down, so its position is damped and its end stretched alike.
class TScanProgressSmoother {
 public:
  // False once after SkipStep was set (the scan skips its current step), else true.
  bool OnScanProgress(const TProgressInfo& Info, bool IsNtfs);
  TProgressInfo Progress, RealProgress;
  uint64_t CallBackCnt = 0;
  bool SkipStep = false;
};

// True when the file system mounted at RootPath is NTFS.
bool CheckNTFS(const std::string& RootPath);

class TDrive;

// A found file or folder of a disc with the counters of everything below it.
class TFile {
 public:
  TFile(TDrive* Drive, const File_Info& FileInfo) : FDrive(Drive), Info(FileInfo) {}
  bool Selected() const { return FSelected; }
  // Adds or takes the file from the selected counters and size of every ancestor.
  void SetSelected(bool Value);
  bool IsDirectory() const { return Info.bIsDirectory; }

  TDrive* FDrive;
  bool FSelected = false;
  std::string FTypeDescr;
  int64_t FCntAllSubFolders = 0, FCntAllSubChilds = 0, FCntAllSelSubChilds = 0, FCntAllSelSubFiles = 0,
          FCntAllSelSubFolders = 0, FCntAllDelSubFiles = 0, FCntAllDelSubChilds = 0;
  int64_t FSizeAllDelSubFiles = 0, FSizeAllSelSubFiles = 0, FSizeAllSubFiles = 0;
  File_Info Info;
  TFile* Parent = nullptr;
  // Place in the parent's Childs, and in its Folders or Files.
  int Index = -1, ParentIndex = -1;
  std::vector<TFile*> Folders, Files, Childs;
  bool TypeAsked = false, BadFolder = false;
};

// The files of a drive by id: a height-balanced search tree ordered by the signed id.
class TFileIndex {
 public:
  // Throws std::runtime_error "Node already exists" for an id indexed before.
  void Add(TFile* File);
  TFile* Find(int64_t Id) const;
  void Clear() { FNodes.clear(); }
  size_t Count() const { return FNodes.size(); }

 private:
  std::map<int64_t, TFile*> FNodes;
};

class TDividedeEngine;

// A drive of the library's list with the files found on it so far.
class TDrive {
 public:
  TDrive(TDividedeEngine* Engine, const Drive_Info& DriveInfo) : FEngine(Engine), Info(DriveInfo) {}
  ~TDrive();
  TDrive(const TDrive&) = delete;
  TDrive& operator=(const TDrive&) = delete;

  // Reads the files the library found since the last call and the disc's new known blocks; answers the
  // number of new files. Nothing without the library's functions.
  int64_t CollectNewFiles();
  // Stops the library's work on the drive when it was started and forgets its files. A refusal of the
  // library throws std::runtime_error "FsStop Error".
  void EndWork();
  TFile* Root() const { return FRoot; }
  const TFileIndex& FileIndex() const { return FFileIndex; }
  int64_t NextFileId() const { return FNextFileId; }

  // New block types of the disc, each reported once; new files and the scan's end.
  std::function<void(const std::string&)> OnNewBlockType;
  std::function<void(int64_t)> OnNewFiles;
  std::function<void()> OnScanDone;

  TDividedeEngine* FEngine;
  int64_t FNextFileId = 0;
  bool FInited = false;
  int64_t FNextSect = 0;
  bool Scanning = false;
  Drive_Info Info;
  bool isNTFS = false;

 private:
  void Attach(TFile* File);
  TFileIndex FFileIndex;
  std::vector<std::unique_ptr<TFile>> FFileList;
  TFile* FRoot = nullptr;
  std::vector<std::string> FBlockTypes;
};

// The engine's drives; removing one frees it.
class TDriveList {
 public:
  explicit TDriveList(TDividedeEngine* Engine) : FEngine(Engine) {}
  TDrive* Add(const Drive_Info& Info);
  size_t Count() const { return FItems.size(); }
  TDrive* Item(size_t I) const { return FItems[I].get(); }
  void Clear() { FItems.clear(); }

 private:
  TDividedeEngine* FEngine;
  std::vector<std::unique_ptr<TDrive>> FItems;
};

// The optical-disc engine as far as it runs: its file-system library is never loaded, so its drive list
// stays empty and it never scans.
class TDividedeEngine {
 public:
  TDividedeEngine();
  ~TDividedeEngine();
  TDividedeEngine(const TDividedeEngine&) = delete;
  TDividedeEngine& operator=(const TDividedeEngine&) = delete;

  void InitLib() { FInitialized = true; }
  void CloseLib() { FInitialized = false; }
  bool Initialized() const { return FInitialized; }
  // One drive per drive of the library; nothing without its two drive functions.
  void InitDriveList();
  void DeInitDriveList();
  int DriveCount() const { return FDriveList ? int(FDriveList->Count()) : 0; }
  TDriveList* DriveList() const { return FDriveList.get(); }

  // The callback timer's tick (every 100 ms while enabled; nothing enables it): collects the current
  // drive's new files at most every 500 ms while scanning, and calls OnTimer while scanning.
  void TimerTick(uint64_t NowMs);
  bool CallBackTimerEnabled() const { return FCallBackTimerEnabled; }
  static constexpr uint32_t CallBackInterval = 100;

  bool FScanning = false;
  TDrive* CurrentDrv = nullptr;
  bool Destroying = false;
  // The shell's type name of the system folder and the root of its drive.
  std::string SysDriveName, FolderStr;

  // Notifications of a scan; nothing raises them while the library is not loaded.
  std::function<bool(const TProgressInfo&, bool IsNtfs)> OnScanProgress;
  std::function<void()> OnScanVolumeBegin, OnScanVolumeEnd;
  std::function<void(TDrive*, int64_t)> OnNewFiles;
  std::function<void()> OnTimer;

 private:
  bool FInitialized = false;
  bool FCallBackTimerEnabled = false;
  uint64_t FLastFSUpdate = 0;
  std::unique_ptr<TDriveList> FDriveList;
};

}  // namespace kw::morrowcap
