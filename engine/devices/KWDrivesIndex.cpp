// TDrives: life cycle, tree operations, building the device index, the enumeration log and the index queries.
#include "engine/devices/KWDrivesInterface.h"

#include <algorithm>
#include <functional>
#include <zlib.h>

#include "engine/devices/KWDiskCopy.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInternal.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

using namespace drives_detail;

// ---- TDrives: life cycle and tree operations ----------------------------------------------------------

struct TDrives::TEnumCompressor {
  // Value-initialised, so zalloc, zfree and opaque are null, which makes deflateInit use zlib's
  // own allocator; left unset, they would be garbage pointers.
  z_stream Z{};
  // Set once deflateInit has succeeded. Writing and closing the log both test it, so deflate and
  // deflateEnd do not run on a stream that failed to start.
  bool Open = false;
};

TDrives::TDrives(TStaticTree* Owner) : TStaticRoot(Owner) {}

// The log is closed first because an unfinished run still owns zlib memory that deflateEnd must
// release.
TDrives::~TDrives() {
  EnumLogDone();
  {
    std::lock_guard<std::recursive_mutex> lock(FReadSectorsLock);
    // The loop iterates FStreams itself, and the mutex is recursive, so it would not stop
    // re-entry: ReleaseDrive must not call ReleaseStream, whose erase would invalidate the
    // iterator.
    for (TDiskStream* s : FStreams) s->ReleaseDrive();
    FStreams.clear();
  }
  CloseKeptHandle();
  if (FReadBuffer) FreeAlignedBuffer(FReadBuffer);
  FReadBuffer = nullptr;
  // The index points into the sub-tree that the base destructor frees.
  FIndex.clear();
}

void TDrives::CloseKeptHandle() {
  // Another thread may be reading through the kept handle.
  std::lock_guard<std::recursive_mutex> lock(FReadSectorsLock);
  // An index of -1 means that no handle is kept, so repeated calls do nothing. The lock is
  // recursive, so a caller already holding it may call this too.
  if (FLastFloppyIndex >= 0) {
    FLastFloppyIndex = -1;
    FLastFloppyHandle.reset();
  }
}

// FIndex holds bare pointers into the tree, so it is emptied before the base class frees the
// nodes.
void TDrives::Clear() {
  BeginChanging();
  CloseKeptHandle();
  FIndex.clear();
  TStaticRoot::Clear();
  EndChanging();
}

// The order written here is the format LoadFromStream reads: tree, drive letters, length of the
// log text, length of the compressed log, compressed bytes. Call EnumLogDone first if a log is
// running, since until then deflate may hold back data that is not yet in FEnumLog.
void TDrives::SaveToStream(TStream& Stream) const {
  TStaticRoot::SaveToStream(Stream);
  StreamWriteString(Stream, UsedDriveLetters);
  StreamWriteInteger(Stream, FEnumLogSize);
  const auto& log = FEnumLog.Data();
  StreamWriteInteger(Stream, static_cast<Integer>(log.size()));
  if (!log.empty()) Stream.WriteBuffer(log.data(), static_cast<Int64>(log.size()));
}

// Leaves the index empty; OnAfterLoad builds it once the tree is complete. Data of class version 0
// has a single integer where the log would be, which is read and dropped to keep the stream
// position right.
void TDrives::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  BeginChanging();
  try {
    FIndex.clear();
    TStaticRoot::LoadFromStream(Stream, OnGetVersion);
    UsedDriveLetters = StreamReadString(Stream);
    FEnumLog.Clear();
    FEnumLogSize = 0;
    if (OnGetVersion(Class) >= 1) {
      FEnumLogSize = StreamReadInteger(Stream);
      const Integer n = StreamReadInteger(Stream);
      if (n > 0) {
        // The length comes from the stream, so it is checked against what the stream still holds
        // before a buffer of that size is allocated.
        CheckBytesLeft(Stream, n);
        std::vector<Byte> data(static_cast<size_t>(n));
        Stream.ReadBuffer(data.data(), n);
        FEnumLog.Write64(data.data(), n);
        // Writing left the position at the end; rewinding lets the next reader start at the first
        // compressed byte.
        FEnumLog.Seek64(0, soFromBeginning);
      }
    } else {
      StreamReadInteger(Stream);
    }
  } catch (...) {
    // The change bracket must be closed on the failing path too, or the tree would stay in its
    // changing state after the exception.
    EndChanging();
    throw;
  }
  EndChanging();
}

void TDrives::OnAfterLoad() {
  TStaticRoot::OnAfterLoad();
  // Passing true also indexes images that were open when the session was saved, although they may
  // not be open now. Such an entry can exist without being readable, which
  // IsDeviceAvailableForRead tells apart.
  CreateIndex(true);
}

// The new image hangs in the tree but is neither opened nor indexed here: OpenDiskImages opens it,
// and a following CreateIndex gives it a number. The tree owns it, so drop it through
// RemoveDiskImage.
TST_DiskImage* TDrives::AddDiskImage(const std::string& FileName, bool IgnoreIntegrityErrors) {
  BeginChanging();
  auto* image = new TST_DiskImage(this);
  image->FMainFile = FileName;
  image->FIgnoreIntegrityErrors = IgnoreIntegrityErrors;
  EndChanging();
  return image;
}

// Handles both an indexed image and one that is in the tree without an index entry. Image is set
// to null when it was deleted; if neither case applies, nothing changes and the pointer is kept.
void TDrives::RemoveDiskImage(TST_DiskImage*& Image) {
  if (!Image) return;
  const Integer i = Image->FInternalIndex;
  // FInternalIndex may be left over from an earlier index, so the slot must be in range, be an
  // image slot and point to this very node before it is trusted.
  if (ValidIndex(i) && FIndex[size_t(i)].Kind == INDEX_DISK_IMAGE && FIndex[size_t(i)].Item == Image) {
    BeginChanging();
    // The slot is marked as deleted, not erased, so the numbers of the other entries stay valid:
    // removing entry 2 of 0..4 leaves 3 and 4 where they were.
    FIndex[size_t(i)] = {INDEX_DELETED, nullptr};
    // Its volumes and disk copies, and the volumes on those copies, go with it.
    for (auto& e : FIndex)
      for (TStaticTree* o = e.Item ? e.Item->Owner() : nullptr; o; o = o->Owner())
        if (o == Image) {
          // Must happen before the image is deleted: the owner chain is read from live nodes, and
          // these entries would dangle afterwards.
          e = {INDEX_DELETED, nullptr};
          break;
        }
    if (FLastFloppyIndex == i) CloseKeptHandle();
    delete Image;
    Image = nullptr;
    EndChanging();
  } else if (Image->Owner() == this) {
    BeginChanging();
    delete Image;
    Image = nullptr;
    EndChanging();
  }
}

// Indexed volumes are deleted one by one so that their slots can be marked; deleting their
// container first would leave those entries pointing at freed nodes. The container pass then takes
// whatever was not indexed.
void TDrives::ClearLostVolumes() {
  BeginChanging();
  for (auto& e : FIndex)
    if (e.Kind == INDEX_LOST_VOLUME) {
      delete e.Item;
      e = {INDEX_DELETED, nullptr};
    }
  // Counting down, because a deleted child leaves the list and would shift the children after it.
  for (Integer i = GetChildrensCount() - 1; i >= 0; --i)
    if (dynamic_cast<TST_LostVolumes*>(GetChildren(i))) delete GetChildren(i);
  EndChanging();
}

TAbstractRAIDReconstruction* TDrives::FindRAIDReconstruction() const {
  return FindDirectChild<TAbstractRAIDReconstruction>();
}

// Creates the node on first use through the class registry, by class code, since the concrete
// class is not known here. An object of the wrong type is already attached to this tree, so it is
// deleted before the exception is thrown.
TAbstractRAIDReconstruction* TDrives::GetRAIDReconstruction() {
  if (auto* r = FindRAIDReconstruction()) return r;
  const TStaticClass& cls = FindStaticClass(CLSCD_RAIDReconstruction);
  TStaticLeaf* made = cls.Create(this);
  if (auto* r = dynamic_cast<TAbstractRAIDReconstruction*>(made)) return r;
  delete made;
  throw Exception("Class code " + std::to_string(CLSCD_RAIDReconstruction) + " is no RAID reconstruction");
}

// Streams are made and dropped on any thread (one stream per thread); the list is shared, so the read lock
// guards it too.
void TDrives::AddStream(TDiskStream* Stream) {
  std::lock_guard<std::recursive_mutex> lock(FReadSectorsLock);
  if (Stream) FStreams.push_back(Stream);
}

// Only takes the stream off the list and does not delete it; a stream that is not listed is
// ignored.
void TDrives::ReleaseStream(TDiskStream* Stream) {
  std::lock_guard<std::recursive_mutex> lock(FReadSectorsLock);
  auto it = std::find(FStreams.begin(), FStreams.end(), Stream);
  if (it != FStreams.end()) FStreams.erase(it);
}

// ---- index building -----------------------------------------------------------------------------------

void TDrives::CreateIndex(bool IncludeOpenedAtSaveTime) {
  // The kept handle is remembered by index number, and the numbers are about to be handed out
  // anew.
  CloseKeptHandle();
  FIndex.clear();
  // The number is taken before the push, so it equals the position the entry will get: the first
  // entry of an empty index becomes 0.
  auto add = [&](Integer Kind, TStaticLeaf* Node, Integer& InternalIndex) {
    InternalIndex = GetCount();
    FIndex.push_back({Kind, Node});
  };
  // Physical drives come first, so their numbers do not depend on images or volumes. They are
  // pushed directly and get no number stored in the node.
  if (auto* drives = FindDirectChild<TST_PhysicalDrives>())
    for (Integer i = 0; i < drives->GetChildrensCount(); ++i)
      if (auto* d = dynamic_cast<TST_PhysicalDrive*>(drives->GetChildren(i))) FIndex.push_back({INDEX_PHYSICAL, d});
  for (Integer i = 0; i < GetChildrensCount(); ++i)
    if (auto* img = dynamic_cast<TST_DiskImage*>(GetChildren(i));
        img && (img->FOpened || (IncludeOpenedAtSaveTime && img->FOpenedAtSaveTime)))
      add(INDEX_DISK_IMAGE, img, img->FInternalIndex);
  // Disk copies kept on the drives and images indexed so far.
  for (Integer i = 0, disks = GetCount(); i < disks; ++i)
    if (auto* carrier = dynamic_cast<TStaticTree*>(FIndex[size_t(i)].Item))
      for (Integer c = 0; c < carrier->GetChildrensCount(); ++c)
        if (auto* copy = dynamic_cast<TST_DiskCopy*>(carrier->GetChildren(c)))
          add(INDEX_DISK_COPY, copy, copy->InternalIndex);
  // User volumes are indexed before the tree walk, so that they, like the disks before them, have
  // lower numbers than the volumes found on them.
  ForEachUserVolume(*this, [&](TST_LDMVolume& vol) { add(INDEX_USER, &vol, vol.InternalIndex); });
  // Collects volumes depth first. The three volume classes end the descent, so nothing below them
  // is indexed here, while any other tree node is searched further. Lost volumes and user groups
  // are skipped because they are added separately.
  std::function<void(TStaticTree*)> walk = [&](TStaticTree* node) {
    for (Integer i = 0; i < node->GetChildrensCount(); ++i) {
      TStaticLeaf* c = node->GetChildren(i);
      if (dynamic_cast<TST_LostVolumes*>(c) || dynamic_cast<TST_UserGroups*>(c)) continue;
      switch (c->GetClassCode()) {
        case CLSCD_LDMVolume:
          add(INDEX_LDM, c, static_cast<TST_LDMVolume*>(c)->InternalIndex);
          continue;
        case CLSCD_NT4FTVolume:
          add(INDEX_FTNT4, c, static_cast<TST_NT4FTVolume*>(c)->InternalIndex);
          continue;
        case CLSCD_SimpleVolume:
          add(INDEX_SIMPLE, c, static_cast<TSL_SimpleVolume*>(c)->InternalIndex);
          continue;
        default:
          break;
      }
      if (auto* t = dynamic_cast<TStaticTree*>(c)) walk(t);
    }
  };
  walk(this);
  // The walk above passed over the user groups, so the volumes lying on user volumes are gathered
  // here.
  ForEachUserVolume(*this, [&](TST_LDMVolume& vol) { walk(&vol); });
  if (auto* lost = FindDirectChild<TST_LostVolumes>())
    for (Integer i = 0; i < lost->GetVolumesCount(); ++i)
      if (auto* v = lost->GetVolumes(i)) add(INDEX_LOST_VOLUME, v, v->InternalIndex);
  // A separate pass once the index is complete, because sizes are looked up by index number, for
  // the volume as well as for its disk.
  for (Integer i = 0; i < GetCount(); ++i)
    if (FIndex[size_t(i)].Kind == INDEX_SIMPLE || FIndex[size_t(i)].Kind == INDEX_LOST_VOLUME)
      if (auto* v = As<TSL_SimpleVolume>(FIndex[size_t(i)])) {
        const Integer disk = v->DiskIndex;
        // The start counts in the disk's sectors and the length in the volume's own, so both are
        // turned into bytes, in 128 bits as the product may exceed 64. Start 2048 on a disk of
        // 4096-byte sectors is 8388608; 1000 sectors of 512 add 512000, giving 8900608. That fits
        // a disk of 2173 sectors exactly and runs past one of 2172.
        const __int128 end =
            __int128(v->VolumeStart) * GetSectorSize(disk) + __int128(GetSectorsCount(i)) * GetSectorSize(i);
        v->RunsPastDiskEnd = v->DiskAssigned && IsVolumeContainer(disk) &&
                             end > __int128(GetSectorsCount(disk)) * GetSectorSize(disk);
      }
}

// Prepares the tree for a new enumeration. Lost volumes, the RAID reconstruction and static root
// nodes stay as they are, user groups lose their non-LDM children, and images stay but lose what
// lies below them; the other children are deleted. The index is left empty, so CreateIndex has to
// follow before any lookup by number.
bool TDrives::ClearNonUserItems() {
  BeginChanging();
  FIndex.clear();
  for (Integer i = GetChildrensCount() - 1; i >= 0; --i) {
    TStaticLeaf* c = GetChildren(i);
    const TStaticClass& cls = c->GetStaticClass();
    // Compares the address of the class object, so a derived class with its own class object does
    // not match and falls through to the tests below.
    if (&cls == &TST_LostVolumes::Class) continue;
    if (cls.Code == CLSCD_RAIDReconstruction || cls.Code == CLSCD_StaticRoot) continue;
    if (&cls == &TST_UserGroups::Class) {
      ClearNonLDMChildren(static_cast<TStaticTree*>(c));
      continue;
    }
    if (&cls == &TST_DiskImage::Class) {
      static_cast<TStaticTree*>(c)->Clear();
      continue;
    }
    delete c;
  }
  return EndChanging();
}

// Index numbers change with every rebuild while item ids identify the disk, so each partition's
// disk number is looked up again from its id. Needs a built index. If the disk is not found,
// DiskNo keeps its old value and must not be used without checking DiskAssigned.
bool TDrives::UpdateUserItems() {
  BeginChanging();
  ForEachUserVolume(*this, [&](TST_LDMVolume& vol) {
    ForEachPartition(vol, [&](TSL_LDMPartition& part) {
      const Integer i = GetItemIndexById(part.DiskItemId);
      part.DiskAssigned = i >= 0;
      if (i >= 0) part.DiskNo = i;
    });
  });
  return EndChanging();
}

bool TDrives::UpdateLostVolumes() {
  BeginChanging();
  if (auto* lost = FindDirectChild<TST_LostVolumes>())
    for (Integer k = 0; k < lost->GetVolumesCount(); ++k)
      if (auto* v = lost->GetVolumes(k)) {
        const Integer i = GetItemIndexById(v->DiskId);
        // A failed lookup gives a negative index, for which GetItemType returns -1, so the volume
        // becomes unassigned without a special case.
        const Integer kind = GetItemType(i);
        // Finding the id is not enough: an entry that cannot carry volumes, such as a simple
        // volume, is refused too.
        const bool disk = kind == INDEX_PHYSICAL || kind == INDEX_LDM || kind == INDEX_USER ||
                          kind == INDEX_DISK_IMAGE || kind == INDEX_DISK_COPY;
        v->DiskAssigned = disk;
        if (disk) v->DiskIndex = i;
      }
  return EndChanging();
}

// Each image is tried until it opens or the handler gives up; without a handler there is one
// attempt. A failure does not stop the remaining images. The handler must leave the image in the
// tree, since a retry uses the same pointer.
void TDrives::OpenDiskImages(const TOnOpenDiskImageError& OnOpenDiskImageError) {
  for (Integer i = 0; i < GetChildrensCount(); ++i) {
    auto* img = dynamic_cast<TST_DiskImage*>(GetChildren(i));
    if (!img) continue;
    for (;;) {
      std::string err;
      if (img->Open(err)) break;
      // Retrying is the default, so a handler has to set this to false to end the loop.
      bool retry = true;
      if (!OnOpenDiskImageError) break;
      OnOpenDiskImageError(this, img, err, retry);
      if (!retry) break;
    }
  }
}

// ---- enumeration log ----------------------------------------------------------------------------------

void TDrives::EnumLogStart() {
  // Must precede the clearing: closing a run that is still open writes its tail into FEnumLog,
  // which would otherwise end up in front of the new log.
  EnumLogDone();
  FEnumLog.Clear();
  FEnumLogSize = 0;
  FEnumCStm = std::make_unique<TEnumCompressor>();
  // If zlib cannot start, Open stays false and the enumeration goes on without a log.
  if (deflateInit(&FEnumCStm->Z, Z_DEFAULT_COMPRESSION) == Z_OK) FEnumCStm->Open = true;
}

namespace {
// Feeds one block to deflate and appends whatever it releases. With Z_NO_FLUSH that may be
// nothing, as zlib gathers input first; Z_FINISH brings out the rest.
void DeflateInto(z_stream& z, TMemoryStream& out, const void* data, size_t n, int flush) {
  // zlib declares next_in without const by default but does not write through it, so the cast is
  // harmless.
  z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  z.avail_in = static_cast<uInt>(n);
  uint8_t buf[16384];
  // A full buffer may mean that more output is waiting, so the loop goes on until a pass leaves
  // room. For 20000 pending bytes the first pass writes 16384 and the second 3616.
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    const int r = deflate(&z, flush);
    out.Write64(buf, Int64(sizeof buf - z.avail_out));
    if (r == Z_STREAM_END || r == Z_STREAM_ERROR) break;
  } while (z.avail_out == 0 || z.avail_in > 0);
}
}  // namespace

// Lines written outside an EnumLogStart and EnumLogDone pair are dropped silently, so callers need
// not check whether a log is running.
void TDrives::EnumLogWriteLn(const std::string& Text) {
  if (!FEnumCStm || !FEnumCStm->Open) return;
  const std::string line = Text + "\r\n";
  DeflateInto(FEnumCStm->Z, FEnumLog, line.data(), line.size(), Z_NO_FLUSH);
  // Counts the text before compression with its line end: "abc" adds 5. A reader can use the sum
  // as the size of the unpacked log.
  FEnumLogSize += static_cast<Integer>(line.size());
}

void TDrives::EnumLogDumpSector(TSector Sector, std::span<const uint8_t> Data) {
  EnumLogWriteLn("Sector: " + std::to_string(Sector));
  static const char* hex = "0123456789ABCDEF";
  // Shows at most 512 bytes, in full rows of 16: a 4096-byte sector gives 32 rows, and 100 bytes
  // give 6 rows with the last 4 bytes left out.
  const size_t rows = std::min<size_t>(Data.size(), 512) / 16;
  for (size_t row = 0; row < rows; ++row) {
    std::string line;
    for (size_t k = 0; k < 16; ++k) {
      if (k) line.push_back(' ');
      const uint8_t b = Data[row * 16 + k];
      line.push_back(hex[b >> 4]);
      line.push_back(hex[b & 15]);
    }
    EnumLogWriteLn(line);
  }
}

// Without the Z_FINISH step the stored log would lack its end and could not be unpacked
// completely. The compressor is dropped afterwards, so a second call does nothing.
void TDrives::EnumLogDone() {
  if (!FEnumCStm) return;
  if (FEnumCStm->Open) {
    DeflateInto(FEnumCStm->Z, FEnumLog, nullptr, 0, Z_FINISH);
    deflateEnd(&FEnumCStm->Z);
  }
  FEnumCStm.reset();
}

// ---- index queries ------------------------------------------------------------------------------------

// What a volume may lie on. Links between nodes come from stored sessions too, so a volume is only ever
// followed to such an entry: a loop of volumes naming each other as their disk cannot recurse.
bool TDrives::IsVolumeContainer(Integer Index) const {
  const Integer k = GetItemType(Index);
  return k == INDEX_PHYSICAL || k == INDEX_LDM || k == INDEX_USER || k == INDEX_DISK_IMAGE || k == INDEX_DISK_COPY;
}

// What a disk copy may be kept on; like the volume links, a stored carrier index is only followed to one.
bool TDrives::IsCopyCarrier(Integer Index) const {
  const Integer k = GetItemType(Index);
  return k == INDEX_PHYSICAL || k == INDEX_DISK_IMAGE;
}

TStaticLeaf* TDrives::GetItem(Integer Index) const { return ValidIndex(Index) ? FIndex[size_t(Index)].Item : nullptr; }

// Returns -1 for an index out of range, so callers can compare the result with the kinds they
// accept without checking the index first.
Integer TDrives::GetItemType(Integer Index) const { return ValidIndex(Index) ? FIndex[size_t(Index)].Kind : -1; }

bool TDrives::GetIsThisVolume(Integer Index) const {
  if (!ValidIndex(Index)) return false;
  const Integer k = FIndex[size_t(Index)].Kind;
  // Decided by exclusion: a newly added kind of entry counts as a volume until it is listed here.
  return k != INDEX_PHYSICAL && k != INDEX_DISK_IMAGE && k != INDEX_DISK_COPY;
}

namespace {
std::string VolumeBase(const std::string& LogicalName, const std::string& GUIDName) {
  if (!LogicalName.empty()) return LogicalName + "\\";
  if (!GUIDName.empty()) return GUIDName;
  return "Not mounted";
}
std::string Join(const std::vector<std::string>& parts) {
  std::string r;
  for (const auto& p : parts) {
    // The separator depends on the text so far, not on the position: leading empty names vanish,
    // but a later empty one still leaves its separator.
    if (!r.empty()) r += "; ";
    r += p;
  }
  return r;
}
}  // namespace

std::string TDrives::GetFriendlyName(Integer Index) const {
  if (!ValidIndex(Index)) return {};
  const TIndexEntry& e = FIndex[size_t(Index)];
  switch (e.Kind) {
    case INDEX_PHYSICAL:
      if (auto* d = As<TST_PhysicalDrive>(e)) return d->Name;
      break;
    case INDEX_SIMPLE:
      if (auto* v = As<TSL_SimpleVolume>(e)) {
        const std::string b = VolumeBase(v->LogicalName, v->GUIDName);
        return v->Name.empty() ? b + " (" + v->Sys + ")" : v->Name + " (" + b + ", " + v->Sys + ")";
      }
      break;
    case INDEX_LDM:
      if (auto* v = As<TST_LDMVolume>(e)) {
        const std::string b = VolumeBase(v->LogicalName, v->GUIDName);
        // The file system's label wins over the name of the set itself, and a fixed text stands in
        // when both are empty.
        const std::string n = !v->VolLabel.empty() ? v->VolLabel : !v->Data.Name.empty() ? v->Data.Name : "NO NAME";
        return n + " (" + b + ", " + v->Sys + ")";
      }
      break;
    case INDEX_FTNT4:
      if (auto* v = As<TST_NT4FTVolume>(e)) {
        // The letter flag is tested first, so a logical name is not shown while no letter is
        // assigned.
        const std::string b =
            !v->LetterAssigned ? "Letter not assigned" : !v->LogicalName.empty() ? v->LogicalName : "Not mounted";
        return v->Name.empty() ? b + ", " + v->Sys : b + ", (" + v->Name + "), " + v->Sys;
      }
      break;
    case INDEX_USER:
      if (auto* v = As<TST_LDMVolume>(e)) return v->Data.Name;
      break;
    case INDEX_LOST_VOLUME:
      if (auto* v = As<TSL_SimpleVolume>(e))
        return v->Name.empty() ? "Lost (" + v->Sys + ")" : v->Name + " (Lost, " + v->Sys + ")";
      break;
    case INDEX_DISK_IMAGE:
      if (auto* i = As<TST_DiskImage>(e)) return "Image, " + i->FDiskFriendlyName;
      break;
    case INDEX_DISK_COPY:
      if (auto* c = As<TST_DiskCopy>(e)) return "Disk Copy (" + c->FriendlyName() + ")";
      break;
    default:
      break;
  }
  return {};
}

namespace {
// The disks a volume lies on, once for every piece of it: a simple or lost volume's disk, the disk of every
// assigned partition of a set, of every assigned member of a fault-tolerant set.
std::vector<Integer> DisksOf(const TIndexEntry& e) {
  // Repeats are kept on purpose: a set with two pieces on disk 0 and one on disk 1 yields 0, 0, 1.
  // Unassigned pieces are left out, as their disk number may be stale. Kinds that are not volumes
  // yield an empty list.
  std::vector<Integer> r;
  switch (e.Kind) {
    case INDEX_SIMPLE:
    case INDEX_LOST_VOLUME:
      if (auto* v = As<TSL_SimpleVolume>(e); v && v->DiskAssigned) r.push_back(v->DiskIndex);
      break;
    case INDEX_LDM:
    case INDEX_USER:
      if (auto* v = As<TST_LDMVolume>(e))
        ForEachPartition(*v, [&](const TSL_LDMPartition& p) {
          if (p.DiskAssigned) r.push_back(p.DiskNo);
        });
      break;
    case INDEX_FTNT4:
      if (auto* v = As<TST_NT4FTVolume>(e))
        ForEachMember(*v, [&](const TNT4Partition& p) {
          if (p.DiskAssigned) r.push_back(p.DiskNo);
        });
      break;
    default:
      break;
  }
  return r;
}

// Sector sizes and the size in sectors of the medium, by kind of device.
struct TMediumFacts {
  Cardinal SectorSize = 0;
  Cardinal DeviceSectorSize = 0;
  // Counted in units of DeviceSectorSize, not SectorSize; GetSectorsCount converts between the
  // two.
  Int64 Sectors = 0;
};
// An entry whose node is missing or of another class gives zeros where no fixed size is set, so
// callers must expect a sector size of 0.
TMediumFacts MediumFacts(const TIndexEntry& e) {
  switch (e.Kind) {
    case INDEX_PHYSICAL:
      if (auto* d = As<TST_PhysicalDrive>(e))
        return {Cardinal(d->SectorSize), Cardinal(d->DeviceSectorSize), d->SectCnt};
      break;
    case INDEX_SIMPLE:
    case INDEX_LOST_VOLUME:
      if (auto* v = As<TSL_SimpleVolume>(e))
        return {Cardinal(v->SectorSize), Cardinal(v->DeviceSectorSize), v->VolumeSize};
      break;
    case INDEX_LDM:
    case INDEX_USER:
      if (auto* v = As<TST_LDMVolume>(e)) return {Cardinal(v->SectorSize), Cardinal(v->DeviceSectorSize), v->Data.Size};
      break;
    case INDEX_FTNT4: {
      auto* v = As<TST_NT4FTVolume>(e);
      // The size is kept in bytes here, and an incomplete last sector is dropped: 1000000 bytes
      // make 1953 sectors.
      return {512, 512, v ? v->Size / 512 : 0};
    }
    case INDEX_DISK_IMAGE:
      if (auto* i = As<TST_DiskImage>(e)) return {i->FSectorSize, i->FDiskBytesPerSector, i->FDiskSectorsCount};
      break;
    case INDEX_DISK_COPY: {
      auto* c = As<TST_DiskCopy>(e);
      return {512, 512, c ? c->SectorsCount() : 0};
    }
    default:
      break;
  }
  return {};
}
}  // namespace

std::string TDrives::GetLocationStr(Integer Index) const {
  if (!ValidIndex(Index)) return {};
  const TIndexEntry& e = FIndex[size_t(Index)];
  std::vector<std::string> names;
  switch (e.Kind) {
    case INDEX_DISK_IMAGE:
      if (auto* i = As<TST_DiskImage>(e)) names = i->FFilesList;
      break;
    case INDEX_DISK_COPY:
      if (auto* c = As<TST_DiskCopy>(e); c && c->ParentDiskAssigned() && IsCopyCarrier(c->ParentDiskIndex()))
        names.push_back(GetFriendlyName(c->ParentDiskIndex()));
      break;
    default:
      // Physical drives reach this branch too and get an empty text, because DisksOf returns
      // nothing for them.
      for (Integer d : DisksOf(e)) names.push_back(GetFriendlyName(d));
      break;
  }
  return Join(names);
}

// The reverse of GetLocationStr. No node lists the volumes on a disk this way, so the whole index
// is searched for volumes naming it; anything but a drive, image or copy gives an empty text.
std::string TDrives::GetVolumesStr(Integer Index) const {
  const Integer k = GetItemType(Index);
  if (k != INDEX_PHYSICAL && k != INDEX_DISK_IMAGE && k != INDEX_DISK_COPY) return {};
  std::vector<std::string> names;
  // Lost volumes are not listed; a set is named once for each of its pieces on the disk.
  for (Integer i = 0; i < GetCount(); ++i)
    if (i != Index && FIndex[size_t(i)].Kind != INDEX_LOST_VOLUME)
      for (Integer d : DisksOf(FIndex[size_t(i)]))
        if (d == Index) names.push_back(GetFriendlyName(i));
  return Join(names);
}

Cardinal TDrives::GetSectorSize(Integer Index) const {
  return ValidIndex(Index) ? MediumFacts(FIndex[size_t(Index)]).SectorSize : 0;
}

Cardinal TDrives::GetDeviceSectorSize(Integer Index) const {
  return ValidIndex(Index) ? MediumFacts(FIndex[size_t(Index)]).DeviceSectorSize : 0;
}

Int64 TDrives::GetSectorsCount(Integer Index) const {
  if (!ValidIndex(Index)) return 0;
  const TMediumFacts f = MediumFacts(FIndex[size_t(Index)]);
  // Equal sizes need no conversion, and a sector size of 0 must leave here, before the division
  // below.
  if (f.SectorSize == f.DeviceSectorSize || f.SectorSize == 0) return f.Sectors;
  // Values from stored sessions: a product that would wrap is no size at all.
  Int64 bytes;
  if (__builtin_mul_overflow(f.Sectors, Int64(f.DeviceSectorSize), &bytes)) return 0;
  // 1000 device sectors of 4096 bytes, seen as sectors of 512, are 4096000 / 512 = 8000. A
  // remainder smaller than one sector is dropped.
  return bytes / f.SectorSize;
}

// Heads and sectors per track: the drive's, the imaged or copied disk's, a simple volume's disk's; 255 and
// 63 where they are not known.
void TDrives::GetTrackGeometry(Integer Index, Cardinal& Heads, Cardinal& SectorsPerTrack) const {
  // Defaults are set first, so kinds without a geometry of their own, such as sets and lost
  // volumes, keep them. A drive, image or copy replaces both values as stored, even with zero, so
  // check before dividing.
  Heads = 255;
  SectorsPerTrack = 63;
  if (!ValidIndex(Index)) return;
  const TIndexEntry& e = FIndex[size_t(Index)];
  if (auto* d = e.Kind == INDEX_PHYSICAL ? As<TST_PhysicalDrive>(e) : nullptr) {
    Heads = d->H;
    SectorsPerTrack = d->S;
  } else if (auto* v = e.Kind == INDEX_SIMPLE ? As<TSL_SimpleVolume>(e) : nullptr) {
    // The recursion goes one level deep, because the container kinds do not include simple
    // volumes.
    if (v->DiskAssigned && IsVolumeContainer(v->DiskIndex)) GetTrackGeometry(v->DiskIndex, Heads, SectorsPerTrack);
  } else if (auto* i = e.Kind == INDEX_DISK_IMAGE ? As<TST_DiskImage>(e) : nullptr) {
    Heads = i->FDiskHeads;
    SectorsPerTrack = i->FDiskSectorsPerTrack;
  } else if (auto* c = e.Kind == INDEX_DISK_COPY ? As<TST_DiskCopy>(e) : nullptr) {
    Heads = c->H();
    SectorsPerTrack = c->S();
  }
}

Cardinal TDrives::GetHeads(Integer Index) const {
  Cardinal h, s;
  GetTrackGeometry(Index, h, s);
  return h;
}

Cardinal TDrives::GetSectorsPerTrack(Integer Index) const {
  Cardinal h, s;
  GetTrackGeometry(Index, h, s);
  return s;
}

// Gives the media byte of a FAT boot sector: 2880 sectors, the 1.44 MB floppy, yield 0xF0.
// Whatever matches no floppy size, including an invalid index with its count of 0, is reported as
// a fixed disk, 0xF8.
Byte TDrives::GetMediaDescriptor(Integer Index) const {
  // Floppy sizes by their whole count: a large disk whose low 32 bits match one is no floppy.
  switch (GetSectorsCount(Index)) {
    case 320:
    case 720:
      return 0xFD;
    case 360:
      return 0xFC;
    case 640:
      return 0xFF;
    case 1440:
    case 2400:
      return 0xF9;
    case 2880:
    case 5760:
      return 0xF0;
    default:
      return 0xF8;
  }
}

std::string TDrives::GetSerialNumber(Integer Index) const {
  if (!ValidIndex(Index)) return {};
  const TIndexEntry& e = FIndex[size_t(Index)];
  switch (e.Kind) {
    case INDEX_PHYSICAL:
      if (auto* d = As<TST_PhysicalDrive>(e)) return d->SerialNumber;
      break;
    case INDEX_SIMPLE:
    case INDEX_LOST_VOLUME:
      if (auto* v = As<TSL_SimpleVolume>(e)) {
        char buf[16];
        // Padded to eight digits, so 0x1A2B becomes "00001A2B".
        snprintf(buf, sizeof buf, "%08X", v->SerialNumber);
        return buf;
      }
      break;
    case INDEX_LDM:
    case INDEX_USER:
      if (auto* v = As<TST_LDMVolume>(e)) return GUIDToText(v->Data.VolumeGUID);
      break;
    case INDEX_DISK_IMAGE:
      if (auto* i = As<TST_DiskImage>(e)) return GUIDToText(i->FImageGUID);
      break;
    case INDEX_DISK_COPY:
      if (auto* c = As<TST_DiskCopy>(e)) return GUIDToText(c->DiskCopyGUID());
      break;
    default:
      break;
  }
  return {};
}

bool TDrives::GetHaveUserItems() const {
  // Looks at the index and not the tree, so user volumes added since the last CreateIndex are not
  // noticed.
  return std::any_of(FIndex.begin(), FIndex.end(), [](const TIndexEntry& e) { return e.Kind == INDEX_USER; });
}

Integer TDrives::GetLostVolumesCount() const {
  return static_cast<Integer>(
      std::count_if(FIndex.begin(), FIndex.end(), [](const TIndexEntry& e) { return e.Kind == INDEX_LOST_VOLUME; }));
}

bool TDrives::GetIsRemovable(Integer Index) const {
  const Integer k = GetItemType(Index);
  if (k == INDEX_PHYSICAL)
    if (auto* d = As<TST_PhysicalDrive>(FIndex[size_t(Index)])) return IsRemovableMedia(*d);
  if (k == INDEX_SIMPLE)
    if (auto* v = As<TSL_SimpleVolume>(FIndex[size_t(Index)])) return IsRemovableMedia(*v);
  return false;
}

// Simple volumes alone have a parent here. Sets may span several disks and give -1, as do lost
// volumes.
Integer TDrives::GetItemParent(Integer Index) const {
  if (GetItemType(Index) != INDEX_SIMPLE) return -1;
  auto* v = As<TSL_SimpleVolume>(FIndex[size_t(Index)]);
  return v && v->DiskAssigned ? v->DiskIndex : -1;
}

bool TDrives::GetCanBeARAIDMember(Integer Index) const {
  const Integer k = GetItemType(Index);
  return k == INDEX_PHYSICAL || k == INDEX_LDM || k == INDEX_USER || k == INDEX_DISK_IMAGE || k == INDEX_DISK_COPY;
}

// For drives and simple volumes being in the index is enough; no read is attempted. Sets count as
// available as soon as one of their disks is assigned, which does not promise that every sector
// can be read.
bool TDrives::IsDeviceAvailableForRead(const TItemID& Id) const {
  const Integer i = GetItemIndexById(Id);
  if (i < 0) return false;
  const TIndexEntry& e = FIndex[size_t(i)];
  switch (e.Kind) {
    case INDEX_PHYSICAL:
    case INDEX_SIMPLE:
      return true;
    case INDEX_LDM:
    case INDEX_USER:
      if (auto* v = As<TST_LDMVolume>(e)) return v->GetAtLeastOneDiskAssigned();
      return false;
    case INDEX_FTNT4:
      if (auto* v = As<TST_NT4FTVolume>(e)) return v->GetAtLeastOneDiskAssigned();
      return false;
    case INDEX_LOST_VOLUME:
      // A lost volume is as available as its disk. An id whose first element marks another lost
      // volume is refused, so lost volumes naming each other are not followed in a circle.
      if (auto* v = As<TSL_SimpleVolume>(e); v && !v->DiskId.empty() && v->DiskId[0] != INDEX_LOST_VOLUME)
        return IsDeviceAvailableForRead(v->DiskId);
      return false;
    case INDEX_DISK_IMAGE:
      // An image may be indexed merely because it was open at save time, so its present state
      // decides.
      if (auto* im = As<TST_DiskImage>(e)) return im->FOpened;
      return false;
    case INDEX_DISK_COPY:
      // Tests whether the copy is linked to a carrier, not whether that carrier can be read
      // itself.
      if (auto* c = As<TST_DiskCopy>(e)) return c->ParentDiskAssigned();
      return false;
    default:
      return false;
  }
}

}  // namespace kw
