// The one locked sector-reading path: realignment, dispatch by device kind, the system readers.
#include "engine/devices/KWDrivesInterface.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "engine/devices/KWDiskCopy.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInternal.h"
#include "engine/devices/KWMediumReads.h"

namespace kw {

namespace {
// A scan's read-ahead thread sets the flag of a read in flight from another thread.
bool Cancelled(bool* Cancel) { return Cancel && std::atomic_ref<bool>(*Cancel).load(std::memory_order_relaxed); }
// Does nothing when the caller gave no flag. Relaxed order is enough, as the flag carries no other
// data with it.
void SetCancelled(bool* Cancel) {
  if (Cancel) std::atomic_ref<bool>(*Cancel).store(true, std::memory_order_relaxed);
}
}  // namespace

using namespace drives_detail;

// ---- the sector reading path --------------------------------------------------------------------------

void TDrives::DoAllocReadBuffer() {
  // Allocated on the first call and kept for later ones. A failed allocation becomes an exception,
  // so callers need not test the pointer.
  if (!FReadBuffer) FReadBuffer = AllocAlignedBuffer(BIG_VIRTUAL_READ_BUFFER_SIZE);
  if (!FReadBuffer) throw std::bad_alloc();
}

// Tries the whole range first and goes sector by sector only if that fails. Sectors that still
// fail are zeroed and counted in Filled, and the result is true all the same. For a valid index,
// false means cancelled. An abort answer reaches this method only through Cancel.
bool TDrives::ReadSectors(Integer DriveIndex, TSector FirstSector, Cardinal Count, void* Buffer, bool* Cancel,
                          Cardinal* Filled) {
  TReadLock lock(*this);
  if (Filled) *Filled = 0;
  // An invalid device is no disk of zeros: fail without the per-sector fallback.
  if (!ValidIndex(DriveIndex)) return InternalReadSectors(DriveIndex, FirstSector, Count, Buffer, Cancel);
  TMediumReadScope scope(Cancel);
  // Taken before the read so that only zeros added by this call are counted.
  const UInt64 zeroedBefore = scope.Notes().ZeroedBytes;
  const Cardinal bps = std::max<Cardinal>(GetSectorSize(DriveIndex), 1);
  // Sectors the medium reads gave as zeros for unreadable runs the user let go: at most the read's Count.
  auto countZeroed = [&] {
    // Rounds up to whole sectors: 4097 zeroed bytes are 9 sectors of 512.
    if (Filled) *Filled += Cardinal((scope.Notes().ZeroedBytes - zeroedBefore + bps - 1) / bps);
  };
  if (InternalReadSectors(DriveIndex, FirstSector, Count, Buffer, Cancel)) {
    countZeroed();
    return true;
  }
  if (Cancelled(Cancel)) return false;
  auto* p = static_cast<uint8_t*>(Buffer);
  for (Cardinal i = 0; i < Count; ++i) {
    // One sector at a time, so a bad one costs only itself. Each call may ask the user its own
    // question.
    if (!InternalReadSectors(DriveIndex, FirstSector + i, 1, p + size_t(i) * bps, Cancel)) {
      std::memset(p + size_t(i) * bps, 0, bps);
      if (Filled) ++*Filled;
    }
    if (Cancelled(Cancel)) return false;
  }
  countZeroed();
  return true;
}

// Turns the device's logical sectors into the sectors its reader takes, then repeats the read for
// as long as the answers ask for it. DoReadAligned calls it again for the disk under a volume;
// WasErrorReport then tells the outer level that the inner one has already asked.
bool TDrives::InternalReadSectors(Integer DriveIndex, TSector FirstSector, Cardinal Count, void* Buffer,
                                  bool* Cancel) {
  // Told: what the question says, LastReadError when empty.
  auto report = [&](Integer Index, TStaticLeaf* Node, TOnReadSectorErrorAction& Action, const std::string& Told = {}) {
    if (!OnReadSectorError) return;
    // Sector and text are copied while the lock is held. The callback runs unlocked, and other
    // reads may then change the last error or even the index.
    const TSector sector = LastReadErrorSector;
    const std::string text = Told.empty() ? LastReadError : Told;
    TReadUnlock unlocked(*this);
    OnReadSectorError(this, Index, Node, sector, text, Cancel != nullptr, Action);
  };
  if (!ValidIndex(DriveIndex)) {
    SetReadError("Invalid Disk specified.", FirstSector);
    TOnReadSectorErrorAction action = rseaIgnore;
    // Only an abort has an effect here; there is no device that a retry could read.
    report(-1, nullptr, action);
    if (action == rseaAbort) SetCancelled(Cancel);
    return false;
  }
  // Comes after the index check, so an invalid device fails even for an empty read.
  if (Count == 0) return true;
  if (Cancelled(Cancel)) return false;
  TMediumReadScope scope(Cancel);
  TMediumReadNotes& notes = scope.Notes();
  const UInt64 zeroedBefore = notes.ZeroedBytes;
  for (;;) {
    WasErrorReport = false;
    // A read made again after the questions counts its zeros once.
    notes.ZeroedBytes = zeroedBefore;
    notes.Unanswered.clear();
    // Asked anew in each pass, since a callback may have changed the index.
    const Cardinal bps = GetSectorSize(DriveIndex), dbps = GetDeviceSectorSize(DriveIndex);
    bool r = false;
    // Sizes may come from a stored session: only powers of two from 512 to 65536 make sense.
    auto sane = [](Cardinal v) { return v >= 512 && v <= 65536 && (v & (v - 1)) == 0; };
    // Two powers of two in this range always divide evenly, the larger by the smaller, so the
    // ratios below are whole and never zero.
    if (!sane(bps) || !sane(dbps)) {
      SetReadError("Invalid Disk specified.", FirstSector);
    } else if (bps == dbps || !DoRealign(DriveIndex)) {
      r = DoReadAligned(DriveIndex, FirstSector, Count, Buffer, Cancel);
    } else if (bps > dbps) {
      // One logical sector covers several device sectors. With 4096 over 512 the ratio is 8, and
      // sector 10 with count 2 becomes sector 80 with count 16.
      const uint64_t ratio = bps / dbps;
      const uint64_t count = uint64_t(Count) * ratio;
      // A count is one buffer's worth of sectors: refuse one that cannot be, and a place past 64 bits.
      if (count > UINT32_MAX || FirstSector > UINT64_MAX / ratio) SetReadError("Out of range read attempt.", FirstSector);
      else r = DoReadAligned(DriveIndex, FirstSector * ratio, Cardinal(count), Buffer, Cancel);
    } else {
      // Device sectors are larger, so the range is split into head, middle and tail. With ratio 8,
      // sector 13 and count 30: the head takes 3 sectors from device sector 1, the middle reads
      // device sectors 2 to 4, and the tail takes 3 from device sector 5.
      const Cardinal ratio = dbps / bps;
      TSector a = FirstSector;
      Cardinal n = Count;
      auto* p = static_cast<uint8_t*>(Buffer);
      std::vector<uint8_t> temp;
      r = true;
      if (const Cardinal rem = Cardinal(a % ratio); rem != 0) {
        // Limited to n for a read that begins and ends inside one device sector.
        const Cardinal k = std::min(ratio - rem, n);
        temp.resize(dbps);
        r = DoReadAligned(DriveIndex, a / ratio, 1, temp.data(), Cancel);
        if (r) std::memcpy(p, temp.data() + size_t(rem) * bps, size_t(k) * bps);
        a += k;
        n -= k;
        p += size_t(k) * bps;
      }
      if (r && n > 0) {
        // Whole device sectors go straight into the caller's buffer; only the ragged ends pass
        // through temp.
        if (const Cardinal m = n / ratio; m > 0) {
          r = DoReadAligned(DriveIndex, a / ratio, m, p, Cancel);
          a += m * ratio;
          n -= m * ratio;
          p += size_t(m) * ratio * bps;
        }
      }
      if (r && n > 0) {
        temp.resize(dbps);
        r = DoReadAligned(DriveIndex, a / ratio, 1, temp.data(), Cancel);
        // The position is on a device sector boundary by now, so the copy starts at the beginning
        // of temp.
        if (r) std::memcpy(p, temp.data(), size_t(n) * bps);
      }
    }
    if (r && notes.RefuseZeros && notes.ZeroedBytes > zeroedBefore) {
      // Sectors let go earlier came as zeros where the reader above wants to know: a failure it was told of.
      notes.ZeroedBytes = zeroedBefore;
      SetReadError(notes.UnreadableText.empty() ? "Input/output error" : notes.UnreadableText, FirstSector);
      // Makes the levels above return false without asking the user again.
      WasErrorReport = true;
      return false;
    }
    if (r) return true;
    // Either a nested call for the disk has already asked about this error, or the read was
    // cancelled.
    if (WasErrorReport || Cancelled(Cancel)) return false;
    if (!notes.Unanswered.empty()) {
      // The medium read every block it could and found these runs unreadable: one question each, and the read
      // made again, which gives the runs let go as zeros and reads the retried ones from the disk.
      const std::vector<TUnreadableRun> runs = std::move(notes.Unanswered);
      // The list is emptied explicitly, because a moved-from vector is not certain to be empty.
      notes.Unanswered.clear();
      const std::string text = notes.UnreadableText;
      const TMediumKey medium = notes.Medium;
      const Cardinal unit = std::max<Cardinal>(GetSectorSize(DriveIndex), 1);
      TUnreadableSectors& memory = TUnreadableSectors::Global();
      for (const TUnreadableRun& run : runs) {
        // Runs are kept in bytes; the error position is given in the device's logical sectors.
        SetReadError(text, run.First / unit);
        // The question is about the whole area, also where it reaches past this read.
        TUnreadableRun area = memory.Area(medium, run.First);
        // When the memory holds no area for this place, the question is about the run itself.
        if (area.End <= area.First) area = run;
        TOnReadSectorErrorAction action = rseaIgnore;
        report(DriveIndex, FIndex[size_t(DriveIndex)].Item, action,
               UnreadableAreaText(text, area.First / unit, (area.End + unit - 1) / unit,
                                  memory.UntriedBytes(medium, area.First, area.End) / unit));
        // The remaining runs are not asked about.
        if (action == rseaAbort) {
          WasErrorReport = true;
          SetCancelled(Cancel);
          return false;
        }
        // Retry reads every block of the area again, one at a time.
        if (action == rseaRetry) memory.Scrape(medium, area.First, area.End);
        else memory.SetAnswered(medium, area.First, area.End);
        if (!ValidIndex(DriveIndex)) return false;  // the callback may have rebuilt the index
      }
      continue;
    }
    TOnReadSectorErrorAction action = rseaIgnore;
    report(DriveIndex, FIndex[size_t(DriveIndex)].Item, action);
    // Set after the callback, because reads made while the lock was released may have cleared it.
    WasErrorReport = true;
    if (action == rseaAbort) {
      SetCancelled(Cancel);
      return false;
    }
    // Ignore ends here with false, and ReadSectors then goes on sector by sector. Without a
    // handler the action stays rseaIgnore, so the loop ends.
    if (action != rseaRetry) return false;
    if (!ValidIndex(DriveIndex)) return false;  // the callback may have rebuilt the index
  }
}

// False for volumes read through other devices: their sector numbers must arrive unchanged,
// because the nested InternalReadSectors converts them for the disk. Converting at both levels
// would scale the position twice.
bool TDrives::DoRealign(Integer DriveIndex) const {
  const TIndexEntry& e = FIndex[size_t(DriveIndex)];
  switch (e.Kind) {
    case INDEX_SIMPLE:
      if (auto* v = As<TSL_SimpleVolume>(e)) return !v->DiskAssigned;
      return true;
    case INDEX_LOST_VOLUME:
      return false;
    case INDEX_LDM:
    case INDEX_USER:
      if (auto* v = As<TST_LDMVolume>(e)) return !v->LogicalFound;
      return true;
    default:
      return true;
  }
}

// Sends the read to the reader for the entry's kind. Sector numbers are in device sectors where
// DoRealign holds, else in the volume's own.
bool TDrives::DoReadAligned(Integer DriveIndex, TSector FirstSector, Cardinal Count, void* Buffer, bool* Cancel) {
  const TIndexEntry& e = FIndex[size_t(DriveIndex)];
  // A volume read through its disk: the disk's sector number must not wrap.
  auto throughDisk = [&](const TSL_SimpleVolume* v) {
    // A negative start would turn into a huge number in the cast. The limit is found by
    // subtracting from the maximum, as adding first could wrap before the test.
    if (v->VolumeStart < 0 || FirstSector > UINT64_MAX - TSector(v->VolumeStart) - Count) {
      SetReadError("Out of range read attempt.", FirstSector);
      return false;
    }
    // Goes back through InternalReadSectors, so the disk gets its own size conversion and
    // dispatch, whether it is a drive or an image.
    return InternalReadSectors(v->DiskIndex, FirstSector + TSector(v->VolumeStart), Count, Buffer, Cancel);
  };
  switch (e.Kind) {
    case INDEX_PHYSICAL:
      return ReadSectors_Physical(DriveIndex, FirstSector, Count, Buffer);
    case INDEX_SIMPLE: {
      auto* v = As<TSL_SimpleVolume>(e);
      if (!v) break;
      if (!v->DiskAssigned)
        return ReadSectors_Logical(v->InternalIndex, v->VolumeSize, VolumeDevicePath(v->LogicalName, v->GUIDName),
                                   FirstSector, Count, Buffer);
      if (!IsVolumeContainer(v->DiskIndex)) break;
      return throughDisk(v);
    }
    case INDEX_LOST_VOLUME: {
      auto* v = As<TSL_SimpleVolume>(e);
      if (v && v->DiskAssigned && IsVolumeContainer(v->DiskIndex)) return throughDisk(v);
      SetReadError("Source disk is not found in the system.", FirstSector);
      return false;
    }
    case INDEX_LDM:
    case INDEX_USER: {
      auto* v = As<TST_LDMVolume>(e);
      // A volume the system itself offers is read through its node; otherwise it is put together
      // from its partitions.
      if (v && v->LogicalFound)
        return ReadSectors_Logical(v->InternalIndex, v->Data.Size, VolumeDevicePath(v->LogicalName, v->GUIDName),
                                   FirstSector, Count, Buffer);
      if (!v) break;
      return ReadSectors_LDMVolume(v, FirstSector, Count, Buffer, Cancel);
    }
    case INDEX_FTNT4: {
      auto* v = As<TST_NT4FTVolume>(e);
      if (!v) break;
      return ReadSectors_NT4Volume(v, FirstSector, Count, Buffer);
    }
    case INDEX_DISK_IMAGE: {
      auto* im = As<TST_DiskImage>(e);
      if (!im) break;
      if (im->ReadSectors(FirstSector, Count, Buffer)) return true;
      // The image keeps its own error, so it is copied to where the question to the user takes its
      // text and sector.
      SetReadError(im->LastReadError, im->LastReadErrorSector);
      return false;
    }
    case INDEX_DISK_COPY: {
      auto* c = As<TST_DiskCopy>(e);
      if (!c) break;
      if (c->ReadSectors(FirstSector, Count, Buffer, Cancel)) return true;
      SetReadError(c->LastReadError(), c->LastReadErrorSector());
      return false;
    }
    default:
      break;
  }
  // Shared end for kinds without a reader, items of an unexpected class and volumes whose disk
  // cannot hold them.
  SetReadError("Invalid Disk specified.", FirstSector);
  return false;
}

// Returns a device owned either by the single kept slot or by Temporary, so the caller must keep
// Temporary alive while it reads. Null means the open failed and the error is set.
TReadOnlyDevice* TDrives::OpenForRead(Integer DriveIndex, const std::string& Path, Int64 SectorsCnt,
                                      TSector FirstSector, std::unique_ptr<TReadOnlyDevice>& Temporary) {
  // The kept handle is found by index alone, without comparing Path, so it must be closed before
  // that index comes to mean another device.
  if (FLastFloppyIndex == DriveIndex && FLastFloppyHandle) return FLastFloppyHandle.get();
  auto dev = std::make_unique<TReadOnlyDevice>();
  std::string err;
  // The engine never opens a source for writing.
  if (!dev->Open(Path, err)) {
    SetReadError(err, FirstSector);
    return nullptr;
  }
  // Small devices and the one chosen by KeepDeviceOpen stay open between reads. There is one slot,
  // so the previous handle is closed first.
  if (SectorsCnt < KEPT_HANDLE_SECTORS_LIMIT || DriveIndex == FKeepOpenIndex) {
    CloseKeptHandle();
    FLastFloppyIndex = DriveIndex;
    FLastFloppyHandle = std::move(dev);
    return FLastFloppyHandle.get();
  }
  Temporary = std::move(dev);
  return Temporary.get();
}

// Opens nothing itself; the next read of that index does, and OpenForRead then keeps the handle.
// The handle kept for the former choice is closed. A negative index means no choice.
void TDrives::KeepDeviceOpen(Integer DriveIndex) {
  TReadLock lock(*this);
  if (FKeepOpenIndex >= 0 && FLastFloppyIndex == FKeepOpenIndex) CloseKeptHandle();
  FKeepOpenIndex = DriveIndex;
}

bool TDrives::ReadBlocks(TReadOnlyDevice& Dev, Integer DriveIndex, TSector FirstSector, Cardinal Count, void* Buffer,
                         uint32_t BlockSize) {
  const uint64_t dbps = GetDeviceSectorSize(DriveIndex);
  const TMediumReadNotes* notes = CurrentMediumReadNotes();
  // The medium is addressed in bytes, so count and position are multiplied in 64 bits.
  const TMediumReadResult r = ReadMedium(Dev, Buffer, size_t(uint64_t(Count) * dbps), FirstSector * dbps,
                                         BlockSize, notes ? notes->Cancel : nullptr);
  // Recorded before the result is looked at, since a successful read can also contain zeroed runs
  // that have to be counted.
  NoteMediumRead(Dev, r);
  if (r.Ok) return true;
  // A failed read has a byte position of its own. Otherwise unreadable runs await an answer, and
  // the first of them gives the sector; this relies on the list not being empty.
  if (r.Failed) SetReadError(r.FailedText, r.FailedAt / dbps);
  else SetReadError(r.UnreadableText, r.Unanswered.front().First / dbps);
  return false;
}

namespace {
uint32_t ReadBlockSize(bool Removable, bool InfoOk, Cardinal MaxTransfer) {
  uint32_t block = Removable ? SMALL_VIRTUAL_READ_BUFFER_SIZE : BIG_VIRTUAL_READ_BUFFER_SIZE;
  // The adapter's limit counts only when it is below the default, and is rounded down to whole
  // 512-byte units: 65535 becomes 65024. Limits under 512 are ignored.
  if (InfoOk && MaxTransfer >= 512 && MaxTransfer < block) block = MaxTransfer / 512 * 512;
  return block;
}
}  // namespace

bool TDrives::ReadSectors_Physical(Integer DriveIndex, TSector FirstSector, Cardinal Count, void* Buffer) {
  if (!ValidIndex(DriveIndex)) return false;
  if (Count == 0) return true;
  auto* d = FIndex[size_t(DriveIndex)].Kind == INDEX_PHYSICAL ? As<TST_PhysicalDrive>(FIndex[size_t(DriveIndex)])
                                                               : nullptr;
  if (!d) return false;
  // Checked with the kept handle as well, so a small device answers past its end like any other.
  if (d->SectCnt <= 0 || FirstSector >= TSector(d->SectCnt) || TSector(d->SectCnt) - FirstSector < Count) {
    // The range test subtracts instead of adding, so it cannot wrap: on a drive of 1000 sectors,
    // sector 998 with count 3 leaves only 2 and is refused.
    SetReadError("Out of range read attempt.", FirstSector);
    return false;
  }
  // Must outlive ReadBlocks, since it may own the device being read.
  std::unique_ptr<TReadOnlyDevice> temporary;
  TReadOnlyDevice* dev =
      OpenForRead(DriveIndex, !d->AltInterface.empty() ? d->AltInterface : d->NTInterface, d->SectCnt, FirstSector, temporary);
  if (!dev) return false;
  return ReadBlocks(*dev, DriveIndex, FirstSector, Count, Buffer,
                    ReadBlockSize(d->ntDevice_RemovableMedia, d->ntAdapter_InfoOk, d->ntAdapter_MaximumTransferLength));
}

// DriveIndex selects the kept handle and the sector size, while DriveName is what gets opened.
// DriveSectorsCnt only helps to decide whether the handle stays open.
bool TDrives::ReadSectors_Logical(Integer DriveIndex, Int64 DriveSectorsCnt, const std::string& DriveName,
                                  TSector FirstSector, Cardinal Count, void* Buffer) {
  if (!ValidIndex(DriveIndex)) return false;
  std::unique_ptr<TReadOnlyDevice> temporary;
  TReadOnlyDevice* dev = OpenForRead(DriveIndex, DriveName, DriveSectorsCnt, FirstSector, temporary);
  if (!dev) return false;
  uint32_t block = BIG_VIRTUAL_READ_BUFFER_SIZE;
  // Only simple volumes adapt the block to the medium and adapter here; other kinds keep the large
  // one.
  if (FIndex[size_t(DriveIndex)].Kind == INDEX_SIMPLE)
    if (auto* v = As<TSL_SimpleVolume>(FIndex[size_t(DriveIndex)]))
      block = ReadBlockSize(v->ntDevice_RemovableMedia, v->ntAdapter_InfoOk, v->ntAdapter_MaximumTransferLength);
  return ReadBlocks(*dev, DriveIndex, FirstSector, Count, Buffer, block);
}

}  // namespace kw
