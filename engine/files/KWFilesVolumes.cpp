// Found volumes: geometry from the partition, the root and raw-files folders, sums over the folders,
// payloads and XML.
#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "engine/partitions/KWPartitions.h"
#include "engine/files/KWFiles.h"

namespace kw {

namespace {

// The payloads as they lie in the session stream, after the root's flag byte and content id.
constexpr size_t VOLUME_PAYLOAD_SIZE = 4 + 4 + sizeof(TPartitionTable) + 4 + 4 + sizeof(double);
// These sizes describe the narrow layout, where a sector takes 4 bytes. The nine NTFS fields are
// two sectors, two cluster figures and five weights: 60 + 36 + 45 for the boot record gives 141.
// The wide layout adds 4 bytes for each of the four sector fields, base class included, which
// makes 157.
constexpr size_t NTFS_VOLUME_PAYLOAD_SIZE = VOLUME_PAYLOAD_SIZE + 9 * 4 + sizeof(TNTFSBootRecord_);
// Ten fields here, three of them sectors: 60 + 40 + 24 gives 124. With the two sectors of the
// base, the wide layout is 20 bytes longer, 144.
constexpr size_t FAT_VOLUME_PAYLOAD_SIZE = VOLUME_PAYLOAD_SIZE + 10 * 4 + sizeof(TFATBootRecord);
// Stops the build when a record changes its size or gains padding. The save methods write field by
// field, so a change to them is not caught here and needs these sums adjusted by hand.
static_assert(VOLUME_PAYLOAD_SIZE == 60);
static_assert(NTFS_VOLUME_PAYLOAD_SIZE == 141);
static_assert(FAT_VOLUME_PAYLOAD_SIZE == 124);

// Bits of FFlags, taken over from the partition. The first decides whether the report holds the
// partition table, the other two name the FAT type.
constexpr Cardinal VOLUME_HAVE_PART_TAB = 0x01000000;
constexpr Cardinal FAT_VOLUME_FAT32 = 0x200;
constexpr Cardinal FAT_VOLUME_FAT16 = 0x100;

// Keeps a root's change bracket open for the lifetime of the object.
class TVolumeChanging {
public:
  // The destructor closes the bracket on each way out, also when a stream read throws. Brackets
  // nest: a derived loader holds one open while the base loader opens its own.
  explicit TVolumeChanging(TStaticRoot& Root) : FRoot(Root) { FRoot.BeginChanging(); }
  ~TVolumeChanging() { FRoot.EndChanging(); }
  // A copy would call EndChanging a second time for a single BeginChanging.
  TVolumeChanging(const TVolumeChanging&) = delete;
  TVolumeChanging& operator=(const TVolumeChanging&) = delete;

private:
  TStaticRoot& FRoot;
};

// Value is inserted as it stands, without escaping, so it must not contain markup characters. The
// callers in this file pass numbers and bit strings.
std::string Tag(const char* Name, const std::string& Value) {
  return std::string("<") + Name + ">" + Value + "</" + Name + ">";
}
// A negative number would wrap here, -1 becoming 18446744073709551615, which is why WriteReport
// turns the partition number into text itself.
std::string Tag(const char* Name, UInt64 Value) { return Tag(Name, std::to_string(Value)); }

// "###########0.#######": at least one integer digit, up to seven decimals without trailing zeros, and a
// point only when a decimal is left. The report is read by a machine, so the point never follows the locale.
std::string FormatRank(double Value) {
  // Room for 56 integer digits besides the point and seven decimals. A longer number makes
  // to_chars report an error, and the result is then an empty string.
  char Buf[64];
  const auto R = std::to_chars(Buf, Buf + sizeof(Buf), Value, std::chars_format::fixed, 7);
  std::string S(Buf, R.ec == std::errc() ? R.ptr : Buf);
  if (const size_t Dot = S.find('.'); Dot != std::string::npos) {
    // 2.5 arrives as "2.5000000" and is cut to "2.5"; 3 arrives as "3.0000000", the cutting stops
    // right behind the point, and the next test drops the point too, leaving "3".
    size_t End = S.size();
    while (End > Dot + 1 && S[End - 1] == '0') --End;
    if (End == Dot + 1) End = Dot;
    S.resize(End);
  }
  // A tiny negative value such as -0.00000001 is rounded to "-0.0000000" and trimmed to "-0".
  if (S == "-0") S = "0";
  return S;
}

// The folders below From (From included) that hold a selected file somewhere below them, depth first; the
// walk is iterative so that a deep damaged tree cannot exhaust the stack.
template <class Visit>
void WalkSelectedFolders(const TST_Folder& From, Visit V) {
  std::vector<const TST_Folder*> Stack{&From};
  while (!Stack.empty()) {
    const TST_Folder* F = Stack.back();
    Stack.pop_back();
    // A count of 0 covers the subfolders as well, so the whole branch is skipped without being
    // opened.
    if (F->GetCFilesCount() == 0) continue;
    // False from the visitor ends the entire walk, not just this branch.
    if (!V(*F)) return;
    // Pushed from last to first so that the first child is popped first: for children A and B the
    // stack receives B, then A, and everything below A is visited before B.
    for (Integer i = F->GetChildrensCount() - 1; i >= 0; --i)
      if (auto* Sub = dynamic_cast<const TST_Folder*>(F->GetChildren(i))) Stack.push_back(Sub);
  }
}

// Looks only at the direct files of each visited folder, since the walk brings the subfolders by
// itself. A missing folder, or one without selected files, gives 0.
Int64 MaxFileSizeSelected(const TST_Folder* Folder) {
  Int64 Max = 0;
  if (!Folder) return Max;
  WalkSelectedFolders(*Folder, [&](const TST_Folder& F) {
    for (Integer i = 0, n = F.GetChildrensCount(); i < n; ++i)
      if (auto* File = dynamic_cast<const TSL_File*>(F.GetChildren(i)); File && File->GetSelected())
        Max = std::max(Max, File->GetFileSize());
    return true;
  });
  return Max;
}

}  // namespace

// Stops at the first selected encrypted file. The test of Found in the loop condition keeps the
// next file from overwriting the hit, and the visitor's result then ends the walk.
bool EncryptedSelected(const TST_Folder& Folder) {
  bool Found = false;
  WalkSelectedFolders(Folder, [&](const TST_Folder& F) {
    for (Integer i = 0, n = F.GetChildrensCount(); i < n && !Found; ++i)
      if (auto* File = dynamic_cast<const TSL_File*>(F.GetChildren(i)))
        Found = File->GetSelected() && File->GetEncrypted();
    return !Found;
  });
  return Found;
}

// ---- TSR_Volume -----------------------------------------------------------------------------------

void TSR_Volume::InitializeFromPartition(const TSR_Partition& Prt) {
  // Copies the values common to all volume kinds; the NTFS and FAT versions call this first and
  // add their own. Children and the two folder pointers are left alone.
  FPartitionNumber = Prt.PartitionNumber();
  FFlags = Prt.Flags();
  FPartTab = Prt.PartTab();
  FVolumeStart = Prt.VolumeStart();
  FVolumeSize = Prt.VolumeSize();
  FRank = Prt.GetRank();
}

Integer TSR_Volume::InsertChild(TStaticLeaf* Child) {
  // The base call has to come first, because UpdatePointers scans the child list as it then
  // stands.
  const Integer I = TStaticRoot::InsertChild(Child);
  UpdatePointers();
  return I;
}

// Rescanning after the removal keeps FRootFolder and FRawRoot from pointing at a folder that is no
// longer a child.
void TSR_Volume::RemoveChild(TStaticLeaf* Child) {
  TStaticRoot::RemoveChild(Child);
  UpdatePointers();
}

// Sets both pointers from the finished child list, whichever way the loader filled it.
void TSR_Volume::OnAfterLoad() {
  TStaticRoot::OnAfterLoad();
  UpdatePointers();
}

void TSR_Volume::UpdatePointers() {
  // Both are cleared first, so a kind without a folder ends as null. If several folders of one
  // kind are present, the last one wins; children that are not folders are ignored.
  FRootFolder = FRawRoot = nullptr;
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i)
    if (auto* F = dynamic_cast<TST_Folder*>(GetChildren(i))) (F->GetRaw() ? FRawRoot : FRootFolder) = F;
}

// Bit must be a single category flag. A combination of two matches no case and counts as not
// shown.
bool TSR_Volume::ShowsCategory(Cardinal Bit) const {
  switch (Bit) {
    case FOLDER_HAVE_COUNTERS_NORMAL: return FFilterShowNormal;
    case FOLDER_HAVE_COUNTERS_DELETED: return FFilterShowDeleted;
    case FOLDER_HAVE_COUNTERS_UNKNOWN: return FFilterShowUnknown;
    case FOLDER_HAVE_COUNTERS_RAW: return FFilterShowRaw;
    default: return false;
  }
}

namespace {
template <class T, class Get>
T SumOverFolders(const TSR_Volume& V, Get G) {
  // Adds up the direct children only, root folder and raw folder alike; the folder getters already
  // include their subfolders, so descending further would count files twice.
  T Sum = 0;
  for (Integer i = 0, n = V.GetChildrensCount(); i < n; ++i)
    if (auto* F = dynamic_cast<const TST_Folder*>(V.GetChildren(i))) Sum += G(*F);
  return Sum;
}
}  // namespace

Cardinal TSR_Volume::GetCFilesCount() const {
  return SumOverFolders<Cardinal>(*this, [](const TST_Folder& F) { return F.GetCFilesCount(); });
}
Int64 TSR_Volume::GetCFilesSize() const {
  return SumOverFolders<Int64>(*this, [](const TST_Folder& F) { return F.GetCFilesSize(); });
}
Cardinal TSR_Volume::GetFilteredFilesCount() const {
  return SumOverFolders<Cardinal>(*this, [](const TST_Folder& F) { return F.GetFilteredFilesCount(); });
}
Int64 TSR_Volume::GetFilteredFilesSize() const {
  return SumOverFolders<Int64>(*this, [](const TST_Folder& F) { return F.GetFilteredFilesSize(); });
}

// Covers the raw files as well, unlike GetMaxPathSelected, which looks at the root folder alone.
Int64 TSR_Volume::GetMaxFileSizeSelected() const {
  return std::max(MaxFileSizeSelected(FRootFolder), MaxFileSizeSelected(FRawRoot));
}

Integer TSR_Volume::GetMaxPathSelected() const {
  if (!FRootFolder) return 0;
  // A folder with a selected file below it counts its own path and the paths of all its files, selected or not.
  Integer Max = 0;
  // Each entry carries the length of the path above its folder, so no path has to be rebuilt from
  // the parents. With an unnamed root, a folder "Docs" and a file "a.txt": the root gives 0 + 0 +
  // 1 = 1, the folder 1 + 4 + 1 = 6, the file 6 + 5 = 11.
  std::vector<std::pair<const TST_Folder*, Integer>> Stack{{FRootFolder, 0}};
  while (!Stack.empty()) {
    const auto [F, Prefix] = Stack.back();
    Stack.pop_back();
    if (F->GetCFilesCount() == 0) continue;
    // The extra 1 is the separator behind the folder's name, so Path can be used directly as the
    // prefix of its children.
    const Integer Path = Prefix + Integer(F->GetName().size()) + 1;
    Max = std::max(Max, Path);
    for (Integer i = F->GetChildrensCount() - 1; i >= 0; --i) {
      TStaticLeaf* C = F->GetChildren(i);
      if (auto* Sub = dynamic_cast<const TST_Folder*>(C))
        Stack.emplace_back(Sub, Path);
      else if (auto* File = dynamic_cast<const TSL_File*>(C))
        Max = std::max(Max, Path + Integer(File->GetName().size()));
    }
  }
  return Max;
}

void TSR_Volume::FindItemsThatIntersectWithRunList(const TRunList& RunList, void* Param,
                                                   const TFoundRunListIntersectionEvent& OnFound) const {
  // Nothing can intersect an empty run list, so the tree is not walked. Param is handed through to
  // the event untouched.
  if (RunList.empty()) return;
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i)
    if (auto* F = dynamic_cast<const TST_Folder*>(GetChildren(i)))
      F->FindItemsThatIntersectWithRunList(RunList, Param, OnFound);
}

// True when a sector number does not fit in 32 bits: 4294967295 still does, 4294967296 does not.
// The answer applies to the object as a whole, so its sector fields share one width.
bool TSR_Volume::NeedsWideLayout() const { return !FitsIn<Cardinal>(FVolumeStart) || !FitsIn<Cardinal>(FVolumeSize); }

// The width is worked out anew on each call, so the sector fields must not change while the object
// is being saved.
void TSR_Volume::WriteSector(TStream& Stream, TSector Value) const {
  if (NeedsWideLayout())
    StreamWriteInt64(Stream, static_cast<Int64>(Value));
  else
    StreamWriteInteger(Stream, static_cast<Cardinal>(Value));
}

// The loader cannot ask NeedsWideLayout, because the values it tests are only now being read;
// FLoadWide has to be set before loading starts.
TSector TSR_Volume::ReadSector(TStream& Stream) const {
  if (FLoadWide) return static_cast<TSector>(StreamReadInt64(Stream));
  // The cast to Cardinal comes before the widening to 64 bits. Without it sector 0x80000000 would
  // be read as negative and become 0xFFFFFFFF80000000.
  return Cardinal(StreamReadInteger(Stream));
}

// The order of the writes is the stored format, and LoadFromStream must follow it field by field.
// Derived classes append their fields after these.
void TSR_Volume::SaveToStream(TStream& Stream) const {
  TStaticRoot::SaveToStream(Stream);
  StreamWriteInteger(Stream, FPartitionNumber);
  StreamWriteInteger(Stream, FFlags);
  for (Cardinal V : {FPartTab.Sector, FPartTab.S1, FPartTab.E1, FPartTab.S2, FPartTab.E2, FPartTab.S3, FPartTab.E3,
                     FPartTab.S4, FPartTab.E4})
    StreamWriteInteger(Stream, V);
  WriteSector(Stream, FVolumeStart);
  WriteSector(Stream, FVolumeSize);
  StreamWriteDouble(Stream, FRank);
}

void TSR_Volume::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  // Opened before the base class loads, so the children it brings in and the fields read below
  // fall into one change.
  TVolumeChanging Bracket(*this);
  TStaticRoot::LoadFromStream(Stream, OnGetVersion);
  FPartitionNumber = StreamReadInteger(Stream);
  FFlags = Cardinal(StreamReadInteger(Stream));
  for (Cardinal* V : {&FPartTab.Sector, &FPartTab.S1, &FPartTab.E1, &FPartTab.S2, &FPartTab.E2, &FPartTab.S3,
                      &FPartTab.E3, &FPartTab.S4, &FPartTab.E4})
    *V = Cardinal(StreamReadInteger(Stream));
  FVolumeStart = ReadSector(Stream);
  FVolumeSize = ReadSector(Stream);
  FRank = StreamReadDouble(Stream);
}

// Derived reports write their own element around this one, so the common part appears nested
// inside it.
void TSR_Volume::WriteReport(TStaticReport& Report) const {
  Report.WriteLn("<Volume>");
  Report.WriteLn(Tag("Number", std::to_string(FPartitionNumber)));
  Report.WriteLn(Tag("Flags", IntToBin(FFlags, 32)));
  if (FFlags & VOLUME_HAVE_PART_TAB) WriteReport_PartitionTable(Report, FPartTab);
  Report.WriteLn(Tag("StartSector", FVolumeStart));
  Report.WriteLn(Tag("SizeSectors", FVolumeSize));
  Report.WriteLn(Tag("Rank", FormatRank(FRank)));
  // A folder of the volume with its own element and those of its direct children.
  auto Folder = [&](const TST_Folder* F, const char* Outer, const char* Data) {
    // A missing folder leaves no element at all, not an empty one.
    if (!F) return;
    Report.WriteLn(std::string("<") + Outer + ">");
    Report.WriteLn(std::string("<") + Data + ">");
    F->WriteReport(Report);
    Report.WriteLn(std::string("</") + Data + ">");
    // The children follow the closed data element and write themselves, files and subfolders in
    // the order of the child list.
    for (Integer i = 0, n = F->GetChildrensCount(); i < n; ++i) F->GetChildren(i)->WriteReport(Report);
    Report.WriteLn(std::string("</") + Outer + ">");
  };
  Folder(FRootFolder, "RootFolder", "RootFolderData");
  Folder(FRawRoot, "RawRoot", "RawRootData");
  Report.WriteLn("</Volume>");
}

// ---- TSR_NTFSVolume -------------------------------------------------------------------------------

void TSR_NTFSVolume::InitializeFromNTFSPartition(const TSR_NTFSPartition& Prt) {
  // Fills the common fields first; the rest below exists only for NTFS and is copied from the same
  // partition.
  InitializeFromPartition(Prt);
  FZeroLCN = Prt.ZeroLCN();
  FSectPerCluster = Prt.SectPerClust();
  FTotalClusters = Prt.TotalClusters();
  FMFT = Prt.MFT();
  FBoot = Prt.Boot();
  FLogWeight = Prt.LogWeight();
  FAttrDefWeight = Prt.AttrDefWeight();
  FUpCaseWeight = Prt.UpCaseWeight();
  FFoldersWeight = Prt.FoldersWeight();
  FFilesWeight = Prt.FilesWeight();
}

// The null test comes first because a volume may have no root folder. The raw folder is not
// searched.
bool TSR_NTFSVolume::GetEncryptedFilesSelected() const { return FRootFolder && EncryptedSelected(*FRootFolder); }

// Adds the two sector fields this class writes through WriteSector. A further one has to join this
// test, or its upper half would be cut off when the narrow layout is chosen.
bool TSR_NTFSVolume::NeedsWideLayout() const {
  return TSR_Volume::NeedsWideLayout() || !FitsIn<Cardinal>(FZeroLCN) || !FitsIn<Cardinal>(FMFT);
}

void TSR_NTFSVolume::SaveToStream(TStream& Stream) const {
  TSR_Volume::SaveToStream(Stream);
  // ZeroLCN and MFT take 4 or 8 bytes depending on the layout, while the fields between and after
  // them keep their 4 bytes, so the two kinds of write must not be exchanged.
  WriteSector(Stream, FZeroLCN);
  StreamWriteInteger(Stream, FSectPerCluster);
  StreamWriteInteger(Stream, FTotalClusters);
  WriteSector(Stream, FMFT);
  for (Cardinal V : {FLogWeight, FAttrDefWeight, FUpCaseWeight, FFoldersWeight, FFilesWeight})
    StreamWriteInteger(Stream, V);
  StreamWrite_NTFSBootRecord(Stream, FBoot);
}

void TSR_NTFSVolume::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  // The base loader closes its own bracket on return; this one stays open until the NTFS fields
  // and the boot record are read too.
  TVolumeChanging Bracket(*this);
  TSR_Volume::LoadFromStream(Stream, OnGetVersion);
  FZeroLCN = ReadSector(Stream);
  FSectPerCluster = Cardinal(StreamReadInteger(Stream));
  FTotalClusters = Cardinal(StreamReadInteger(Stream));
  FMFT = ReadSector(Stream);
  for (Cardinal* V : {&FLogWeight, &FAttrDefWeight, &FUpCaseWeight, &FFoldersWeight, &FFilesWeight})
    *V = Cardinal(StreamReadInteger(Stream));
  FBoot = StreamRead_NTFSBootRecord(Stream);
}

void TSR_NTFSVolume::WriteReport(TStaticReport& Report) const {
  Report.WriteLn("<NTFSVolume>");
  Report.WriteLn(Tag("ZeroLCN", FZeroLCN));
  Report.WriteLn(Tag("SectorsPerCluster", FSectPerCluster));
  Report.WriteLn(Tag("TotalClusters", FTotalClusters));
  // Sector 0 stands for an MFT whose place is not known, and the element is left out.
  if (FMFT != 0) Report.WriteLn(Tag("MFTSector", FMFT));
  // The stored tag keeps its spelling: the readers of the report know it so.
  Report.WriteLn(Tag("LogFileWight", FLogWeight));
  Report.WriteLn(Tag("AttrDefWeight", FAttrDefWeight));
  Report.WriteLn(Tag("UpCaseWeight", FUpCaseWeight));
  Report.WriteLn(Tag("FoldersWeight", FFoldersWeight));
  Report.WriteLn(Tag("FilesWeight", FFilesWeight));
  if (GetHaveBootRecord()) WriteReport_NTFSBootRecord(Report, FBoot);
  TSR_Volume::WriteReport(Report);
  Report.WriteLn("</NTFSVolume>");
}

// Adds just an outer element, so the result nests three deep: RAWVolume, NTFSVolume, Volume.
void TSR_RAWVolume::WriteReport(TStaticReport& Report) const {
  Report.WriteLn("<RAWVolume>");
  TSR_NTFSVolume::WriteReport(Report);
  Report.WriteLn("</RAWVolume>");
}

// ---- TSR_FATVolume --------------------------------------------------------------------------------

void TSR_FATVolume::InitializeFromFATPartition(const TSR_FATPartition& Prt, Cardinal FAT1ErrorsCount,
                                               Cardinal FAT2ErrorsCount) {
  // The common fields and the layout come from the partition, whereas the two error counts are
  // supplied by the caller.
  InitializeFromPartition(Prt);
  FSectorsPerCluster = Prt.SectPerClust();
  FSecondCluster = Prt.SecondClust();
  FFAT1ErrorsCount = FAT1ErrorsCount;
  FFAT2ErrorsCount = FAT2ErrorsCount;
  FFirstFat = Prt.FirstFat();
  FSecondFat = Prt.SecondFat();
  FFatSize = Prt.FatSize();
  FTotalClusters = Prt.TotalClusters();
  FBoot = Prt.Boot();
  FFoldersWeight = Prt.FoldersWeight();
  FFilesWeight = Prt.FilesWeight();
}

std::string TSR_FATVolume::GetFileSystemStr() const {
  // The FAT 32 bit is tested first and wins: flags of 0x300 give "FAT 32". With neither bit set
  // the volume counts as FAT 12.
  if (FFlags & FAT_VOLUME_FAT32) return "FAT 32";
  if (FFlags & FAT_VOLUME_FAT16) return "FAT 16";
  return "FAT 12";
}

// Covers the three further sectors this class stores. FFatSize is absent because it is written as
// a plain 32-bit integer in either layout.
bool TSR_FATVolume::NeedsWideLayout() const {
  return TSR_Volume::NeedsWideLayout() || !FitsIn<Cardinal>(FFirstFat) || !FitsIn<Cardinal>(FSecondFat) ||
         !FitsIn<Cardinal>(FSecondCluster);
}

void TSR_FATVolume::SaveToStream(TStream& Stream) const {
  TSR_Volume::SaveToStream(Stream);
  WriteSector(Stream, FFirstFat);
  WriteSector(Stream, FSecondFat);
  for (Cardinal V : {FFatSize, FFAT1ErrorsCount, FFAT2ErrorsCount, FSectorsPerCluster}) StreamWriteInteger(Stream, V);
  // The second cluster's sector sits between two groups of 32-bit fields. LoadFromStream reads it
  // at the same place, so it cannot be moved next to the other sectors.
  WriteSector(Stream, FSecondCluster);
  for (Cardinal V : {FTotalClusters, FFoldersWeight, FFilesWeight}) StreamWriteInteger(Stream, V);
  StreamWrite_FATBootRecord(Stream, FBoot);
}

void TSR_FATVolume::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  // Spans the base loader's bracket, so that the FAT fields read after it still belong to the same
  // change.
  TVolumeChanging Bracket(*this);
  TSR_Volume::LoadFromStream(Stream, OnGetVersion);
  FFirstFat = ReadSector(Stream);
  FSecondFat = ReadSector(Stream);
  for (Cardinal* V : {&FFatSize, &FFAT1ErrorsCount, &FFAT2ErrorsCount, &FSectorsPerCluster})
    *V = Cardinal(StreamReadInteger(Stream));
  FSecondCluster = ReadSector(Stream);
  for (Cardinal* V : {&FTotalClusters, &FFoldersWeight, &FFilesWeight}) *V = Cardinal(StreamReadInteger(Stream));
  FBoot = StreamRead_FATBootRecord(Stream);
}

void TSR_FATVolume::WriteReport(TStaticReport& Report) const {
  Report.WriteLn("<FATVolume>");
  Report.WriteLn(Tag("SecondCluster", FSecondCluster));
  Report.WriteLn(Tag("SectorsPerCluster", FSectorsPerCluster));
  Report.WriteLn(Tag("TotalClusters", FTotalClusters));
  // A start sector of 0 means there is no such FAT, and its error count is dropped with it. The
  // FAT size below is written regardless.
  if (FFirstFat != 0) {
    Report.WriteLn(Tag("FirstFAT", FFirstFat));
    Report.WriteLn(Tag("FirstFATErrors", FFAT1ErrorsCount));
  }
  if (FSecondFat != 0) {
    Report.WriteLn(Tag("SecondFAT", FSecondFat));
    Report.WriteLn(Tag("SecondFATErrors", FFAT2ErrorsCount));
  }
  Report.WriteLn(Tag("FATSizeSectors", FFatSize));
  Report.WriteLn(Tag("FoldersWeight", FFoldersWeight));
  Report.WriteLn(Tag("FilesWeight", FFilesWeight));
  // The boot record element goes with the same test as the boot record property of the volume.
  if (GetHaveBootRecord()) WriteReport_FATBootRecord(Report, FBoot, (FFlags & FAT_VOLUME_FAT32) != 0);
  TSR_Volume::WriteReport(Report);
  Report.WriteLn("</FATVolume>");
}

}  // namespace kw
