// Shared utilities of the engine: checksums, Base64, integer helpers, byte-order swaps, sorts and
// binary searches with progress, texts, date-time conversions, wide-path helpers, file-name cleaning,
// wildcard masks, a pointer queue, a shared event and the pooled record and wide-string storages.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWTypes.h"

namespace kw {

// ---------------------------------------------------------------------------------------------------
// Growable arrays and callbacks
// ---------------------------------------------------------------------------------------------------

using TCardinalArray = std::vector<Cardinal>;
using TIntegerArray = std::vector<Integer>;
using TPointersArray = std::vector<void*>;
using TBytesArray = std::vector<Byte>;
using TStringsArray = std::vector<std::string>;
using TWStringsArray = std::vector<std::u16string>;

// Negative when Item1 sorts before Item2, 0 when equal, positive when after.
using TOnCompareItems = std::function<Integer(void* Item1, void* Item2)>;

// A date-time: days since 30 December 1899, the fraction being the time of day; 0 means no date.
// Days before that date are negative and the time of day is still added away from zero.
using TDateTime = double;

#pragma pack(push, 1)
// 100-nanosecond intervals since 1 January 1601 (UTC unless said otherwise), as stored on disk.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
  bool operator==(const FILETIME&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(FILETIME) == 8);

inline UInt64 FileTimeToUInt64(const FILETIME& FT) {
  return (UInt64(FT.dwHighDateTime) << 32) | FT.dwLowDateTime;
}
inline FILETIME UInt64ToFileTime(UInt64 V) { return FILETIME{DWORD(V), DWORD(V >> 32)}; }
// Seconds from 1601-01-01, where FILETIME counts from, to 1970-01-01, where the host's times count from.
inline constexpr Int64 SecsFileTimeToUnix = 11644473600LL;

// Raised for a value outside the range a routine accepts (mask with too many states).
class ERangeError : public Exception {
public:
  using Exception::Exception;
};

// Raised by mask compilation: "'%s' is an invalid mask at (%d)".
class EMaskException : public Exception {
public:
  using Exception::Exception;
};

// ---------------------------------------------------------------------------------------------------
// Checksums and encoding
// ---------------------------------------------------------------------------------------------------

constexpr Integer MAX_BASE64_LINE_LENGTH = 76;
inline constexpr char BASE64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// CRC-16/UMTS: polynomial 0x8005, initial 0, no reflection, no final XOR. Null data or Size <= 0 gives 0.
Word CRC16(const void* Data, Integer Size);
// Non-reflected CRC with polynomial 0x04C11DB7, initial 0, no final XOR. Null data or Size <= 0 gives 0.
// It is not the reflected CRC-32 of zlib and PKZIP: formats that store that one use zlib's crc32.
Cardinal CRC32(const void* Data, Integer Size);

// Standard Base64 with "=" padding; LineLength > 0 cuts the text into CR LF separated lines.
void BASE64EncodeData(const void* Data, Integer Size, Integer LineLength, std::string& Result);
std::string BASE64EncodeData(const void* Data, Integer Size, Integer LineLength = 0);

// ---------------------------------------------------------------------------------------------------
// Integers and byte order
// ---------------------------------------------------------------------------------------------------

// Unsigned division; a divisor of 0 gives quotient and remainder 0 instead of a trap.
Cardinal DivMod(Cardinal Dividend, Cardinal Divisor, Cardinal& Remainder);
// The dividend is taken as unsigned (zero-extended); a divisor of 0 gives quotient and remainder 0.
Integer DivModInt(Cardinal Dividend, Integer Divisor, Integer& Remainder);
// floor(log2 X); 0 for X = 0 and X = 1.
Integer Log2Int(Cardinal X);
// ceil(log2 X) for 1 <= X <= 2^31; 0 for X = 0.
Integer CeilLog2(Cardinal X);

Word SwapBytes(Word V);
Cardinal SwapBytes(Cardinal V);
Int64 SwapBytes(Int64 V);
Integer SwapBytesInt(Integer V);

// Progress steps of a heap sort of N items: N + N div 2 - 1 for N >= 2, else 0.
Integer HeapSortProgressSteps(Integer N);

// ---------------------------------------------------------------------------------------------------
// Sorts (ascending, in place) and binary searches
// ---------------------------------------------------------------------------------------------------

// Quick sorts report (Length, 0) first, (Length, J) after each left part, (Length, Length) at the end,
// and stop leaving the rest unsorted when Cancel comes back true.
void QuickSort_CardinalArray(TCardinalArray& Array, const TProgressEvent& OnProgress = nullptr);
void QuickSort_Cardinals(Cardinal* Data, Integer Count);
void QuickSort_PointersArray(TPointersArray& Array, const TOnCompareItems& Compare,
                             const TProgressEvent& OnProgress = nullptr);
// Heap sorts report (Total, 0) then one call per sift; they do not stop on Cancel.
void HeapSort_CardinalArray(TCardinalArray& Array, const TProgressEvent& OnProgress = nullptr);
void HeapSort_PointersArray(TPointersArray& Array, const TOnCompareItems& Compare,
                            const TProgressEvent& OnProgress = nullptr);

// True and the index of an equal element, or false and the insertion index.
bool BinarySearch_CardinalArray(const TCardinalArray& Array, Cardinal Value, Integer& Index);
// Over Lo..Hi comparing Compare(Item, element); Hi < Lo gives false with Index = Lo.
bool BinarySearch_PointersArray(const TPointersArray& Array, Integer Lo, Integer Hi, const TOnCompareItems& Compare,
                                Integer& Index, void* Item);
bool BinarySearch_PointersArray(const TPointersArray& Array, void* Item, Integer& Index,
                                const TOnCompareItems& Compare);

// ---------------------------------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------------------------------

std::string BoolToStr(bool B);
// "######0.## Gb" / "Mb" / "Kb" in decimal units, with the locale's decimal separator.
std::string FormatDriveSize(Int64 Size);
std::string IntToBin(Cardinal Value, Integer Digits);
// Zero-fills Count bytes, then copies up to Count characters of S; no terminator when S fills Dest.
void CopyStrToCharArray(char* Dest, Integer Count, const std::string& S);
std::u16string TrimW(const std::u16string& S);
// Upper-case OEM (code page 437) byte of a wide character, through the 8-bit code page (1252); 0 when
// the character has no 8-bit form.
Byte WideCharToOemUpper(char16_t C);
// OEM (437) to the 8-bit code page (1252), same length; characters without a form become '?'.
std::string OemToAnsiStr(const std::string& S);
// Single-byte code pages used for names on disks.
char16_t OemCharToWide(Byte C);   // 437
char16_t AnsiCharToWide(Byte C);  // 1252
bool SameGUID(const TGUID& A, const TGUID& B);
void XorGUID(const TGUID& A, const TGUID& B, TGUID& R);

// UTF-16 <-> UTF-8 at the edge to the host; unpaired surrogates and invalid bytes become U+FFFD.
std::string WideToUtf8(const std::u16string& S);
std::u16string Utf8ToWide(const std::string& S);
// Strict UTF-8: decodes up to the first ill-formed sequence or the first byte below StopBelow, and
// answers in Complete whether the whole input was decoded.
std::u16string Utf8PrefixToWide(const Byte* P, size_t Size, bool& Complete, Byte StopBelow = 0);
// Simple Unicode upper-casing of every UTF-16 unit (surrogates unchanged).
std::u16string WideUpperCase(const std::u16string& S);

// ---------------------------------------------------------------------------------------------------
// System texts
// ---------------------------------------------------------------------------------------------------

// Full file name (UTF-8) of the shared object or program that holds this code.
std::string GetThisModuleFileName();
// "%d.%d.%d.%d" of a module's version; empty FileName means this module. A file without a version gives
// "0.0.0.0".
std::string GetAppVersion(const std::string& FileName = std::string());
// The version FileName carries, as GetAppVersion gives it; empty when it carries none (no ".kwversion"
// section, an empty one, or text that is no version).
std::string GetFileVersion(const std::string& FileName);
// Three or four dot-separated decimal numbers (text cut at its first CR, parts trimmed).
bool StrToVersion(const std::string& S, Integer& Major, Integer& Minor, Integer& Release, Integer& Build);
// The variable's value, empty when unset.
std::string GetEnvironmentVariable(const std::string& Name);

// ---------------------------------------------------------------------------------------------------
// Date-time conversions (calendar fields are clamped so every FILETIME gives a valid date-time)
// ---------------------------------------------------------------------------------------------------

// Encodes calendar fields after clamping them (year 1..9999, month 1..12, day within the month, ...).
TDateTime EncodeDateTimeClamped(Integer Year, Integer Month, Integer Day, Integer Hour, Integer Minute,
                                Integer Second, Integer MilliSecond);
// Calendar fields of a date-time (milliseconds rounded); false when the value is outside years 1..9999.
[[nodiscard]] bool DecodeDateTimeFields(TDateTime T, Integer& Year, Integer& Month, Integer& Day, Integer& Hour, Integer& Minute,
                          Integer& Second, Integer& MilliSecond);

TDateTime GetLocalTimeFromUTCTime(const FILETIME& FT);
TDateTime GetLocalTimeFromUTCTimeZeroAware(const FILETIME& FT);
TDateTime FileTimeToDateTimeChecked(const FILETIME& FT);
TDateTime LocalTimeFromUTCTime(TDateTime T);
TDateTime UTCTimeFromLocalTime(TDateTime T);
// The local date-time T as a UTC FILETIME.
void DateTimeToUTCFileTime(FILETIME& FT, TDateTime T);

// ---------------------------------------------------------------------------------------------------
// Wide paths and files. The "\" helpers keep the system's own path texts (FTP folders, remote storage);
// host paths are UTF-8 on Linux and the file helpers take wide text that is converted at the edge.
// ---------------------------------------------------------------------------------------------------

constexpr char16_t KWPathSeparator = u'\\';

// Address of the first C in the zero-terminated S, the terminator included; null if absent.
const char16_t* StrScanW(const char16_t* S, char16_t C);
// 1-based index of the last unit of S that occurs in Delimiters; 0 if none.
Integer LastDelimiterW(const std::u16string& Delimiters, const std::u16string& S);
std::u16string ChangeFileExtW(const std::u16string& Name, const std::u16string& Ext);
std::u16string ExtractFileExtW(const std::u16string& Name);
std::u16string ExtractFilePathW(const std::u16string& Name);
std::u16string IncludeTrailingBackslashW(const std::u16string& S);
std::u16string ExcludeTrailingBackslashW(const std::u16string& S);
// While Pattern occurs in S, deletes the first unit of its first occurrence.
void ReduceRepeatsW(const std::u16string& Pattern, std::u16string& S);

// Longest file name the host accepts, in UTF-8 bytes.
constexpr std::size_t MAX_HOST_NAME_BYTES = 255;
// Makes a name found on a disk safe as one file name on the host: characters a file system refuses
// (controls, NUL, " * / : < > ? \ |) become "_", a final space or full stop becomes "_", device names get
// "_" before the extension, an empty name becomes "_", and the UTF-8 form is cut to 255 bytes keeping
// the extension. The result is never "." or ".." and never holds a separator.
void MakeValidFileNameW(std::u16string& Name);
// The cleaned name in UTF-8, ready to be joined to a target folder.
std::string MakeValidHostFileName(const std::u16string& Name);
// True when Name can be used as one path component on the host as it stands.
bool IsSafeHostFileName(const std::string& Name);

bool DirectoryExistsW(const std::u16string& Name);
[[nodiscard]] bool CreateDirW(const std::u16string& Name);
[[nodiscard]] bool SetCurrentDirW(const std::u16string& Name);
// Size and last-write time of a file; false when it cannot be found.
[[nodiscard]] bool GetFileSizeAndTimeW(const std::u16string& Name, Int64& Size, FILETIME& Time);
[[nodiscard]] bool GetFileSizeW(const std::u16string& Name, Int64& Size);
bool FileExistsW(const std::u16string& Name);
// Bytes available to the caller on the volume of Path; -1 on failure.
Int64 GetFreeDiskSpace(const std::u16string& Path);

// A file stream opened by wide name; owns its descriptor. Mode fmCreate creates (replacing an old
// regular file) and fmCreateNew creates a file that must not exist, both as TFileStream64 does, with
// Rights; otherwise access in bits 0-1 (0 read, 1 write, 2 read-write) and sharing 0-4 in bits 4-7,
// which Linux ignores. Any other Mode raises ERangeError.
class TFileStreamW : public TFileStream64 {
public:
  TFileStreamW(const std::u16string& Name, Word Mode, TFileRights Rights = TFileRights::Private);
};

// ---------------------------------------------------------------------------------------------------
// Wildcard masks: "*", "?", "[set]", "[!set]", ranges "x-y".
// ---------------------------------------------------------------------------------------------------

enum TMaskStates : Byte { msLiteral = 0, msAny = 1, msSet = 2 };

struct TMaskState {
  bool SkipTo = false;
  TMaskStates State = msLiteral;
  char16_t Literal = 0;
  bool Negate = false;
  std::unique_ptr<uint8_t[]> CharSet;  // 8,192 bytes for msSet, one bit per UTF-16 unit
};

class TWideStringMask {
public:
  static constexpr Integer MaxCards = 30;
  static constexpr Integer MaxStates = 129;

  explicit TWideStringMask(const std::u16string& Mask);
  TWideStringMask(const TWideStringMask&) = delete;
  TWideStringMask& operator=(const TWideStringMask&) = delete;

  bool Matches(const std::u16string& Name) const;
  Integer Size() const { return Integer(FMask.size()); }

private:
  std::vector<TMaskState> FMask;
};

struct TFilterMasks {
  bool MatchCase = false;
  std::vector<std::unique_ptr<TWideStringMask>> Masks;
};
using PFilterMasks = TFilterMasks*;

// List is ":"-separated; invalid masks raise EMaskException (ERangeError for too many states).
PFilterMasks CreateFilterMasks(const std::u16string& List, bool MatchCase);
bool MatchFilterMasks(PFilterMasks Masks, const std::u16string& Name);
void FreeFilterMasks(PFilterMasks Masks);

// ---------------------------------------------------------------------------------------------------
// Queue of pointers (items are the caller's)
// ---------------------------------------------------------------------------------------------------

class TRecordsQueue {
public:
  void Put(void* Item);
  void* Get();      // oldest, removed; null when empty
  void* GetLast();  // newest, removed; null when empty
  Integer GetCount() const { return Integer(FItems.size()); }

private:
  std::deque<void*> FItems;
};

// ---------------------------------------------------------------------------------------------------
// Reference-counted event shared by threads
// ---------------------------------------------------------------------------------------------------

constexpr Cardinal WAIT_INFINITE = 0xFFFFFFFF;

class ISharedEvent {
public:
  virtual ~ISharedEvent() = default;
  virtual void SetEvent() = 0;
  virtual void ResetEvent() = 0;
  // Releases the threads waiting now (one for an automatically resetting event) and leaves it clear.
  virtual void PulseEvent() = 0;
  // True when signalled within TimeoutMs (WAIT_INFINITE waits for ever).
  virtual bool WaitFor(Cardinal TimeoutMs) = 0;
};

class TSharedEvent : public ISharedEvent {
public:
  TSharedEvent(bool ManualReset, bool InitialState);
  void SetEvent() override;
  void ResetEvent() override;
  void PulseEvent() override;
  bool WaitFor(Cardinal TimeoutMs) override;
  Integer Waiters();

private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FManualReset;
  bool FSignalled;
  uint64_t FPulseGeneration = 0;  // bumped by PulseEvent to release the current waiters
  Integer FWaiters = 0;
  Integer FPulseTokens = 0;  // waiters an automatic pulse may still release
};

using PSharedEvent = std::shared_ptr<ISharedEvent>;
PSharedEvent CreateSharedEvent(bool ManualReset, bool InitialState);

// ---------------------------------------------------------------------------------------------------
// Pooled storages (no locking: one thread at a time or under the owner's lock)
// ---------------------------------------------------------------------------------------------------

class TRecordsStorage {
public:
  TRecordsStorage(Integer RecordsPerHeap, Integer RecordSize);
  virtual ~TRecordsStorage();
  TRecordsStorage(const TRecordsStorage&) = delete;
  TRecordsStorage& operator=(const TRecordsStorage&) = delete;

  // A zero-filled record of AlignedSize() bytes, aligned for any pointer-sized field.
  virtual void* Alloc();
  // Gives a record back; a pointer no heap holds is ignored.
  virtual void Delete(void* Record);
  Integer GetAllocatedCount() const { return FAllocatedCount; }
  Integer AllocatedCount() const { return FAllocatedCount; }
  Integer GetHeapsCount() const { return Integer(FHeapsByAddress.size()); }
  Integer RecordSize() const { return FRecordSize; }
  Integer AlignedSize() const { return FAlignedSize; }

private:
  struct TRecordsHeap;
  TRecordsHeap* NewHeap();
  void FreeHeap(TRecordsHeap* H);
  void MoveToFront(TRecordsHeap* H);
  void LinkFree(TRecordsHeap* H);
  void UnlinkFree(TRecordsHeap* H);

  Integer FRecordSize;
  Integer FAlignedSize;
  std::size_t FHeapSize;  // of a full-size heap; a pool's first heaps are smaller
  TRecordsHeap* FHeaps = nullptr;     // most recently used first
  TRecordsHeap* FFreeHeaps = nullptr; // heaps with a free record, most recently used first
  std::map<const Byte*, TRecordsHeap*> FHeapsByAddress;
  Integer FAllocatedCount = 0;
};

class TWideStringStorage {
public:
  explicit TWideStringStorage(Integer HeapSize);
  virtual ~TWideStringStorage();
  TWideStringStorage(const TWideStringStorage&) = delete;
  TWideStringStorage& operator=(const TWideStringStorage&) = delete;

  // Zero-terminated copy of S; null for an empty S. A string larger than a heap gets a heap of its own.
  virtual char16_t* NewWideString(const std::u16string& S);
  virtual char16_t* NewWideString(const char16_t* S, std::size_t Length);
  // Gives a copy back; a pointer no heap holds is ignored.
  virtual void FreeWideString(const char16_t* P);
  Integer GetHeapsCount() const { return Integer(FHeapsByAddress.size()); }

private:
  struct TWSHeap;
  TWSHeap* NewHeap(std::size_t Size);
  void FreeHeap(TWSHeap* H);
  void MoveToFront(TWSHeap* H);

  std::size_t FHeapSize;
  TWSHeap* FHeaps = nullptr;  // most recently used first
  std::map<const Byte*, TWSHeap*> FHeapsByAddress;
};

}  // namespace kw
