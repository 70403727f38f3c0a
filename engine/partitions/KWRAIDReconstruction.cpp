// The RAID reconstruction node: members, the scan of their beginnings, the configuration search, the ranked
// results and the stored form.
#include "engine/partitions/KWRAIDReconstruction.h"

#include <algorithm>
#include <cmath>

#include "engine/hfs/scan/KWHFSScanResult.h"
#include "engine/scan/KWEngineProgress.h"

namespace kw {

// Works out how a set of drives was striped together and turns a result into a volume. ScanDrives
// gathers file system records from the members; FindConfigurations makes deltas from them, feeds
// these to FCfgsTree member by member and fills FConfigs, heaviest first. The per-member vectors
// share the index of FDrives. Records outlive a search, so FindConfigurations can run again after
// ScanDrives or LoadFromStream without a new scan, while deltas and HFS blocks are rebuilt on each
// run. Both phases report through DoOnProgress and stop once FCanceled is set.
const TStaticClass TRAIDReconstruction::Class = {"TRAIDReconstruction", CLSCD_RAIDReconstruction, 0,
                                                 "RAID Reconstruction", &TAbstractRAIDReconstruction::Class,
                                                 &CreateStaticObject<TRAIDReconstruction>};

// FFakeSize stands in for FSize only while the base class seeks. The real size must come back on
// the exception path too, or later calls would work with the wrong length.
Int64 TFakeStream::Seek64(Int64 Offset, Word Origin) {
  const Int64 own = FSize;
  FSize = FFakeSize;
  try {
    const Int64 r = TDiskStream::Seek64(Offset, Origin);
    FSize = own;
    return r;
  } catch (...) {
    FSize = own;
    throw;
  }
}

TRAIDReconstruction::TRAIDReconstruction(TStaticTree* Owner)
    : TAbstractRAIDReconstruction(Owner),
      ScanAdapters{&THFSScanFSAdapter::Info},
      FCfgsTree(std::make_unique<TRAIDCfgsTree>(this)) {}

// The vectors hold bare list heads, so the records have to be freed by hand; ClearConfigs takes
// care of the deltas, the HFS blocks and the results.
TRAIDReconstruction::~TRAIDReconstruction() {
  ClearConfigs();
  for (auto& h : FMFTFileRecords) FreeRecordList(h);
  for (auto& h : FMFTBlocks) FreeRecordList(h);
  for (auto& h : FHFSFileRecords) FreeRecordList(h);
  for (auto& h : FHFSIndexRecords) FreeRecordList(h);
}

TItemID TRAIDReconstruction::GetDriveId(Integer Index) const {
  if (Index < 0 || Index >= GetDrivesCount()) return {};
  return FDrives[size_t(Index)].id;
}

// The pointer stays owned by FConfigs and dies at the next ClearConfigs, with which every
// FindConfigurations begins.
PRAIDConfiguration TRAIDReconstruction::GetConfig(Integer Index) const {
  if (Index < 0 || Index >= GetConfigsCount()) return nullptr;
  return FConfigs[size_t(Index)].get();
}

Int64 TRAIDReconstruction::VolumeBound() const {
  // An upper bound that ignores parity and offsets: members of 1000, 1200 and 1100 sectors with
  // FMaxDrivesCnt 2 give 2000, with 8 they give 3000. A negative limit gives 0.
  const Int64 n = std::min<Int64>(FMaxDrivesCnt, Int64(FDrives.size()));
  return FMinSectorsCnt * std::max<Int64>(n, 0);
}

// ---- progress -----------------------------------------------------------------------------------------------

void TRAIDReconstruction::DoOnProgress() {
  if (!FOnProgress) return;
  double pos = 0;
  // Each phase maps its FProgress of 0 to 1 onto its own band of one scale: 0 to 10, 10 to 95 and
  // 95 to 100 million. Half of the search is 2,500,000 + 95,000,000 = 97,500,000.
  switch (FProgressStep) {
    case EP_RAID_SCAN_BEGINNINGS:
      pos = FProgress * 10000000.0;
      break;
    case EP_RAID_SCAN:
      pos = FProgress * 85000000.0 + 10000000.0;
      break;
    case EP_RAID_SEARCHING_CONFIGURATIONS:
      pos = FProgress * 5000000.0 + 95000000.0;
      break;
    default:
      break;
  }
  FOnProgress(FProgressStep, PROGRESS_CFG_TO, Int64(std::nearbyint(pos)), u"", FCanceled);
}

// ---- clearing -----------------------------------------------------------------------------------------------

void TRAIDReconstruction::ClearTemporaryData() {
  for (auto& h : FDeltas) {
    while (h) {
      // The link must be read before the delta is deleted. The loop leaves each head null, so a
      // second call finds nothing to delete.
      TDelta* n = h->Next();
      delete h;
      h = n;
    }
  }
  for (auto& h : FHFSBlocks) FreeRecordList(h);
  // The old tree was fed pointers to the deltas deleted above, so it is replaced together with
  // them.
  FCfgsTree = std::make_unique<TRAIDCfgsTree>(this);
}

void TRAIDReconstruction::ClearConfigs() {
  ClearTemporaryData();
  FConfigs.clear();
}

void TRAIDReconstruction::Clear() {
  // The lists must be freed while the vectors still hold their heads; clearing the vectors first
  // would leak the records.
  ClearConfigs();
  for (auto& h : FMFTFileRecords) FreeRecordList(h);
  for (auto& h : FMFTBlocks) FreeRecordList(h);
  for (auto& h : FHFSFileRecords) FreeRecordList(h);
  for (auto& h : FHFSIndexRecords) FreeRecordList(h);
  FMFTFileRecords.clear();
  FMFTBlocks.clear();
  FHFSFileRecords.clear();
  FHFSIndexRecords.clear();
  FHFSBlocks.clear();
  FDeltas.clear();
  FDrives.clear();
  FMinSectorsCnt = 0;
  FMaxDrivesCnt = 0;
  TAbstractRAIDReconstruction::Clear();
}

// ---- scanning -----------------------------------------------------------------------------------------------

bool TRAIDReconstruction::ScanDrives(TDrives& Drives, const std::vector<Integer>& Indexes, Integer MaxDrivesCount,
                                     const TEngineProgress& Progress) {
  Clear();
  RefusedReason.clear();
  FMaxDrivesCnt = MaxDrivesCount;
  // Member i comes from Indexes[i]. ScanFirstSectors relies on this shared order when it pairs its
  // scan lengths with Indexes.
  for (Integer i : Indexes) FDrives.push_back({Drives.GetItemIdByIndex(i), Drives.GetSectorsCount(i)});
  FMinSectorsCnt = 0;
  for (size_t i = 0; i < FDrives.size(); ++i)
    if (i == 0 || FDrives[i].SectorsCount < FMinSectorsCnt) FMinSectorsCnt = FDrives[i].SectorsCount;
  const size_t n = FDrives.size();
  FMFTFileRecords.assign(n, nullptr);
  FMFTBlocks.assign(n, nullptr);
  FHFSFileRecords.assign(n, nullptr);
  FHFSIndexRecords.assign(n, nullptr);
  FHFSBlocks.assign(n, nullptr);
  FDeltas.assign(n, nullptr);
  FOnProgress = Progress;
  FCanceled = false;
  // Sector numbers of the scan, the records and the results are 32-bit: a larger set would wrap.
  const Int64 v = VolumeBound();
  if (v > MAX_RAID_VOLUME_SECTORS) {
    // The text is kept in RefusedReason as well as thrown, so it can still be read after the
    // exception has been handled.
    RefusedReason = "The RAID set is too large to reconstruct: its members can hold " + std::to_string(v) +
                    " sectors, and at most " + std::to_string(MAX_RAID_VOLUME_SECTORS) +
                    " sectors (2 TiB) are supported.";
    throw Exception(RefusedReason);
  }
  ScanFirstSectors(Drives, Indexes);
  if (!FCanceled) ProbeSysStructs(Drives, Indexes);
  return !FCanceled;
}

void TRAIDReconstruction::ScanFirstSectors(TDrives& Drives, const std::vector<Integer>& Indexes) {
  FProgressStep = EP_RAID_SCAN_BEGINNINGS;
  std::vector<Int64> b;
  // Starting at 1 keeps the divisor of the progress above zero even if every member's share is 0.
  FSysScanMax = 1;
  for (const auto& m : FDrives) {
    b.push_back(std::min<Int64>(m.SectorsCount * PERCENT_TO_SCAN_AT_START / 100, TO_SCAN_AT_START));
    FSysScanMax += b.back();
  }
  FSysScanLast = 0;
  FProgress = 0;
  DoOnProgress();
  const Int64 v = VolumeBound();
  auto onScan = [this](Integer, Int64, Int64 Position, const std::u16string&, bool& Cancel) {
    // FSysScanLast is the total of the members already done and Position the place within the
    // current one, so progress runs on across members.
    FProgress = double(FSysScanLast + Position) / double(FSysScanMax);
    DoOnProgress();
    Cancel = FCanceled;
  };
  for (size_t i = 0; i < Indexes.size() && !FCanceled; ++i) {
    const Integer idx = Indexes[i];
    // The scan is told that the member is v sectors long, the bound for the whole volume, and the
    // stream seeks by the same length in bytes. Only b[i] carries the member's own share to scan.
    TFakeStream stream(&Drives, idx, v * 512);
    auto* result = new TScanResult(this);
    result->Scan(v, Drives.GetSectorSize(idx), Drives.GetItemIdByIndex(idx), Drives.GetFriendlyName(idx),
                 Drives.GetMediaDescriptor(idx), false, stream, true, true, onScan, {}, ScanAdapters, 0,
                 Cardinal(b[i]));
    FSysScanLast += b[i];
  }
  FProgress = 1;
  DoOnProgress();
}

// ---- configurations -----------------------------------------------------------------------------------------

bool TRAIDReconstruction::FindConfigurations(const TEngineProgress& Progress) {
  ClearConfigs();
  FProgressStep = EP_RAID_SEARCHING_CONFIGURATIONS;
  FProgress = 0;
  FCanceled = false;
  FOnProgress = Progress;
  DoOnProgress();
  if (FCanceled) return false;
  const size_t n = FDrives.size();
  // ClearConfigs has already freed the old lists; without that, assigning null heads would leak
  // them.
  FDeltas.assign(n, nullptr);
  FHFSBlocks.assign(n, nullptr);
  // The passes here share the first tenth of the search band, split into 5n + 3 steps. That tenth
  // ends at 0.1 * 5,000,000 + 95,000,000 = 95,500,000, where StopAndCalcConfigs takes over.
  const double t = 0.1 / (5.0 * double(n) + 3.0);
  Integer k = 0;
  // The passes run in this order, share the step counter k, and end at the first that returns
  // false. Whatever was half built is then dropped, so no partial results remain.
  if (!FindHFSTreeBlocks(k, t) || !GetNTFSDeltas(k, t) || !GetHFSDeltas(k, t)) {
    ClearConfigs();
    return false;
  }
  for (size_t d = 0; d < n; ++d) {
    // List order matters: a cycle accepts a delta only at the sector it expects next.
    for (TDelta* x = FDeltas[d]; x; x = x->Next()) FCfgsTree->NextDelta(Integer(d), x);
    Step(k, t);
    if (FCanceled) {
      ClearConfigs();
      return false;
    }
  }
  if (!FCfgsTree->StopAndCalcConfigs(Progress, PROGRESS_CFG_TO, 95500000, PROGRESS_CFG_TO)) {
    FCanceled = true;
    ClearConfigs();
    return false;
  }
  FillConfigurationsList();
  // Results of equal weight keep the order in which the tree listed them.
  std::stable_sort(FConfigs.begin(), FConfigs.end(),
                   [](const auto& a, const auto& b) { return a->Weight > b->Weight; });
  return true;
}

void TRAIDReconstruction::FillConfigurationsList() {
  for (TRAIDCfgNode* node : FCfgsTree->Nodes()) {
    for (TConfigRecord* c = node->DiskOffsets->Configs(); c; c = c->Next) {
      auto r = std::make_unique<TRAIDConfiguration>();
      r->RaidType = node->RaidType;
      r->SectorsPerStripe = node->SectorsPerStripe;
      r->HPParityDelay = node->HPParityDelay;
      r->Weight = c->Weight;
      Int64 component = -1;
      for (const auto& e : c->Cfg) {
        TRAIDDiskEntry d;
        // A position without a known disk still gets an entry, left at its defaults, because the
        // place in Disks is the column number.
        if (e.Disk >= 0 && size_t(e.Disk) < FDrives.size()) {
          d.DiskIndex = e.Disk;
          d.DiskId = FDrives[size_t(e.Disk)].id;
          d.Offset = e.Offset;
          const Int64 left = FDrives[size_t(e.Disk)].SectorsCount - e.Offset;
          if (component < 0 || left < component) component = left;
        }
        r->Disks.push_back(std::move(d));
      }
      const Int64 s = std::max<Int64>(node->SectorsPerStripe, 1);
      // The member with the least room after its offset sets the size, rounded down to whole
      // stripes: 1,000,100 sectors with a stripe of 128 give 7813 * 128 = 1,000,064. Without any
      // known disk the size is 0.
      r->ComponentSize = component < 0 ? 0 : component / s * s;
      const Int64 entries = Int64(r->Disks.size());
      // RAID 5 gives up one member's worth to parity: four entries of 1,000,064 sectors hold
      // 3,000,192, against 4,000,256 for RAID 0. Absent disks count as entries too.
      r->RAIDSize = r->ComponentSize * (r->RaidType == rtRAID0 ? entries : entries - 1);
      FConfigs.push_back(std::move(r));
    }
  }
}

// ---- stored form --------------------------------------------------------------------------------------------

namespace {

template <class T, class W>
void SaveList(TStream& S, const std::vector<T*>& Lists, W Write) {
  // Each list is a flag for whether it has a head, then each record followed by a flag for whether
  // another comes. The number of lists is not written; the loader takes it from the member count.
  for (T* head : Lists) {
    StreamWriteBoolean(S, head != nullptr);
    for (T* r = head; r; r = r->Next) {
      Write(*r);
      StreamWriteBoolean(S, r->Next != nullptr);
    }
  }
}

template <class T, class R>
void LoadList(TStream& S, std::vector<T*>& Lists, R Read) {
  for (auto& head : Lists) {
    if (!StreamReadBoolean(S)) continue;
    T* tail = nullptr;
    bool more = true;
    while (more) {
      auto* r = new T;
      // The record is linked before it is read, so if Read throws, it already belongs to the node
      // and is freed with it.
      if (tail) tail->Next = r;
      else head = r;
      tail = r;
      Read(*r);
      more = StreamReadBoolean(S);
    }
  }
}

}  // namespace

// LoadFromStream reads the fields in exactly this order, so both must change together. Deltas and
// HFS blocks are left out, as FindConfigurations rebuilds them.
void TRAIDReconstruction::SaveToStream(TStream& S) const {
  TAbstractRAIDReconstruction::SaveToStream(S);
  StreamWriteInt64(S, FMinSectorsCnt);
  StreamWriteInteger(S, FMaxDrivesCnt);
  StreamWriteInteger(S, Integer(FDrives.size()));
  for (const auto& d : FDrives) {
    StreamWriteItemId(S, d.id);
    StreamWriteInt64(S, d.SectorsCount);
  }
  SaveList(S, FMFTFileRecords, [&](const TMFTFileRecord& r) {
    StreamWriteInteger(S, r.Sector);
    StreamWriteInteger(S, r.MFTRecordNumber);
  });
  SaveList(S, FMFTBlocks, [&](const TMFTBlock& r) {
    for (Cardinal v : {r.RecordSize, r.FirstNo, r.FirstSector, r.LastNo, r.LastSector, r.LastFixups, r.LastTrustLevel})
      StreamWriteInteger(S, v);
    StreamWriteBoolean(S, r.LastValid);
  });
  SaveList(S, FHFSFileRecords, [&](const THFSFileRecord& r) {
    StreamWriteInteger(S, r.Sector);
    StreamWriteBoolean(S, r.Valid);
    StreamWriteInteger(S, r.Level);
    StreamWriteInteger(S, r.RecSize);
    StreamWriteInteger(S, r.RemRecs);
    StreamWriteInteger(S, r.ParentID);
    StreamWriteWideString(S, r.Name);
    StreamWriteInteger(S, r.TreeBlock);
  });
  for (THFSIndexRecord* head : FHFSIndexRecords) {
    StreamWriteBoolean(S, head != nullptr);
    for (THFSIndexRecord* r = head; r; r = r->Next) {
      StreamWriteInteger(S, r->Sector);
      StreamWriteInteger(S, r->ParentID);
      StreamWriteWideString(S, r->Name);
      StreamWriteInteger(S, r->Level);
      StreamWriteInteger(S, r->TreeBlock);
      StreamWriteBoolean(S, r->Next != nullptr);
      // Chain links are stored as mere flags, since the loader restores them between records that
      // are neighbours in the list.
      StreamWriteBoolean(S, r->NextInChain != nullptr);
      StreamWriteBoolean(S, r->PrevInChain != nullptr);
    }
  }
  StreamWriteInteger(S, Integer(FConfigs.size()));
  for (const auto& c : FConfigs) {
    StreamWriteByte(S, Byte(c->RaidType));
    StreamWriteInteger(S, c->SectorsPerStripe);
    StreamWriteInteger(S, c->HPParityDelay);
    StreamWriteInt64(S, c->ComponentSize);
    StreamWriteInt64(S, c->RAIDSize);
    StreamWriteInt64(S, c->Weight);
    StreamWriteInteger(S, Integer(c->Disks.size()));
    for (const auto& d : c->Disks) {
      StreamWriteInteger(S, d.DiskIndex);
      StreamWriteItemId(S, d.DiskId);
      StreamWriteInt64(S, d.Offset);
    }
  }
}

void TRAIDReconstruction::LoadFromStream(TStream& S, const TOnGetClassVersion& OnGetVersion) {
  TAbstractRAIDReconstruction::LoadFromStream(S, OnGetVersion);  // clears the node
  FMinSectorsCnt = StreamReadInt64(S);
  FMaxDrivesCnt = StreamReadInteger(S);
  const Integer n = StreamReadInteger(S);
  // Every member takes at least an empty item id and its size; every list at least its flag.
  if (n < 0) throw EStreamError("RAID reconstruction: negative member count");
  // Checked before anything is sized by n, so a false count cannot cause a huge allocation.
  // Widening to Int64 keeps the product from overflowing.
  CheckBytesLeft(S, Int64(n) * 13);
  for (Integer i = 0; i < n; ++i) {
    TRAIDMember m;
    m.id = StreamReadItemId(S);
    m.SectorsCount = StreamReadInt64(S);
    FDrives.push_back(std::move(m));
  }
  FMFTFileRecords.assign(size_t(n), nullptr);
  FMFTBlocks.assign(size_t(n), nullptr);
  FHFSFileRecords.assign(size_t(n), nullptr);
  FHFSIndexRecords.assign(size_t(n), nullptr);
  FHFSBlocks.assign(size_t(n), nullptr);
  FDeltas.assign(size_t(n), nullptr);
  LoadList(S, FMFTFileRecords, [&](TMFTFileRecord& r) {
    r.Sector = Cardinal(StreamReadInteger(S));
    r.MFTRecordNumber = Cardinal(StreamReadInteger(S));
  });
  LoadList(S, FMFTBlocks, [&](TMFTBlock& r) {
    for (Cardinal* v : {&r.RecordSize, &r.FirstNo, &r.FirstSector, &r.LastNo, &r.LastSector, &r.LastFixups,
                        &r.LastTrustLevel})
      *v = Cardinal(StreamReadInteger(S));
    r.LastValid = StreamReadBoolean(S);
    // Every matched sector of the last record is an offset candidate that the search pairs with others.
    if (r.RecordSize > MAX_MFT_RECORD_SECTORS || r.LastFixups > r.RecordSize)
      throw EStreamError("RAID reconstruction: an MFT run of " + std::to_string(r.RecordSize) +
                         "-sector records with " + std::to_string(r.LastFixups) + " matched sectors");
  });
  LoadList(S, FHFSFileRecords, [&](THFSFileRecord& r) {
    r.Sector = Cardinal(StreamReadInteger(S));
    r.Valid = StreamReadBoolean(S);
    r.Level = StreamReadInteger(S);
    r.RecSize = StreamReadInteger(S);
    r.RemRecs = StreamReadInteger(S);
    r.ParentID = Cardinal(StreamReadInteger(S));
    r.Name = StreamReadWideString(S);
    r.TreeBlock = Cardinal(StreamReadInteger(S));
  });
  for (auto& head : FHFSIndexRecords) {
    if (!StreamReadBoolean(S)) continue;
    THFSIndexRecord* tail = nullptr;
    bool pendingPrev = false;  // the record before wants the next one read as its predecessor
    bool more = true;
    while (more) {
      auto* r = new THFSIndexRecord;
      if (tail) tail->Next = r;
      else head = r;
      r->Sector = Cardinal(StreamReadInteger(S));
      r->ParentID = Cardinal(StreamReadInteger(S));
      r->Name = StreamReadWideString(S);
      r->Level = StreamReadInteger(S);
      r->TreeBlock = Cardinal(StreamReadInteger(S));
      more = StreamReadBoolean(S);
      const bool hasNext = StreamReadBoolean(S);
      const bool hasPrev = StreamReadBoolean(S);
      // Chains run against list order. If A is read before B, A's flag for a predecessor makes
      // A->PrevInChain point to B, and B's flag for a successor makes B->NextInChain point to A.
      if (pendingPrev && tail) tail->PrevInChain = r;
      if (hasNext && tail) r->NextInChain = tail;
      pendingPrev = hasPrev;
      tail = r;
    }
  }
  const Integer configs = StreamReadInteger(S);
  if (configs < 0) throw EStreamError("RAID reconstruction: negative result count");
  // 37 bytes is a result without disks: 1 for the type, 4 + 4 for stripe and delay, 3 * 8 for the
  // sizes and the weight, 4 for the disk count.
  CheckBytesLeft(S, Int64(configs) * 37);
  for (Integer i = 0; i < configs; ++i) {
    auto c = std::make_unique<TRAIDConfiguration>();
    const Byte type = StreamReadByte(S);
    // The test takes rtRAID5_HP as the highest layout number, so a layout added after it needs a
    // new limit here.
    if (type > rtRAID5_HP) throw EStreamError("RAID reconstruction: unknown layout " + std::to_string(type));
    c->RaidType = TRAIDType(type);
    c->SectorsPerStripe = Cardinal(StreamReadInteger(S));
    c->HPParityDelay = Cardinal(StreamReadInteger(S));
    c->ComponentSize = StreamReadInt64(S);
    c->RAIDSize = StreamReadInt64(S);
    c->Weight = StreamReadInt64(S);
    const Integer disks = StreamReadInteger(S);
    if (disks < 0 || disks > Integer(MAX_DISK_IN_RAID))
      throw EStreamError("RAID reconstruction: a result of " + std::to_string(disks) + " disks");
    CheckBytesLeft(S, Int64(disks) * 13);
    for (Integer d = 0; d < disks; ++d) {
      TRAIDDiskEntry e;
      e.DiskIndex = StreamReadInteger(S);
      e.DiskId = StreamReadItemId(S);
      e.Offset = StreamReadInt64(S);
      c->Disks.push_back(std::move(e));
    }
    FConfigs.push_back(std::move(c));
  }
}

// ---- reading a result ---------------------------------------------------------------------------------------

Byte ComponentTypeOfRAIDType(TRAIDType Type) {
  switch (Type) {
    case rtRAID0:
      return COMPONENT_TYPE_STRIPE;
    case rtRAID5_bk:
      return COMPONENT_TYPE_RAID5_BK;
    case rtRAID5_fw:
      return COMPONENT_TYPE_RAID5_FW;
    case rtRAID5_bk_dynamic:
      return COMPONENT_TYPE_RAID5_BKDYN;
    case rtRAID5_fw_dynamic:
      return COMPONENT_TYPE_RAID5_FWDYN;
    case rtRAID5_HP:
      return COMPONENT_TYPE_RAID5_HPCompaq;
  }
  // Reached only by a value outside the six layouts.
  return 0;
}

TST_LDMVolume* CreateVolumeForRAIDConfiguration(TDrives& Drives, const TRAIDConfiguration& Config) {
  auto* groups = Drives.FindDirectChild<TST_UserGroups>();
  // The groups node is reused if there is one, but each call adds a new group and volume under it.
  if (!groups) groups = new TST_UserGroups(&Drives);
  auto* group = new TST_LDMGroup(groups);
  group->GroupName = "RAID";
  auto* volume = new TST_LDMVolume(group);
  volume->Data.Name = "RAID";
  volume->Data.Size = Config.RAIDSize;
  volume->Good = true;
  auto* comp = new TST_LDMComponent(volume);
  comp->Data.Name = "RAID-01";
  comp->Data.ComponentType = ComponentTypeOfRAIDType(Config.RaidType);
  comp->Data.StripeSize = Config.SectorsPerStripe;
  comp->Data.NumberOfColumns = Int64(Config.Disks.size());
  comp->ParityDelay = Config.HPParityDelay;
  comp->Good = true;
  for (size_t i = 0; i < Config.Disks.size(); ++i) {
    const auto& d = Config.Disks[i];
    auto* p = new TSL_LDMPartition(comp);
    p->Data.Name = "Disk" + std::to_string(i + 1);
    p->Data.Start = d.Offset;
    p->Data.Size = Config.ComponentSize;
    p->DiskLogicalStart = 0;
    p->DiskItemId = d.DiskId;
    // DiskIndex counts within the scanned members, not within Drives, so the current index is
    // looked up by id. An absent disk, or one no longer found, gets -1 and is marked unassigned,
    // yet keeps its partition so that the columns stay in place.
    const Integer idx = d.DiskIndex >= 0 ? Drives.GetItemIndexById(d.DiskId) : -1;
    p->DiskNo = idx;
    p->DiskAssigned = idx >= 0;
    p->Good = idx >= 0;
  }
  return volume;
}

void RegisterKWRAIDReconstruction() { RegisterStaticClass(TRAIDReconstruction::Class); }
void UnregisterKWRAIDReconstruction() { UnregisterStaticClass(TRAIDReconstruction::Class); }

}  // namespace kw
