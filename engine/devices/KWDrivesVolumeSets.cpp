#include "engine/devices/KWDrivesVolumeSets.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/devices/KWDiskCopy.h"
#include "engine/devices/KWDiskImages.h"

namespace kw {

namespace {

const char* const MSG_NO_DISK = "Source disk is not found in the system.";
const char* const MSG_NO_PARITY = "Not enough disks to recover sector from parity block.";
const char* const MSG_BAD_STRUCTURE = "Invalid fault tolerant volume structure.";
const char* const MSG_OUT_OF_RANGE = "Out of range read attempt.";

Int64 FloorMod(Int64 a, Int64 n) { return a % n; }  // a and n are never negative here

bool IsParityType(Byte t) { return t == COMPONENT_TYPE_RAID5_BKDYN || (t >= 20 && t <= 24); }

}  // namespace

// ---- layout arithmetic --------------------------------------------------------------------------------

bool LDMStripedPiece(Int64 FirstSector, Int64 Count, Int64 S, Integer n, TSetPiece& Piece) {
  if (n < 2 || S <= 0 || FirstSector < 0 || Count <= 0) return false;
  const Int64 off = FirstSector % S, stripe = FirstSector / S;
  Piece.Partition = Integer(stripe % n);
  Int64 o;
  if (__builtin_mul_overflow(stripe / n, S, &o) || __builtin_add_overflow(o, off, &o)) return false;
  Piece.Offset = o;
  Piece.Count = std::min(Count, S - off);
  Piece.ParityPartition = -1;
  return true;
}

bool LDMSpannedPiece(Int64 FirstSector, Int64 Count, const Int64* Sizes, Integer n, TSetPiece& Piece) {
  if (FirstSector < 0 || Count <= 0) return false;
  Int64 a = FirstSector;
  for (Integer p = 0; p < n; ++p) {
    const Int64 size = std::max<Int64>(0, Sizes[p]);
    if (a < size) {
      Piece.Partition = p;
      Piece.Offset = a;
      Piece.Count = std::min(Count, size - a);
      Piece.ParityPartition = -1;
      return true;
    }
    a -= size;
  }
  return false;
}

bool LDMParityColumn(Byte T, Int64 Row, Integer c, Integer n, Cardinal ParityDelay, Integer Raid4ParityPartition,
                     Integer& Partition, Integer& ParityPartition) {
  if (n < 3 || Row < 0 || c < 0 || c >= n - 1) return false;
  const Integer r = Integer(FloorMod(Row, n));
  switch (T) {
    case COMPONENT_TYPE_RAID5_BKDYN:  // left-symmetric, as dynamic disks store RAID 5
      Partition = (c + n - r) % n;
      ParityPartition = n - 1 - r;
      return true;
    case COMPONENT_TYPE_RAID5_FW:  // right-asymmetric
      ParityPartition = r;
      Partition = c + (c >= r ? 1 : 0);
      return true;
    case COMPONENT_TYPE_RAID5_BK:  // left-asymmetric
      ParityPartition = n - 1 - r;
      Partition = c + (c >= ParityPartition ? 1 : 0);
      return true;
    case COMPONENT_TYPE_RAID5_FWDYN:  // right-symmetric
      ParityPartition = r;
      Partition = (c + r + 1) % n;
      return true;
    case COMPONENT_TYPE_RAID5_HPCompaq: {  // left-asymmetric, parity moving every ParityDelay rows
      // A stored delay of 0 describes no layout: the read fails instead of dividing by it.
      if (ParityDelay == 0) return false;
      ParityPartition = n - 1 - Integer(FloorMod(Row / Int64(ParityDelay), n));
      Partition = c + (c >= ParityPartition ? 1 : 0);
      return true;
    }
    case COMPONENT_TYPE_RAID4:
      ParityPartition = std::clamp(Raid4ParityPartition, 0, n - 1);
      Partition = c + (c >= Raid4ParityPartition ? 1 : 0);
      return true;
    default:
      return false;
  }
}

bool LDMParityPiece(Byte T, Int64 FirstSector, Int64 Count, Int64 S, Integer n, Cardinal ParityDelay,
                    Integer Raid4ParityPartition, TSetPiece& Piece) {
  if (n < 3 || S <= 0 || FirstSector < 0 || Count <= 0) return false;
  const Int64 off = FirstSector % S, d = FirstSector / S;
  const Integer c = Integer(d % (n - 1));
  const Int64 row = d / (n - 1);
  if (!LDMParityColumn(T, row, c, n, ParityDelay, Raid4ParityPartition, Piece.Partition, Piece.ParityPartition))
    return false;
  Int64 o;
  if (__builtin_mul_overflow(row, S, &o) || __builtin_add_overflow(o, off, &o)) return false;
  Piece.Offset = o;
  Piece.Count = std::min(Count, S - off);
  return true;
}

bool NT4StripePlace(Int64 Sector, Int64 S, Integer n, bool WithParity, TNT4StripePlace& Place) {
  if (S <= 0 || Sector < 0 || n < (WithParity ? 3 : 2)) return false;
  const Int64 w = S * (WithParity ? n - 1 : n);
  Place.Bank = Sector / w;
  Int64 off = Sector - Place.Bank * w;
  Place.ParityMember = WithParity ? Integer(Place.Bank % n) : -1;
  for (Integer i = 0; i < n; ++i) {
    if (i == Place.ParityMember) continue;
    if (off < S) {
      Place.Member = i;
      Place.Offset = off;
      return true;
    }
    off -= S;
  }
  return false;
}

// ---- reading LDM volumes ------------------------------------------------------------------------------

namespace {

// Whether every sector of the component can be had without zero fill: all partitions on a disk, or a
// parity layout that lacks at most one.
bool ComponentComplete(const TST_LDMComponent* c) {
  const Integer n = c->GetPartitionsCount();
  Integer missing = 0;
  for (Integer i = 0; i < n; ++i)
    if (auto* p = c->GetPartitions(i); !p || !p->DiskAssigned) ++missing;
  if (n == 0) return false;
  return missing == 0 || (IsParityType(c->Data.ComponentType) && missing == 1 && n >= 3);
}

}  // namespace

bool TDrives::ReadSectors_LDMVolume(TST_LDMVolume* Volume, Cardinal FirstSector, Cardinal Count, void* Buffer,
                                    bool* Cancel) {
  const Integer n = Volume->GetComponentsCount();
  if (n == 0) {
    SetReadError(MSG_NO_DISK, FirstSector);
    return false;
  }
  // Complete copies first: a mirror half on a missing disk must not answer with zeros while the
  // other half is there.
  std::vector<TST_LDMComponent*> order;
  for (Integer pass = 0; pass < 2; ++pass)
    for (Integer i = 0; i < n; ++i)
      if (auto* c = Volume->GetComponents(i); c && ComponentComplete(c) == (pass == 0)) order.push_back(c);
  for (TST_LDMComponent* c : order) {
    if (ReadSectors_LDMComponent(c, FirstSector, Count, Cardinal(std::max(1, Volume->DeviceSectorSize)), Buffer,
                                 Cancel))
      return true;
    if (Cancel && *Cancel) return false;
  }
  return false;
}

bool TDrives::ReadSectors_LDMComponent(TST_LDMComponent* Comp, Cardinal FirstSector, Cardinal Count, Cardinal BPS,
                                       void* Buffer, bool* Cancel) {
  if (Count == 0) return true;
  const Byte type = Comp->Data.ComponentType;
  if (type != COMPONENT_TYPE_STRIPE && type != COMPONENT_TYPE_SPANNED && !IsParityType(type)) return false;
  const Integer n = Comp->GetPartitionsCount();
  std::vector<TSL_LDMPartition*> parts(size_t(std::max(0, n)));
  for (Integer i = 0; i < n; ++i) {
    parts[size_t(i)] = Comp->GetPartitions(i);
    if (!parts[size_t(i)]) return false;
  }
  const Int64 S = Comp->Data.StripeSize;
  if ((type == COMPONENT_TYPE_STRIPE && (n < 2 || S <= 0)) || (IsParityType(type) && (n < 3 || S <= 0)) ||
      (type == COMPONENT_TYPE_SPANNED && n < 1)) {
    SetReadError(MSG_BAD_STRUCTURE, FirstSector);
    return false;
  }
  auto* volume = dynamic_cast<TST_LDMVolume*>(Comp->Owner());

  // Reports a missing member; false only when the user aborts a read that can be aborted.
  auto raiseError = [&]() -> bool {
    TOnReadSectorErrorAction action = rseaIgnore;
    if (OnReadSectorError) {
      const Cardinal sector = LastReadErrorSector;
      const std::string text = LastReadError;
      TReadUnlock unlocked(*this);
      OnReadSectorError(this, volume ? volume->InternalIndex : -1, volume, sector, text, Cancel != nullptr, action);
    }
    WasErrorReport = true;
    if (action == rseaAbort && Cancel) {
      *Cancel = true;
      return false;
    }
    return true;
  };
  // The disk sector of partition p at offset O, refused rather than wrapped.
  auto memberSector = [&](const TSL_LDMPartition* p, Int64 O, Int64 k, Cardinal& Sector) {
    Int64 s;
    if (__builtin_add_overflow(p->Data.Start, p->DiskLogicalStart, &s) || __builtin_add_overflow(s, O, &s) || s < 0 ||
        s + k - 1 > Int64(UINT32_MAX)) {
      SetReadError(MSG_OUT_OF_RANGE, FirstSector);
      return false;
    }
    Sector = Cardinal(s);
    return true;
  };
  auto readMember = [&](const TSL_LDMPartition* p, Int64 O, Int64 k, uint8_t* To) {
    Cardinal sector;
    if (!memberSector(p, O, k, sector)) return false;
    return InternalReadSectors(p->DiskNo, sector, Cardinal(k), To, Cancel);
  };

  auto* out = static_cast<uint8_t*>(Buffer);
  Int64 first = FirstSector, count = Count;
  std::vector<Int64> sizes;
  if (type == COMPONENT_TYPE_SPANNED)
    for (auto* p : parts) sizes.push_back(p->Data.Size);
  std::vector<uint8_t> recovery;
  while (count > 0) {
    TSetPiece piece;
    bool placed;
    if (type == COMPONENT_TYPE_STRIPE) placed = LDMStripedPiece(first, count, S, n, piece);
    else if (type == COMPONENT_TYPE_SPANNED) placed = LDMSpannedPiece(first, count, sizes.data(), n, piece);
    else placed = LDMParityPiece(type, first, count, S, n, Comp->ParityDelay, Comp->Raid4ParityPartition, piece);
    if (!placed) {
      // Beyond the last partition, or a layout the stored fields do not describe.
      SetReadError(type == COMPONENT_TYPE_RAID5_HPCompaq && Comp->ParityDelay == 0 ? MSG_BAD_STRUCTURE
                                                                                   : MSG_OUT_OF_RANGE,
                   Cardinal(first));
      return false;
    }
    const Int64 k = piece.Count;
    const size_t bytes = size_t(k) * BPS;
    TSL_LDMPartition* p = parts[size_t(piece.Partition)];
    Integer missing = 0;
    for (auto* q : parts)
      if (!q->DiskAssigned) ++missing;
    // Rebuilds column p of this piece from the other partitions, the parity one included.
    auto rebuild = [&]() {
      recovery.resize(bytes);
      bool initial = true;
      for (auto* q : parts) {
        if (q == p || !q->DiskAssigned) continue;
        // The first column read goes straight to the destination; the others are XORed into it.
        if (initial) {
          if (!readMember(q, piece.Offset, k, out)) return false;
          initial = false;
          continue;
        }
        if (!readMember(q, piece.Offset, k, recovery.data())) return false;
        const size_t words = bytes / 8;
        for (size_t w = 0; w < words; ++w) {
          uint64_t a, b;
          std::memcpy(&a, out + w * 8, 8);
          std::memcpy(&b, recovery.data() + w * 8, 8);
          a ^= b;
          std::memcpy(out + w * 8, &a, 8);
        }
        for (size_t i = words * 8; i < bytes; ++i) out[i] ^= recovery[i];
      }
      return true;
    };
    if (p->DiskAssigned) {
      if (!readMember(p, piece.Offset, k, out)) {
        // An unreadable place on one member of a parity set is rebuilt from the others, unless the
        // user stopped the read when the member reported it.
        if (!IsParityType(type) || missing != 0 || (Cancel && *Cancel) || !rebuild()) return false;
      }
    } else if (IsParityType(type) && missing == 1) {
      if (!rebuild()) return false;
    } else {
      SetReadError(IsParityType(type) ? MSG_NO_PARITY : MSG_NO_DISK, Cardinal(first));
      if (!raiseError()) return false;
      std::memset(out, 0, bytes);
    }
    out += bytes;
    first += k;
    count -= k;
  }
  return true;
}

// ---- reading NT 4.0 sets ------------------------------------------------------------------------------

namespace {
struct TStripeBankItem {
  bool Good = false;
  std::vector<uint8_t> Stripe;
};
using TStripeBank = std::vector<TStripeBankItem>;
}  // namespace

bool TDrives::ReadSectors_NT4Volume(TST_NT4FTVolume* Volume, Cardinal FirstSector, Cardinal Count, void* Buffer) {
  const Integer n = Volume->GetMembersCount();
  std::vector<TSL_NT4FTMember*> members;
  for (Integer i = 0; i < n; ++i)
    if (auto* m = Volume->GetMembers(i)) members.push_back(m);
  auto* out = static_cast<uint8_t*>(Buffer);
  auto diskSector = [&](const TNT4Partition& P, Int64 Sector, Int64 k, Cardinal& Result) {
    const Int64 s = P.Start / 512 + Sector;
    if (P.Start < 0 || Sector < 0 || s + k - 1 > Int64(UINT32_MAX)) {
      SetReadError(MSG_OUT_OF_RANGE, FirstSector);
      return false;
    }
    Result = Cardinal(s);
    return true;
  };
  auto readMember = [&](const TNT4Partition& P, Int64 Sector, Int64 k, void* To) {
    Cardinal s;
    if (!diskSector(P, Sector, k, s)) return false;
    return InternalReadSectors(P.DiskNo, s, Cardinal(k), To, nullptr);
  };
  // A set the system exposes is read through its own device path.
  if (Volume->LogicalFound)
    return ReadSectors_Logical(Volume->InternalIndex, Volume->Size / 512, Volume->LogicalName, FirstSector, Count,
                               Buffer);
  const Cardinal type = Volume->VolumeType;
  if (type > 5) return false;
  if (type == 0) {
    for (auto* m : members)
      if (m->Partition.DiskAssigned && readMember(m->Partition, FirstSector, Count, Buffer)) return true;
    SetReadError(MSG_NO_DISK, FirstSector);
    return false;
  }
  if (type == 4 || type == 5) {
    if (members.empty()) {
      SetReadError(MSG_BAD_STRUCTURE, FirstSector);
      return false;
    }
    if (!members[0]->Partition.DiskAssigned) {
      SetReadError(MSG_NO_DISK, FirstSector);
      return false;
    }
    return readMember(members[0]->Partition, FirstSector, Count, Buffer);
  }
  if (type == 3) {
    Int64 a = FirstSector, left = Count;
    for (auto* m : members) {
      if (left == 0) break;
      const Int64 pz = m->Partition.Size / 512;
      if (a < pz) {
        const Int64 k = std::min(left, pz - a);
        if (!m->Partition.DiskAssigned) {
          SetReadError(MSG_NO_DISK, Cardinal(FirstSector + (Int64(Count) - left)));
          return false;
        }
        if (!readMember(m->Partition, a, k, out)) return false;
        a = 0;
        out += size_t(k) * 512;
        left -= k;
      } else {
        a -= pz;
      }
    }
    return left == 0;
  }
  // Stripe sets (1) and stripe sets with parity (2).
  const bool parity = type == 2;
  const Integer m = Integer(members.size());
  if (m < (parity ? 3 : 2)) return false;
  const Int64 S = Volume->StripeSz / 512;
  if (S <= 0) return false;
  const Int64 w = S * (parity ? m - 1 : m);
  Int64 bank = Int64(FirstSector) / w;
  Int64 off = Int64(FirstSector) - bank * w;
  TStripeBank stripes;
  auto readBank = [&]() {
    stripes.assign(size_t(m), {});
    for (Integer i = 0; i < m; ++i) {
      auto& item = stripes[size_t(i)];
      item.Stripe.assign(size_t(S) * 512, 0);
      if (members[size_t(i)]->Partition.DiskAssigned) {
        item.Good = readMember(members[size_t(i)]->Partition, bank * S, S, item.Stripe.data());
      } else {
        item.Good = false;
        SetReadError(MSG_NO_DISK, FirstSector);
      }
    }
  };
  // Rebuilds sectors Off .. Off + k - 1 of member B's block from the other members.
  auto recover = [&](Integer B, Int64 Off, Int64 k) {
    std::vector<uint8_t> one(512);
    for (Int64 j = Off; j < Off + k; ++j) {
      uint8_t* target = stripes[size_t(B)].Stripe.data() + size_t(j) * 512;
      const TNT4Partition& pb = members[size_t(B)]->Partition;
      if (pb.DiskAssigned) {
        if (readMember(pb, bank * S + j, 1, target)) continue;
      } else {
        SetReadError(MSG_NO_DISK, FirstSector);
      }
      std::memset(target, 0, 512);
      for (Integer v = 0; v < m; ++v) {
        if (v == B) continue;
        const uint8_t* src = stripes[size_t(v)].Stripe.data() + size_t(j) * 512;
        if (!stripes[size_t(v)].Good) {
          const TNT4Partition& pv = members[size_t(v)]->Partition;
          if (!pv.DiskAssigned) {
            SetReadError(MSG_NO_PARITY, FirstSector);
            return false;
          }
          if (!readMember(pv, bank * S + j, 1, one.data())) return false;
          src = one.data();
        }
        for (size_t b = 0; b < 512; ++b) target[b] ^= src[b];
      }
    }
    return true;
  };
  readBank();
  Integer i = 0;
  Int64 left = Count;
  while (left > 0) {
    if (i == m) {
      ++bank;
      i = 0;
      readBank();
    }
    if (parity && i == Integer(bank % m)) {
      ++i;
      continue;
    }
    if (off < S) {
      const Int64 k = std::min(left, S - off);
      if (!stripes[size_t(i)].Good) {
        if (!parity || !recover(i, off, k)) return false;
      }
      std::memcpy(out, stripes[size_t(i)].Stripe.data() + size_t(off) * 512, size_t(k) * 512);
      out += size_t(k) * 512;
      left -= k;
      off = 0;
    } else {
      off -= S;
    }
    ++i;
  }
  return true;
}

// ---- dynamic disks found at enumeration ---------------------------------------------------------------

TDynamicInfo* DynamicInfoOf(TDrives& Drives, Integer Index) {
  TStaticLeaf* item = Drives.GetItem(Index);
  switch (Drives.GetItemType(Index)) {
    case INDEX_PHYSICAL:
      if (auto* d = dynamic_cast<TST_PhysicalDrive*>(item)) return &d->DynInfo;
      break;
    case INDEX_USER:
      if (auto* v = dynamic_cast<TST_LDMVolume*>(item)) return &v->ldmDynInfo;
      break;
    case INDEX_DISK_IMAGE:
      if (auto* im = dynamic_cast<TST_DiskImage*>(item)) return &im->FDynInfo;
      break;
    case INDEX_DISK_COPY:
      if (auto* c = dynamic_cast<TST_DiskCopy*>(item)) return &c->DynInfo;
      break;
    default:
      break;
  }
  return nullptr;
}

namespace {

struct TKeptVBLK {
  TVBLKHeader Header;  // host order
  std::vector<uint8_t> Data;
};

void FillDynamicInfo(TDynamicInfo& Info, const TPrivHeadStructure& H) {
  Info.GotDynamicInfo = true;
  Info.DiskId = ParseGUIDTextOrZero(ReadFixedText(64, H.DiskID_GUID));
  Info.HostId = ParseGUIDTextOrZero(ReadFixedText(64, H.HostID_GUID));
  Info.GroupId = ParseGUIDTextOrZero(ReadFixedText(64, H.GroupID_GUID));
  Info.GroupName = ReadFixedText(32, H.GroupID_Name);
  Info.LogicalStart = H.LogicalDiskStart;
  Info.LogicalSize = H.LogicalDiskSize;
}

// Reads Count sectors; unreadable sectors come back as zeros (the read path's own fallback).
bool ReadChunk(TDrives& Drives, Integer Index, Int64 First, Int64 Count, uint8_t* To) {
  if (First < 0 || First + Count - 1 > Int64(UINT32_MAX)) return false;
  return Drives.ReadSectors(Index, Cardinal(First), Cardinal(Count), To, nullptr);
}

Integer RecordsCount(TST_LDMGroup* G) {
  Integer n = 0;
  for (Integer v = 0; v < G->GetVolumesCount(); ++v)
    if (auto* vol = G->GetVolume(v)) {
      ++n;
      for (Integer c = 0; c < vol->GetComponentsCount(); ++c)
        if (auto* comp = vol->GetComponents(c)) n += 1 + comp->GetPartitionsCount();
    }
  return n;
}

// The last sector of the GPT partition typed "LDM metadata" (5808C8AA-7E8F-42E0-85D2-E1E90434CFB3), or -1.
// Header is sector 1 of the device.
Int64 FindLDMMetadataPartitionEnd(TDrives& Drives, Integer Index, const uint8_t* Header, Int64 D) {
  static const uint8_t kLDMMetadata[16] = {0xAA, 0xC8, 0x08, 0x58, 0x8F, 0x7E, 0xE0, 0x42,
                                           0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3};
  if (std::memcmp(Header, "EFI PART", 8) != 0) return -1;
  Int64 entryLBA;
  uint32_t count, size;
  std::memcpy(&entryLBA, Header + 72, 8);
  std::memcpy(&count, Header + 80, 4);
  std::memcpy(&size, Header + 84, 4);
  const Cardinal ss = Drives.GetSectorSize(Index);
  if (size != 128 || entryLBA <= 1 || entryLBA >= D || count == 0 || ss < 128) return -1;
  const uint32_t per = ss / 128;
  const Int64 sectors = std::min<Int64>((Int64(std::min<uint32_t>(count, 1024)) + per - 1) / per, D - entryLBA);
  std::vector<uint8_t> sector(ss);
  for (Int64 k = 0; k < sectors; ++k) {
    if (!ReadChunk(Drives, Index, entryLBA + k, 1, sector.data())) continue;
    for (uint32_t e = 0; e < per; ++e) {
      const uint8_t* entry = sector.data() + size_t(e) * 128;
      if (std::memcmp(entry, kLDMMetadata, 16) != 0) continue;
      Int64 first, lastLBA;
      std::memcpy(&first, entry + 32, 8);
      std::memcpy(&lastLBA, entry + 40, 8);
      if (first > 0 && lastLBA >= first && lastLBA < D) return lastLBA;
    }
  }
  return -1;
}

bool SameDiskGUID(const TGUID& A, const TGUID& B) {
  return A == B || SwapGUIDFields(A) == B || A == SwapGUIDFields(B);
}

}  // namespace

bool GetLDMInfoForPhysicalDiskOrDiskImage(TDrives& Drives, Integer Index, TST_LDMGroup& Group) {
  const Integer kind = Drives.GetItemType(Index);
  if (kind != INDEX_PHYSICAL && kind != INDEX_USER && kind != INDEX_DISK_IMAGE && kind != INDEX_DISK_COPY) return false;
  TDynamicInfo* info = DynamicInfoOf(Drives, Index);
  const Cardinal ss = Drives.GetSectorSize(Index);
  const Int64 D = Drives.GetSectorsCount(Index);
  if (ss < 512 || D < 64) return false;
  std::vector<uint8_t> buf(size_t(ss) * 128);
  if (!ReadChunk(Drives, Index, 0, 64, buf.data())) return false;
  bool found = false;
  Int64 cfgStart = 0, cfgSize = 0;
  TDynamicInfo local;
  TDynamicInfo& di = info ? *info : local;
  auto take = [&](const uint8_t* Sector) {
    TPrivHeadStructure h;
    std::memcpy(&h, Sector, sizeof(h));
    if (!IsPRIVHEADValid(h, D)) return false;
    FillDynamicInfo(di, h);
    cfgStart = h.ConfigurationStart;
    cfgSize = h.ConfigurationSize;
    found = true;
    return true;
  };
  TPrivHeadStructure head{};
  for (Integer s = 1; s <= 62; ++s)
    if (take(buf.data() + size_t(s) * ss)) {
      std::memcpy(&head, buf.data() + size_t(s) * ss, sizeof(head));
      break;
    }
  std::vector<uint8_t> last(ss);
  if (ReadChunk(Drives, Index, D - 1, 1, last.data())) take(last.data());
  // A GPT disk keeps its database in an "LDM metadata" partition, the PRIVHEAD in its last sector.
  if (!found) {
    const Int64 at = FindLDMMetadataPartitionEnd(Drives, Index, buf.data() + ss, D);
    if (at > 0 && ReadChunk(Drives, Index, at, 1, last.data())) take(last.data());
  }
  if (!found) return false;

  // The configuration area: the VMDB, then VBLKs of V bytes.
  std::vector<TKeptVBLK> kept;
  // Windows makes the area 1 MiB; a damaged or crafted PRIVHEAD must not make the enumeration read
  // (and keep) a whole disk.
  Int64 cur = cfgStart, left = std::min(cfgSize, LDM_MAX_CONFIG_SECTORS);
  size_t X = 0, V = 0;
  bool vmdb = false;
  while (left > 0) {
    const Int64 n = std::min<Int64>(128, left);
    std::fill(buf.begin(), buf.end(), 0);
    if (!ReadChunk(Drives, Index, cur, n, buf.data())) break;
    const size_t chunkBytes = size_t(n) * ss;
    if (!vmdb) {
      for (Int64 t = 0; t < n; ++t) {
        TVMDBStructure h;
        std::memcpy(&h, buf.data() + size_t(t) * ss, sizeof(h));
        if (IsVMDBValid(h, D)) {
          vmdb = true;
          V = h.VBLKSize;
          X = size_t(t) * ss + h.FirstVBLKOffset;
          break;
        }
        X += ss;
      }
    }
    if (vmdb) {
      const size_t limit = (chunkBytes / V) * V;
      while (X + V <= limit) {
        const uint8_t* r = buf.data() + X;
        TVBLKHeader h;
        std::memcpy(&h, r, sizeof(h));
        if (std::memcmp(h.Magic, "VBLK", 4) == 0 && h.SequenceNumber != 0 && h.GroupNumber != 0 &&
            h.NumberOfRecords != 0) {
          TKeptVBLK k;
          k.Header = h;
          k.Header.SequenceNumber = SwapDWord(h.SequenceNumber);
          k.Header.GroupNumber = SwapDWord(h.GroupNumber);
          k.Header.RecordNumber = SwapWord(h.RecordNumber);
          k.Header.NumberOfRecords = SwapWord(h.NumberOfRecords);
          k.Data.assign(r + sizeof(TVBLKHeader), r + V);
          kept.push_back(std::move(k));
        }
        X += V;
      }
    }
    const Int64 k = Int64(X / ss);
    if (k >= left || k == 0) break;
    cur += k;
    left -= k;
    X %= ss;
  }

  // Order and completeness of the groups of VBLKs.
  std::stable_sort(kept.begin(), kept.end(), [](const TKeptVBLK& a, const TKeptVBLK& b) {
    if (a.Header.GroupNumber != b.Header.GroupNumber) return a.Header.GroupNumber < b.Header.GroupNumber;
    return a.Header.RecordNumber < b.Header.RecordNumber;
  });
  bool complete = true;
  for (size_t i = 0; i < kept.size() && complete;) {
    const TVBLKHeader& h = kept[i].Header;
    if (h.RecordNumber != 0) {
      complete = false;
      break;
    }
    const size_t need = h.NumberOfRecords;
    for (size_t r = 0; r < need; ++r) {
      if (i + r >= kept.size() || kept[i + r].Header.GroupNumber != h.GroupNumber ||
          kept[i + r].Header.RecordNumber != r) {
        complete = false;
        break;
      }
    }
    if (!complete) break;
    i += need;
    if (i < kept.size() && kept[i].Header.GroupNumber == h.GroupNumber) complete = false;
  }
  if (!complete) return true;

  // Join each group's data parts and decode its record inside the group's own bytes.
  std::vector<TVBLKVolume> volumes;
  std::vector<TVBLKComponent> components;
  std::vector<TVBLKPartition> partitions;
  std::vector<TVBLKDisk> disks;
  std::vector<uint8_t> rec;
  for (size_t i = 0; i < kept.size();) {
    const size_t need = kept[i].Header.NumberOfRecords;
    rec.clear();
    for (size_t r = 0; r < need; ++r) rec.insert(rec.end(), kept[i + r].Data.begin(), kept[i + r].Data.end());
    i += need;
    if (rec.empty()) continue;
    const uint8_t* last = rec.data() + rec.size() - 1;
    if (!IsVBLKRecordValid(rec.data(), last)) continue;
    switch (rec[3]) {
      case VBLK_COMPONENT: {
        TVBLKComponent c;
        if (ReadVBLKComponent(rec.data(), last, c)) components.push_back(std::move(c));
        break;
      }
      case VBLK_PARTITION: {
        TVBLKPartition p;
        if (ReadVBLKPartition(rec.data(), last, p)) partitions.push_back(std::move(p));
        break;
      }
      case VBLK_DISK_3: {
        TVBLKDisk d;
        if (ReadVBLKDisk3(rec.data(), last, d)) disks.push_back(std::move(d));
        break;
      }
      case VBLK_DISK_4: {
        TVBLKDisk d;
        if (ReadVBLKDisk4(rec.data(), last, d)) disks.push_back(std::move(d));
        break;
      }
      case VBLK_VOLUME: {
        TVBLKVolume v;
        if (ReadVBLKVolume(rec.data(), last, v)) volumes.push_back(std::move(v));
        break;
      }
      default:
        break;
    }
  }
  if (volumes.empty() || components.empty() || partitions.empty() || disks.empty()) return true;

  Group.GroupId = di.GroupId;
  Group.GroupName = di.GroupName;
  for (const auto& vr : volumes) {
    auto* vol = new TST_LDMVolume(&Group);
    vol->Data = vr;
    vol->LogicalFound = false;
    vol->Good = false;
    vol->SectorSize = Integer(ss);
    vol->DeviceSectorSize = Integer(ss);
    for (const auto& cr : components) {
      if (cr.ParentId != vr.ObjectId) continue;
      auto* comp = new TST_LDMComponent(vol);
      comp->Data = cr;
      comp->Good = false;
      for (const auto& pr : partitions) {
        if (pr.ParentId != cr.ObjectId) continue;
        auto* part = new TSL_LDMPartition(comp);
        part->Data = pr;
        part->Good = false;
        part->DiskAssigned = false;
        part->UserLink = false;
        part->DiskLogicalStart = 0;
        for (const auto& dr : disks)
          if (dr.ObjectId == pr.DiskId) {
            part->Disk = dr;
            part->Good = true;
            break;
          }
      }
    }
  }
  return true;
}

void LinkLDMGroups(TDrives& Drives, TST_LDMGroups* LDMGroups) {
  for (Integer g = 0; g < LDMGroups->GetGroupsCount(); ++g) {
    TST_LDMGroup* group = LDMGroups->GetGroups(g);
    if (!group) continue;
    for (Integer v = 0; v < group->GetVolumesCount(); ++v) {
      TST_LDMVolume* vol = group->GetVolume(v);
      if (!vol) continue;
      for (Integer c = 0; c < vol->GetComponentsCount(); ++c) {
        TST_LDMComponent* comp = vol->GetComponents(c);
        if (!comp) continue;
        std::vector<TSL_LDMPartition*> parts;
        for (Integer p = 0; p < comp->GetPartitionsCount(); ++p)
          if (auto* part = comp->GetPartitions(p)) parts.push_back(part);
        std::stable_sort(parts.begin(), parts.end(), [](const TSL_LDMPartition* a, const TSL_LDMPartition* b) {
          if (a->Data.VolumeOffset != b->Data.VolumeOffset) return a->Data.VolumeOffset < b->Data.VolumeOffset;
          return a->Data.ComponentIndex < b->Data.ComponentIndex;
        });
        for (auto* part : parts) part->SetOwner(nullptr);
        for (auto* part : parts) part->SetOwner(comp);
        for (auto* part : parts) {
          if (!part->Good) continue;
          for (Integer i = 0; i < Drives.GetCount(); ++i) {
            const TDynamicInfo* di = DynamicInfoOf(Drives, i);
            if (!di || !di->GotDynamicInfo || !SameDiskGUID(di->DiskId, part->Disk.DiskGUID)) continue;
            part->DiskNo = i;
            part->DiskAssigned = true;
            part->DiskLogicalStart = di->LogicalStart;
            part->DiskItemId = Drives.GetItemIdByIndex(i);
            break;
          }
        }
      }
    }
  }
  for (Integer g = 0; g < LDMGroups->GetGroupsCount(); ++g) {
    TST_LDMGroup* group = LDMGroups->GetGroups(g);
    if (!group) continue;
    for (Integer v = 0; v < group->GetVolumesCount(); ++v) {
      TST_LDMVolume* vol = group->GetVolume(v);
      if (!vol) continue;
      bool all = true, volGood = vol->GetComponentsCount() == vol->Data.ChildrenCount;
      for (Integer c = 0; c < vol->GetComponentsCount(); ++c) {
        TST_LDMComponent* comp = vol->GetComponents(c);
        if (!comp) continue;
        bool good = comp->GetPartitionsCount() == comp->Data.ChildrenCount;
        for (Integer p = 0; p < comp->GetPartitionsCount(); ++p) {
          auto* part = comp->GetPartitions(p);
          if (!part) continue;
          all = all && part->DiskAssigned;
          good = good && part->Good;
        }
        comp->Good = good;
        volGood = volGood && good;
      }
      vol->AllDisksFound = all;
      vol->Good = volGood;
    }
  }
}

void ReadLDMGroups(TDrives& Drives, TST_LDMGroups* LDMGroups) {
  if (!LDMGroups) return;
  for (Integer i = 0; i < Drives.GetCount(); ++i) {
    if (Drives.GetSectorsCount(i) <= LDM_MIN_DISK_SECTORS) continue;
    std::unique_ptr<TST_LDMGroup> group;
    try {
      group = std::make_unique<TST_LDMGroup>();
      if (!GetLDMInfoForPhysicalDiskOrDiskImage(Drives, i, *group)) continue;
      TST_LDMGroup* existing = nullptr;
      for (Integer g = 0; g < LDMGroups->GetGroupsCount(); ++g)
        if (auto* other = LDMGroups->GetGroups(g); other && other->GroupId == group->GroupId) {
          existing = other;
          break;
        }
      if (!existing) {
        group.release()->SetOwner(LDMGroups);
      } else if (RecordsCount(existing) < RecordsCount(group.get())) {
        group.release()->SetOwner(LDMGroups);
        delete existing;
      }
    } catch (...) {
      // A device whose database cannot be read is skipped.
    }
  }
  LinkLDMGroups(Drives, LDMGroups);
}

// ---- Apple RAID sets ----------------------------------------------------------------------------------

TGUID AppleRAIDGroupId() {
  TGUID g{0x7A077305, 0x3DEB, 0x4D6E, {0xB4, 0x68, 0xE9, 0xBF, 0x6E, 0x99, 0xB2, 0xDD}};
  return g;
}

bool CheckPartitionForAppleRAID(TDrives& Drives, Integer Index, const uint8_t* FirstSector, Int64 SectorsCount,
                                Int64 StartSector, TAppleRAIDMembersList& Members) {
  const Cardinal ss = Drives.GetSectorSize(Index);
  // Every field of the binary header lies in its first 96 bytes: the first sector holds them all. A first
  // sector that could not be read holds no header.
  std::vector<uint8_t> head(4096, 0);
  const bool haveHead = FirstSector != nullptr && ss >= 512;
  if (haveHead) std::memcpy(head.data(), FirstSector, std::min<size_t>(ss, 4096));
  if (haveHead && IsAppleRAIDHeaderValid(head.data(), SectorsCount)) {
    auto m = std::make_unique<TAppleRAIDMember>();
    if (m->Init(head.data(), Index, SectorsCount, StartSector)) Members.Add(std::move(m));
  }
  const Int64 at = GetAppleRAIDHeaderSector(ss, SectorsCount);
  if (at < 0 || ss == 0) return false;
  const Int64 n = (Int64(ss) + 4095) / ss;
  const Int64 sector = StartSector + at;
  if (sector < 0 || sector + n - 1 > Int64(UINT32_MAX)) return false;
  std::vector<uint8_t> block(std::max<size_t>(size_t(n) * ss, 4096), 0);
  if (!Drives.ReadSectors(Index, Cardinal(sector), Cardinal(n), block.data(), nullptr)) return false;
  if (IsAppleRAIDHeaderV2Valid(block.data(), SectorsCount)) {
    auto m = std::make_unique<TAppleRAIDMember>();
    if (m->Init(block.data(), Index, SectorsCount, StartSector) && !m->FSpare) Members.Add(std::move(m));
  }
  return false;
}

namespace {

std::string NarrowName(const std::u16string& W) { return WideToUtf8(W); }

void LinkMemberPartition(TDrives& Drives, TST_LDMVolume* Vol, TSL_LDMPartition* P, const TAppleRAIDMember& M) {
  P->Good = true;
  P->DiskNo = M.FDiskIndex;
  P->DiskAssigned = true;
  P->DiskItemId = Drives.GetItemIdByIndex(M.FDiskIndex);
  P->DiskLogicalStart = 0;
  Vol->SectorSize = Integer(Drives.GetSectorSize(M.FDiskIndex));
  Vol->DeviceSectorSize = Integer(Drives.GetSectorSize(M.FDiskIndex));
}

struct TSetKey {
  TRaidVersion Version;
  TRaidLever Level;
  TGUID Array;
  Int64 Sequence;
  Int64 Count;
  bool operator==(const TSetKey&) const = default;
};

TSetKey KeyOf(const TAppleRAIDMember& M) {
  return {M.FRAIDVersion, M.FRAIDLevel, M.FArrayID, M.FMemberSequenceNumber, M.FMemberCount};
}

}  // namespace

void CreateLDMVolumeForAppleRAIDMembers(TDrives& Drives, TAppleRAIDMembersList& Members, TST_LDMGroup* Group,
                                        TST_SimpleVolumes* Volumes, const TIntegerArray& Positions) {
  if (Positions.empty()) return;
  const TAppleRAIDMember& first = *Members.GetMember(Positions[0]);
  auto* vol = new TST_LDMVolume(Group);
  vol->Data.Name = NarrowName(first.FArrayName);
  vol->Data.VolumeType = "gen";
  vol->Data.VolumeState = "ACTIVE";
  vol->Data.VolumeTypeByte = 3;
  vol->Data.ChildrenCount = Integer(Positions.size());
  vol->Data.VolumeGUID = first.FArrayID;
  vol->Good = true;
  vol->AllDisksFound = true;
  vol->SectorSize = 512;
  vol->DeviceSectorSize = 512;
  auto diskName = [](size_t e) { return "Disk" + std::to_string(e + 1); };
  auto partName = [](size_t e) { return "Disk" + std::to_string(e + 1) + "-0" + std::to_string(e + 1); };
  switch (first.FRAIDLevel) {
    case rlStripe: {
      vol->Data.Size = first.FChunkCount * first.FChunkSize * first.FMemberCount;
      auto* comp = new TST_LDMComponent(vol);
      comp->Data.Name = "Stripe-01";
      comp->Data.VolumeState = "ACTIVE";
      comp->Data.ComponentType = COMPONENT_TYPE_STRIPE;
      comp->Data.ChildrenCount = Integer(first.FMemberCount);
      comp->Data.StripeSize = first.FChunkSize;
      comp->Data.NumberOfColumns = comp->Data.ChildrenCount;
      comp->Good = true;
      size_t next = 0;
      for (Int64 e = 0; e < first.FMemberCount; ++e) {
        auto* p = new TSL_LDMPartition(comp);
        p->Data.Name = partName(size_t(e));
        p->Data.Size = first.GetDataSectorsCount();
        p->Data.ComponentIndex = e;
        p->Disk.Name = diskName(size_t(e));
        const TAppleRAIDMember* m = next < Positions.size() ? Members.GetMember(Positions[next]) : nullptr;
        if (m && m->FMemberIndex == e) {
          p->Data.Start = m->GetDataStartSector();
          LinkMemberPartition(Drives, vol, p, *m);
          ++next;
        } else {
          p->Data.Start = 0;
          p->Good = false;
          p->DiskNo = 0;
          p->DiskAssigned = false;
          p->DiskItemId.clear();
          comp->Good = false;
          vol->Good = false;
          vol->AllDisksFound = false;
        }
      }
      break;
    }
    case rlMirror: {
      vol->Data.Size = first.GetDataSectorsCount();
      for (size_t e = 0; e < Positions.size(); ++e) {
        const TAppleRAIDMember& m = *Members.GetMember(Positions[e]);
        auto* comp = new TST_LDMComponent(vol);
        comp->Data.Name = "Mirror-0" + std::to_string(e);
        comp->Data.VolumeState = "ACTIVE";
        comp->Data.ComponentType = COMPONENT_TYPE_SPANNED;
        comp->Data.ChildrenCount = 1;
        comp->Good = true;
        auto* p = new TSL_LDMPartition(comp);
        p->Data.Name = "Disk1-01";
        p->Data.Start = m.GetDataStartSector();
        p->Data.Size = m.GetDataSectorsCount();
        p->Disk.Name = "Disk1";
        LinkMemberPartition(Drives, vol, p, m);
        // The member's own volume is not listed twice.
        if (Volumes)
          for (Integer i = 0; i < Volumes->GetVolumesCount(); ++i)
            if (auto* sv = Volumes->GetVolumes(i);
                sv && sv->DiskAssigned && sv->VolumeStart == p->Data.Start && sv->DiskIndex == m.FDiskIndex) {
              delete sv;
              break;
            }
      }
      break;
    }
    case rlConcat: {
      auto* comp = new TST_LDMComponent(vol);
      comp->Data.Name = "Spanned1-01";
      comp->Data.VolumeState = "ACTIVE";
      comp->Data.ComponentType = COMPONENT_TYPE_SPANNED;
      comp->Data.ChildrenCount = Integer(Positions.size());
      comp->Good = Int64(Positions.size()) == first.FMemberCount;
      if (!comp->Good) {
        vol->Good = false;
        vol->AllDisksFound = false;
      }
      vol->Data.Size = 0;
      for (size_t e = 0; e < Positions.size(); ++e) {
        const TAppleRAIDMember& m = *Members.GetMember(Positions[e]);
        auto* p = new TSL_LDMPartition(comp);
        p->Data.Name = partName(e);
        p->Data.Start = m.GetDataStartSector();
        p->Data.VolumeOffset = vol->Data.Size;
        p->Data.Size = m.GetDataSectorsCount();
        p->Data.ComponentIndex = Int64(e);
        p->Disk.Name = diskName(e);
        LinkMemberPartition(Drives, vol, p, m);
        vol->Data.Size += p->Data.Size;
      }
      break;
    }
  }
}

void ProcessAppleRAIDMembers(TDrives& Drives, TAppleRAIDMembersList& Members, TST_SimpleVolumes* Volumes,
                             TST_LDMGroups* LDMGroups) {
  if (Members.GetCount() == 0 || !LDMGroups) return;
  auto* group = new TST_LDMGroup(LDMGroups);
  group->GroupId = AppleRAIDGroupId();
  group->GroupName = "Apple RAID";
  Members.Sort();
  TSetKey key = KeyOf(*Members.GetMember(0));
  TIntegerArray list{0};
  Int64 lastIndex = Members.GetMember(0)->FMemberIndex;
  for (Integer i = 1; i < Members.GetCount(); ++i) {
    const TAppleRAIDMember& m = *Members.GetMember(i);
    if (KeyOf(m) == key) {
      if (m.FMemberIndex > lastIndex) {
        list.push_back(i);
        lastIndex = m.FMemberIndex;
      }
      continue;
    }
    if (!list.empty()) CreateLDMVolumeForAppleRAIDMembers(Drives, Members, group, Volumes, list);
    if (m.FArrayID == key.Array) {
      // Older generations (and other kinds) of a set already built are dropped: the key stays, so
      // every later member of that array lands here too.
      list.clear();
    } else {
      key = KeyOf(m);
      list = {i};
      lastIndex = m.FMemberIndex;
    }
  }
  if (!list.empty()) CreateLDMVolumeForAppleRAIDMembers(Drives, Members, group, Volumes, list);
}

// ---- NT 4.0 fault-tolerant sets -----------------------------------------------------------------------

void ParseNT4DiskConfiguration(const uint8_t* Value, size_t Size, TST_NT4RegistryVolumes* NT4Volumes,
                               const TFindDiskBySignature& FindDisk) {
  if (!Value || !NT4Volumes || Size < sizeof(TDisk_Config_Header)) return;
  TDisk_Config_Header h;
  std::memcpy(&h, Value, sizeof(h));
  auto inside = [&](uint64_t Offset, uint64_t Bytes) { return Offset <= Size && Bytes <= Size - Offset; };
  auto u16 = [&](size_t Off) {
    uint16_t v;
    std::memcpy(&v, Value + Off, 2);
    return v;
  };
  auto u32 = [&](size_t Off) {
    uint32_t v;
    std::memcpy(&v, Value + Off, 4);
    return v;
  };
  auto link = [&](TNT4Partition& P) {
    const Integer d = FindDisk ? FindDisk(P.DiskSign) : -1;
    P.DiskAssigned = d >= 0;
    P.DiskNo = d >= 0 ? d : 0;
  };
  auto letter = [](TST_NT4FTVolume* V, const TDiskPartitionInfo& I) {
    V->LetterAssigned = true;
    V->LogicalName = std::string(1, I.DriveLetter ? char(I.DriveLetter) : 'C') + ":";
  };
  std::vector<TST_NT4FTVolume*> made;
  // Plain partitions of every disk.
  if (h.DiskInformationSize != 0 && inside(h.DiskInformationOffset, h.DiskInformationSize) &&
      inside(h.DiskInformationOffset, 4)) {
    size_t cur = h.DiskInformationOffset;
    const uint16_t disks = u16(cur);
    cur += 4;
    for (uint16_t d = 0; d < disks && inside(cur, 8); ++d) {
      const uint16_t parts = u16(cur);
      const uint32_t signature = u32(cur + 4);
      cur += 8;
      for (uint16_t p = 0; p < parts; ++p) {
        if (!inside(cur, sizeof(TDiskPartitionInfo))) return;
        TDiskPartitionInfo info;
        std::memcpy(&info, Value + cur, sizeof(info));
        cur += sizeof(info);
        if (info.FtType != 4) continue;
        auto* v = new TST_NT4FTVolume(NT4Volumes);
        made.push_back(v);
        v->VolumeType = 4;
        v->VolumeState = info.FtState;
        if (info.AssignDriveLetter) letter(v, info);
        auto* m = new TSL_NT4FTMember(v);
        m->State = info.FtState;
        m->MemberIndex = 0;
        m->Partition.Start = info.StartingOffset;
        m->Partition.Size = info.Length;
        m->Partition.DiskSign = signature;
        link(m->Partition);
      }
    }
  }
  // Fault-tolerant sets.
  if (h.FtInformationSize != 0 && inside(h.FtInformationOffset, h.FtInformationSize) &&
      inside(h.FtInformationOffset, 4)) {
    size_t cur = h.FtInformationOffset;
    const uint16_t sets = u16(cur);
    cur += 4;
    for (uint16_t s = 0; s < sets && inside(cur, 12); ++s) {
      const uint16_t count = u16(cur);
      const uint16_t type = u16(cur + 2);
      const uint32_t state = u32(cur + 8);
      cur += 12;
      auto* v = new TST_NT4FTVolume(NT4Volumes);
      made.push_back(v);
      v->VolumeType = type;
      v->VolumeState = state;
      v->StripeSz = type == 1 || type == 2 ? 65536 : 0;
      for (uint16_t k = 0; k < count; ++k) {
        if (!inside(cur, sizeof(TFT_Member_Description))) break;
        TFT_Member_Description md;
        std::memcpy(&md, Value + cur, sizeof(md));
        cur += sizeof(md);
        if (!inside(md.OffsetToPartitionInfo, sizeof(TDiskPartitionInfo))) continue;
        TDiskPartitionInfo info;
        std::memcpy(&info, Value + md.OffsetToPartitionInfo, sizeof(info));
        auto* m = new TSL_NT4FTMember(v);
        m->State = md.State;
        m->MemberIndex = info.FtMember;
        m->Partition.Start = info.StartingOffset;
        m->Partition.Size = info.Length;
        m->Partition.DiskSign = md.Signature;
        link(m->Partition);
        if (!v->LetterAssigned && info.AssignDriveLetter) letter(v, info);
      }
    }
  }
  for (TST_NT4FTVolume* v : made) {
    std::vector<TSL_NT4FTMember*> members;
    for (Integer i = 0; i < v->GetMembersCount(); ++i)
      if (auto* m = v->GetMembers(i)) members.push_back(m);
    std::stable_sort(members.begin(), members.end(),
                     [](const TSL_NT4FTMember* a, const TSL_NT4FTMember* b) { return a->MemberIndex < b->MemberIndex; });
    for (auto* m : members) m->SetOwner(nullptr);
    for (auto* m : members) m->SetOwner(v);
    const size_t n = members.size();
    bool good = std::all_of(members.begin(), members.end(), [](auto* m) { return m->Partition.DiskAssigned; });
    switch (v->VolumeType) {
      case 1:
        good = good && n > 1 && v->StripeSz != 0;
        break;
      case 2:
        good = good && n > 2 && v->StripeSz != 0;
        break;
      case 4:
      case 5:
        good = good && n == 1;
        break;
      case 0:
      case 3:
        good = good && n > 1;
        break;
      default:
        break;
    }
    v->Good = good;
    Int64 size = 0;
    if (n > 0) {
      Int64 smallest = members[0]->Partition.Size, sum = 0;
      for (auto* m : members) {
        smallest = std::min(smallest, m->Partition.Size);
        sum += m->Partition.Size;
      }
      switch (v->VolumeType) {
        case 0:
          size = members[0]->Partition.Size;
          break;
        case 1:
          size = v->StripeSz ? smallest / v->StripeSz * v->StripeSz * Int64(n) : 0;
          break;
        case 2:
          size = v->StripeSz ? smallest / v->StripeSz * v->StripeSz * Int64(n - 1) : 0;
          break;
        case 3:
        case 4:
        case 5:
          size = sum;
          break;
        default:
          break;
      }
    }
    v->Size = size;
    v->LogicalFound = false;
  }
}

}  // namespace kw
