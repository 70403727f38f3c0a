// Found HFS files, folders and volumes: forks as packed run lists, the two streams of a file, the payloads
// and the volume's report.
#include "engine/hfs/files/KWHFSFiles.h"

#include <algorithm>
#include <new>

#include "engine/foundation/KWStreams64.h"
#include "engine/hfs/files/KWHFSFilesProcessing.h"

namespace kw {

// Holds the HFS and HFS+ files, folders and volumes of the files tree, and turns them into
// readable streams, saved data and a report. Nodes are filled either from catalog records and a
// partition or by loading, and keep raw HFS seconds and packed run lists that are converted only
// when asked for. Dates, and the sectors of a file's streams, depend on the HFS volume at the root
// of the tree. Each save has a load that must read the same fields in the same order and widths,
// and the static class chosen at saving tells whether sectors take 32 or 64 bits. The two pools
// exist only between the first registration and the last unregistration.
TClassStorage* HFSFilesStg = nullptr;
TClassStorage* HFSFoldersStg = nullptr;

// Version 1 is the one whose stored record has the finderExFlags word; LoadFromStream fills in
// HFS_EX_FLAGS_INVALID for anything older.
const TStaticClass TSL_HFSFile::Class = {"TSL_HFSFile", CLSCD_HFSFile, 1, "HFS(+) File", &TSL_File::Class,
                                         &CreateStaticObject<TSL_HFSFile>};
const TStaticClass TST_HFSFolder::Class = {"TST_HFSFolder", CLSCD_HFSFolder, 1, "HFS(+) Folder", &TST_Folder::Class,
                                           &CreateStaticObject<TST_HFSFolder>};
namespace {
// The load flag has to be on the node before LoadFromStream runs, because the stored sector comes
// first and nothing in the stream tells its width. The factory is the one place that knows the
// class that was stored.
template <class T>
TStaticLeaf* CreateWideHFSNode(TStaticTree* Owner) {
  auto* n = new T(Owner);
  n->SetLoadWide();
  return n;
}
}  // namespace
// Shares the name of the normal class and derives from it, so only the id differs. GetStaticClass
// picks it when the sector needs more than 32 bits; other files keep the normal id and layout.
const TStaticClass TSL_HFSFile::WideClass = {"TSL_HFSFile", CLSCD_HFSFileWide, 0, "HFS(+) File", &TSL_HFSFile::Class,
                                             &CreateWideHFSNode<TSL_HFSFile>};
const TStaticClass TST_HFSFolder::WideClass = {"TST_HFSFolder", CLSCD_HFSFolderWide, 0, "HFS(+) Folder",
                                               &TST_HFSFolder::Class, &CreateWideHFSNode<TST_HFSFolder>};
const TStaticClass TSR_HFSVolume::Class = {"TSR_HFSVolume", CLSCD_HFSVolume, TSR_Volume::Class.Version,
                                           "HFS(+) Volume", &TSR_Volume::Class, &CreateStaticObject<TSR_HFSVolume>};
namespace {
TStaticLeaf* CreateWideHFSVolume(TStaticTree* Owner) {
  auto* v = new TSR_HFSVolume(Owner);
  // Plays the part of the load flag of files and folders: the volume's sectors are then read in
  // the width of the wide layout.
  v->SetLoadWide(true);
  return v;
}
}  // namespace
const TStaticClass TSR_HFSVolume::WideClass = {"TSR_HFSVolume", CLSCD_HFSVolumeWide, 0, "HFS(+) Volume",
                                               &TSR_HFSVolume::Class, &CreateWideHFSVolume};

namespace {

const char16_t kResourceStreamName[] = u"AFP_Resource";

void AssignPooledName(char16_t*& Target, const std::u16string& Name) {
  // The qualification is needed: inside this namespace the two-argument function hides the
  // three-argument one of kw.
  kw::AssignPooledName(Target, Name.data(), Name.size());
}

// An empty name is kept as a null pointer, from which a string must not be built directly.
std::u16string PooledName(const char16_t* Name) { return Name ? std::u16string(Name) : std::u16string(); }

// Classic HFS keeps local time, HFS+ UTC; the node's volume tells which.
TDateTime HFSTime(Cardinal Seconds, const TSR_Volume* Volume) {
  // Zero means that no date was recorded. Without this test it would be shown as the start of the
  // HFS calendar in 1904.
  if (Seconds == 0) return 0;
  const TDateTime t = HFSDateToDateTime(Seconds);
  const auto* v = dynamic_cast<const TSR_HFSVolume*>(Volume);
  // A node with no volume, or under one that is not HFS, has v null and is treated like HFS+, so
  // its time is converted from UTC.
  if (v && v->FSType() == ptHFS) return t;
  return LocalTimeFromUTCTime(t);
}

// Runs of unknown blocks become sparse runs; Sparse tells whether there were any.
TRunList SparseRuns(const TRunList& Runs, bool& Sparse) {
  TRunList r = Runs;
  Sparse = false;
  for (auto& run : r)
    if (run.LCN == BAD_LCN) {
      // Only the position changes. The run stays in the list, so the runs after it keep their
      // place in the fork.
      run.LCN = 0;
      Sparse = true;
    }
  return r;
}

// The high word is widened before the shift, since a shift by 32 would overflow an int. Lo 0 with
// Hi 1 gives 4294967296.
Int64 Size48(Cardinal Lo, Word Hi) { return Int64(Lo) | (Int64(Hi) << 32); }

void SetSize48(Int64 Size, Cardinal& Lo, Word& Hi) {
  // Negative sizes become 0 and sizes past 48 bits become the largest 48-bit value, instead of
  // losing their top bits. A fork of 5368709120 bytes, 0x140000000, is split into Lo 0x40000000
  // and Hi 1.
  const UInt64 s = Size < 0 ? 0 : std::min<UInt64>(UInt64(Size), 0xFFFFFFFFFFFFull);
  Lo = Cardinal(s);
  Hi = Word(s >> 32);
}

std::string Tag(const char* Name, const std::string& Value) {
  return std::string("<") + Name + ">" + Value + "</" + Name + ">";
}

}  // namespace

// ---- TSL_HFSFile --------------------------------------------------------------------------------------

void* TSL_HFSFile::operator new(std::size_t Size) { return PoolNew(HFSFilesStg, Size, sizeof(TSL_HFSFile)); }
// Gets the same pair of sizes as operator new. As the destructor is virtual, Size is that of the
// object's real class, even when it is deleted through a base pointer.
void TSL_HFSFile::operator delete(void* P, std::size_t Size) { PoolDelete(HFSFilesStg, P, Size, sizeof(TSL_HFSFile)); }
// FData holds the name as a raw pointer, so it must be released here. A name pointer taken through
// Data() is no longer valid after this.
TSL_HFSFile::~TSL_HFSFile() { FreePooledName(FData.Name); }

void TSL_HFSFile::SetName(const std::u16string& Name) { AssignPooledName(FData.Name, Name); }
std::u16string TSL_HFSFile::GetName() const { return PooledName(FData.Name); }

// The conversion is done at each call and not at loading, so the result follows the volume the
// node is found under at that moment.
TDateTime TSL_HFSFile::Time(Cardinal Seconds) const { return HFSTime(Seconds, FindVolume()); }
TDateTime TSL_HFSFile::GetATime() const { return Time(FData.AccessDate); }
TDateTime TSL_HFSFile::GetCTime() const { return Time(FData.CreateDate); }
TDateTime TSL_HFSFile::GetMTime() const { return Time(FData.ContentModDate); }
TDateTime TSL_HFSFile::GetBackupDate() const { return Time(FData.BackupDate); }
Int64 TSL_HFSFile::DataForkSize() const { return Size48(FData.DataForkSizeLo, FData.DataForkSizeHi); }
Int64 TSL_HFSFile::ResForkSize() const { return Size48(FData.ResForkSizeLo, FData.ResForkSizeHi); }

void TSL_HFSFile::InternalSetSelected(bool Value) {
  FData.Flags = Value ? FData.Flags | HFS_FILE_SELECTED : FData.Flags & ~HFS_FILE_SELECTED;
}

void TSL_HFSFile::InitializeFromTempFileRecord(const THFSFileRecord& FR) {
  FData.SetSector(FR.fSector);
  // The record's flags come first and as a whole. The fork bits among them are then corrected
  // below from the forks themselves, so this assignment must not move down.
  FData.Flags = FR.fFlags;
  SetName(PooledName(FR.fKeyName));
  FData.ParentID = FR.fParentID;
  FData.FileID = FR.fFileID;
  FData.CreateDate = FR.fCreateDate;
  FData.ContentModDate = FR.fContentModDate;
  FData.AccessDate = FR.fAccessDate;
  FData.BackupDate = FR.fBackupDate;
  FData.fileType = FR.ffileType;
  FData.fileCreator = FR.ffileCreator;
  FData.finderFlags = FR.ffinderFlags;
  FData.finderExFlags = FR.ffinderExFlags;
  FData.BSDFileMode = FR.fBSDFileMode;
  FData.BSDExtraUnion = FR.fBSDExtraUnion;
  bool sparse = false;
  FData.DataForkRL.Assign(SparseRuns(FR.fDataFork.RunList, sparse));
  // Sets or clears the bit by what the runs showed, so a bit carried over from the record cannot
  // contradict the run list.
  FData.Flags = sparse ? FData.Flags | HFS_FILE_DATA_SPARSE : FData.Flags & ~HFS_FILE_DATA_SPARSE;
  SetSize48(FR.fDataFork.Size, FData.DataForkSizeLo, FData.DataForkSizeHi);
  // A resource fork with no size counts as absent. Clearing the bit makes GetStreamsRealCount
  // answer 1, and emptying the runs and size removes what an earlier initialization may have left.
  if (FR.fResFork.Size <= 0) {
    FData.Flags &= ~(HFS_FILE_HAS_RES_FORK | HFS_FILE_RES_SPARSE);
    FData.ResForkRL.Assign(TRunList{});
    SetSize48(0, FData.ResForkSizeLo, FData.ResForkSizeHi);
  } else {
    // The variable still holds the answer for the data fork, but SparseRuns resets it before
    // looking at these runs.
    FData.ResForkRL.Assign(SparseRuns(FR.fResFork.RunList, sparse));
    FData.Flags |= HFS_FILE_HAS_RES_FORK;
    FData.Flags = sparse ? FData.Flags | HFS_FILE_RES_SPARSE : FData.Flags & ~HFS_FILE_RES_SPARSE;
    SetSize48(FR.fResFork.Size, FData.ResForkSizeLo, FData.ResForkSizeHi);
  }
}

std::u16string TSL_HFSFile::GetRealDataStreamName(Integer StreamIndex) const {
  // The data fork has no stream name of its own, whether asked for as 0 or as -1; only the
  // resource fork has one.
  return StreamIndex == 1 ? std::u16string(kResourceStreamName) : std::u16string();
}

std::u16string TSL_HFSFile::GetDataStreamName(Integer StreamIndex) const {
  const std::u16string s = GetRealDataStreamName(StreamIndex);
  // For a file named "Notes", stream 0 is "Notes" and stream 1 is "Notes:AFP_Resource".
  return s.empty() ? GetName() : GetName() + u":" + s;
}

Int64 TSL_HFSFile::GetRealDataStreamSize(Integer StreamIndex) const {
  if (StreamIndex == -1 || StreamIndex == 0) return DataForkSize();
  // The flag for the resource fork is not tested: a file initialized without that fork has a
  // stored size of 0.
  if (StreamIndex == 1) return ResForkSize();
  return 0;
}

std::unique_ptr<TKWFileStream> TSL_HFSFile::GetDataStream(Integer StreamIndex, TStream64* DiskStream,
                                                          bool OwnDiskStream, Cardinal _ZC, Cardinal _SPC,
                                                          Cardinal _BPS) const {
  return GetRealDataStream(StreamIndex, DiskStream, OwnDiskStream, _ZC, _SPC, _BPS);
}

std::unique_ptr<TKWFileStream> TSL_HFSFile::GetRealDataStream(Integer StreamIndex, TStream64* DiskStream,
                                                              bool OwnDiskStream, Cardinal _ZC, Cardinal _SPC,
                                                              Cardinal _BPS) const {
  // The volume's own data area, which may lie past 2^32; the caller's 32-bit one only without a volume.
  TSector zc = _ZC;
  Cardinal spc = _SPC;
  // Start and cluster size are replaced together, because a cluster number has meaning only with
  // both values of the same volume.
  if (const auto* v = FOwner ? dynamic_cast<const TSR_HFSVolume*>(FOwner->Root()) : nullptr) {
    zc = v->ZeroLCN();
    spc = v->SectorsPerCluster();
  }
  const TFATRunListPack* pack = nullptr;
  Int64 size = 0;
  std::u16string name = GetName();
  // An empty data fork selects no run list and so goes on to the empty stream at the end.
  if ((StreamIndex == -1 || StreamIndex == 0) && DataForkSize() > 0) {
    pack = &FData.DataForkRL;
    size = DataForkSize();
  } else if (StreamIndex == 1 && (FData.Flags & HFS_FILE_HAS_RES_FORK)) {
    // The resource fork is chosen by its flag and not by its size, which
    // InitializeFromTempFileRecord keeps in step.
    pack = &FData.ResForkRL;
    size = ResForkSize();
    name += u":";
    name += kResourceStreamName;
  }
  if (pack) {
    TRunList runs;
    bool sparse = false;
    pack->Decode(runs, sparse);
    // The sparse answer of Decode, not the flag bits of the file, decides how cluster 0 is read:
    // as a hole if the list is sparse, otherwise as real blocks. A cluster size of 0 is raised to
    // 1 so that the stream never gets an empty cluster.
    return std::make_unique<TKWRunListFileStream>(name, GetCTime(), GetMTime(), GetATime(), DiskStream, OwnDiskStream,
                                                  zc, std::max<Cardinal>(spc, 1), runs,
                                                  sparse ? TRunListHoles::AtClusterZero : TRunListHoles::None, size,
                                                  _BPS);
  }
  // Reached for an empty data fork, a missing resource fork or an unknown index. The caller still
  // gets a stream object, and DiskStream is passed on with its ownership just as in the other
  // return; returning null here would leave an owned disk stream with nobody to free it.
  return std::make_unique<TKWResidentFileStream>(GetName(), GetCTime(), GetMTime(), GetATime(), DiskStream,
                                                 OwnDiskStream, 0, 0, 0, _BPS);
}

void TSL_HFSFile::GetRealDataStreamInfo(Integer StreamIndex, TStreamInfo& Info) const {
  // Cleared before the index is examined, so an unknown index leaves an empty description and not
  // the caller's old values.
  Info = TStreamInfo();
  const TFATRunListPack* pack = nullptr;
  if (StreamIndex == -1 || StreamIndex == 0) pack = &FData.DataForkRL;
  else if (StreamIndex == 1) pack = &FData.ResForkRL;
  if (!pack) return;
  bool sparse = false;
  Info.Name = GetRealDataStreamName(StreamIndex);
  // Unknown blocks appear here as runs at cluster 0, as SparseRuns left them. A caller must look
  // at sfSparse before taking such a run for real blocks.
  pack->Decode(Info.RunList, sparse);
  Info.Flags = sparse ? TStreamFlags(sfSparse) : TStreamFlags(0);
  Info.RealSize = GetRealDataStreamSize(StreamIndex);
}

// A sector below 2^32 keeps its 32-bit field; the wide class holds it in 64 bits.
static void WriteNodeSector(TStream& Stream, TSector Sector) {
  // The width follows the value alone and is not marked in the stream, so this limit must stay the
  // same as the one in GetStaticClass. Sector 0xFFFFFFFF takes 4 bytes under the normal class,
  // 0x100000000 takes 8 under the wide one.
  if (FitsIn<Cardinal>(Sector)) StreamWriteInteger(Stream, static_cast<Cardinal>(Sector));
  else StreamWriteInt64(Stream, static_cast<Int64>(Sector));
}
static TSector ReadNodeSector(TStream& Stream, Cardinal Flags) {
  // Flags must be those of the node as its factory left them, not yet the stored ones.
  if (Flags & FILES_NODE_LOAD_WIDE) return static_cast<TSector>(StreamReadInt64(Stream));
  return Cardinal(StreamReadInteger(Stream));
}

void TSL_HFSFile::SaveToStream(TStream& Stream) const {
  WriteNodeSector(Stream, FData.Sector());
  StreamWriteInteger(Stream, FData.Flags);
  StreamWriteWideChar(Stream, FData.Name);
  for (Cardinal v : {FData.ParentID, FData.FileID, FData.CreateDate, FData.ContentModDate, FData.AccessDate,
                     FData.BackupDate})
    StreamWriteInteger(Stream, v);
  // The packed form is written as it is, without decoding, and is assigned back unchanged by the
  // load.
  StreamWriteERunList(Stream, FData.DataForkRL.Encoded());
  StreamWriteERunList(Stream, FData.ResForkRL.Encoded());
  // Sizes are stored as full 64-bit numbers although memory holds them in 48 bits; the split into
  // Lo and Hi is not part of the stored layout.
  StreamWriteInt64(Stream, DataForkSize());
  StreamWriteInt64(Stream, ResForkSize());
  StreamWriteInteger(Stream, FData.fileType);
  StreamWriteInteger(Stream, FData.fileCreator);
  StreamWriteWord(Stream, FData.finderFlags);
  StreamWriteWord(Stream, FData.finderExFlags);
  // A Word in memory but four bytes in the stream. The load reads four bytes and narrows them, and
  // reading a Word there would shift the field after it.
  StreamWriteInteger(Stream, Cardinal(FData.BSDFileMode));
  StreamWriteInteger(Stream, FData.BSDExtraUnion);
}

void TSL_HFSFile::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  // The version is asked for the normal class even when the node is wide. The wide class has its
  // own version number 0, and going by that would skip the finderExFlags word and misread
  // everything after it.
  const Word version = OnGetVersion ? OnGetVersion(Class) : Class.Version;
  // Must come before the next statement, which replaces the flags and with them the load flag set
  // by the factory.
  FData.SetSector(ReadNodeSector(Stream, FData.Flags));
  FData.Flags = Cardinal(StreamReadInteger(Stream));
  SetName(StreamReadWideString(Stream));
  for (Cardinal* f : {&FData.ParentID, &FData.FileID, &FData.CreateDate, &FData.ContentModDate, &FData.AccessDate,
                      &FData.BackupDate})
    *f = Cardinal(StreamReadInteger(Stream));
  FData.DataForkRL.Assign(StreamReadERunList(Stream));
  FData.ResForkRL.Assign(StreamReadERunList(Stream));
  // Goes through the same limits as a fresh record: a negative stored size becomes 0.
  SetSize48(StreamReadInt64(Stream), FData.DataForkSizeLo, FData.DataForkSizeHi);
  SetSize48(StreamReadInt64(Stream), FData.ResForkSizeLo, FData.ResForkSizeHi);
  FData.fileType = Cardinal(StreamReadInteger(Stream));
  FData.fileCreator = Cardinal(StreamReadInteger(Stream));
  FData.finderFlags = StreamReadWord(Stream);
  // Nothing may be read for version 0, as its records have no such word; the value set instead
  // marks the flags as not valid.
  FData.finderExFlags = version >= 1 ? StreamReadWord(Stream) : HFS_EX_FLAGS_INVALID;
  FData.BSDFileMode = Word(StreamReadInteger(Stream));
  FData.BSDExtraUnion = Cardinal(StreamReadInteger(Stream));
}

// ---- TST_HFSFolder ------------------------------------------------------------------------------------

void* TST_HFSFolder::operator new(std::size_t Size) { return PoolNew(HFSFoldersStg, Size, sizeof(TST_HFSFolder)); }
void TST_HFSFolder::operator delete(void* P, std::size_t Size) {
  PoolDelete(HFSFoldersStg, P, Size, sizeof(TST_HFSFolder));
}
TST_HFSFolder::~TST_HFSFolder() { FreePooledName(FData.Name); }

void TST_HFSFolder::SetName(const std::u16string& Name) { AssignPooledName(FData.Name, Name); }
std::u16string TST_HFSFolder::GetName() const { return PooledName(FData.Name); }
TDateTime TST_HFSFolder::Time(Cardinal Seconds) const { return HFSTime(Seconds, Volume()); }
TDateTime TST_HFSFolder::GetATime() const { return Time(FData.AccessDate); }
TDateTime TST_HFSFolder::GetCTime() const { return Time(FData.CreateDate); }
TDateTime TST_HFSFolder::GetMTime() const { return Time(FData.ContentModDate); }
TDateTime TST_HFSFolder::GetBackupDate() const { return Time(FData.BackupDate); }

Cardinal TST_HFSFolder::GetCluster() const {
  const auto* v = dynamic_cast<const TSR_HFSVolume*>(FRoot);
  // Unlike the dates, which can do without a volume, a cluster number cannot be worked out without
  // its geometry, so this throws.
  if (!v) throw EInvalidCast();
  // The sectors are unsigned, so one before the data area would wrap round to a huge cluster in
  // the subtraction, and a cluster size of 0 would divide by zero. Both give 0.
  if (FData.Sector < v->ZeroLCN() || v->SectorsPerCluster() == 0) return 0;
  // Allocation blocks are numbered in 32 bits; a sector further on names none.
  const TSector cluster = (FData.Sector - v->ZeroLCN()) / v->SectorsPerCluster();
  // With ZeroLCN 1000 and 8 sectors per cluster, sector 1020 is 20 sectors in and gives cluster 2.
  // The result 0 stands both for the first cluster and for no cluster, so a caller cannot tell
  // them apart by it.
  return FitsIn<Cardinal>(cluster) ? Cardinal(cluster) : 0;
}

void TST_HFSFolder::InitializeFromTempFolderRecord(const THFSDirRecord& DR) {
  FData.Sector = DR.dSector;
  // The mark bit is dropped here, so it reaches neither the node's flags nor the saved data; the
  // other bits are kept.
  FData.Flags = DR.dFlags & ~HFS_DIR_MARK;
  SetName(PooledName(DR.dKeyName));
  FData.ParentID = DR.dParentID;
  FData.DirID = DR.dDirID;
  FData.CreateDate = DR.dCreateDate;
  FData.ContentModDate = DR.dContentModDate;
  FData.AccessDate = DR.dAccessDate;
  FData.BackupDate = DR.dBackupDate;
  FData.finderFlags = DR.dfinderFlags;
  FData.finderExFlags = DR.dfinderExFlags;
  FData.BSDFileMode = DR.dBSDFileMode;
  FData.BSDExtraUnion = DR.dBSDExtraUnion;
}

void TST_HFSFolder::SaveToStream(TStream& Stream) const {
  SaveCounters(Stream);
  // The folder keeps its sector in 64 bits in memory, but it is stored by the same rule as a
  // file's, and GetStaticClass tests the same limit.
  WriteNodeSector(Stream, FData.Sector);
  StreamWriteInteger(Stream, FData.Flags);
  StreamWriteWideChar(Stream, FData.Name);
  for (Cardinal v : {FData.ParentID, FData.DirID, FData.CreateDate, FData.ContentModDate, FData.AccessDate,
                     FData.BackupDate})
    StreamWriteInteger(Stream, v);
  StreamWriteWord(Stream, FData.finderFlags);
  StreamWriteWord(Stream, FData.finderExFlags);
  StreamWriteInteger(Stream, Cardinal(FData.BSDFileMode));
  StreamWriteInteger(Stream, FData.BSDExtraUnion);
}

void TST_HFSFolder::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TST_Folder::LoadFromStream(Stream, OnGetVersion);
  const Word version = OnGetVersion ? OnGetVersion(Class) : Class.Version;
  LoadCounters(Stream);
  // Depends on the load flag still being in FData.Flags, so it has to stay ahead of reading the
  // stored flags.
  FData.Sector = ReadNodeSector(Stream, FData.Flags);
  FData.Flags = Cardinal(StreamReadInteger(Stream));
  SetName(StreamReadWideString(Stream));
  for (Cardinal* f : {&FData.ParentID, &FData.DirID, &FData.CreateDate, &FData.ContentModDate, &FData.AccessDate,
                      &FData.BackupDate})
    *f = Cardinal(StreamReadInteger(Stream));
  FData.finderFlags = StreamReadWord(Stream);
  // As with files, the class version decides whether the word is in the stream at all.
  FData.finderExFlags = version >= 1 ? StreamReadWord(Stream) : HFS_EX_FLAGS_INVALID;
  FData.BSDFileMode = Word(StreamReadInteger(Stream));
  FData.BSDExtraUnion = Cardinal(StreamReadInteger(Stream));
  SetStoredCounters(std::move(FCounters));
}

// ---- TSR_HFSVolume ------------------------------------------------------------------------------------

void TSR_HFSVolume::InitializeFromHFSPartition(const TSR_HFSPartition& Prt) {
  InitializeFromPartition(Prt);
  // The values are copied into members held by value, so the geometry and structures kept here do
  // not refer back to the partition.
  FFilesFromBTreeOnly = Prt.TakeFilesFromBTreeOnly();
  FZeroLCN = Prt.ZeroLCN();
  FTotalClusters = Prt.TotalClusters();
  FFilesMatch = Prt.FilesMatch();
  FSPC = Prt.SectorsPerCluster();
  FCreationDate = Prt.CreationDate();
  FJournalCount = Prt.JournalMatch();
  FBtreeCount = Prt.BTreeMatch();
  FPartitionRecord = Prt.PartitionRecord();
  FLastMDB = Prt.LastMDB();
  FFirstMDB = Prt.FirstMDB();
  FWrapperMDB = Prt.WrapperMDB();
  FFSType = Prt.FSType();
  FLastVH = Prt.LastVH();
  FFirstVH = Prt.FirstVH();
  FMaxFileLCN = Prt.MaxFileLCN();
  FMinVolumeSize = Prt.MinVolumeSize();
  FVolumeSize_PrtTab = Prt.VolumeSize_PrtTab();
  FVolumeSize_WrapperMDB = Prt.VolumeSize_WrapperMDB();
  FVolumeSize_Boot = Prt.VolumeSize_Boot();
}

bool TSR_HFSVolume::NeedsWideLayout() const {
  // One sector past 32 bits makes the whole volume wide: a FVolumeSize_Boot of 5000000000 is
  // enough, the limit being 4294967295. A new sector field must be added here as well as to the
  // save and the load, or a large value would not choose the wide class.
  for (TSector s : {FZeroLCN, FMinVolumeSize, FVolumeSize_PrtTab, FVolumeSize_WrapperMDB, FVolumeSize_Boot})
    if (!FitsIn<Cardinal>(s)) return true;
  return TSR_Volume::NeedsWideLayout();
}

void TSR_HFSVolume::SaveToStream(TStream& Stream) const {
  TSR_Volume::SaveToStream(Stream);
  StreamWriteBoolean(Stream, FFilesFromBTreeOnly);
  // Sector fields go through WriteSector, whose width depends on the layout; counts and cluster
  // numbers are always stored in 32 bits.
  WriteSector(Stream, FZeroLCN);
  for (Cardinal v : {FTotalClusters, FFilesMatch, FSPC, FCreationDate}) StreamWriteInteger(Stream, v);
  StreamWriteInteger(Stream, FJournalCount);
  StreamWriteInteger(Stream, FBtreeCount);
  StreamWriteInteger(Stream, FMaxFileLCN);
  for (TSector v : {FMinVolumeSize, FVolumeSize_PrtTab, FVolumeSize_WrapperMDB, FVolumeSize_Boot})
    WriteSector(Stream, v);
  StreamWrite_ApplePartition(Stream, FPartitionRecord);
  StreamWrite_MDB(Stream, FLastMDB);
  StreamWrite_MDB(Stream, FFirstMDB);
  StreamWrite_MDB(Stream, FWrapperMDB);
  // The headers are written first, then last, the opposite of the MDB records above. The load
  // follows the same order, and swapping either side alone would exchange the two copies.
  StreamWrite_VH(Stream, FFirstVH);
  StreamWrite_VH(Stream, FLastVH);
  StreamWriteByte(Stream, FFSType);
}

void TSR_HFSVolume::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSR_Volume::LoadFromStream(Stream, OnGetVersion);
  FFilesFromBTreeOnly = StreamReadBoolean(Stream);
  FZeroLCN = ReadSector(Stream);
  for (Cardinal* f : {&FTotalClusters, &FFilesMatch, &FSPC, &FCreationDate}) *f = Cardinal(StreamReadInteger(Stream));
  FJournalCount = StreamReadInteger(Stream);
  FBtreeCount = StreamReadInteger(Stream);
  FMaxFileLCN = Cardinal(StreamReadInteger(Stream));
  for (TSector* f : {&FMinVolumeSize, &FVolumeSize_PrtTab, &FVolumeSize_WrapperMDB, &FVolumeSize_Boot})
    *f = ReadSector(Stream);
  StreamRead_ApplePartition(Stream, FPartitionRecord);
  StreamRead_MDB(Stream, FLastMDB);
  StreamRead_MDB(Stream, FFirstMDB);
  StreamRead_MDB(Stream, FWrapperMDB);
  StreamRead_VH(Stream, FFirstVH);
  StreamRead_VH(Stream, FLastVH);
  const Byte t = StreamReadByte(Stream);
  // Checked before the cast, so that FFSType only gets a declared value. Otherwise GetFSTypeStr
  // would show an unknown number as HFS+.
  if (t > ptHFSPlus) throw EStreamError("Read Error");
  FFSType = THFSPartitionType(t);
}

void TSR_HFSVolume::WriteReport(TStaticReport& Report) const {
  Report.WriteLn("<HFSVolume>");
  Report.WriteLn(Tag("FSType", GetFSTypeStr()));
  Report.WriteLn(Tag("ZeroLCN", std::to_string(FZeroLCN)));
  Report.WriteLn(Tag("SectorsPerCluster", std::to_string(FSPC)));
  Report.WriteLn(Tag("TotalClusters", std::to_string(FTotalClusters)));
  Report.WriteLn(Tag("FilesFromBTReeOnly", FFilesFromBTreeOnly ? "true" : "false"));
  Report.WriteLn(Tag("FilesMatch", std::to_string(FFilesMatch)));
  // The stored seconds are formatted directly and do not go through HFSTime. The suffix is fixed,
  // as HFS dates count whole seconds.
  Report.WriteLn(Tag("CreationDate", HFSDateToReportStr(FCreationDate) + ":000"));
  Report.WriteLn(Tag("JournalCount", std::to_string(FJournalCount)));
  Report.WriteLn(Tag("BtreeCount", std::to_string(FBtreeCount)));
  Report.WriteLn(Tag("MaxFileLCN", std::to_string(FMaxFileLCN)));
  Report.WriteLn(Tag("MinVolumeSize", std::to_string(FMinVolumeSize)));
  Report.WriteLn(Tag("VolumeSize_PrtTab", std::to_string(FVolumeSize_PrtTab)));
  Report.WriteLn(Tag("VolumeSize_WrapperMDB", std::to_string(FVolumeSize_WrapperMDB)));
  Report.WriteLn(Tag("VolumeSize_Boot", std::to_string(FVolumeSize_Boot)));
  // Structures that were not found valid still have members here, so the valid items of the
  // volume's flags decide which of them are reported.
  const THFSPrtValidItems items = GetValidItems();
  if (HasValidItem(items, viPrtRecord)) WriteReport_ApplePartition(Report, FPartitionRecord);
  if (HasValidItem(items, viWrapperMDB)) WriteReport_HFSMDB(Report, FWrapperMDB);
  if (HasValidItem(items, viFirstMDB)) WriteReport_HFSMDB(Report, FFirstMDB);
  if (HasValidItem(items, viLastMDB)) WriteReport_HFSMDB(Report, FLastMDB);
  if (HasValidItem(items, viFirstVH)) WriteReport_HFSPlusVolumeHeader(Report, FFirstVH);
  if (HasValidItem(items, viLastVH)) WriteReport_HFSPlusVolumeHeader(Report, FLastVH);
  // Written before the closing tag, so the general part of the volume's report lies inside the
  // HFSVolume element.
  TSR_Volume::WriteReport(Report);
  Report.WriteLn("</HFSVolume>");
}

// ---- Registration -------------------------------------------------------------------------------------

namespace {
int RegisterCount = 0;
}

void RegisterKWHFSFiles() {
  // Only the first call registers and creates the pools; later ones just raise the count and each
  // need their own UnregisterKWHFSFiles.
  if (RegisterCount++ > 0) return;
  RegisterStaticClass(TSL_HFSFile::Class);
  RegisterStaticClass(TSL_HFSFile::WideClass);
  RegisterStaticClass(TST_HFSFolder::Class);
  RegisterStaticClass(TST_HFSFolder::WideClass);
  RegisterStaticClass(TSR_HFSVolume::Class);
  RegisterStaticClass(TSR_HFSVolume::WideClass);
  HFSFilesStg = new TClassStorage(sizeof(TSL_HFSFile));
  HFSFoldersStg = new TClassStorage(sizeof(TST_HFSFolder));
}

void UnregisterKWHFSFiles() {
  // A call without a matching registration is ignored and the count does not go below zero. Only
  // the call that brings it to zero goes on.
  if (RegisterCount == 0 || --RegisterCount > 0) return;
  // The reverse of the registration order, so each wide class goes before the class it derives
  // from.
  UnregisterStaticClass(TSR_HFSVolume::WideClass);
  UnregisterStaticClass(TSR_HFSVolume::Class);
  UnregisterStaticClass(TST_HFSFolder::WideClass);
  UnregisterStaticClass(TST_HFSFolder::Class);
  UnregisterStaticClass(TSL_HFSFile::WideClass);
  UnregisterStaticClass(TSL_HFSFile::Class);
  // File and folder nodes must be destroyed before this, because their operator delete works
  // through these pools.
  delete HFSFilesStg;
  delete HFSFoldersStg;
  HFSFilesStg = HFSFoldersStg = nullptr;
}

}  // namespace kw
