// Stage 2 of the reconstruction: sparse probes of every member for MFT records and HFS+ catalog nodes, and
// the region scans that collect them.
#include <algorithm>
#include <cstring>

#include "engine/filesystems/KWNTfs.h"
#include "engine/hfs/structures/KWHFS.h"
#include "engine/hfs/structures/KWHFSBTree.h"
#include "engine/partitions/KWRAIDReconstruction.h"
#include "engine/scan/KWEngineProgress.h"

namespace kw {

namespace {

constexpr Cardinal kSector = 512;

// The member's sectors the probes and region scans may name: sector numbers are 32-bit.
Int64 ProbeLimit(Int64 MemberSectors) { return std::min<Int64>(MemberSectors, MAX_RAID_VOLUME_SECTORS); }

Word LE16(const Byte* P) { return Word(P[0] | (P[1] << 8)); }
Cardinal LE32(const Byte* P) { return Cardinal(P[0]) | (Cardinal(P[1]) << 8) | (Cardinal(P[2]) << 16) | (Cardinal(P[3]) << 24); }

// A sector that starts a FILE record carrying its own number (update sequence at 48 or later).
bool StartsMFTRecord(const Byte* Sector, size_t Available, Int64 V) {
  // 48 bytes is the least that covers the record number, a 32-bit field at 44 that ScanNTFSBlock
  // reads without a further check.
  if (Available < 48 || std::memcmp(Sector, "FILE", 4) != 0) return false;
  if (!IsNTFILERecordHeaderValid(Sector, Available, V)) return false;
  // An update sequence starting below 48 would overlap the number field at 44, so the number could
  // not be used to order the records.
  return LE16(Sector + 4) >= 48;
}

// The name's length in UTF-16 units is at 6 and its text starts at 8. The count is cut to the
// bytes at hand: with 20 bytes available, a stated length of 10 yields (20 - 8) / 2 = 6
// characters.
std::u16string KeyName(const Byte* Key, size_t Available) {
  std::u16string r;
  if (Available < 8) return r;
  const size_t n = std::min<size_t>(BE16(Key + 6), (Available - 8) / 2);
  for (size_t i = 0; i < n; ++i) r.push_back(char16_t(BE16(Key + 8 + 2 * i)));
  return r;
}

// Length receives the record's size, which callers add to reach the next record. The clamp to 1
// MiB keeps the size within Integer.
bool CatRecordValid(bool Leaf, const Byte* Data, size_t Available, Integer& Length) {
  const Integer avail = Integer(std::min<size_t>(Available, 1 << 20));
  return Leaf ? HFSPlusCatLeafRecordValid(Data, avail, Length)
              : HFSPlusCatIndexRecordValid(Data, avail, Length, HFS_NODE_LIMIT);
}

}  // namespace

// Reads in requests of at most 256 sectors, so a 16384-sector chunk takes 64. Read errors do not
// fail the call; false means only that the user canceled, and callers stop on it.
bool TRAIDReconstruction::ReadSectors(TDrives& Drives, Integer Index, Cardinal First, Cardinal Count, Byte* Buffer) {
  for (Cardinal done = 0; done < Count && !FCanceled;) {
    const Cardinal n = std::min(MAX_BLOCK_READ_SECTORS, Count - done);
    Byte* to = Buffer + size_t(done) * kSector;
    if (!Drives.ReadSectors(Index, First + done, n, to, &FCanceled) && !FCanceled) {
      for (Cardinal i = 0; i < n && !FCanceled; ++i) {
        // A failed request is repeated sector by sector. Unreadable sectors become zeros, so that
        // the rest keep their place in the buffer and no stale data from an earlier read is taken
        // for a structure.
        if (!Drives.ReadSectors(Index, First + done + i, 1, to + size_t(i) * kSector, &FCanceled))
          std::memset(to + size_t(i) * kSector, 0, kSector);
        DoOnProgress();
      }
    }
    done += n;
    DoOnProgress();
  }
  return !FCanceled;
}

// Accepts a sector when two adjoining catalog records of the same kind, leaf or index, start at
// some even offset in it. No node header is needed, so the middle of a node is recognised too.
bool TRAIDReconstruction::IsHFSBlock(const Byte* Sector, Cardinal SectorsAvailable, Int64 V) {
  (void)V;
  // The pair may run over the sector's end, and the key test at offset 510 already reads bytes of
  // the next sector.
  if (SectorsAvailable < 2) return false;
  const size_t bytes = size_t(SectorsAvailable) * kSector;
  for (size_t p = 0; p < kSector; p += 2) {
    const Byte* k = Sector + p;
    // Cheap filter before the full tests: the key length must be even and equal 6 plus two bytes
    // per name character. A 5-character name needs a key length of 16.
    if (k[6] != 0 || (k[1] & 1) != 0 || BE16(k) != 2 * k[7] + 6) continue;
    for (bool leaf : {true, false}) {
      Integer l1 = 0, l2 = 0;
      const size_t a1 = std::min<size_t>(kSector, bytes - p);
      if (!CatRecordValid(leaf, k, a1, l1) || l1 <= 0 || p + size_t(l1) >= bytes) continue;
      const size_t a2 = std::min<size_t>(kSector, bytes - p - size_t(l1));
      if (CatRecordValid(leaf, k + l1, a2, l2)) return true;
    }
  }
  return false;
}

// Samples 64 sectors every 16065 on each member; a hit passes control to a region scan, which
// collects the records and answers where it stopped. Indexes and FDrives must be in the same
// order, since d selects the device in one and the member in the other.
bool TRAIDReconstruction::ProbeSysStructs(TDrives& Drives, const std::vector<Integer>& Indexes) {
  FProgressStep = EP_RAID_SCAN;
  FProgress = 0;
  DoOnProgress();
  // Starting at 1 keeps the progress division defined when the members add up to zero sectors.
  Int64 w = 1;
  for (const auto& m : FDrives) w += m.SectorsCount;
  const Int64 v = VolumeBound();
  std::vector<Byte> buf(size_t(SYS_STRUCTS_PROBE_SECTORS) * kSector);
  Int64 before = 0;
  for (size_t d = 0; d < Indexes.size() && !FCanceled; ++d) {
    const Int64 size = ProbeLimit(FDrives[d].SectorsCount);
    Int64 s = SYS_STRUCTS_PROBE_STEP;
    // The first probe is at 16065, so a member needs more than 16129 sectors to be probed at all.
    while (size > s + SYS_STRUCTS_PROBE_SECTORS) {
      if (!ReadSectors(Drives, Indexes[d], Cardinal(s), SYS_STRUCTS_PROBE_SECTORS, buf.data())) break;
      for (Cardinal i = 0; i < SYS_STRUCTS_PROBE_SECTORS; ++i) {
        const Byte* sec = buf.data() + size_t(i) * kSector;
        if (StartsMFTRecord(sec, size_t(SYS_STRUCTS_PROBE_SECTORS - i) * kSector, v)) {
          // The region scan gets the start of the probe, not the sector of the hit. The step is
          // then added to its answer: a region ending at 100000 puts the next probe at 116065.
          s = ScanNTFSBlock(Drives, Indexes[d], Integer(d), Cardinal(s), v);
          break;
        }
        if (IsHFSBlock(sec, SYS_STRUCTS_PROBE_SECTORS - i, v)) {
          s = ScanHFSBlock(Drives, Indexes[d], Integer(d), Cardinal(s), v);
          break;
        }
      }
      if (FCanceled) break;
      s += SYS_STRUCTS_PROBE_STEP;
      // Probing resumes past a region's end, which may lie beyond the member: the bar stays within its range.
      FProgress = std::min(1.0, double(std::min(s, FDrives[d].SectorsCount) + before) / double(w));
      DoOnProgress();
    }
    before += FDrives[d].SectorsCount;
  }
  if (FCanceled) return false;
  FProgress = 1;
  DoOnProgress();
  return true;
}

// ---- MFT regions ------------------------------------------------------------------------------------------

Cardinal TRAIDReconstruction::ScanNTFSBlock(TDrives& Drives, Integer Index, Integer Member, Cardinal Start, Int64 V) {
  const Cardinal chunk = SYS_STRUCTS_SECT_PER_BUFFER;
  const Int64 size = ProbeLimit(FDrives[size_t(Member)].SectorsCount);
  std::vector<Byte> buf(size_t(chunk) * kSector);
  Int64 s = Start;
  // Steps back by whole chunks while they still hold a FILE record, to find where the region
  // begins. From 48195 it can go to 31811 and 15427, where no full chunk is left before it.
  while (s >= chunk) {
    if (!ReadSectors(Drives, Index, Cardinal(s - chunk), chunk, buf.data())) return Cardinal(s);
    bool any = false;
    for (Cardinal i = 0; i < chunk && !any; ++i)
      any = StartsMFTRecord(buf.data() + size_t(i) * kSector, size_t(chunk - i) * kSector, V);
    if (!any) break;
    s -= chunk;
  }
  // A run is a row of adjoining records with consecutive numbers and one size. It lives outside
  // the chunk loop, so it can continue across a chunk boundary.
  struct TRun {
    bool Open = false;
    Cardinal R = 0, FirstNo = 0, FirstSector = 0, LastNo = 0, LastSector = 0, LastF = 0, LastU = 0, Valid = 0;
    bool LastValid = false;
  } run;
  auto endRun = [&] {
    // One valid record proves no sequence, so only runs with at least two are stored. Calling this
    // with no open run does nothing.
    if (run.Open && run.Valid > 1)
      FMFTBlocks[size_t(Member)] = new TMFTBlock{run.R,     run.FirstNo, run.FirstSector, run.LastNo,
                                                 run.LastSector, run.LastF, run.LastU, run.LastValid,
                                                 FMFTBlocks[size_t(Member)]};
    run.Open = false;
  };
  std::vector<Byte> record;
  bool more = true;
  // The scan goes on as long as the previous chunk held a record start and a full chunk still fits
  // in the member.
  while (more && s + chunk <= size && !FCanceled) {
    if (!ReadSectors(Drives, Index, Cardinal(s), chunk, buf.data())) break;
    more = false;
    Int64 next = s + chunk;
    for (Cardinal i = 0; i < chunk; ++i) {
      const Byte* sec = buf.data() + size_t(i) * kSector;
      const Cardinal at = Cardinal(s + i);
      if (!StartsMFTRecord(sec, size_t(chunk - i) * kSector, V)) {
        // Sectors inside the last record do not end the run. With R = 2 and the last record at
        // 100, sector 101 is skipped and 102 closes it.
        if (run.Open && Int64(at) >= Int64(run.LastSector) + run.R) endRun();
        continue;
      }
      more = true;
      const Cardinal r = std::max<Cardinal>((LE32(sec + 28) + kSector - 1) / kSector, 1);
      // At i = 0 the record is larger than a whole chunk. Restarting at it would read the same
      // chunk forever, so next stays one chunk ahead.
      if (chunk - i < r) {
        if (i > 0) next = at;  // the record is read whole at the start of the next chunk
        break;
      }
      const Cardinal number = LE32(sec + 44);
      FMFTFileRecords[size_t(Member)] = new TMFTFileRecord{at, number, FMFTFileRecords[size_t(Member)]};
      const Word usaOfs = LE16(sec + 4);
      // When the update sequence lies outside the first sector, the complement of that sector's
      // last word is used: it cannot match, so f becomes 0.
      const Word usn = usaOfs + 2 <= kSector ? LE16(sec + usaOfs) : Word(~LE16(sec + kSector - 2));
      // Counts the leading sectors that end in the update sequence number. A two-sector record
      // whose second sector belongs to other data gives 1, which shows where the record was cut.
      Cardinal f = 0;
      while (f < r && LE16(sec + size_t(f) * kSector + kSector - 2) == usn) ++f;
      bool valid = false;
      if (f == r) {
        record.assign(sec, sec + size_t(r) * kSector);  // the full test applies the fix-ups in place
        valid = IsNTFILERecordValid(record.data(), record.size(), V);
      }
      const Cardinal u = (LE32(sec + 24) + kSector - 1) / kSector;
      // An invalid successor is still entered as the run's last record before the run closes.
      // Valid records 40 and 41 followed by a cut 42 are stored with LastNo 42, LastValid false
      // and the count of matching sectors.
      if (run.Open && number == run.LastNo + 1 && r == run.R && Int64(at) == Int64(run.LastSector) + r) {
        run.LastNo = number;
        run.LastSector = at;
        run.LastF = f;
        run.LastU = u;
        run.LastValid = valid;
        if (valid) ++run.Valid;
        else endRun();
      } else {
        endRun();
        // Only a valid record may open a run.
        if (valid) run = {true, r, number, at, number, at, f, u, 1, true};
      }
    }
    s = next;
  }
  endRun();
  return Cardinal(s);
}

// ---- catalog regions --------------------------------------------------------------------------------------

Cardinal TRAIDReconstruction::ScanHFSBlock(TDrives& Drives, Integer Index, Integer Member, Cardinal Start, Int64 V) {
  const Cardinal chunk = SYS_STRUCTS_SECT_PER_BUFFER;
  const Int64 size = ProbeLimit(FDrives[size_t(Member)].SectorsCount);
  auto& files = FHFSFileRecords[size_t(Member)];
  auto& index = FHFSIndexRecords[size_t(Member)];
  std::vector<Byte> buf(size_t(chunk) * kSector);
  Int64 s = Start;
  while (s >= chunk) {
    if (!ReadSectors(Drives, Index, Cardinal(s - chunk), chunk, buf.data())) return Cardinal(s);
    bool any = false;
    for (Cardinal i = 0; i < chunk && !any; ++i) any = IsHFSBlock(buf.data() + size_t(i) * kSector, chunk - i, V);
    if (!any) break;
    s -= chunk;
  }
  // The node being put together sector by sector. It joins the member's list only through close;
  // offset is where its next record starts, relative to the current sector.
  THFSFileRecord* pending = nullptr;
  bool pendingLeaf = false;
  bool pendingFirst = true;  // the next record walked is the node's first
  THFSIndexRecord* lastInNode = nullptr;
  Int64 offset = 0;
  auto close = [&] {
    if (pending) {
      pending->Next = files;
      files = pending;
    }
    pending = nullptr;
    lastInNode = nullptr;
  };
  // The stored key length leaves out its own two bytes, hence the + 2. The child node number
  // follows the key: for a 5-character name the key takes 18 bytes and the number is at 18 to 21.
  auto addIndex = [&](Cardinal Sector, const Byte* Rec, size_t Avail, Integer Level, THFSIndexRecord* Prev) {
    const Integer keyLen = BE16(Rec) + 2;
    auto* x = new THFSIndexRecord;
    x->Sector = Sector;
    x->ParentID = BE32(Rec + 2);
    x->Name = KeyName(Rec, std::min<size_t>(Avail, size_t(keyLen)));
    x->Level = Level;
    x->TreeBlock = size_t(keyLen) + 4 <= Avail ? BE32(Rec + keyLen) : 0;
    x->PrevInChain = Prev;
    if (Prev) Prev->NextInChain = x;
    x->Next = index;
    index = x;
    return x;
  };
  bool more = true;
  while (more && s + chunk <= size && !FCanceled) {
    if (!ReadSectors(Drives, Index, Cardinal(s), chunk, buf.data())) break;
    more = false;
    Cardinal i = 0;
    // Stops when fewer than 64 sectors remain, so that a node near the end is not judged on a
    // fragment. s advances by i only, and the tail is read again at the head of the next chunk.
    while (chunk - i >= SYS_STRUCTS_PROBE_SECTORS) {
      const Byte* sec = buf.data() + size_t(i) * kSector;
      const size_t left = size_t(chunk - i) * kSector;
      const Cardinal at = Cardinal(s + i);
      auto node = HFSRecognizeBTreeNode(std::span<const Byte>(sec, left), kSector, V);
      const auto cls = node ? node->NodeClass() : btnUnknown;
      if (cls == btnCatLeafPlus || cls == btnCatIndexPlus) {
        auto* leaf = cls == btnCatLeafPlus ? static_cast<THFSPlusBTCatLeafNode*>(node.get()) : nullptr;
        auto* idx = cls == btnCatIndexPlus ? static_cast<THFSPlusBTCatIndexNode*>(node.get()) : nullptr;
        const Integer count = leaf ? leaf->GetCount() : idx->GetCount();
        if (count >= 1) {
          close();
          more = true;
          auto* f = new THFSFileRecord;
          f->Sector = at;
          f->Valid = true;
          f->Level = node->NodeLevel();
          f->RecSize = std::max<Integer>(node->NodeSize() / Integer(kSector), 1);
          f->ParentID = leaf ? leaf->GetkeyParentID(0) : idx->GetParentNodeId(0);
          f->Name = leaf ? leaf->GetkeyName(0) : idx->GetKey(0);
          f->Next = files;
          files = f;
          if (idx) {
            THFSIndexRecord* prev = nullptr;
            // All records of a whole node carry the node's first sector, and are chained in key
            // order.
            for (Integer r = 0; r < count; ++r) {
              auto* x = new THFSIndexRecord;
              x->Sector = at;
              x->ParentID = idx->GetParentNodeId(r);
              x->Name = idx->GetKey(r);
              x->Level = node->NodeLevel();
              x->TreeBlock = idx->GetNodePointer(r);
              x->PrevInChain = prev;
              if (prev) prev->NextInChain = x;
              x->Next = index;
              index = x;
              prev = x;
            }
          }
          i += Cardinal(f->RecSize);
          offset = 0;
          continue;
        }
      }
      bool walk = false;
      // The header is good but the node was not recognised as a whole, so its records are followed
      // one by one from offset 14 for as long as they hold. Valid stays false for such a node.
      if (left >= 1024 && IsHFSPlusCatalogNodeValid(std::span<const Byte>(sec, left), HFS_NODE_LIMIT, V)) {
        close();
        more = true;
        pendingLeaf = sec[8] == 0xFF;
        pending = new THFSFileRecord;
        pending->Sector = at;
        pending->Level = sec[9];
        pending->RecSize = 1;
        pending->RemRecs = BE16(sec + 10);
        pending->ParentID = BE32(sec + 16);
        pending->Name = KeyName(sec + 14, left - 14);
        offset = 14;
        pendingFirst = true;
        walk = true;
      } else if (pending) {
        Integer len = 0;
        bool ok = true;
        // At 512 or more, this sector holds only the inside of a long record, and is accepted
        // without a test. Otherwise the record starting here, and its successor if one is due,
        // must be valid.
        if (offset < Int64(kSector)) {
          ok = CatRecordValid(pendingLeaf, sec + offset, std::min<size_t>(1024, left - size_t(offset)), len);
          if (ok && pending->RemRecs > 1 && size_t(offset + len) < left) {
            Integer len2 = 0;
            ok = CatRecordValid(pendingLeaf, sec + offset + len,
                                std::min<size_t>(1024, left - size_t(offset + len)), len2);
          }
        }
        if (ok) {
          ++pending->RecSize;
          walk = true;
          more = true;
        } else {
          // With the node closed, this same sector is searched for loose records below.
          close();
        }
      }
      if (walk) {
        while (pending && offset < Int64(kSector)) {
          Integer len = 0;
          const Byte* rec = sec + offset;
          const size_t avail = left - size_t(offset);
          if (!CatRecordValid(pendingLeaf, rec, avail, len) || len <= 0) {
            close();
            break;
          }
          if (!pendingLeaf)
            lastInNode = addIndex(at, rec, avail, pending->Level, pendingFirst ? nullptr : lastInNode);
          pendingFirst = false;
          offset += len;
          if (--pending->RemRecs <= 0) close();
        }
      } else if (!pending) {
        // Loose catalog records outside any node.
        for (size_t p = 0; p < kSector; p += 2) {
          const Byte* k = sec + p;
          if (k[6] != 0 || (k[1] & 1) != 0 || BE16(k) != 2 * k[7] + 6) continue;
          Integer l1 = 0, l2 = 0;
          // A leaf pair with parent IDs in ascending order only keeps the scan going; nothing is
          // stored for it.
          if (CatRecordValid(true, k, left - p, l1) && l1 > 0 && p + size_t(l1) < left &&
              CatRecordValid(true, k + l1, left - p - size_t(l1), l2) && BE32(k + l1 + 2) >= BE32(k + 2)) {
            more = true;
            break;
          }
          if (CatRecordValid(false, k, left - p, l1) && l1 > 0 && p + size_t(l1) < left &&
              CatRecordValid(false, k + l1, left - p - size_t(l1), l2) && BE32(k + l1 + 2) >= BE32(k + 2)) {
            more = true;
            // The second record of the previous pair is the list head. When it is this pair's
            // first, it is reused, so a, b, c form one chain without b being entered twice.
            THFSIndexRecord* first = index;
            if (!(first && first->Sector == at && first->ParentID == BE32(k + 2) && first->Level == 0 &&
                  first->Name == KeyName(k, left - p)))
              first = addIndex(at, k, left - p, 0, nullptr);
            // The second record may start in a later sector: p = 400 and l1 = 130 give 530 / 512 =
            // 1, so at + 1.
            const Cardinal second = at + Cardinal((p + size_t(l1)) / kSector);
            addIndex(second, k + l1, left - p - size_t(l1), 0, first);
          }
        }
      }
      // Makes offset relative to the next sector, 530 becoming 18. A node still pending here has
      // walked past this sector's end, so the result is not negative.
      if (pending) offset -= kSector;
      ++i;
    }
    s += i;
  }
  // Stores a node still open when the region or the member ends.
  close();
  return Cardinal(s);
}

}  // namespace kw
