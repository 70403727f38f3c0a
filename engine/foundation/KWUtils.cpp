// Checksums, Base64, integer helpers, the pointer queue, the shared event and the pooled storages.
#include "engine/foundation/KWUtils.h"

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace kw {

// ===================================================================================================
// Checksums
// ===================================================================================================

namespace {

constexpr std::array<Word, 256> MakeCRC16Table() {
  std::array<Word, 256> T{};
  for (unsigned b = 0; b < 256; ++b) {
    uint32_t R = b << 8;
    for (int k = 0; k < 8; ++k) R = (R & 0x8000) ? ((R << 1) ^ 0x8005) : (R << 1);
    T[b] = Word(R);
  }
  return T;
}

constexpr Cardinal CRC32Polynomial = 0x04C11DB7;

// CRC32 runs most significant bit first, so eight bytes at a time fold into the register by slicing:
// row 0 is the byte table, row k what a byte contributes when k more bytes follow it.
using TCRC32Table = std::array<std::array<Cardinal, 256>, 8>;

constexpr TCRC32Table MakeCRC32Table() {
  TCRC32Table T{};
  for (unsigned b = 0; b < 256; ++b) {
    uint32_t R = uint32_t(b) << 24;
    for (int k = 0; k < 8; ++k) R = (R & 0x80000000u) ? ((R << 1) ^ CRC32Polynomial) : (R << 1);
    T[0][b] = R;
  }
  for (std::size_t k = 1; k < T.size(); ++k)
    for (unsigned b = 0; b < 256; ++b) T[k][b] = (T[k - 1][b] << 8) ^ T[0][T[k - 1][b] >> 24];
  return T;
}

// Product of two remainders modulo the CRC32 polynomial (highest power in the top bit).
constexpr Cardinal CRC32MulMod(Cardinal A, Cardinal B) {
  Cardinal R = 0;
  for (int i = 31; i >= 0; --i) {
    R = (R & 0x80000000u) ? ((R << 1) ^ CRC32Polynomial) : (R << 1);
    if ((B >> i) & 1) R ^= A;
  }
  return R;
}

// Long buffers run as four interleaved lanes, so that the table lookups of one lane overlap the
// latency of the others. With initial 0 and no final XOR the CRC is linear: the register of a lane
// followed by N more bytes is the register times x^(8N), and the lanes' registers join by that product.
constexpr std::size_t CRC32LaneBytes = 128;
using TCRC32LaneShift = std::array<std::array<Cardinal, 256>, 4>;

constexpr TCRC32LaneShift MakeCRC32LaneShift() {
  Cardinal Factor = 1, Power = 0x100;  // x^0 and x^8
  for (std::size_t N = CRC32LaneBytes; N; N >>= 1) {
    if (N & 1) Factor = CRC32MulMod(Factor, Power);
    Power = CRC32MulMod(Power, Power);
  }
  TCRC32LaneShift S{};
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned b = 0; b < 256; ++b) S[k][b] = CRC32MulMod(Cardinal(b) << (24 - 8 * k), Factor);
  return S;
}

constexpr auto CRC16Table = MakeCRC16Table();
constexpr auto CRC32Table = MakeCRC32Table();
constexpr auto CRC32LaneShift = MakeCRC32LaneShift();
static_assert(CRC16Table[1] == 0x8005);
static_assert(CRC32Table[0][1] == CRC32Polynomial);
static_assert(CRC32MulMod(0x100, 0x01000000) == CRC32Table[0][1]);  // x^8 * x^24 = x^32

// Four bytes as a big-endian number: the first byte meets the register's top byte.
inline uint32_t LoadBigEndian32(const Byte* P) {
  uint32_t V;
  std::memcpy(&V, P, sizeof(V));
  if constexpr (std::endian::native == std::endian::little) V = __builtin_bswap32(V);
  return V;
}

inline Cardinal CRC32Step8(Cardinal R, const Byte* P) {
  const auto& T = CRC32Table;
  const uint32_t Hi = R ^ LoadBigEndian32(P);
  const uint32_t Lo = LoadBigEndian32(P + 4);
  return T[7][Hi >> 24] ^ T[6][(Hi >> 16) & 0xFF] ^ T[5][(Hi >> 8) & 0xFF] ^ T[4][Hi & 0xFF] ^
         T[3][Lo >> 24] ^ T[2][(Lo >> 16) & 0xFF] ^ T[1][(Lo >> 8) & 0xFF] ^ T[0][Lo & 0xFF];
}

// The register times x^(8 * CRC32LaneBytes).
inline Cardinal CRC32ShiftLane(Cardinal R) {
  const auto& S = CRC32LaneShift;
  return S[0][R >> 24] ^ S[1][(R >> 16) & 0xFF] ^ S[2][(R >> 8) & 0xFF] ^ S[3][R & 0xFF];
}

}  // namespace

Word CRC16(const void* Data, Integer Size) {
  if (!Data || Size <= 0) return 0;
  const Byte* P = static_cast<const Byte*>(Data);
  Word R = 0;
  for (Integer i = 0; i < Size; ++i) R = Word((R << 8) ^ CRC16Table[Byte((R >> 8) ^ P[i])]);
  return R;
}

Cardinal CRC32(const void* Data, Integer Size) {
  if (!Data || Size <= 0) return 0;
  const Byte* P = static_cast<const Byte*>(Data);
  std::size_t N = std::size_t(Size);
  constexpr std::size_t L = CRC32LaneBytes;
  Cardinal R = 0;
  for (; N >= 4 * L; N -= 4 * L, P += 4 * L) {
    Cardinal A = R, B = 0, C = 0, D = 0;
    for (std::size_t i = 0; i < L; i += 8) {
      A = CRC32Step8(A, P + i);
      B = CRC32Step8(B, P + L + i);
      C = CRC32Step8(C, P + 2 * L + i);
      D = CRC32Step8(D, P + 3 * L + i);
    }
    R = CRC32ShiftLane(CRC32ShiftLane(CRC32ShiftLane(A) ^ B) ^ C) ^ D;
  }
  for (; N >= 8; N -= 8, P += 8) R = CRC32Step8(R, P);
  for (; N > 0; --N, ++P) R = (R << 8) ^ CRC32Table[0][Byte((R >> 24) ^ *P)];
  return R;
}

// ===================================================================================================
// Base64
// ===================================================================================================

void BASE64EncodeData(const void* Data, Integer Size, Integer LineLength, std::string& Result) {
  Result.clear();
  if (Size <= 0 || !Data) return;
  const Byte* P = static_cast<const Byte*>(Data);
  std::string Plain;
  Plain.reserve((std::size_t(Size) + 2) / 3 * 4);
  Integer i = 0;
  for (; i + 2 < Size; i += 3) {
    uint32_t V = (uint32_t(P[i]) << 16) | (uint32_t(P[i + 1]) << 8) | P[i + 2];
    Plain += BASE64Alphabet[(V >> 18) & 63];
    Plain += BASE64Alphabet[(V >> 12) & 63];
    Plain += BASE64Alphabet[(V >> 6) & 63];
    Plain += BASE64Alphabet[V & 63];
  }
  if (Size - i == 2) {
    uint32_t V = (uint32_t(P[i]) << 16) | (uint32_t(P[i + 1]) << 8);
    Plain += BASE64Alphabet[(V >> 18) & 63];
    Plain += BASE64Alphabet[(V >> 12) & 63];
    Plain += BASE64Alphabet[(V >> 6) & 63];
    Plain += '=';
  } else if (Size - i == 1) {
    uint32_t V = uint32_t(P[i]) << 16;
    Plain += BASE64Alphabet[(V >> 18) & 63];
    Plain += BASE64Alphabet[(V >> 12) & 63];
    Plain += "==";
  }
  if (LineLength <= 0) {
    Result = std::move(Plain);
    return;
  }
  Result.reserve(Plain.size() + Plain.size() / std::size_t(LineLength) * 2);
  for (std::size_t Pos = 0; Pos < Plain.size(); Pos += std::size_t(LineLength)) {
    if (Pos) Result += "\r\n";
    Result.append(Plain, Pos, std::size_t(LineLength));
  }
}

std::string BASE64EncodeData(const void* Data, Integer Size, Integer LineLength) {
  std::string R;
  BASE64EncodeData(Data, Size, LineLength, R);
  return R;
}

// ===================================================================================================
// Integers
// ===================================================================================================

Cardinal DivMod(Cardinal Dividend, Cardinal Divisor, Cardinal& Remainder) {
  if (Divisor == 0) {
    Remainder = 0;
    return 0;
  }
  Remainder = Dividend % Divisor;
  return Dividend / Divisor;
}

Integer DivModInt(Cardinal Dividend, Integer Divisor, Integer& Remainder) {
  if (Divisor == 0) {
    Remainder = 0;
    return 0;
  }
  Int64 D = Int64(Dividend);
  Remainder = Integer(D % Divisor);
  return Integer(D / Divisor);
}

Integer Log2Int(Cardinal X) {
  if (X <= 1) return 0;
  return 31 - __builtin_clz(X);
}

Integer CeilLog2(Cardinal X) {
  if (X <= 1) return 0;
  return 32 - __builtin_clz(X - 1);
}

Word SwapBytes(Word V) { return __builtin_bswap16(V); }
Cardinal SwapBytes(Cardinal V) { return __builtin_bswap32(V); }
Int64 SwapBytes(Int64 V) { return Int64(__builtin_bswap64(uint64_t(V))); }
Integer SwapBytesInt(Integer V) { return Integer(__builtin_bswap32(uint32_t(V))); }

Integer HeapSortProgressSteps(Integer N) { return N >= 2 ? N + N / 2 - 1 : 0; }

// ===================================================================================================
// Queue
// ===================================================================================================

void TRecordsQueue::Put(void* Item) { FItems.push_back(Item); }

void* TRecordsQueue::Get() {
  if (FItems.empty()) return nullptr;
  void* R = FItems.front();
  FItems.pop_front();
  return R;
}

void* TRecordsQueue::GetLast() {
  if (FItems.empty()) return nullptr;
  void* R = FItems.back();
  FItems.pop_back();
  return R;
}

// ===================================================================================================
// Shared event
// ===================================================================================================

TSharedEvent::TSharedEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset), FSignalled(InitialState) {}

void TSharedEvent::SetEvent() {
  std::lock_guard<std::mutex> G(FLock);
  FSignalled = true;
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
}

void TSharedEvent::ResetEvent() {
  std::lock_guard<std::mutex> G(FLock);
  FSignalled = false;
}

void TSharedEvent::PulseEvent() {
  std::lock_guard<std::mutex> G(FLock);
  if (FWaiters > 0) {
    ++FPulseGeneration;
    FPulseTokens = FManualReset ? FWaiters : 1;
    FCond.notify_all();
  }
  FSignalled = false;
}

bool TSharedEvent::WaitFor(Cardinal TimeoutMs) {
  std::unique_lock<std::mutex> L(FLock);
  auto Take = [&] {
    if (!FManualReset) FSignalled = false;
    return true;
  };
  if (FSignalled) return Take();
  if (TimeoutMs == 0) return false;
  const uint64_t MyGeneration = FPulseGeneration;
  auto Released = [&] { return FSignalled || (FPulseGeneration != MyGeneration && FPulseTokens > 0); };
  ++FWaiters;
  bool Got;
  if (TimeoutMs == WAIT_INFINITE) {
    FCond.wait(L, Released);
    Got = true;
  } else {
    Got = FCond.wait_for(L, std::chrono::milliseconds(TimeoutMs), Released);
  }
  --FWaiters;
  if (!Got) return false;
  if (FPulseGeneration != MyGeneration && FPulseTokens > 0) {
    --FPulseTokens;
    return true;
  }
  return Take();
}

Integer TSharedEvent::Waiters() {
  std::lock_guard<std::mutex> G(FLock);
  return FWaiters;
}

PSharedEvent CreateSharedEvent(bool ManualReset, bool InitialState) {
  return std::make_shared<TSharedEvent>(ManualReset, InitialState);
}

// ===================================================================================================
// Records storage
// ===================================================================================================

// ===================================================================================================
// Heap memory of the pooled storages
// ===================================================================================================

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

// A pool's first heap; each further heap doubles the last up to the pool's own size. A small tree then
// keeps a few pages of each pool resident instead of a whole heap.
constexpr std::size_t kFirstHeap = std::size_t(64) << 10;

std::size_t GrownHeapSize(std::size_t Full, std::size_t LiveHeaps) {
  const std::size_t Shift = std::min<std::size_t>(LiveHeaps, 20);
  return std::min(Full, kFirstHeap << Shift);
}

// A pool that already holds this many heaps (some 8 MiB at full size) is a large tree's: its further heaps
// go on huge pages.
constexpr std::size_t kHugeFromHeap = 8;

// A pool heap's bytes. A large pool's heaps of three quarters of a huge page or more are mapped on huge-page
// boundaries and marked for huge pages: filling a large tree's pools then costs one fault per 2 MiB instead
// of one per 4 KiB, and a fresh page is dear on a virtual machine. Other heaps come from the general
// allocator, whose untouched pages cost nothing, where a huge page is resident whole from its first byte:
// a smaller tree's pools would keep up to a huge page each half empty.
class THeapBytes {
public:
  THeapBytes(std::size_t Size, std::size_t LiveHeaps) {
    if (LiveHeaps < kHugeFromHeap || Size < kHugePage / 4 * 3) {
      FData = new Byte[Size];
      return;
    }
    FMapped = (Size + kHugePage - 1) / kHugePage * kHugePage;
    void* P = mmap(nullptr, FMapped + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (P == MAP_FAILED) throw std::bad_alloc();
    Byte* Start = static_cast<Byte*>(P);
    Byte* Aligned = reinterpret_cast<Byte*>((reinterpret_cast<std::uintptr_t>(Start) + kHugePage - 1) & ~(kHugePage - 1));
    if (Aligned > Start) munmap(Start, std::size_t(Aligned - Start));
    if (Byte* End = Aligned + FMapped; End < Start + FMapped + kHugePage)
      munmap(End, std::size_t(Start + FMapped + kHugePage - End));
    madvise(Aligned, FMapped, MADV_HUGEPAGE);  // a hint: without it the heap works on small pages
    FData = Aligned;
  }
  ~THeapBytes() {
    if (FMapped)
      munmap(FData, FMapped);
    else
      delete[] FData;
  }
  THeapBytes(const THeapBytes&) = delete;
  THeapBytes& operator=(const THeapBytes&) = delete;
  Byte* get() const { return FData; }

private:
  Byte* FData = nullptr;
  std::size_t FMapped = 0;  // bytes mapped; 0 for a heap of the general allocator
};

}  // namespace

struct TRecordsStorage::TRecordsHeap {
  TRecordsHeap(std::size_t Size, std::size_t LiveHeaps) : Data(Size, LiveHeaps) {}
  THeapBytes Data;
  Byte* DataEnd = nullptr;
  Byte* Fresh = nullptr;  // the first record never handed out: the heap's pages are touched only as used
  Integer Count = 0;
  bool HasFree = false;
  Byte* FirstFree = nullptr;  // records given back
  TRecordsHeap* Next = nullptr;
  TRecordsHeap* Prev = nullptr;
  TRecordsHeap* NextFree = nullptr;  // chain of heaps with a free record
  TRecordsHeap* PrevFree = nullptr;
};

namespace {
inline Byte* LoadLink(const Byte* Rec) {
  Byte* P;
  std::memcpy(&P, Rec, sizeof(P));
  return P;
}
inline void StoreLink(Byte* Rec, Byte* P) { std::memcpy(Rec, &P, sizeof(P)); }
}  // namespace

TRecordsStorage::TRecordsStorage(Integer RecordsPerHeap, Integer RecordSize)
    : FRecordSize(std::max(RecordSize, 1)) {
  // Records hold pointers on this platform: align them (and the free-list link) to the pointer size.
  constexpr Integer Align = Integer(sizeof(void*));
  if (FRecordSize > INT32_MAX - Align) throw ERangeError("Range check error");
  FAlignedSize = (FRecordSize + Align - 1) / Align * Align;
  FHeapSize = std::size_t(FAlignedSize) * std::size_t(std::max(RecordsPerHeap, 1));
}

TRecordsStorage::~TRecordsStorage() {
  while (FHeaps) {
    TRecordsHeap* N = FHeaps->Next;
    delete FHeaps;
    FHeaps = N;
  }
}

void TRecordsStorage::MoveToFront(TRecordsHeap* H) {
  if (FHeaps != H) {
    if (H->Prev) H->Prev->Next = H->Next;
    if (H->Next) H->Next->Prev = H->Prev;
    H->Prev = nullptr;
    H->Next = FHeaps;
    if (FHeaps) FHeaps->Prev = H;
    FHeaps = H;
  }
  if (H->HasFree && FFreeHeaps != H) {
    UnlinkFree(H);
    LinkFree(H);
  }
}

void TRecordsStorage::LinkFree(TRecordsHeap* H) {
  H->PrevFree = nullptr;
  H->NextFree = FFreeHeaps;
  if (FFreeHeaps) FFreeHeaps->PrevFree = H;
  FFreeHeaps = H;
}

void TRecordsStorage::UnlinkFree(TRecordsHeap* H) {
  if (H->PrevFree)
    H->PrevFree->NextFree = H->NextFree;
  else if (FFreeHeaps == H)
    FFreeHeaps = H->NextFree;
  if (H->NextFree) H->NextFree->PrevFree = H->PrevFree;
  H->NextFree = H->PrevFree = nullptr;
}

TRecordsStorage::TRecordsHeap* TRecordsStorage::NewHeap() {
  const std::size_t Records =
      std::max<std::size_t>(1, GrownHeapSize(FHeapSize, FHeapsByAddress.size()) / std::size_t(FAlignedSize));
  const std::size_t Size = Records * std::size_t(FAlignedSize);
  auto H = std::make_unique<TRecordsHeap>(Size, FHeapsByAddress.size());
  H->DataEnd = H->Data.get() + Size;
  H->Fresh = H->Data.get();
  H->HasFree = true;
  TRecordsHeap* Raw = H.release();
  FHeapsByAddress[Raw->Data.get()] = Raw;
  Raw->Next = FHeaps;
  if (FHeaps) FHeaps->Prev = Raw;
  FHeaps = Raw;
  LinkFree(Raw);
  return Raw;
}

void TRecordsStorage::FreeHeap(TRecordsHeap* H) {
  if (H->HasFree) UnlinkFree(H);
  if (H->Prev) H->Prev->Next = H->Next;
  if (H->Next) H->Next->Prev = H->Prev;
  if (FHeaps == H) FHeaps = H->Next;
  FHeapsByAddress.erase(H->Data.get());
  delete H;
}

void* TRecordsStorage::Alloc() {
  TRecordsHeap* H = FFreeHeaps ? FFreeHeaps : NewHeap();
  Byte* Rec;
  if (H->FirstFree) {
    Rec = H->FirstFree;
    H->FirstFree = LoadLink(Rec);
  } else {
    Rec = H->Fresh;
    H->Fresh += FAlignedSize;
  }
  if (!H->FirstFree && H->Fresh == H->DataEnd) {
    H->HasFree = false;
    UnlinkFree(H);
  }
  ++H->Count;
  ++FAllocatedCount;
  std::memset(Rec, 0, std::size_t(FAlignedSize));
  MoveToFront(H);
  return Rec;
}

void TRecordsStorage::Delete(void* Record) {
  if (!Record || FHeapsByAddress.empty()) return;
  Byte* Rec = static_cast<Byte*>(Record);
  std::less<const Byte*> Less;
  TRecordsHeap* H = FHeaps;
  // The most recently used heap holds the record in the common case; otherwise look it up by address.
  if (Less(Rec, H->Data.get()) || !Less(Rec, H->DataEnd)) {
    auto It = FHeapsByAddress.upper_bound(Rec);
    if (It == FHeapsByAddress.begin()) return;
    --It;
    H = It->second;
  }
  if (!Less(Rec, H->Fresh)) return;  // past the records handed out
  if (std::size_t(Rec - H->Data.get()) % std::size_t(FAlignedSize) != 0) return;  // not a record start
  StoreLink(Rec, H->FirstFree);
  H->FirstFree = Rec;
  if (!H->HasFree) {
    H->HasFree = true;
    LinkFree(H);
  }
  --H->Count;
  --FAllocatedCount;
  if (H->Count <= 0)
    FreeHeap(H);
  else
    MoveToFront(H);
}

// ===================================================================================================
// Wide-string storage
// ===================================================================================================

struct TWideStringStorage::TWSHeap {
  TWSHeap(std::size_t ASize, std::size_t LiveHeaps) : Data(ASize, LiveHeaps) {}
  THeapBytes Data;
  std::size_t Size = 0;
  Byte* DataEnd = nullptr;
  Byte* NextFree = nullptr;
  std::size_t AllocFree = 0;
  std::size_t DispFree = 0;
  TWSHeap* Prev = nullptr;
  TWSHeap* Next = nullptr;
};

TWideStringStorage::TWideStringStorage(Integer HeapSize) : FHeapSize(std::size_t(std::max(HeapSize, 64))) {}

TWideStringStorage::~TWideStringStorage() {
  while (FHeaps) {
    TWSHeap* N = FHeaps->Next;
    delete FHeaps;
    FHeaps = N;
  }
}

void TWideStringStorage::MoveToFront(TWSHeap* H) {
  if (FHeaps == H) return;
  if (H->Prev) H->Prev->Next = H->Next;
  if (H->Next) H->Next->Prev = H->Prev;
  H->Prev = nullptr;
  H->Next = FHeaps;
  if (FHeaps) FHeaps->Prev = H;
  FHeaps = H;
}

TWideStringStorage::TWSHeap* TWideStringStorage::NewHeap(std::size_t Size) {
  auto H = std::make_unique<TWSHeap>(Size, FHeapsByAddress.size());
  H->Size = Size;
  H->DataEnd = H->Data.get() + Size;
  H->NextFree = H->Data.get();
  H->AllocFree = Size;
  TWSHeap* Raw = H.release();
  FHeapsByAddress[Raw->Data.get()] = Raw;
  Raw->Next = FHeaps;
  if (FHeaps) FHeaps->Prev = Raw;
  FHeaps = Raw;
  return Raw;
}

void TWideStringStorage::FreeHeap(TWSHeap* H) {
  if (H->Prev) H->Prev->Next = H->Next;
  if (H->Next) H->Next->Prev = H->Prev;
  if (FHeaps == H) FHeaps = H->Next;
  FHeapsByAddress.erase(H->Data.get());
  delete H;
}

char16_t* TWideStringStorage::NewWideString(const std::u16string& S) { return NewWideString(S.data(), S.size()); }

char16_t* TWideStringStorage::NewWideString(const char16_t* S, std::size_t Length) {
  if (!S || Length == 0) return nullptr;
  if (Length > (UINT32_MAX - 6) / 2) throw ERangeError("Range check error");
  const std::size_t Need = 2 * Length + 6;
  TWSHeap* H = FHeaps;
  while (H && H->AllocFree < Need) H = H->Next;
  if (!H) H = NewHeap(std::max(Need, GrownHeapSize(FHeapSize, FHeapsByAddress.size())));
  Byte* P = H->NextFree;
  uint32_t SizeField = uint32_t(Need);
  std::memcpy(P, &SizeField, 4);
  std::memcpy(P + 4, S, 2 * Length);
  std::memset(P + 4 + 2 * Length, 0, 2);
  H->NextFree += Need;
  H->AllocFree -= Need;
  MoveToFront(H);
  return reinterpret_cast<char16_t*>(P + 4);
}

void TWideStringStorage::FreeWideString(const char16_t* P) {
  if (!P || FHeapsByAddress.empty()) return;
  const Byte* B = reinterpret_cast<const Byte*>(P);
  auto It = FHeapsByAddress.upper_bound(B);
  if (It == FHeapsByAddress.begin()) return;
  --It;
  TWSHeap* H = It->second;
  std::less<const Byte*> Less;
  // Strictly inside the used part, with room for the size field in front.
  if (!Less(H->Data.get() + 3, B) || !Less(B, H->NextFree)) return;
  uint32_t SizeField;
  std::memcpy(&SizeField, B - 4, 4);
  if (SizeField < 6 || SizeField > std::size_t(H->NextFree - (B - 4))) return;
  H->DispFree += SizeField;
  if (H->DispFree + H->AllocFree >= H->Size)
    FreeHeap(H);
  else
    MoveToFront(H);
}

}  // namespace kw
