// Apple map and HFS/HFS+ structure tests, byte-order swaps and the kept records over hostile bytes. Each
// structure is an exact-size heap copy, so a read past it shows under the address sanitizer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/filesystems/KWNTfs.h"
#include "engine/foundation/KWBaseClasses.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/hfs/structures/KWHFS.h"

using namespace kw;

namespace {

std::vector<Byte> Exact(const uint8_t* Data, size_t Size, size_t N) {
  std::vector<Byte> v(N, 0);
  std::memcpy(v.data(), Data, std::min(N, Size));
  return v;
}

template <class T>
T As(const uint8_t* Data, size_t Size) {
  T r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(&r, Data, std::min(sizeof r, Size));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  // The first two bytes pick the sector size, the device size and the node limit; the rest is the structure.
  const Cardinal ss = 512u << (Data[0] & 3);
  const Int64 dev = Int64(1) << (Data[1] % 48);
  const Int64 limit = Int64(Data[0] >> 2) << (Data[1] >> 6) * 8;
  Data += 2;
  Size -= 2;

  // Each structure as a whole block, and the bytes as given (shorter ones too).
  const std::vector<Byte> given(Data, Data + Size);
  for (const std::vector<Byte>& b : {Exact(Data, Size, 1024), given}) {
    (void)IsAppleDriversDescriptorValid(b, ss, dev);
    (void)IsApplePartitionValid(b, dev);
    const char* why = nullptr;
    if (IsHFSMDBValid(b, ss, dev, &why) == (why != nullptr)) __builtin_trap();
    if (IsHFSPlusVolumeHeaderValid(b, ss, dev, &why) == (why != nullptr)) __builtin_trap();
    (void)IsHFSPlusCatalogNodeValid(b, limit, dev);
    (void)HFSIsStr31Valid(b);
  }

  // Keys and records are told the bytes really there.
  const std::vector<Byte> all(Data, Data + Size);
  const Byte* p = all.empty() ? nullptr : all.data();
  const Integer n = Integer(std::min<size_t>(Size, 1 << 20));
  Integer k = 0, len = 0;
  (void)HFSPlusIsCatKeyValid(p, n, k);
  (void)HFSIsCatKeyValid(p, false, n, k);
  (void)HFSIsCatKeyValid(p, true, n, k);
  (void)HFSIsExtKeyValid(p, n, limit);
  (void)HFSPlusIsExtKeyValid(p, n, limit);
  (void)HFSPlusCatIndexRecordValid(p, n, len, limit);
  (void)HFSPlusCatLeafRecordValid(p, n, len);
  (void)HFSPlusIsNameValid(n / 2, p);

  // Swaps and the kept records, then their stored form read back.
  auto ap = As<TApplePartition>(Data, Size);
  TApplePartitionSRRecord apr;
  AssignApplePartition(1, apr, ap);
  ToIntelByteOrder(ap);
  auto mdb = As<THFSMasterDirectoryBlock>(Data, Size);
  THFSMDBRecord mr;
  AssignMDB(2, ss, mr, mdb);
  TForkStream fork;
  ConvertHFSFork(mr.CatalogFileSize, mr.CatalogRunList, fork);
  (void)ForkMaxRunListLCN(fork);
  auto vh = As<THFSPlusVolumeHeader>(Data, Size);
  THFSPlusVHRecord vr;
  AssignVH(3, ss, vr, vh);
  ConvertHFSPlusFork(vr.CatalogFile, fork);
  (void)ForkMaxRunListLCN(fork);
  (void)HFSVolumeAttributesToStr(vr.Attributes);
  (void)HFSDateToDateTime(vr.CreationDate);
  auto dd = As<TAppleDriversDescriptor>(Data, Size);
  ToIntelByteOrder(dd);
  auto jh = As<THFSPlusJournalHeader>(Data, Size);
  ToIntelByteOrder(jh);
  auto nd = As<THFSBTreeNodeDescriptor>(Data, Size);
  ToIntelByteOrder(nd);
  auto hr = As<THFSBTHeaderRec>(Data, Size);
  ToIntelByteOrder(hr);
  auto ck = As<THFSPlusBTCatKeyRec>(Data, Size);
  ToIntelByteOrder(ck);
  auto th = As<THFSPlusBTCatThdRec>(Data, Size);
  ToIntelByteOrder(th);
  auto fr = As<THFSPlusBTCatFileRec>(Data, Size);
  ToIntelByteOrder(fr);
  auto dr = As<THFSPlusBTCatDirRec>(Data, Size);
  ToIntelByteOrder(dr);
  auto hf = As<THFSBTCatFileRec>(Data, Size);
  ToIntelByteOrder(hf);

  TMemoryStream m;
  StreamWrite_ApplePartition(m, apr);
  StreamWrite_MDB(m, mr);
  StreamWrite_VH(m, vr);
  m.SetPosition(0);
  TApplePartitionSRRecord apr2;
  THFSMDBRecord mr2;
  THFSPlusVHRecord vr2;
  StreamRead_ApplePartition(m, apr2);
  StreamRead_MDB(m, mr2);
  StreamRead_VH(m, vr2);
  if (apr2.PrtName != apr.PrtName || mr2.VolumeLabel != mr.VolumeLabel || std::memcmp(&vr2, &vr, sizeof vr) != 0)
    __builtin_trap();

  // The same readers over the raw input as a damaged stored form.
  TMemoryStream raw(all);
  try {
    StreamRead_ApplePartition(raw, apr2);
    StreamRead_MDB(raw, mr2);
    StreamRead_VH(raw, vr2);
  } catch (const Exception&) {
  }
  return 0;
}
