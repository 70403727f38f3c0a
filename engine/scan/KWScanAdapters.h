// Scan adapters: how a file system other than NTFS and FAT plugs into the device scan. One adapter instance
// per class lives while a scan runs; it keeps its own lists under the scan result, is asked about every
// sector the classifier did not recognise and may claim a volume and quick-scan it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/scan/KWScanResult.h"
#include "engine/scan/KWScanSectorTriage.h"

namespace kw {

struct TFileTypeChecker;
using TFileTypeCheckers = std::vector<TFileTypeChecker>;

// Class operations of an adapter class, answered without an instance.
struct TScanAdapterClassInfo {
  const char* ClassName;
  // The adapter's fixed identity, the same as its file-system adapter's.
  Cardinal AdapterId;
  std::unique_ptr<TCustomScanAdapter> (*Create)(TScanResult& Owner);
  // Whether the sectors from StartSector on hold a volume of the adapter's file system; with WantNames it
  // names the volume and the file system.
  bool (*IsYourPartition)(TStream64& Stream, Cardinal BytesPerSector, TSector StartSector, TSector SectorsCnt,
                          bool WantNames, std::u16string& VolumeName, std::u16string& FileSystemName);
};

class TCustomScanAdapter {
public:
  explicit TCustomScanAdapter(TScanResult& Owner) : FOwner(&Owner) {}
  virtual ~TCustomScanAdapter() = default;
  TCustomScanAdapter(const TCustomScanAdapter&) = delete;
  TCustomScanAdapter& operator=(const TCustomScanAdapter&) = delete;

  virtual const TScanAdapterClassInfo& GetAdapterClass() const = 0;
  Cardinal AdapterId() const { return GetAdapterClass().AdapterId; }

  virtual std::string GetCounterName(Integer Index) const = 0;
  virtual Integer GetCountersCount() const = 0;
  // 0 for an index out of range. May be called from another thread while the scan runs.
  virtual Cardinal GetCounterValue(Integer Index) const = 0;
  virtual std::string GetCounterXMLTag(Integer Index) const = 0;
  // Creates the adapter's result lists as children of the owner and keeps them.
  virtual void CreateScanResultSubnodes() = 0;
  // A sector the classifier did not recognise; true when recognised.
  virtual bool RecognizeSector(TSector Sector, Cardinal BytesPerSector, TRecognitionContextData& Context) = 0;
  // The reading threads' first look at the sectors for this adapter (see TAdapterSectorTriage); a scan that
  // triages asks RecognizeSector only about the sectors it marked. None: every sector is asked about.
  virtual TAdapterSectorTriage SectorTriage() const { return nullptr; }
  // Count sectors in a row, none recognised by the classifier, that the adapter's triage left unmarked: what
  // RecognizeSector would do with each of them in turn, at once.
  virtual void PassSectors(Cardinal Count) { (void)Count; }
  // The quick scan of a claimed volume: UsedSpace receives the sectors the sector scan skips, sorted by
  // start, without overlaps; false when the volume cannot be quick-scanned.
  virtual bool FileSystemScan(TStream64& Stream, Int64 SectorsCnt, Integer BytesPerSector, Byte* Buffer,
                              Integer BufferSize, const TEngineProgress& OnProgress,
                              const TOnGotRunListEvent& OnRunList, bool* Cancel, TRunList& UsedSpace) = 0;

  Integer CountersCount() const { return GetCountersCount(); }
  Cardinal CounterValue(Integer Index) const { return GetCounterValue(Index); }
  std::string CounterXMLTag(Integer Index) const { return GetCounterXMLTag(Index); }
  std::string CounterName(Integer Index) const { return GetCounterName(Index); }

  // The carving types whose extension lists hold Name's extension; valid while a scan's identifier exists.
  bool FindRawFileTypes(const std::u16string& Name, TFileTypeCheckers& Types) const;

protected:
  TScanResult* FOwner;
};

// The quick-scan record an adapter leaves under the scan result: where its volume's clusters lie.
class TSL_AdapterQuickScanInfo : public TStaticLeaf {
public:
  static const TStaticClass Class;
  explicit TSL_AdapterQuickScanInfo(TStaticTree* Owner = nullptr) : TStaticLeaf(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  virtual Cardinal GetZeroLCN() const { return 0; }
  virtual Cardinal GetSectorsPerCluster() const { return 1; }
  Cardinal ZeroLCN() const { return GetZeroLCN(); }
  Cardinal SectorsPerCluster() const { return GetSectorsPerCluster(); }
};

// Collects the used space of a volume in blocks of CHUNK_SIZE runs, so that no collected run is ever
// copied while collecting; one sort and merge at the end.
class TSpaceCollector {
public:
  static constexpr Integer CHUNK_SIZE = 8192;
  TSpaceCollector();
  void AddRunList(const TRunList& RunList);
  // All runs sorted by start and merged (touching runs join); leaves the collector empty.
  void GetSpace(TRunList& RunList);

private:
  std::vector<std::unique_ptr<TRunListRecord[]>> FRuns;
  Integer FLastRLCnt = 0;
};

}  // namespace kw
