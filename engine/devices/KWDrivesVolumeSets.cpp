// Reading volume sets from their members: the layout arithmetic and the read paths of LDM, user-defined and
// NT 4.0 sets.
#include "engine/devices/KWDrivesVolumeSets.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "engine/devices/KWDiskCopy.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWMediumReads.h"

namespace kw {

namespace {

const char* const MSG_NO_DISK = "Source disk is not found in the system.";
const char* const MSG_NO_PARITY = "Not enough disks to recover sector from parity block.";
const char* const MSG_BAD_STRUCTURE = "Invalid fault tolerant volume structure.";
const char* const MSG_OUT_OF_RANGE = "Out of range read attempt.";

Int64 FloorMod(Int64 a, Int64 n) { return a % n; }  // a and n are never negative here

// The numeric range 20 to 24 only says that a type belongs to the parity family. LDMParityColumn
// decides how each type is laid out, so a new parity type needs a case there as well as a place in
// this test.
bool IsParityType(Byte t) { return t == COMPONENT_TYPE_RAID5_BKDYN || (t >= 20 && t <= 24); }

}  // namespace

// ---- layout arithmetic --------------------------------------------------------------------------------

bool LDMStripedPiece(Int64 FirstSector, Int64 Count, Int64 S, Integer n, TSetPiece& Piece) {
  // Stripes go round the n partitions, and each full round moves one stripe further into every
  // partition. With S = 128, n = 3 and FirstSector = 1000, the offset in the stripe is 104 and the
  // stripe number is 7, so the piece lies on partition 1 (7 % 3) at sector 2 * 128 + 104 = 360 and
  // holds at most 24 sectors.
  if (n < 2 || S <= 0 || FirstSector < 0 || Count <= 0) return false;
  const Int64 off = FirstSector % S, stripe = FirstSector / S;
  Piece.Partition = Integer(stripe % n);
  Int64 o;
  if (__builtin_mul_overflow(stripe / n, S, &o) || __builtin_add_overflow(o, off, &o)) return false;
  Piece.Offset = o;
  // A piece ends where its stripe ends, because the next sector lies on another partition. The
  // caller loops for the rest, and since off < S the count is at least 1, so that loop moves on.
  Piece.Count = std::min(Count, S - off);
  Piece.ParityPartition = -1;
  return true;
}

// Walks the partitions, subtracting each size until the sector falls inside one. With sizes 100
// and 200 and FirstSector = 150, partition 0 is passed, a becomes 50, and the piece is sector 50
// of partition 1 with at most 150 sectors. False means that the sector lies beyond the last
// partition.
bool LDMSpannedPiece(Int64 FirstSector, Int64 Count, const Int64* Sizes, Integer n, TSetPiece& Piece) {
  if (FirstSector < 0 || Count <= 0) return false;
  Int64 a = FirstSector;
  for (Integer p = 0; p < n; ++p) {
    // A negative stored size counts as an empty partition; subtracting it would push the position
    // forward and misplace everything behind it.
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
  // A row has n - 1 data columns, so c runs from 0 to n - 2; the remaining partition of the row
  // holds its parity.
  if (n < 3 || Row < 0 || c < 0 || c >= n - 1) return false;
  const Integer r = Integer(FloorMod(Row, n));
  switch (T) {
    case COMPONENT_TYPE_RAID5_BKDYN:  // left-symmetric, as dynamic disks store RAID 5
      // Data begins on the partition after the parity one and wraps round. For n = 4 and row 1,
      // parity is on partition 2 and columns 0, 1 and 2 are on partitions 3, 0 and 1.
      Partition = (c + n - r) % n;
      ParityPartition = n - 1 - r;
      return true;
    case COMPONENT_TYPE_RAID5_FW:  // right-asymmetric
      ParityPartition = r;
      // Data keeps partition order and steps over the parity partition. For n = 4 and row 1,
      // parity is on partition 1 and the columns are on 0, 2 and 3.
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
      // With n = 4 and a delay of 16, rows 0 to 15 have their parity on partition 3, rows 16 to 31
      // on partition 2, and row 64 is back at partition 3.
      ParityPartition = n - 1 - Integer(FloorMod(Row / Int64(ParityDelay), n));
      Partition = c + (c >= ParityPartition ? 1 : 0);
      return true;
    }
    case COMPONENT_TYPE_RAID4:
      ParityPartition = std::clamp(Raid4ParityPartition, 0, n - 1);
      // Comparing with the unclamped value still agrees with the clamped parity partition: a
      // negative value moves every column up by one, as parity on 0 does, and a value above n - 1
      // moves none.
      Partition = c + (c >= Raid4ParityPartition ? 1 : 0);
      return true;
    default:
      return false;
  }
}

bool LDMParityPiece(Byte T, Int64 FirstSector, Int64 Count, Int64 S, Integer n, Cardinal ParityDelay,
                    Integer Raid4ParityPartition, TSetPiece& Piece) {
  // Data stripes are numbered along the rows, n - 1 to a row. With S = 128, n = 4 and FirstSector
  // = 1000, the data stripe is 7, which is column 1 of row 2; for the dynamic-disk RAID 5 type
  // that gives partition 3 with parity on partition 1, at sector 2 * 128 + 104 = 360.
  if (n < 3 || S <= 0 || FirstSector < 0 || Count <= 0) return false;
  const Int64 off = FirstSector % S, d = FirstSector / S;
  const Integer c = Integer(d % (n - 1));
  const Int64 row = d / (n - 1);
  if (!LDMParityColumn(T, row, c, n, ParityDelay, Raid4ParityPartition, Piece.Partition, Piece.ParityPartition))
    return false;
  Int64 o;
  if (__builtin_mul_overflow(row, S, &o) || __builtin_add_overflow(o, off, &o)) return false;
  // The offset depends on the row alone, so it is the same on every partition of the row. The
  // rebuild in ReadSectors_LDMComponent relies on this when it reads the other partitions at
  // piece.Offset.
  Piece.Offset = o;
  Piece.Count = std::min(Count, S - off);
  return true;
}

bool NT4StripePlace(Int64 Sector, Int64 S, Integer n, bool WithParity, TNT4StripePlace& Place) {
  // A bank is one block of S sectors from each member. With S = 128, three members and parity,
  // sector 400 falls in bank 1 (256 data sectors each) with 144 left over; member 0 takes 128 of
  // them, member 1 holds the parity, so the place is member 2, offset 16. Offset is within the
  // block: the sector on the member is Bank * S + Offset.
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
  // Without this test a component with no partitions would pass as complete, as nothing in it is
  // missing.
  if (n == 0) return false;
  return missing == 0 || (IsParityType(c->Data.ComponentType) && missing == 1 && n >= 3);
}

}  // namespace

bool TDrives::ReadSectors_LDMVolume(TST_LDMVolume* Volume, TSector FirstSector, Cardinal Count, void* Buffer,
                                    bool* Cancel) {
  // Each component is a full copy of the volume, tried in turn until one read succeeds. Every
  // attempt starts again at FirstSector and at the start of Buffer, so whatever a failed copy left
  // there is overwritten by the next.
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
    // A read stopped by the user is no reason to try the next copy, so the loop ends here.
    if (Cancel && *Cancel) return false;
  }
  return false;
}

bool TDrives::ReadSectors_LDMComponent(TST_LDMComponent* Comp, TSector FirstSector, Cardinal Count, Cardinal BPS,
                                       void* Buffer, bool* Cancel) {
  // Splits the request into pieces that each lie on one partition, then reads, rebuilds or
  // zero-fills them in order. True can therefore mean that some sectors are zeros for an absent
  // disk; a failed read of a disk that is present gives false, which lets the volume turn to
  // another component.
  if (Count == 0) return true;
  const Byte type = Comp->Data.ComponentType;
  if (type != COMPONENT_TYPE_STRIPE && type != COMPONENT_TYPE_SPANNED && !IsParityType(type)) return false;
  const Integer n = Comp->GetPartitionsCount();
  std::vector<TSL_LDMPartition*> parts(size_t(std::max(0, n)));
  for (Integer i = 0; i < n; ++i) {
    parts[size_t(i)] = Comp->GetPartitions(i);
    // A null entry fails the component, unlike a partition without a disk, which keeps its place
    // in parts because the position is the column number of the layout.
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
      // The sector and text are copied before the TReadUnlock object exists, so the handler is
      // given the values of this failure even if LastReadError changes while it runs.
      const TSector sector = LastReadErrorSector;
      const std::string text = LastReadError;
      TReadUnlock unlocked(*this);
      OnReadSectorError(this, volume ? volume->InternalIndex : -1, volume, sector, text, Cancel != nullptr, action);
    }
    WasErrorReport = true;
    // Abort needs a Cancel flag to pass it on. Without one the read goes on with zeros, whatever
    // the handler chose.
    if (action == rseaAbort && Cancel) {
      *Cancel = true;
      return false;
    }
    return true;
  };
  // The disk sector of partition p at offset O, refused rather than wrapped.
  auto memberSector = [&](const TSL_LDMPartition* p, Int64 O, Int64 k, TSector& Sector) {
    // Data.Start counts from the start of the disk's logical area, so DiskLogicalStart is added to
    // reach a sector of the device. The sum last is needed just for its overflow check on the end
    // of the run.
    Int64 s, last;
    if (__builtin_add_overflow(p->Data.Start, p->DiskLogicalStart, &s) || __builtin_add_overflow(s, O, &s) || s < 0 ||
        __builtin_add_overflow(s, k, &last)) {
      SetReadError(MSG_OUT_OF_RANGE, FirstSector);
      return false;
    }
    Sector = TSector(s);
    return true;
  };
  auto readMember = [&](const TSL_LDMPartition* p, Int64 O, Int64 k, uint8_t* To) {
    TSector sector;
    if (!memberSector(p, O, k, sector)) return false;
    // A member's unreadable sectors fail its read, so that a mirror or the parity gives them.
    TZerosRefusedScope refused;
    return InternalReadSectors(p->DiskNo, sector, Cardinal(k), To, Cancel);
  };

  auto* out = static_cast<uint8_t*>(Buffer);
  // Keeps the end of the request within Int64, so that first += k in the loop below cannot
  // overflow.
  if (FirstSector > TSector(INT64_MAX) - Count) {
    SetReadError(MSG_OUT_OF_RANGE, FirstSector);
    return false;
  }
  Int64 first = Int64(FirstSector), count = Count;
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
                   TSector(first));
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
      // The XOR of all partitions of a row is zero, so the XOR of the others gives column p. A
      // partition without a disk is skipped silently here, which would give wrong data; both
      // callers therefore make sure first that no partition other than p lacks its disk.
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
          // The words go through memcpy because the caller's buffer need not be aligned to 8
          // bytes.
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
      // Reached for a stripe or spanned partition without a disk, or a parity set that lacks two
      // or more. The error is set before raiseError, which hands LastReadError and its sector to
      // the handler.
      SetReadError(IsParityType(type) ? MSG_NO_PARITY : MSG_NO_DISK, TSector(first));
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
// One member's block of the current bank. Good means that the whole block was read in one go; when
// it is false the bytes must not be used until recover has filled the wanted sectors.
struct TStripeBankItem {
  bool Good = false;
  std::vector<uint8_t> Stripe;
};
using TStripeBank = std::vector<TStripeBankItem>;
}  // namespace

bool TDrives::ReadSectors_NT4Volume(TST_NT4FTVolume* Volume, TSector FirstSector, Cardinal Count, void* Buffer) {
  // Works in 512-byte sectors throughout, while partition starts, sizes and the stripe size are
  // stored in bytes and divided by 512. The position in members is the stripe column, which is why
  // FinishNT4Volume puts the members in order.
  const Integer n = Volume->GetMembersCount();
  std::vector<TSL_NT4FTMember*> members;
  for (Integer i = 0; i < n; ++i)
    if (auto* m = Volume->GetMembers(i)) members.push_back(m);
  auto* out = static_cast<uint8_t*>(Buffer);
  auto diskSector = [&](const TNT4Partition& P, Int64 Sector, Int64 k, TSector& Result) {
    Int64 s, last;
    if (P.Start < 0 || Sector < 0 || __builtin_add_overflow(P.Start / 512, Sector, &s) ||
        __builtin_add_overflow(s, k, &last)) {
      SetReadError(MSG_OUT_OF_RANGE, FirstSector);
      return false;
    }
    Result = TSector(s);
    return true;
  };
  auto readMember = [&](const TNT4Partition& P, Int64 Sector, Int64 k, void* To) {
    TSector s;
    if (!diskSector(P, Sector, k, s)) return false;
    TZerosRefusedScope refused;
    return InternalReadSectors(P.DiskNo, s, Cardinal(k), To, nullptr);
  };
  // A set the system exposes is read through its own device path.
  if (Volume->LogicalFound)
    return ReadSectors_Logical(Volume->InternalIndex, Volume->Size / 512, Volume->LogicalName, FirstSector, Count,
                               Buffer);
  const Cardinal type = Volume->VolumeType;
  if (type > 5) return false;
  if (type == 0) {
    // Mirror: the first member that can be read answers the whole request.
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
    // Spanned set: a is the position relative to the current member and becomes 0 once the first
    // piece is read, so each later member is read from its start.
    Int64 a = FirstSector, left = Count;
    for (auto* m : members) {
      if (left == 0) break;
      const Int64 pz = m->Partition.Size / 512;
      if (a < pz) {
        const Int64 k = std::min(left, pz - a);
        if (!m->Partition.DiskAssigned) {
          SetReadError(MSG_NO_DISK, FirstSector + TSector(Int64(Count) - left));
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
    // Sectors still wanted after the last member mean that the request ran past the end of the
    // set.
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
    // Reads the whole block of every member, the parity one included, even for a small request, so
    // that recover has the other members at hand. It uses the current value of bank, which must be
    // advanced before the call.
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
        // One bad sector makes the whole block not Good, so each sector is first tried alone; only
        // those that fail again are rebuilt.
        if (readMember(pb, bank * S + j, 1, target)) continue;
      } else {
        SetReadError(MSG_NO_DISK, FirstSector);
      }
      // The XOR must start from zeros, as the failed read may have left something in the target.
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
  // off counts down over the data blocks until the one that holds FirstSector, and is 0 from then
  // on. With S = 128, three members with parity and FirstSector = 400, bank 1 starts with off =
  // 144: member 0 lowers it to 16, member 1 is parity, and copying begins at sector 16 of member
  // 2.
  Integer i = 0;
  Int64 left = Count;
  while (left > 0) {
    if (i == m) {
      ++bank;
      i = 0;
      readBank();
    }
    // The parity block is passed without touching off, because it holds none of the set's data
    // sectors.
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

}  // namespace kw
