// File carving: the checker contract every carvable format implements, the process-wide registry of
// checker instances, the per-scan identifier that offers sectors to the checkers, and the built-in
// signature checkers.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/AVLTree.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWTypes.h"
#include "engine/foundation/TernaryTree.h"

namespace kw {

// ---------------------------------------------------------------------------------------------------
// Categories under which carved files are shown
// ---------------------------------------------------------------------------------------------------

inline constexpr const char* CatName_Archives = "Archives";
inline constexpr const char* CatName_Pictures = "Pictures";
inline constexpr const char* CatName_Photos = "Photos";
inline constexpr const char* CatName_MediaFiles = "Audio and Video Files";
inline constexpr const char* CatName_Documents = "Documents";
inline constexpr const char* CatName_EmailsAndABooks = "Emails & Address Books";

// ---------------------------------------------------------------------------------------------------
// Records exchanged with a checker. Pointers take the native size.
// ---------------------------------------------------------------------------------------------------

// A plain signature: Size bytes that a sector must start with. The bytes belong to the checker and live
// as long as the process.
struct TRawFileSignature {
  const Byte* Magic;
  Integer Size;
};
static_assert(sizeof(TRawFileSignature) == 2 * sizeof(void*));

// A masked signature: Count symbols, 0..255 a byte, above 255 any byte; the last symbol is a byte.
struct TRawFileSignature2 {
  const Word* Magic;
  Integer Count;
};
static_assert(sizeof(TRawFileSignature2) == 2 * sizeof(void*));

enum TRawItemKind : Byte {
  rikBeginningOnly = 0,       // only the first sector is known; the size is settled after the scan
  rikBeginningAndLength = 1,  // contiguous from its first sector, FileSize bytes
  rikRunListAndLength = 2,    // FileSize bytes in the runs of RunList
};

// One run of a carved file, in device sectors.
struct TRawItemRunListRecord {
  Cardinal OffsetInFile;  // sectors from the file's start
  Cardinal Sector;        // first device sector of the run
  Cardinal Count;         // sectors
};
static_assert(sizeof(TRawItemRunListRecord) == 12);

struct TRawItem {
  TRawItemKind Kind;
  Cardinal Beginning;                // device sector of the file's first byte
  Int64 FileSize;                    // 0 for rikBeginningOnly
  Integer RunsCount;                 // rikRunListAndLength only
  TRawItemRunListRecord* RunList;    // owned by whoever filled the item
};
static_assert(offsetof(TRawItem, Beginning) == 4 && offsetof(TRawItem, FileSize) == 8 &&
              offsetof(TRawItem, RunsCount) == 16 && offsetof(TRawItem, RunList) == (sizeof(void*) == 8 ? 24 : 20));
static_assert(sizeof(TRawItem) == (sizeof(void*) == 8 ? 32 : 24));

// A place in a sector that no triage worked out.
inline constexpr SmallInt PLACE_UNKNOWN = -2;

// What the identifier hands a checker for one sector (read-only for the checker).
struct TCheckerInData {
  Cardinal Sector;           // device sector examined
  const Byte* Buffer;        // that sector followed by the look-ahead the scan has read
  Integer BufferSize;        // valid bytes at Buffer
  Int64 DiskSectorsCount;    // sectors of the scanned device
  Cardinal BytesPerSector;
  bool Recognized;           // an earlier checker reported a file in this call
  TStream64* DiskStream;     // the scanned device, for reads past the look-ahead
  // A checker offered this sector through its signature took it as a file's start (it reported a file
  // beginning here, marked the sector as its own, or follows it): files followed from earlier end here.
  bool FileBegins = false;
  // For the checker that wants every sector: the first place its triage found in the sector, -1 for none,
  // PLACE_UNKNOWN when no triage looked.
  SmallInt FirstPlace = PLACE_UNKNOWN;
};
static_assert(sizeof(TCheckerInData) == (sizeof(void*) == 8 ? 56 : 36));

// What a checker answers; the identifier clears the three flags and Item.RunsCount before each call.
struct TCheckerOutData {
  bool WantNextSector;    // follows a file: call again for the next sectors
  bool SectorRecognized;  // the sector belongs to a file being followed (informative)
  bool ItemRecognized;    // Item describes a found file
  TRawItem Item;
};
static_assert(offsetof(TCheckerOutData, Item) == 8);

// ---------------------------------------------------------------------------------------------------
// The checker contract
// ---------------------------------------------------------------------------------------------------

// A checker's look at sectors' bytes alone, on any thread: of Count sectors at Data, it adds Mark to Marks[i] of
// each one where CheckBuffer may start a file (elsewhere it would only follow the files it follows), and of any
// other its FollowSectors would rather not pass over unread. Firsts, when given, takes for each sector the first
// place where CheckBuffer would look for a file's start (-1 for none, PLACE_UNKNOWN when not worked out), handed
// back to it as TCheckerInData::FirstPlace, so that the scan thread need not search the sector again. A call takes
// a run of sectors, so that a vector search keeps its constants and the loop its place.
using TCheckerSectorTriage = void (*)(const Byte* Data, Cardinal Count, Cardinal BytesPerSector, Byte* Marks,
                                      Byte Mark, SmallInt* Firsts);

// Static descriptor of a checker class, so that a class can be named without an instance.
struct TRawFileCheckerClass {
  const char* ClassName;
  const TRawFileCheckerClass* Parent;  // none for TRawFileChecker
  // This class or one derived from Ancestor.
  bool InheritsFrom(const TRawFileCheckerClass& Ancestor) const;
};

// A carvable file format. One instance per class lives in the registry; per-scan state is reset by
// Prepare and drained by Finalize.
class TRawFileChecker {
public:
  static const TRawFileCheckerClass Class;

  TRawFileChecker() = default;
  TRawFileChecker(const TRawFileChecker&) = delete;
  TRawFileChecker& operator=(const TRawFileChecker&) = delete;
  virtual ~TRawFileChecker() = default;

  virtual const TRawFileCheckerClass& GetCheckerClass() const { return Class; }
  const char* ClassName() const { return GetCheckerClass().ClassName; }

  // Plain signatures, anchored at the first byte of a sector.
  virtual Integer GetSignaturesCount() = 0;
  virtual TRawFileSignature GetSignature(Integer Index) = 0;
  // Masked signatures, anchored the same way.
  virtual Integer GetSignaturesCount2() { return 0; }
  virtual TRawFileSignature2 GetSignature2(Integer Index);
  virtual std::string Category() { return {}; }
  // The format's identity: unique in the registry, and the name stored scans refer to.
  virtual std::string Description() = 0;
  // ".ZIP.JAR.": upper case, every entry enclosed in dots.
  virtual std::string ExtList() = 0;
  // ".zip", or empty.
  virtual std::string CommonExt() = 0;
  virtual bool ForRecovery() { return true; }
  virtual bool ForAnalysis() { return true; }
  virtual bool FileIdentifier() { return true; }
  // Called for every sector with First false, never through its signatures.
  virtual bool WantAllSectors() { return false; }
  // Such a checker's triage; none when every sector may start one of its files.
  virtual TCheckerSectorTriage SectorTriage() { return nullptr; }
  // Count sectors from device sector Sector on at Data (Readable bytes readable from Data), none of which its
  // triage marked, taken as CheckBuffer would take them one by one with First false; it stops after a sector
  // where it found a file (Out.ItemRecognized, Out.Item). Answers the sectors taken. Only for a checker with a
  // triage, which it may rely on to pass sectors over without reading them.
  virtual Cardinal FollowSectors(Cardinal Sector, const Byte* Data, Cardinal Count, size_t Readable,
                                 Cardinal BytesPerSector, TCheckerOutData& Out);
  virtual Cardinal MacOSCreator() { return 0; }
  virtual Cardinal MacOSFileType() { return 0; }
  virtual Integer SubTypesCount() { return 0; }
  virtual std::string SubTypeDescription(Integer Index);
  virtual std::string SubTypeCommonExt(Integer Index);
  virtual std::string SubTypeCategory(Integer Index);
  virtual Cardinal SubTypeMacOSCreator(Integer Index);
  virtual Cardinal SubTypeMacOSFileType(Integer Index);
  virtual bool SubTypeGetSelectedForRecovery(Integer Index);
  virtual void SubTypeSetSelectedForRecovery(Integer Index, bool Value);
  // The sub type of one carved file, -1 for none; may suggest a name through NameHolder.
  virtual Integer DetermineSubType(TStream64& Stream, std::u16string* NameHolder);
  // A name taken from the file's content, or empty.
  virtual std::u16string ExtractFileName(TStream64& Stream);
  virtual bool CanTryToExtractFileName() { return false; }
  virtual void Prepare() {}
  // Examines one sector with its look-ahead.
  virtual void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) = 0;
  // At the end of a scan: a file still in progress, while there is one.
  [[nodiscard]] virtual bool Finalize(TRawItem& Item);
};

// Base of the checkers whose files are identified during a scan but never offered for recovery.
class TRFCNotForRecovery : public TRawFileChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }
  bool ForRecovery() override { return false; }
};

// ---------------------------------------------------------------------------------------------------
// The registry (process-wide; changed only at start-up and shut-down, read by scans)
// ---------------------------------------------------------------------------------------------------

// One description or sub-type description of a registered checker, ordered by ordinal comparison.
class TStrAVLNode : public TAVLNode {
public:
  TStrAVLNode(std::string AValue, TRawFileChecker* AChecker) : Value(std::move(AValue)), Checker(AChecker) {}
  int Compare(const TAVLNode& Other) const override;

  std::string Value;
  TRawFileChecker* Checker;
};

using TRawFilesCheckersArray = std::vector<TRawFileChecker*>;

// A checker refused by the registry.
class ERawFileCheckerError : public Exception {
public:
  using Exception::Exception;
};

// Every registered instance in registration order. The registry owns them.
const TRawFilesCheckersArray& RawFileCheckers();
// Adds one checker; the built-in checkers are registered first when the registry is not set up yet.
// A description or sub-type description already registered raises ERawFileCheckerError; the checker is
// then freed and the registry is as it was.
void RegisterRawFileChecker(std::unique_ptr<TRawFileChecker> Checker);
// The checker whose description or one of whose sub-type descriptions is exactly Text; none otherwise.
TRawFileChecker* FindCheckerByDescription(const std::string& Text);
// The first registered instance of exactly that class; none otherwise.
TRawFileChecker* FindCheckerByClass(const TRawFileCheckerClass& Class);
// Whether Ext (".jpg", any case) is an entry of a list of the ExtList form.
bool IsExtensionInList(const std::string& Ext, const std::string& List);
// Frees every registered checker and leaves an empty, set-up registry.
void ClearRawFileCheckers();

// Start-up: sets up the registry and registers the 34 built-in checkers; nothing when already set up.
void RegisterKWRawRecovery();
// Shut-down: frees every registered checker and the registry.
void UnregisterKWRawRecovery();

// ---------------------------------------------------------------------------------------------------
// The identifier: offers a scan's sectors to a selection of checkers
// ---------------------------------------------------------------------------------------------------

struct TFileTypeChecker {
  TRawFileChecker* Checker;
  void* Data;             // the caller's node for the format (the scan's carving type); not read here
  Integer InternalIndex;  // the entry's own position, set by Prepare
};
using TFileTypeCheckers = std::vector<TFileTypeChecker>;

// A found file as the caller receives it. A run list stays valid until the next IdentifyFileType that
// hands out a file, or the identifier's end.
struct TIdentifiedFileType {
  TRawFileChecker* Checker;
  TRawItem Item;
  void* Data;
};

class TRawFileIdentifier {
public:
  TRawFileIdentifier() = default;
  TRawFileIdentifier(const TRawFileIdentifier&) = delete;
  TRawFileIdentifier& operator=(const TRawFileIdentifier&) = delete;
  ~TRawFileIdentifier();

  // Appends an entry unless one with the same description exists (then false).
  bool AddChecker(TRawFileChecker* Checker, void* Data);
  // Compiles the signatures and extensions and calls every checker's Prepare.
  void Prepare();
  // Offers one sector with its look-ahead; true when FileType holds a found file (one per call, oldest
  // first). Signatures says what is known of the signatures there: a caller that ran MayMatch on the same
  // bytes hands its answer on, so that the tree is walked only where it may match.
  // FirstPlace: what MarkFollowed gave the sector in Firsts.
  enum TSignatures : Byte { sigUnknown, sigNone, sigMayMatch };
  bool IdentifyFileType(Cardinal Sector, const void* Buffer, Integer BufferSize, Int64 DiskSectorsCount,
                        Cardinal BytesPerSector, TStream64* DiskStream, TIdentifiedFileType& FileType,
                        TSignatures Signatures = sigUnknown, SmallInt FirstPlace = PLACE_UNKNOWN);
  // Whether the sectors that follow may be offered together through PassSectors: no found file waits to be
  // handed out, no checker follows a file it found through a signature, and at most one checker wants every
  // sector, which has a triage of its own.
  bool CanPass() const {
    return FPendingFiles.empty() && FWaitingCheckers.empty() &&
           (FNastyCheckers.empty() || (FNastyCheckers.size() == 1 && !FNastyUntriaged));
  }
  // Offers Count sectors from Sector on at once (Readable bytes readable from Buffer), while CanPass holds:
  // sectors where no signature may match and that no triage of a checker wanting every sector marked
  // (MayStartFollowed). Answers the sectors taken: all of them, or up to one where a file was found, which
  // FileType then holds (Found), as IdentifyFileType would have handed it out at that sector.
  Cardinal PassSectors(Cardinal Sector, const void* Buffer, Cardinal Count, size_t Readable,
                       Cardinal BytesPerSector, TIdentifiedFileType& FileType, bool& Found);
  // Adds Mark to Marks[i] of each of Count sectors at Data where a checker that wants every sector may start a
  // file: every one unless each such checker has a triage. Firsts, when given, takes each sector's first place
  // from the triage of the one checker that wants every sector (PLACE_UNKNOWN otherwise). Safe from any thread once
  // prepared.
  void MarkFollowed(const Byte* Data, Cardinal Count, Cardinal BytesPerSector, Byte* Marks, Byte Mark,
                    SmallInt* Firsts = nullptr) const;
  // The same for one sector: false only when each such checker's triage says none can start there.
  bool MayStartFollowed(const Byte* Sector, Cardinal BytesPerSector) const {
    Byte Marked = 0;
    MarkFollowed(Sector, 1, BytesPerSector, &Marked, 1);
    return Marked != 0;
  }
  // At the end of the scan: the next queued file, else a file a checker still holds; false when none.
  [[nodiscard]] bool Finalize(TIdentifiedFileType& FileType);
  // The entries whose extension list holds Ext (no dot, any case); valid after Prepare.
  void FindFileTypesByExtension(const std::string& Ext, TFileTypeCheckers& FileTypes);
  // Drops the entries, the compiled trees, the waiting checkers and the queued files.
  void Clear();

  const TFileTypeCheckers& Checkers() const { return FCheckers; }

  // Whether some signature may match a buffer of Size bytes from Buffer: false only when none can. One
  // look-up per anchor place (a few for every checker), safe from any thread once prepared.
  bool MayMatch(const void* Buffer, Integer Size) const;
  // Bytes from a buffer's start that MayMatch reads at most.
  Integer DispatchReach() const { return FDispatchReach; }
  // Off: the signature tree is walked for every sector, as the reference of the dispatch.
  void SetDispatch(bool On) { FDispatch = On; }
  // No checker follows a file, none wants every sector and no found file waits to be handed out: a sector
  // no signature may match changes nothing then.
  bool Idle() const { return FNastyCheckers.empty() && FWaitingCheckers.empty() && FPendingFiles.empty(); }

private:
  // The byte pairs (Width 2) or bytes (Width 1) at one offset that some signature's fixed bytes there hold:
  // the first byte picks a set of second bytes (bit 0 alone for Width 1). A few hundred bytes, where a table
  // of every pair took 8 KiB that the sectors streaming through kept pushing out of the cache.
  struct TDispatchAnchor {
    Integer Offset;
    Integer Width;
    std::array<Word, 256> Slot;                  // per first byte, its set in Seconds; 0, the empty set, for none
    std::vector<std::array<UInt64, 4>> Seconds;  // 256 bits each
  };
  void BuildDispatch(const std::vector<std::vector<int>>& Keys);

  struct TWatingChecker {
    Integer Index;
    Cardinal AddedOnSector;
  };
  struct TPendingIdentifiedFiles {
    TIdentifiedFileType FileType;
    std::vector<TRawItemRunListRecord> Runs;  // the private copy FileType.Item.RunList points into
  };
  // An extension key: the entry it names and its length, to tell an exact match from a prefix.
  struct TExtensionKey {
    Integer Entry;
    Integer Length;
  };

  void RemoveWaiting(Integer Index);
  void PutWaiting(Integer Index, Cardinal Sector);
  void QueueFile(const TFileTypeChecker& Entry, const TRawItem& Item);
  void TakeOldest(TIdentifiedFileType& FileType);

  TFileTypeCheckers FCheckers;
  TTernarySearchTree FSignaturesTree;
  TTernarySearchTree FExtensionsTree;
  std::vector<TExtensionKey> FExtensionKeys;
  bool FHasExtensionsTree = false;
  std::vector<Integer> FNastyCheckers;
  // The triages of the checkers that want every sector, and whether one of them has none.
  std::vector<TCheckerSectorTriage> FNastyTriages;
  bool FNastyUntriaged = false;
  std::list<TWatingChecker> FWaitingCheckers;  // most recently added or refreshed first
  std::deque<TPendingIdentifiedFiles> FPendingFiles;
  std::vector<std::vector<TRawItemRunListRecord>> FReleaseBuffers;
  std::vector<TDispatchAnchor> FAnchors;
  Integer FDispatchReach = 0;
  bool FDispatch = true;
};

}  // namespace kw
