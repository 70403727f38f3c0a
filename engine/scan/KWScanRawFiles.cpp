// The raw files node and the carving type nodes: the identifier of the running scan, the found files it
// completes, and the FAT and NTFS entries whose extensions name a type.
#include "engine/scan/KWScanRawFiles.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/KWUtils.h"

namespace kw {

// Keeps one node per carving type and files under it what the scan finds: carved signatures, FAT
// entries and NTFS records whose extension belongs to the type. CreateFileTypes must come first,
// as it builds the nodes and registers each one with the identifier, which returns it as Data with
// every match. Sectors then go through CheckBufferAndAdd or PassSectorsAndAdd, and Finalize
// collects what is still pending. The carvers count sectors in 32 bits, so results are mapped back
// to whole sectors around FOffered, the sector offered last.
const TStaticClass TSR_RawFiles::Class = {"TSR_RawFiles", CLSCD_RawFiles, 0, "RAW Files", &TStaticRoot::Class,
                                          &CreateStaticObject<TSR_RawFiles>};
const TStaticClass TSR_RawFileType::Class = {"TSR_RawFileType", CLSCD_RawFileType, 2, "RAW File Type",
                                             &TStaticRoot::Class, &CreateStaticObject<TSR_RawFileType>};

namespace {

// An 8-bit text (code page 1252) made safe for the report.
std::string Escaped(const std::string& Text) {
  std::u16string wide;
  for (unsigned char c : Text) wide += c < 0x80 ? char16_t(c) : AnsiCharToWide(c);
  return TStaticReport::XMLValidateStr(wide);
}

// The node's frame line: <Class name="Description">.
std::string FrameLine(const TStaticLeaf& Node) {
  const char* d = Node.GetClassDescription();
  return "<" + std::string(Node.GetStaticClass().ClassName) + " name=\"" +
         TStaticReport::XMLValidateStr(std::u16string(d, d + std::strlen(d))) + "\">";
}

std::string CloseLine(const TStaticLeaf& Node) { return "</" + std::string(Node.GetStaticClass().ClassName) + ">"; }

// Looks up each non-ASCII character by trying all 128 upper codes of the code page, and writes '?'
// when none matches.
std::string WideToAnsi(const std::u16string& S) {
  std::string out;
  out.reserve(S.size());
  for (char16_t c : S) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    char b = '?';
    for (unsigned k = 0x80; k <= 0xFF; ++k)
      if (AnsiCharToWide(static_cast<Byte>(k)) == c) {
        b = static_cast<char>(k);
        break;
      }
    out += b;
  }
  return out;
}

// Assembles a little-endian word byte by byte, so P needs no alignment: the bytes 34 12 give
// 0x1234.
Word ReadWord(const Byte* P) { return static_cast<Word>(P[0] | P[1] << 8); }

// The disk as the carvers see it: a byte offset they give is the one of a 32-bit sector number, taken as the
// whole sector nearest to the sector offered last.
class TCarversStream : public TStream64 {
public:
  TCarversStream(TStream64& Source, const TSector& Offered, Cardinal BytesPerSector)
      : FSource(Source), FOffered(Offered), FSpan(Int64(BytesPerSector) << 32), FBPS(BytesPerSector) {}
  Int64 Read64(void* Buffer, Int64 Count) override { return FSource.Read64(Buffer, Count); }
  Int64 Write64(const void*, Int64) override { return 0; }
  // With 512-byte sectors and sector 2^32 + 100 offered last, a seek to byte 46080, sector 90,
  // gets a shift of 2^41 bytes and lands on sector 2^32 + 90. The caller is still told 46080,
  // because the shift is taken off the result.
  Int64 Seek64(Int64 Offset, Word Origin) override {
    if (Origin == soFromBeginning) {
      // The multiple of 2^32 sectors that brings the offset nearest to the sector offered last.
      const Int64 near = Int64(FOffered) * Int64(FBPS);
      const Int64 d = near - Offset + FSpan / 2;
      // Rounds down for negative d as well, where plain division would round toward zero: d = -1
      // must give -1 span, not 0.
      FShift = (d >= 0 ? d / FSpan : -((-d + FSpan - 1) / FSpan)) * FSpan;
      Offset += FShift;
    }
    const Int64 at = FSource.Seek64(Offset, Origin);
    // Seeks from another origin keep the shift of the last absolute seek, so the positions they
    // report stay consistent with it. Negative results pass through unchanged as errors.
    return at < 0 ? at : at - FShift;
  }

private:
  TStream64& FSource;
  // A reference, so that the stream follows the owner's current sector without being told. The
  // owner must therefore outlive the stream.
  const TSector& FOffered;
  const Int64 FSpan;
  const Cardinal FBPS;
  Int64 FShift = 0;
};

}  // namespace

// Path separators are searched for together with the period, so a period in a folder name does not
// count: "a.b\c" has no extension, while "x.tar.gz" gives "gz". The period itself is left out.
std::u16string ExtractFileExt_NoPeriod(std::u16string_view Name) {
  const size_t at = Name.find_last_of(u".\\:");
  if (at == Name.npos || Name[at] != u'.') return {};
  return std::u16string(Name.substr(at + 1));
}

std::string AnsiFileExt_NoPeriod(std::u16string_view Name) { return WideToAnsi(ExtractFileExt_NoPeriod(Name)); }

// ---- TSR_RawFileType ----------------------------------------------------------------------------

void TSR_RawFileType::AssignChecker(TRawFileChecker& Checker) {
  FDescription = Checker.Description();
  FExtList = Checker.ExtList();
  FCommonExt = Checker.CommonExt();
  FForRecovery = Checker.ForRecovery();
  FFileIdentifier = Checker.FileIdentifier();
  FForAnalysis = Checker.ForAnalysis();
  // Only a borrowed pointer. The fields copied above are what gets saved, and the description
  // among them is the key for finding the checker again.
  FChecker = &Checker;
}

void TSR_RawFileType::AddItem(TSector Sector, Cardinal BytesPerSector, const TRawItem* Item) {
  if (FSignatures) FSignatures->Add(Sector, BytesPerSector, Item);
}

void TSR_RawFileType::AddFATFileDescriptor(Cardinal BytesPerSector, const Byte* Entry) {
  if (auto* list = FindDirectChild<TSR_RawFileFATClusters>()) {
    // A FAT directory entry splits the first cluster: the high word is at byte 20 and the low word
    // at byte 26. The words 0x0001 and 0x0002 give cluster 0x00010002. The list receives this
    // cluster number where the other lists receive a sector.
    const Cardinal cluster = Cardinal{ReadWord(Entry + 20)} << 16 | ReadWord(Entry + 26);
    list->Add(cluster, BytesPerSector, nullptr);
  }
}

void TSR_RawFileType::AddNTFSFile(TSector Sector, Cardinal BytesPerSector, TNTFSFileReader& Reader) {
  if (auto* list = FindDirectChild<TSR_RawFileNTFSFiles>()) list->Add(Sector, BytesPerSector, &Reader);
}

TRawFileChecker* TSR_RawFileType::RawFileChecker() {
  // Needed after loading, which restores the description but no pointer. A null result is not
  // remembered, so the next call searches again.
  if (!FChecker) FChecker = FindCheckerByDescription(FDescription);
  return FChecker;
}

Integer TSR_RawFileType::InsertChild(TStaticLeaf* Child) {
  const Integer index = TStaticRoot::InsertChild(Child);
  // Remembers the list so that AddItem, called for each find, need not search the children.
  if (auto* list = dynamic_cast<TSR_RawFilesList*>(Child)) FSignatures = list;
  return index;
}

void TSR_RawFileType::RemoveChild(TStaticLeaf* Child) {
  TStaticRoot::RemoveChild(Child);
  // Only the addresses are compared, so Child is not accessed after the base class has removed it.
  if (Child == FSignatures) FSignatures = nullptr;
}

void TSR_RawFileType::OnAfterLoad() {
  TStaticRoot::OnAfterLoad();
  // Rebuilds the shortcut from the loaded children, since the pointer itself is not part of the
  // saved data.
  FSignatures = nullptr;
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i)
    if (auto* list = dynamic_cast<TSR_RawFilesList*>(GetChildren(i))) FSignatures = list;
}

void TSR_RawFileType::Clear() {
  TStaticRoot::Clear();
  FSignatures = nullptr;
}

void TSR_RawFileType::SaveToStream(TStream& Stream) const {
  TStaticRoot::SaveToStream(Stream);
  StreamWriteString(Stream, FDescription);
  StreamWriteString(Stream, FExtList);
  StreamWriteString(Stream, FCommonExt);
  StreamWriteBoolean(Stream, FForRecovery);
  StreamWriteBoolean(Stream, FForAnalysis);
  StreamWriteBoolean(Stream, FFileIdentifier);
}

void TSR_RawFileType::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  BeginChanging();
  try {
    TStaticRoot::LoadFromStream(Stream, OnGetVersion);
    // Without a version callback the data is taken to be in the current layout.
    const Word version = OnGetVersion ? OnGetVersion(Class) : Class.Version;
    FDescription = StreamReadString(Stream);
    FExtList = StreamReadString(Stream);
    FCommonExt = StreamReadString(Stream);
    // Older layouts hold values that are no longer kept: a boolean in version 0, and a byte here
    // and a word after the recovery flag in versions 0 and 1. They must still be read, or all
    // later fields would shift.
    if (version == 0) StreamReadBoolean(Stream);
    if (version <= 1) StreamReadByte(Stream);
    FForRecovery = StreamReadBoolean(Stream);
    if (version <= 1) {
      StreamReadWord(Stream);
      // Versions 0 and 1 did not store these two flags, so both are taken as set.
      FForAnalysis = true;
      FFileIdentifier = true;
    } else {
      FForAnalysis = StreamReadBoolean(Stream);
      FFileIdentifier = StreamReadBoolean(Stream);
    }
    FChecker = nullptr;  // found again by description on first use
  } catch (...) {
    // Balances BeginChanging when a read throws, before the exception goes on to the caller.
    EndChanging();
    throw;
  }
  EndChanging();
}

void TSR_RawFileType::WriteReport(TStaticReport& Report) const {
  Report.WriteLn(FrameLine(*this));
  Report.WriteLn("<description>" + Escaped(FDescription) + "</description>");
  Report.WriteLn("<ext_list>" + Escaped(FExtList) + "</ext_list>");
  Report.WriteLn("<comm_ext>" + Escaped(FCommonExt) + "</comm_ext>");
  Report.WriteLn(FForRecovery ? "<for_recovery>YES</for_recovery>" : "<for_recovery>NO</for_recovery>");
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i)
    if (const auto* root = dynamic_cast<const TStaticRoot*>(GetChildren(i))) root->WriteReport(Report);
  Report.WriteLn(CloseLine(*this));
}

// ---- TSR_RawFiles -------------------------------------------------------------------------------

TSR_RawFiles::~TSR_RawFiles() = default;

void TSR_RawFiles::Clear() {
  TStaticRoot::Clear();
  FIdentifier.reset();
  FOffered = 0;
  FCarversStream.reset();
  // Forgotten together with the stream, so that a later source at the same address does not pass
  // for the old one.
  FCarversSource = nullptr;
}

void TSR_RawFiles::CreateFileTypes(const TRawFilesCheckersArray& Checkers) {
  Clear();
  FIdentifier = std::make_unique<TRawFileIdentifier>();
  // An empty selection means all registered checkers.
  const TRawFilesCheckersArray& selection = Checkers.empty() ? RawFileCheckers() : Checkers;
  auto addType = [&](TRawFileChecker* Checker) {
    auto* type = new TSR_RawFileType(this);
    type->AssignChecker(*Checker);
    new TSR_RawFileFATClusters(type);
    new TSR_RawFileNTFSFiles(type);
    new TSR_RawFilesList(type);
    // The type node goes in as the checker's data, which is how AddFound later learns where a
    // match belongs.
    FIdentifier->AddChecker(Checker, type);
  };
  // Formats identified in every scan whatever the selection, then the selection in its order.
  for (TRawFileChecker* c : RawFileCheckers())
    if (!c->ForRecovery()) addType(c);
  // Takes only recovery formats, as the others were added by the loop above, so no checker is
  // added by both loops. Null entries are skipped.
  for (TRawFileChecker* c : selection)
    if (c && c->ForRecovery()) addType(c);
  // Comes after the last AddChecker, when the set of checkers is complete.
  FIdentifier->Prepare();
}

// Compares addresses with the current children before casting, so a type node removed since
// CreateFileTypes is never dereferenced, even though the identifier still holds its pointer.
TSR_RawFileType* TSR_RawFiles::LiveType(void* Data) const {
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i)
    if (GetChildren(i) == Data) return static_cast<TSR_RawFileType*>(Data);
  return nullptr;
}

bool TSR_RawFiles::AddFound(const TIdentifiedFileType& Found, Cardinal BytesPerSector,
                            std::atomic<Integer>& Counter) {
  TSR_RawFileType* type = LiveType(Found.Data);
  if (!type) return false;
  // The file began at most a little ahead of the sector offered last, and well within 2^31 sectors behind it.
  const TSector first = NearestWhole(FOffered, Found.Item.Beginning);
  if (!RunsComeBack(FOffered, first, Found.Item)) return false;
  type->AddItem(first, BytesPerSector, &Found.Item);
  // Types that are not file identifiers are stored but not counted. Relaxed order is enough,
  // because the counter guards no other data.
  if (type->FileIdentifier()) Counter.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool TSR_RawFiles::CheckBufferAndAdd(TSector Sector, Cardinal BytesPerSector, Byte* pData, Integer DataSize,
                                     Int64 DiskSectors, TStream64* Stream, std::atomic<Integer>& Counter,
                                     TRawFileIdentifier::TSignatures Signatures, SmallInt FirstPlace) {
  TRawFileIdentifier* carver = CarverAt(Sector, BytesPerSector, Counter);
  if (!carver) return false;
  TStream64* seen = Stream;
  // Past 2^32, or on a disk that reaches there, the carvers' 32-bit sectors are taken near this one.
  if (Stream && (Sector > 0xFFFFFFFFu || DiskSectors > Int64(Cardinal(0xFFFFFFFFu)))) {
    // The wrapper is kept from call to call and replaced only when the source stream changes.
    if (!FCarversStream || FCarversSource != Stream) {
      FCarversStream = std::make_unique<TCarversStream>(*Stream, FOffered, BytesPerSector);
      FCarversSource = Stream;
    }
    seen = FCarversStream.get();
  }
  // As many sectors past this one as the disk has past the whole sector: the room a checker measures is true.
  const Int64 room = std::max<Int64>(DiskSectors - Int64(Sector), 0);
  TIdentifiedFileType found{};
  if (!carver->IdentifyFileType(SectorLowWord(Sector), pData, DataSize, Int64(SectorLowWord(Sector)) + room,
                                BytesPerSector, seen, found, Signatures, FirstPlace))
    return false;
  return AddFound(found, BytesPerSector, Counter);
}

Cardinal TSR_RawFiles::PassSectorsAndAdd(TSector Sector, Cardinal BytesPerSector, const Byte* pData, Cardinal Count,
                                         size_t Readable, std::atomic<Integer>& Counter) {
  TRawFileIdentifier* carver = CarverAt(Sector, BytesPerSector, Counter);
  // With no carver there is nothing to look for, so all the sectors count as passed.
  if (!carver) return Count;
  TIdentifiedFileType found{};
  bool isFound = false;
  // Never over the wrap of the carvers' 32-bit counter.
  Count = static_cast<Cardinal>(std::min<UInt64>(Count, StretchLeft(Sector)));
  const Cardinal taken = carver->PassSectors(SectorLowWord(Sector), pData, Count, Readable, BytesPerSector, found,
                                             isFound);
  if (isFound) AddFound(found, BytesPerSector, Counter);
  // Can be less than the Count asked for, so the caller has to continue from the sector after
  // those taken.
  return taken;
}

void TSR_RawFiles::Finalize(Cardinal BytesPerSector, std::atomic<Integer>& Counter) {
  // Does nothing before CreateFileTypes or after Clear. Otherwise the loop runs until the
  // identifier has no pending file left.
  if (!FIdentifier) return;
  TIdentifiedFileType found{};
  while (FIdentifier->Finalize(found)) AddFound(found, BytesPerSector, Counter);
}

void TSR_RawFiles::FindFileTypesByExtension(const std::string& Ext, TFileTypeCheckers& Types) {
  Types.clear();
  if (!FIdentifier || Ext.empty()) return;
  FIdentifier->FindFileTypesByExtension(Ext, Types);
  // Drops types whose node has been removed, which is what lets the two callers below cast Data
  // without a check.
  std::erase_if(Types, [&](const TFileTypeChecker& E) { return LiveType(E.Data) == nullptr; });
}

bool TSR_RawFiles::CheckFATFileExtension(Cardinal BytesPerSector, const Byte* Entry) {
  // Borrows a member list that CheckNTFSFileExtension uses too, which saves an allocation per
  // entry. The two must therefore not run at the same time on one object.
  TFileTypeCheckers& types = FEntryTypes;
  // A short FAT entry keeps its extension in bytes 8 to 10, padded with spaces and without a
  // period. Exactly three characters are passed, so a one-letter extension arrives with two spaces
  // behind it.
  FindFileTypesByExtension(std::string(reinterpret_cast<const char*>(Entry) + 8, 3), types);
  for (const TFileTypeChecker& e : types)
    static_cast<TSR_RawFileType*>(e.Data)->AddFATFileDescriptor(BytesPerSector, Entry);
  return !types.empty();
}

bool TSR_RawFiles::CheckNTFSFileExtension(TSector Sector, Cardinal BytesPerSector, TNTFSFileReader& Reader) {
  TFileTypeCheckers& types = FEntryTypes;
  // The name is read in place: a copy of every record's name costs the MFT walk an allocation each.
  const char16_t* name = Reader.GetPWCName();
  // A record without a name gives an empty extension, which matches no type, so the result is
  // false.
  FindFileTypesByExtension(AnsiFileExt_NoPeriod(name ? std::u16string_view(name) : std::u16string_view()), types);
  for (const TFileTypeChecker& e : types)
    static_cast<TSR_RawFileType*>(e.Data)->AddNTFSFile(Sector, BytesPerSector, Reader);
  return !types.empty();
}

void TSR_RawFiles::WriteReport(TStaticReport& Report) const {
  Report.WriteLn(FrameLine(*this));
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i)
    if (const auto* root = dynamic_cast<const TStaticRoot*>(GetChildren(i))) root->WriteReport(Report);
  Report.WriteLn(CloseLine(*this));
}

}  // namespace kw
