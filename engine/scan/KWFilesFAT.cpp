// Found FAT files and folders: the reader initialisers, opening a file's data, and the payloads.
#include "engine/scan/KWFiles.h"

namespace kw {

namespace {

// Fills the FAT file and folder nodes, either from parsed directory data or from a saved stream,
// and turns a file node back into readable data. A folder copies its own fields from a
// TFATFolderReader and creates a child file for each descriptor it gets. A file keeps its clusters
// as an encoded run list, which is decoded when its data stream or stream info is requested. Dates
// and times stay raw FAT words until a getter converts them. Names are owned zero-terminated
// arrays, and an empty name is held as null.
void AssignOwnName(std::unique_ptr<char16_t[]>& Target, const std::u16string& Name) {
  if (Name.empty()) {
    Target.reset();
    return;
  }
  std::unique_ptr<char16_t[]> N(new char16_t[Name.size() + 1]);
  std::char_traits<char16_t>::copy(N.get(), Name.data(), Name.size());
  N[Name.size()] = 0;
  Target = std::move(N);
}

// Reads up to the first zero, so a name with a zero inside comes back shortened.
std::u16string OwnName(const std::unique_ptr<char16_t[]>& Name) {
  return Name ? std::u16string(Name.get()) : std::u16string();
}

// Two zero words mean that no time was recorded and give 0 without a conversion, since month 0 and
// day 0 form no calendar date. If only one of the words is zero, the pair still goes to the
// converter.
TDateTime WordsTime(Word Date, Word Time) { return (Date | Time) ? FATDateTimeToDateTime(Date, Time) : 0; }

}  // namespace

// ---- TSL_FATFile ----------------------------------------------------------------------------------

void TSL_FATFile::SetTimes(Word MTime, Word MDate, Word CTime, Word CDate, Word ADate) {
  // In each pair the time comes before the date. All five are Words, so swapped arguments would
  // compile without a warning.
  FData.MTime = MTime, FData.MDate = MDate, FData.CTime = CTime, FData.CDate = CDate, FData.ADate = ADate;
}

void TSL_FATFile::InitializeFromFATFileDescriptor(const TFATFileDescriptor& D) {
  SetName(D.Name);
  // Replaces the whole flags word, so a selection made earlier is lost unless Attr itself carries
  // that bit.
  FData.Flags = D.Attr;
  SetTimes(D.MTime, D.MDate, D.CTime, D.CDate, D.ADate);
  FData.FileSize = D.Length;
  FData.RunList = NTFS_EncodeRunList(D.RunList, true);
}

void TSL_FATFile::SetName(const std::u16string& Name) { AssignOwnName(FData.Name, Name); }
std::u16string TSL_FATFile::GetName() const { return OwnName(FData.Name); }
// FAT records only a date for the last access, so the time word is passed as 0.
TDateTime TSL_FATFile::GetATime() const { return WordsTime(FData.ADate, 0); }
TDateTime TSL_FATFile::GetCTime() const { return WordsTime(FData.CDate, FData.CTime); }
TDateTime TSL_FATFile::GetMTime() const { return WordsTime(FData.MDate, FData.MTime); }

void TSL_FATFile::InternalSetSelected(bool Value) {
  // The selection shares the flags word with the file attributes, so only its own bit may change.
  // It is saved and loaded together with them.
  FData.Flags = Value ? Word(FData.Flags | FAT_FILE_SELECTED) : Word(FData.Flags & ~FAT_FILE_SELECTED);
}

std::unique_ptr<TKWFileStream> TSL_FATFile::GetDataStream(Integer StreamIndex, TStream64* DiskStream,
                                                          bool OwnDiskStream, Cardinal _ZC, Cardinal _SPC,
                                                          Cardinal _BPS) const {
  return GetRealDataStream(StreamIndex, DiskStream, OwnDiskStream, _ZC, _SPC, _BPS);
}

// The cluster layout comes from the FAT volume at the root of the tree. The stream index and the
// caller's _ZC and _SPC are ignored, and only _BPS is used. A file of size 0, or one without such
// a root, gets a resident stream with no data.
std::unique_ptr<TKWFileStream> TSL_FATFile::GetRealDataStream(Integer, TStream64* DiskStream, bool OwnDiskStream,
                                                              Cardinal, Cardinal, Cardinal _BPS) const {
  auto* V = FOwner ? dynamic_cast<TSR_FATVolume*>(FOwner->Root()) : nullptr;
  if (FData.FileSize != 0 && V) {
    const Cardinal SPC = V->SectorsPerCluster();
    // FAT numbers its data clusters from 2, so cluster 0 is placed two clusters before the data
    // area. With SecondCluster 1000 and 8 sectors per cluster, ZC is 984, and cluster 5 starts at
    // 984 + 5 * 8 = 1024.
    const Cardinal ZC = V->SecondCluster() - 2 * SPC;
    TRunList Runs;
    bool Sparse = false;
    NTFS_DecodeRunList(FData.RunList, Runs, Sparse);
    return std::make_unique<TKWRunListFileStream>(GetName(), GetCTime(), GetMTime(), GetATime(), DiskStream,
                                                  OwnDiskStream, ZC, SPC, Runs,
                                                  Sparse ? TRunListHoles::AtClusterZero : TRunListHoles::None,
                                                  Int64(FData.FileSize), _BPS);
  }
  return std::make_unique<TKWResidentFileStream>(GetName(), GetCTime(), GetMTime(), GetATime(), DiskStream,
                                                 OwnDiskStream, 0, 0, 0, _BPS);
}

void TSL_FATFile::GetRealDataStreamInfo(Integer, TStreamInfo& Info) const {
  Info = TStreamInfo();
  bool Sparse = false;
  NTFS_DecodeRunList(FData.RunList, Info.RunList, Sparse);
  Info.Flags = Sparse ? TStreamFlags(sfSparse) : TStreamFlags(0);
  // The size is the one from the directory entry. It is not derived from the run list, which
  // covers whole clusters.
  Info.RealSize = FData.FileSize;
}

void TSL_FATFile::SaveToStream(TStream& Stream) const {
  StreamWriteWideChar(Stream, FData.Name.get());
  // LoadFromStream reads the words back in exactly this order, so a change here must be repeated
  // there.
  for (Word W : {FData.Flags, FData.MTime, FData.MDate, FData.CTime, FData.CDate, FData.ADate})
    StreamWriteWord(Stream, W);
  StreamWriteInteger(Stream, FData.FileSize);
  StreamWriteERunList(Stream, FData.RunList);
}

void TSL_FATFile::LoadFromStream(TStream& Stream, const TOnGetClassVersion&) {
  SetName(StreamReadWideString(Stream));
  Word* Words[] = {&FData.Flags, &FData.MTime, &FData.MDate, &FData.CTime, &FData.CDate, &FData.ADate};
  for (Word* W : Words) *W = StreamReadWord(Stream);
  // The unsigned size travels as a signed Integer, and the cast restores it: 3000000000 is stored
  // as -1294967296 and comes back as 3000000000.
  FData.FileSize = Cardinal(StreamReadInteger(Stream));
  FData.RunList = StreamReadERunList(Stream);
}

// ---- TST_FATFolder --------------------------------------------------------------------------------

void TST_FATFolder::SetTimes(Word MTime, Word MDate, Word CTime, Word CDate, Word ADate) {
  FData.MTime = MTime, FData.MDate = MDate, FData.CTime = CTime, FData.CDate = CDate, FData.ADate = ADate;
}

void TST_FATFolder::InitializeFromFATFolderReader(const TFATFolderReader& Reader) {
  FData.Sector = Reader.Sector();
  SetName(Reader.Name());
  FData.Flags = Reader.Flags();
  SetTimes(Reader.MTime(), Reader.MDate(), Reader.CTime(), Reader.CDate(), Reader.ADate());
  // Descriptors that come back null are skipped. Each new file receives this folder as its owner.
  for (size_t i = 0, n = Reader.FileDescriptorsCount(); i < n; ++i)
    if (const TFATFileDescriptor* D = Reader.FileDescriptor(i))
      (new TSL_FATFile(this))->InitializeFromFATFileDescriptor(*D);
  // Runs after the files have been added, and only for a folder that sits directly under a volume.
  if (auto* V = dynamic_cast<TSR_Volume*>(FOwner)) V->UpdatePointers();
}

void TST_FATFolder::SetName(const std::u16string& Name) { AssignOwnName(FData.Name, Name); }
std::u16string TST_FATFolder::GetName() const { return OwnName(FData.Name); }
TDateTime TST_FATFolder::GetATime() const { return WordsTime(FData.ADate, 0); }
TDateTime TST_FATFolder::GetCTime() const { return WordsTime(FData.CDate, FData.CTime); }
TDateTime TST_FATFolder::GetMTime() const { return WordsTime(FData.MDate, FData.MTime); }

// The inverse of the cluster layout used for files: with SecondCluster 1000 and 8 sectors per
// cluster, sector 1024 gives 24 / 8 + 2 = 5. A sector before the data area, such as the fixed root
// directory of FAT12 and FAT16, gives 0, and the same test keeps the unsigned subtraction from
// wrapping. Without a FAT volume as root it throws.
Cardinal TST_FATFolder::GetCluster() const {
  auto* V = dynamic_cast<TSR_FATVolume*>(FRoot);
  if (!V) throw EInvalidCast();
  if (FData.Sector < V->SecondCluster() || V->SectorsPerCluster() == 0) return 0;
  return (FData.Sector - V->SecondCluster()) / V->SectorsPerCluster() + 2;
}

void TST_FATFolder::SaveToStream(TStream& Stream) const {
  StreamWriteInteger(Stream, FData.Sector);
  StreamWriteWideChar(Stream, FData.Name.get());
  // A folder's flags take a full Integer in the stream, while a file's take a Word.
  StreamWriteInteger(Stream, FData.Flags);
  for (Word W : {FData.MTime, FData.MDate, FData.CTime, FData.CDate, FData.ADate}) StreamWriteWord(Stream, W);
  SaveCounters(Stream);
}

void TST_FATFolder::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TST_Folder::LoadFromStream(Stream, OnGetVersion);
  FData.Sector = Cardinal(StreamReadInteger(Stream));
  SetName(StreamReadWideString(Stream));
  FData.Flags = Cardinal(StreamReadInteger(Stream));
  Word* Words[] = {&FData.MTime, &FData.MDate, &FData.CTime, &FData.CDate, &FData.ADate};
  for (Word* W : Words) *W = StreamReadWord(Stream);
  LoadCounters(Stream);
  // The counters are moved out of FCounters, so this must follow LoadCounters, and FCounters
  // should not be read afterwards.
  SetStoredCounters(std::move(FCounters));
}

}  // namespace kw
