/*
 * Checks and decodes the big-endian PRIVHEAD, VMDB and VBLK structures. The two header tests work
 * on a struct in place and turn its numbers to host order once all checks have passed. For a VBLK
 * record, RecordEnd first derives the limit from the stored size, then a cursor walks the fields
 * in their stored order; a read that does not fit clears the cursor's Ok, and later reads then do
 * nothing. The record test and the ReadVBLK functions share the same decoders, so they agree on
 * what fits.
 */
#include "engine/filesystems/KWLDM.h"

#include <cstring>

#include "engine/filesystems/KWCheckReason.h"

namespace kw {

namespace {

// Returns -1 for a character that is no hex digit; IsGUIDText relies on the negative value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts the bare 36-character form, with dashes at 8, 13, 18 and 23 and hex digits of either
// case elsewhere. Braces make the text too long and fail.
bool IsGUIDText(const std::string& Text) {
  if (Text.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? Text[i] != '-' : HexValue(Text[i]) < 0) return false;
  }
  return true;
}

// These swap unconditionally, so they give host order on a little-endian machine.
uint64_t Be64(uint64_t v) { return __builtin_bswap64(v); }
int64_t Be64s(int64_t v) { return static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(v))); }
uint32_t Be32(uint32_t v) { return __builtin_bswap32(v); }
uint16_t Be16(uint16_t v) { return __builtin_bswap16(v); }

// A text field: the characters before its first NUL, at most its width.
std::string FieldText(const char* p, size_t width) { return ReadFixedText(width, p); }

// EmptyPasses decides about a blank field: the PRIVHEAD test accepts one, the VMDB test does not.
bool GUIDFieldParses(const char* p, size_t width, bool EmptyPasses) {
  const std::string t = FieldText(p, width);
  if (t.empty()) return EmptyPasses;
  return IsGUIDText(t);
}

// The bytes of one record: its data header, then DataSize bytes. Null when it does not fit the buffer.
const uint8_t* RecordEnd(const uint8_t* Record, const uint8_t* Last) {
  if (!Record || !Last || Last < Record) return nullptr;
  // Last is the last readable byte, not one past it, hence the 1 added.
  const size_t avail = size_t(Last - Record) + 1;
  if (avail < sizeof(TVBLKDataHeader)) return nullptr;
  uint32_t size;
  std::memcpy(&size, Record + 4, 4);
  size = Be32(size);
  // The size counts the bytes after the data header. Comparing it with what is left, instead of
  // adding it to the pointer, keeps a huge stored size from running past the buffer.
  if (size > avail - sizeof(TVBLKDataHeader)) return nullptr;
  return Record + sizeof(TVBLKDataHeader) + size;
}

// Fields start at offset 8, after the flags in byte 2, the kind in byte 3 and the size in bytes 4
// to 7.
TVBLKCursor Begin(const uint8_t* Record, const uint8_t* End) { return TVBLKCursor{Record + 8, End, true}; }

// The walks of the kinds without decoders; the others walk through their decoders.
bool WalkDiskGroup(const uint8_t* Record, const uint8_t* End, bool TextId) {
  TVBLKCursor c = Begin(Record, End);
  ReadVarNumber(c);
  ReadVarString(c);
  // The identifier is a counted string followed by 12 bytes in one kind, and lies within 44 fixed
  // bytes in the other.
  if (TextId) {
    ReadVarString(c);
    SkipBytes(c, 12);
  } else {
    SkipBytes(c, 44);
  }
  if (Record[2] & VBLK_DISK_GROUP_EXTRA) {
    ReadVarString(c);
    ReadVarString(c);
  }
  // One look at the end is enough, because Ok stays false after the first failed read.
  return c.Ok;
}

bool DecodeVolume(const uint8_t* Record, const uint8_t* End, TVBLKVolume& V) {
  const Byte flags = Record[2];
  TVBLKCursor c = Begin(Record, End);
  V.ObjectId = ReadVarNumber(c);
  V.Name = ReadVarString(c);
  V.VolumeType = ReadVarString(c);
  // Peeks into the fixed block without moving the cursor. If fewer than 22 bytes remain, the peek
  // is left out and the SkipBytes after it fails the record.
  if (c.Ok && c.End - c.P >= 22) {
    V.VolumeState = ReadFixedText(14, c.P + 1);
    V.VolumeTypeByte = c.P[15];
    V.VolumeNumber = c.P[17];
    V.VolumeFlags = c.P[21];
  }
  SkipBytes(c, 22);
  // Keeps the low 32 bits of the stored number.
  V.ChildrenCount = static_cast<Integer>(static_cast<uint32_t>(ReadVarNumber(c)));
  SkipBytes(c, 16);
  V.Size = ReadVarNumber(c);
  SkipBytes(c, 4);
  if (c.Ok && c.P < c.End) V.PartitionType = *c.P;
  SkipBytes(c, 1);
  V.VolumeGUID = ReadStoredGUID(c);
  // The optional fields follow one another in this order. These two are not kept but must still be
  // read, since the next field starts where they end.
  if (flags & VBLK_VOLUME_ID1) ReadVarString(c);
  if (flags & VBLK_VOLUME_ID2) ReadVarString(c);
  if (flags & VBLK_VOLUME_EXSIZE) {
    const Int64 x = ReadVarNumber(c);
    // Stored only after a good read, so a failed one leaves the caller's value alone.
    if (c.Ok) V.ExSize = x;
  }
  if (flags & VBLK_VOLUME_DRIVEHINT) {
    std::string h = ReadVarString(c);
    if (c.Ok) V.DriveHint = std::move(h);
  }
  return c.Ok;
}

bool DecodeComponent(const uint8_t* Record, const uint8_t* End, TVBLKComponent& V) {
  const Byte flags = Record[2];
  TVBLKCursor c = Begin(Record, End);
  V.ObjectId = ReadVarNumber(c);
  V.Name = ReadVarString(c);
  V.VolumeState = ReadVarString(c);
  if (c.Ok && c.P < c.End) V.ComponentType = *c.P;
  SkipBytes(c, 1);
  SkipBytes(c, 4);
  V.ChildrenCount = static_cast<Integer>(static_cast<uint32_t>(ReadVarNumber(c)));
  SkipBytes(c, 16);
  V.ParentId = ReadVarNumber(c);
  SkipBytes(c, 1);
  if (flags & VBLK_COMPONENT_STRIPE_INFO) {
    const Int64 s = ReadVarNumber(c);
    const Int64 n = ReadVarNumber(c);
    // Both numbers are taken over together or not at all.
    if (c.Ok) {
      V.StripeSize = s;
      V.NumberOfColumns = n;
    }
  }
  return c.Ok;
}

bool DecodePartition(const uint8_t* Record, const uint8_t* End, TVBLKPartition& V) {
  const Byte flags = Record[2];
  TVBLKCursor c = Begin(Record, End);
  V.ObjectId = ReadVarNumber(c);
  V.Name = ReadVarString(c);
  SkipBytes(c, 12);
  // Reads a plain 8-byte big-endian number without a length byte, unlike ReadVarNumber. The copy
  // is needed because the field may lie at any address.
  auto fixed64 = [&]() -> Int64 {
    if (!c.Ok || c.End - c.P < 8) {
      c.Ok = false;
      return 0;
    }
    uint64_t v;
    std::memcpy(&v, c.P, 8);
    c.P += 8;
    return static_cast<Int64>(Be64(v));
  };
  V.Start = fixed64();
  V.VolumeOffset = fixed64();
  V.Size = ReadVarNumber(c);
  V.ParentId = ReadVarNumber(c);
  V.DiskId = ReadVarNumber(c);
  if (flags & VBLK_PARTITION_COMP_PART_INDEX) {
    const Int64 i = ReadVarNumber(c);
    if (c.Ok) V.ComponentIndex = i;
  }
  return c.Ok;
}

bool DecodeDisk3(const uint8_t* Record, const uint8_t* End, TVBLKDisk& V) {
  TVBLKCursor c = Begin(Record, End);
  V.ObjectId = ReadVarNumber(c);
  V.Name = ReadVarString(c);
  const std::string id = ReadVarString(c);
  // The test comes first because ParseGUIDText throws on malformed text, and such a text does not
  // fail the record.
  if (c.Ok && IsGUIDText(id)) V.DiskGUID = ParseGUIDText(id);  // a malformed text keeps the old identifier
  V.AlternateName = ReadVarString(c);
  SkipBytes(c, 12);
  return c.Ok;
}

bool DecodeDisk4(const uint8_t* Record, const uint8_t* End, TVBLKDisk& V) {
  TVBLKCursor c = Begin(Record, End);
  V.ObjectId = ReadVarNumber(c);
  V.Name = ReadVarString(c);
  const TGUID g = ReadStoredGUID(c);
  if (c.Ok) V.DiskGUID = g;
  // No alternate name is read for this kind, so one left from an earlier use of the struct must
  // go.
  V.AlternateName.clear();
  SkipBytes(c, 29);
  return c.Ok;
}

}  // namespace

// ---- field readers ------------------------------------------------------------------------------------

Int64 ReadVarNumber(TVBLKCursor& C) {
  // A number is a length byte followed by that many bytes, high byte first: 02 01 00 gives 256. A
  // length of 0 gives 0 and uses up one byte.
  if (!C.Ok || C.P >= C.End) {
    C.Ok = false;
    return 0;
  }
  const size_t n = *C.P;
  // The length byte itself takes one of the bytes left, so with 3 left the length may be at most
  // 2. The test above ensures at least one, so the subtraction cannot wrap.
  if (size_t(C.End - C.P) - 1 < n) {
    C.Ok = false;
    return 0;
  }
  ++C.P;
  // Of a number longer than 8 bytes the last 8 are kept, yet the cursor moves over its full
  // length.
  const size_t skip = n > 8 ? n - 8 : 0;
  uint64_t v = 0;
  for (size_t i = skip; i < n; ++i) v = (v << 8) | C.P[i];
  C.P += n;
  // There is no sign extension: a single byte FF gives 255, and only a value filling all 64 bits
  // can come out negative.
  return static_cast<Int64>(v);
}

std::string ReadVarString(TVBLKCursor& C) {
  if (!C.Ok || C.P >= C.End) {
    C.Ok = false;
    return {};
  }
  const size_t n = *C.P;
  if (size_t(C.End - C.P) - 1 < n) {
    C.Ok = false;
    return {};
  }
  // The length byte alone sets the size, so NUL characters inside the text are kept, unlike in
  // ReadFixedText.
  std::string s(reinterpret_cast<const char*>(C.P + 1), n);
  C.P += n + 1;
  return s;
}

TGUID ReadStoredGUID(TVBLKCursor& C) {
  TGUID g{};
  if (!C.Ok || C.End - C.P < 16) {
    C.Ok = false;
    return g;
  }
  uint8_t b[16];
  // Reverses all 16 bytes as one number, so the first stored byte becomes the last. This is not
  // the layout ParseGUIDText gives; see SwapGUIDFields.
  for (int i = 0; i < 16; ++i) b[i] = C.P[15 - i];
  std::memcpy(&g, b, 16);
  C.P += 16;
  return g;
}

void SkipBytes(TVBLKCursor& C, size_t N) {
  // On failure the cursor stays where it was and only Ok changes.
  if (!C.Ok || size_t(C.End - C.P) < N) {
    C.Ok = false;
    return;
  }
  C.P += N;
}

std::string ReadFixedText(size_t Width, const void* Place) {
  const char* p = static_cast<const char*>(Place);
  size_t n = 0;
  while (n < Width && p[n] != 0) ++n;
  return std::string(p, n);
}

// ---- tests --------------------------------------------------------------------------------------------

bool IsPRIVHEADValid(TPrivHeadStructure& S, Int64 D, const char** Why) {
  const TCheckReason r(Why);
  if (std::memcmp(S.Magic, "PRIVHEAD", 8) != 0) return r.Fail("no PRIVHEAD signature");
  // The swapped values stay in locals until every test has passed, so a refused header is left
  // unchanged.
  const int64_t lds = Be64s(S.LogicalDiskStart), ldz = Be64s(S.LogicalDiskSize);
  const int64_t cs = Be64s(S.ConfigurationStart), cz = Be64s(S.ConfigurationSize);
  const int64_t tocs = Be64s(S.NumberOfTOCs), tocz = Be64s(S.TOCSize);
  const int64_t soc = Be64s(S.SizeOfConfig), sol = Be64s(S.SizeOfLog);
  // Sums are only formed from values already known to lie between 0 and D, so they cannot overflow.
  if (!(lds > 0 && lds < D && ldz > 0 && ldz < D && lds + ldz <= D)) return r.Fail("data area outside the disk");
  if (!(cs > 0 && cs < D && cz > 0 && cz < D && cs + cz <= D)) return r.Fail("configuration area outside the disk");
  // The configuration area lies outside the data area: after it on MBR disks, before it (in its own
  // GPT partition) on GPT disks.
  if (cs < lds + ldz && cs + cz > lds) return r.Fail("configuration area overlaps the data area");
  if (tocs < 0 || tocs > 128) return r.Fail("TOC count outside 0 to 128");
  if (tocz < 0 || tocz > cz) return r.Fail("TOC size outside the configuration area");
  if (Be32(S.NumberOfConfigs) != 1 || Be32(S.NumberOfLogs) != 1) return r.Fail("not one configuration and one log");
  // The sum is formed last, after each size is known to lie between 0 and the area's size. In an
  // area of 2048, sizes 1000 and 1048 pass, 1000 and 1049 do not.
  if (soc < 0 || soc > cz || sol < 0 || sol > cz || soc + sol > cz)
    return r.Fail("configuration and log larger than their area");
  if (!GUIDFieldParses(S.DiskID_GUID, 64, true) || !GUIDFieldParses(S.HostID_GUID, 64, true) ||
      !GUIDFieldParses(S.GroupID_GUID, 64, true))
    return r.Fail("disk, host or group identifier is no GUID");
  // From here the struct holds host order. Do not test it a second time: a configuration count of
  // 1 would then read as 16777216 and be refused.
  S.Timestamp = Be64(S.Timestamp);
  S.LogicalDiskStart = lds;
  S.LogicalDiskSize = ldz;
  S.ConfigurationStart = cs;
  S.ConfigurationSize = cz;
  S.NumberOfTOCs = tocs;
  S.TOCSize = tocz;
  S.SizeOfConfig = soc;
  S.SizeOfLog = sol;
  S.NumberOfConfigs = Be32(S.NumberOfConfigs);
  S.NumberOfLogs = Be32(S.NumberOfLogs);
  S.DiskSignature = Be32(S.DiskSignature);
  return r.Pass();
}

bool IsVMDBValid(TVMDBStructure& H, Int64 DiskSize, const char** Why) {
  const TCheckReason r(Why);
  if (std::memcmp(H.Magic, "VMDB", 4) != 0) return r.Fail("no VMDB signature");
  // Widened to 64 bits before comparing, so a number above 2^31 does not turn negative.
  if (Int64(Be32(H.LastVBLKSequenceNumber)) >= DiskSize) return r.Fail("last sequence number beyond the disk");
  const uint32_t vs = Be32(H.VBLKSize);
  if (vs < 24 || vs > 1024) return r.Fail("VBLK size outside 24 to 1024");
  if (Be32(H.FirstVBLKOffset) > 2049) return r.Fail("first VBLK beyond 2049");
  if (!GUIDFieldParses(H.DiskGroupID_GUID, 64, false)) return r.Fail("disk group identifier is no GUID");
  // As with PRIVHEAD, the struct is changed only after the last test and must not be tested again:
  // a size of 128 would read as 2147483648 and fail the range.
  H.LastVBLKSequenceNumber = Be32(H.LastVBLKSequenceNumber);
  H.VBLKSize = vs;
  H.FirstVBLKOffset = Be32(H.FirstVBLKOffset);
  H.CommittedVolumes = Be32(H.CommittedVolumes);
  H.CommittedComponents = Be32(H.CommittedComponents);
  H.CommittedPartitions = Be32(H.CommittedPartitions);
  H.CommittedDisks = Be32(H.CommittedDisks);
  H.PendingVolumes = Be32(H.PendingVolumes);
  H.PendingComponents = Be32(H.PendingComponents);
  H.PendingPartitions = Be32(H.PendingPartitions);
  H.PendingDisks = Be32(H.PendingDisks);
  H.UpdateStatus = Be16(H.UpdateStatus);
  H.MajorVersion = Be16(H.MajorVersion);
  H.MinorVersion = Be16(H.MinorVersion);
  H.CommitedSequence = Be64(H.CommitedSequence);
  H.PendingSequence = Be64(H.PendingSequence);
  H.LastAccessTime = Be64(H.LastAccessTime);
  return r.Pass();
}

bool IsVBLKRecordValid(const uint8_t* Record, const uint8_t* Last, const char** Why) {
  const TCheckReason r(Why);
  const uint8_t* end = RecordEnd(Record, Last);
  // This must come before Record[3] is read, as it proves that the data header lies inside the
  // buffer.
  if (!end) return r.Fail("record runs past the buffer");
  constexpr const char* kShort = "a field runs past the record";
  switch (Record[3]) {
    case VBLK_COMPONENT: {
      TVBLKComponent c;
      if (!DecodeComponent(Record, end, c)) return r.Fail(kShort);
      // This rule is checked here alone; ReadVBLKComponent decodes such a component without
      // complaint and leaves its stripe fields as they were.
      if ((c.ComponentType == COMPONENT_TYPE_STRIPE || c.ComponentType == COMPONENT_TYPE_RAID5_BKDYN) &&
          !(Record[2] & VBLK_COMPONENT_STRIPE_INFO))
        return r.Fail("striped component without its stripe size");
      return r.Pass();
    }
    case VBLK_PARTITION: {
      TVBLKPartition p;
      // The decoded values are dropped; only whether the fields fit counts. Bytes left over behind
      // the last field do not fail a record.
      return DecodePartition(Record, end, p) ? r.Pass() : r.Fail(kShort);
    }
    case VBLK_DISK_3: {
      TVBLKDisk d;
      return DecodeDisk3(Record, end, d) ? r.Pass() : r.Fail(kShort);
    }
    case VBLK_DISK_4: {
      TVBLKDisk d;
      return DecodeDisk4(Record, end, d) ? r.Pass() : r.Fail(kShort);
    }
    case VBLK_DISK_GROUP_3:
      return WalkDiskGroup(Record, end, true) ? r.Pass() : r.Fail(kShort);
    case VBLK_DISK_GROUP_4:
      return WalkDiskGroup(Record, end, false) ? r.Pass() : r.Fail(kShort);
    case VBLK_VOLUME: {
      TVBLKVolume v;
      return DecodeVolume(Record, end, v) ? r.Pass() : r.Fail(kShort);
    }
    default:
      return r.Fail("unknown record kind");
  }
}

// ---- decoders -----------------------------------------------------------------------------------------

bool ReadVBLKVolume(const uint8_t* Record, const uint8_t* Last, TVBLKVolume& Volume) {
  const uint8_t* end = RecordEnd(Record, Last);
  // A record of another kind leaves Volume untouched, but one that breaks off midway may leave it
  // partly filled. Optional fields whose flag is clear keep their old values, so pass a fresh
  // struct for each record.
  return end && Record[3] == VBLK_VOLUME && DecodeVolume(Record, end, Volume);
}

bool ReadVBLKComponent(const uint8_t* Record, const uint8_t* Last, TVBLKComponent& Component) {
  const uint8_t* end = RecordEnd(Record, Last);
  return end && Record[3] == VBLK_COMPONENT && DecodeComponent(Record, end, Component);
}

bool ReadVBLKPartition(const uint8_t* Record, const uint8_t* Last, TVBLKPartition& Partition) {
  const uint8_t* end = RecordEnd(Record, Last);
  return end && Record[3] == VBLK_PARTITION && DecodePartition(Record, end, Partition);
}

bool ReadVBLKDisk3(const uint8_t* Record, const uint8_t* Last, TVBLKDisk& Disk) {
  const uint8_t* end = RecordEnd(Record, Last);
  // Both disk readers fill the same struct, so the caller picks the reader by the record's kind;
  // the wrong one returns false.
  return end && Record[3] == VBLK_DISK_3 && DecodeDisk3(Record, end, Disk);
}

bool ReadVBLKDisk4(const uint8_t* Record, const uint8_t* Last, TVBLKDisk& Disk) {
  const uint8_t* end = RecordEnd(Record, Last);
  return end && Record[3] == VBLK_DISK_4 && DecodeDisk4(Record, end, Disk);
}

// ---- identifiers --------------------------------------------------------------------------------------

TGUID ParseGUIDText(const std::string& Text) {
  if (!IsGUIDText(Text)) throw EConvertError("Error - GUID not valid");
  auto hex = [&](size_t from, size_t n) {
    uint64_t v = 0;
    for (size_t i = from; i < from + n; ++i) v = (v << 4) | static_cast<uint64_t>(HexValue(Text[i]));
    return v;
  };
  TGUID g{};
  // The start positions step over the dashes: 0, 9, 14, 19 and 24.
  g.D1 = static_cast<uint32_t>(hex(0, 8));
  g.D2 = static_cast<uint16_t>(hex(9, 4));
  g.D3 = static_cast<uint16_t>(hex(14, 4));
  // Groups 4 and 5 read as one 64-bit number, stored little-endian.
  const uint64_t tail = (hex(19, 4) << 48) | hex(24, 12);
  // For a text ending in 8899-aabbccddeeff, D4 starts with ff and ends with 88.
  for (int i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>(tail >> (8 * i));
  return g;
}

TGUID ParseGUIDTextOrZero(const std::string& Text) {
  // A malformed text and a text of all zeros give the same result, so the caller cannot tell them
  // apart.
  if (!IsGUIDText(Text)) return TGUID{};
  return ParseGUIDText(Text);
}

TGUID SwapGUIDFields(const TGUID& G) {
  uint8_t in[16], out[16];
  std::memcpy(in, &G, 16);
  // Puts the last 8 bytes first, then D3, D2 and D1, each keeping its own byte order. Applied to a
  // result of ParseGUIDText, this gives what ReadStoredGUID returns for the same identifier stored
  // as bytes in text order. It is not its own inverse, so a second call does not restore the
  // input.
  std::memcpy(out, in + 8, 8);
  out[8] = in[6];
  out[9] = in[7];
  out[10] = in[4];
  out[11] = in[5];
  std::memcpy(out + 12, in, 4);
  TGUID r;
  std::memcpy(&r, out, 16);
  return r;
}

Cardinal SwapDWord(Cardinal V) { return __builtin_bswap32(V); }
Word SwapWord(Word V) { return static_cast<Word>(__builtin_bswap16(V)); }
Int64 SwapInt64(Cardinal FirstAsStored, Cardinal SecondAsStored) {
  // The dword stored first is the high half. The bytes 00 00 00 00 00 00 01 00, loaded as 0 and
  // 0x00010000, give 256.
  return static_cast<Int64>((uint64_t(SwapDWord(FirstAsStored)) << 32) | SwapDWord(SecondAsStored));
}

}  // namespace kw
