// The base file and folder nodes: paths, selection, counters, the category filter, cluster
// searches and XML.
#include <bit>

#include "engine/files/KWFiles.h"

namespace kw {

namespace {

// Gives the place of a category bit in the table, or -1 for any other value. UpdateSizeCounters
// indexes its work array with the result unchecked, so each value CountingCategory can return must
// stand in the table.
Integer CategoryIndex(Cardinal Bit) {
  for (Integer i = 0; i < 4; ++i)
    if (FOLDER_CATEGORY_BITS[i] == Bit) return i;
  return -1;
}

TSR_Volume* VolumeOf(const TStaticTree* Tree) { return Tree ? dynamic_cast<TSR_Volume*>(Tree->Root()) : nullptr; }

std::string Num(Int64 V) { return std::to_string(V); }

}  // namespace

// ---- TSL_File -------------------------------------------------------------------------------------

std::unique_ptr<TKWFileStream> TSL_File::GetDataStream(Integer, TStream64*, bool, Cardinal, Cardinal,
                                                       Cardinal) const {
  return nullptr;
}

std::unique_ptr<TKWFileStream> TSL_File::GetRealDataStream(Integer, TStream64*, bool, Cardinal, Cardinal,
                                                           Cardinal) const {
  return nullptr;
}

void TSL_File::GetRealDataStreamInfo(Integer, TStreamInfo& Info) const { Info = TStreamInfo(); }

std::u16string TSL_File::GetPath(bool WithName) const {
  std::u16string Path = WithName ? GetName() : std::u16string();
  for (auto* F = dynamic_cast<TST_Folder*>(FOwner); F; F = dynamic_cast<TST_Folder*>(F->Owner()))
    Path = F->GetName() + u"\\" + Path;
  return Path;
}

// Looks at each owner in turn instead of asking for the root, so the nearest volume above the file
// wins. The result is null when no owner is a volume.
TSR_Volume* TSL_File::FindVolume() const {
  for (TStaticTree* O = FOwner; O; O = O->Owner())
    if (auto* V = dynamic_cast<TSR_Volume*>(O)) return V;
  return nullptr;
}

// A file can carry several marks but is counted once, and the first match decides. Raw comes
// before deleted and unknown here.
Cardinal TSL_File::CountingCategory() const {
  if (GetRaw()) return FOLDER_HAVE_COUNTERS_RAW;
  if (GetDeleted()) return FOLDER_HAVE_COUNTERS_DELETED;
  if (GetUnknown()) return FOLDER_HAVE_COUNTERS_UNKNOWN;
  return FOLDER_HAVE_COUNTERS_NORMAL;
}

// Tests the same marks as CountingCategory in another order, with deleted and unknown ahead of
// raw. A file that is both raw and deleted answers deleted here and raw there.
Cardinal TSL_File::SelectionCategory() const {
  if (GetDeleted()) return FOLDER_HAVE_COUNTERS_DELETED;
  if (GetUnknown()) return FOLDER_HAVE_COUNTERS_UNKNOWN;
  if (GetRaw()) return FOLDER_HAVE_COUNTERS_RAW;
  return FOLDER_HAVE_COUNTERS_NORMAL;
}

void TSL_File::SetSelected(bool Value) {
  // Without this exit a repeated call would add the same size and count to the folders a second
  // time.
  if (GetSelected() == Value) return;
  InternalSetSelected(Value);
  TCountersRecord D;
  D.CSize = Value ? GetFileSize() : -GetFileSize();
  // The count is unsigned, so a decrease is added as the wrapped value of -1: 5 + 0xFFFFFFFF gives
  // 4.
  D.CFilesCnt = Value ? 1u : Cardinal(-1);
  if (auto* F = dynamic_cast<TST_Folder*>(FOwner)) F->UpdateCounters(SelectionCategory(), {D});
}

// Needs a volume at the root of the tree and throws without one, whereas a folder without a volume
// counts as visible.
bool TSL_File::GetFilteredVisible() const {
  TSR_Volume* V = VolumeOf(FOwner);
  if (!V) throw EInvalidCast();
  return V->ShowsCategory(SelectionCategory());
}

void TSL_File::GetAllDataStreamsClusters(TRunList& RunList) const {
  RunList.clear();
  for (Integer i = 0, n = GetStreamsRealCount(); i < n; ++i) {
    TStreamInfo Info;
    GetRealDataStreamInfo(i, Info);
    // A resident stream has no clusters of its own, since its value sits inside a file record.
    if (Info.Flags & sfResident) continue;
    // In a sparse stream LCN 0 marks a hole and is dropped. In other streams it is the real
    // cluster 0 of the volume and has to stay.
    for (const auto& R : Info.RunList)
      if (R.LCN != 0 || !(Info.Flags & sfSparse)) RunList.push_back(R);
  }
  SortRunList(RunList);
}

// An empty list meets nothing and is answered before the file's own run lists are decoded, which
// matters when a whole tree is searched.
bool TSL_File::HasIntersection(const TRunList& RunList) const {
  if (RunList.empty()) return false;
  TRunList Mine, Overlap;
  GetAllDataStreamsClusters(Mine);
  return IntersectRunLists(Mine, RunList, Overlap) > 0 || !Overlap.empty();
}

void TSL_File::WriteReport(TStaticReport& Report) const {
  Report.WriteLn("<File>");
  Report.WriteLn("<Name>" + TStaticReport::XMLValidateStr(GetName()) + "</Name>");
  Report.WriteLn("<Size>" + Num(GetFileSize()) + "</Size>");
  Report.WriteLn("<StreamsCount>" + Num(GetStreamsRealCount()) + "</StreamsCount>");
  Report.WriteLn("<FileAttributes>");
  // Only marks that are set produce a line, so a reader of the report must take a missing element
  // as false.
  const std::pair<bool, const char*> Marks[] = {
      {GetRaw(), "<Raw>true</Raw>"},
      {GetDeleted(), "<Deleted>true</Deleted>"},
      {GetUnknown(), "<Unknown>true</Unknown>"},
      {GetEncrypted(), "<Encrypted>true</Encrypted>"},
      {GetCompressed(), "<Compressed>true</Compressed>"},
      {GetCrosslinkWithNormalFile(), "<XLinkNormal>true</XLinkNormal>"},
      {GetCrosslinkWithDeletedFile(), "<XLinkDel>true</XLinkDel>"},
      {GetCrosslinkWithUnknownFile(), "<XLinkUnk>true</XLinkUnk>"},
      {GetCorrupted(), "<Corrupted>true</Corrupted>"}};
  for (const auto& [Set, Line] : Marks)
    if (Set) Report.WriteLn(Line);
  Report.WriteLn("</FileAttributes>");
  Report.WriteLn("</File>");
}

// ---- TST_Folder -----------------------------------------------------------------------------------

std::u16string TST_Folder::GetPath(bool WithName) const {
  std::u16string Path = WithName ? GetName() + u"\\" : std::u16string();
  for (auto* F = dynamic_cast<TST_Folder*>(FOwner); F; F = dynamic_cast<TST_Folder*>(F->Owner()))
    Path = F->GetName() + u"\\" + Path;
  return Path;
}

TSR_Volume* TST_Folder::Volume() const { return dynamic_cast<TSR_Volume*>(FRoot); }

// With no volume or with all four filters on, every folder shows, even an empty one. As soon as
// one filter is off, a folder needs at least one file of a shown category in its counters.
bool TST_Folder::GetFilteredVisible() const {
  TSR_Volume* V = Volume();
  if (!V || (V->FilterShowDeleted() && V->FilterShowUnknown() && V->FilterShowNormal() && V->FilterShowRaw()))
    return true;
  return GetFilteredFilesCount() != 0;
}

// FCounters is packed: it has entries only for the categories whose bits are set, in table order.
// The index is therefore the number of set bits before Flag. With the first and third bits set,
// the third category is at index 1. An unset bit gives -1.
Integer TST_Folder::GetCounterIndexByFlag(Cardinal Flag) const {
  const Cardinal Have = GetFlags();
  if (!(Have & Flag)) return -1;
  Integer Index = 0;
  for (Cardinal Bit : FOLDER_CATEGORY_BITS) {
    if (Bit == Flag) break;
    if (Have & Bit) ++Index;
  }
  return Index;
}

TCountersRecord TST_Folder::CategoryCounters(Cardinal Flag) const {
  const Integer I = GetCounterIndexByFlag(Flag);
  // The size is tested as well, because flags and counters are stored separately and may disagree
  // for a moment, as during loading.
  if (I < 0 || size_t(I) >= FCounters.size()) return {};
  return FCounters[size_t(I)];
}

// Rewrites the category bits and the packed entries together, which keeps the two in step. A
// category without files loses both. File counts 3, 0, 0, 2 leave two entries and the first and
// fourth bits.
void TST_Folder::AssignCounters(const TCountersRecord (&Counters)[4]) {
  TCountersArray Kept;
  Cardinal Flags = GetFlags();
  for (Integer i = 0; i < 4; ++i) {
    if (Counters[i].FilesCnt != 0) {
      Flags |= FOLDER_CATEGORY_BITS[i];
      Kept.push_back(Counters[i]);
    } else {
      Flags &= ~FOLDER_CATEGORY_BITS[i];
    }
  }
  SetFlags(Flags);
  Kept.shrink_to_fit();
  FCounters = std::move(Kept);
}

// The flag word must be in place before this call, because its bits decide how many entries are
// kept. A list that is too short is filled up with zero entries.
void TST_Folder::SetStoredCounters(TCountersArray Counters) {
  // The stored entries are the categories whose bits the stored flag word carries; a damaged
  // stream with more entries than bits keeps only as many as there are bits.
  const size_t Bits = size_t(std::popcount(GetFlags() & FOLDER_HAVE_COUNTERS_MASK));
  if (Counters.size() > Bits) Counters.resize(Bits);
  while (Counters.size() < Bits) Counters.push_back({});
  FCounters = std::move(Counters);
}

// Sums only the direct children and takes a subfolder's totals from its own counters. The
// subfolders must be up to date first, so a full recount has to run from the bottom up.
void TST_Folder::UpdateSizeCounters() {
  TCountersRecord Work[4];
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i) {
    TStaticLeaf* C = GetChildren(i);
    if (auto* F = dynamic_cast<TST_Folder*>(C)) {
      for (Integer k = 0; k < 4; ++k) {
        const TCountersRecord R = F->CategoryCounters(FOLDER_CATEGORY_BITS[k]);
        Work[k].Size += R.Size;
        Work[k].FilesCnt += R.FilesCnt;
        Work[k].CSize += R.CSize;
        Work[k].CFilesCnt += R.CFilesCnt;
      }
    } else if (auto* File = dynamic_cast<TSL_File*>(C)) {
      TCountersRecord& W = Work[CategoryIndex(File->CountingCategory())];
      const Int64 Size = File->GetFileSize();
      W.Size += Size;
      W.FilesCnt += 1;
      if (File->GetSelected()) {
        W.CSize += Size;
        W.CFilesCnt += 1;
      }
    }
  }
  AssignCounters(Work);
}

// Adds a selection change to this folder and every folder above it. Delta is packed by Flags and
// each folder's counters by that folder's own bits, so the two indexes advance separately. If
// Flags has the second and fourth bits and the folder has the first, second and fourth, Delta[1]
// goes to FCounters[2].
void TST_Folder::UpdateCounters(Cardinal Flags, const TCountersArray& Delta) {
  for (TST_Folder* F = this; F; F = dynamic_cast<TST_Folder*>(F->Owner())) {
    size_t d = 0;
    const Cardinal Have = F->GetFlags();
    size_t e = 0;
    for (Cardinal Bit : FOLDER_CATEGORY_BITS) {
      const bool InFlags = Flags & Bit, InFolder = Have & Bit;
      if (InFlags && InFolder && d < Delta.size() && e < F->FCounters.size()) {
        // Only the selected totals change. Size and FilesCnt describe the files present, which a
        // selection does not alter.
        F->FCounters[e].CSize += Delta[d].CSize;
        F->FCounters[e].CFilesCnt += Delta[d].CFilesCnt;
      }
      if (InFlags) ++d;
      if (InFolder) ++e;
    }
  }
}

// Files are switched without reporting upwards, and each folder recounts itself once its children
// are done. This avoids a climb to the root for each file. With OnlyVisible, hidden files and
// folders keep their present selection.
void TST_Folder::InternalChangeSelection(bool Select, bool OnlyVisible) {
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i) {
    TStaticLeaf* C = GetChildren(i);
    if (auto* F = dynamic_cast<TST_Folder*>(C)) {
      if (!OnlyVisible || F->GetFilteredVisible()) F->InternalChangeSelection(Select, OnlyVisible);
    } else if (auto* File = dynamic_cast<TSL_File*>(C)) {
      if (!OnlyVisible || File->GetFilteredVisible()) File->InternalSetSelected(Select);
    }
  }
  UpdateSizeCounters();
}

void TST_Folder::ChangeSelection(bool Select, bool OnlyVisible) {
  // The old counters are kept because the folders above need the difference, not the new totals.
  // Entry i has to mean the same category before and after, which holds as long as the recount
  // finds the same categories.
  const TCountersArray Old = FCounters;
  const Cardinal Bits = GetFlags() & FOLDER_HAVE_COUNTERS_MASK;
  InternalChangeSelection(Select, OnlyVisible);
  TCountersArray Delta(FCounters.size());
  for (size_t i = 0; i < Delta.size() && i < Old.size(); ++i) {
    Delta[i].CSize = FCounters[i].CSize - Old[i].CSize;
    Delta[i].CFilesCnt = FCounters[i].CFilesCnt - Old[i].CFilesCnt;
  }
  if (auto* O = dynamic_cast<TST_Folder*>(FOwner)) O->UpdateCounters(Bits, Delta);
}

TFolderSelectionState TST_Folder::GetSelectedState() const {
  const Cardinal C = GetFilteredCFilesCount();
  // Zero must be tested first: a folder with no visible files has 0 of 0 selected and would
  // otherwise read as fully selected.
  if (C == 0) return ssNotSelected;
  return C != GetFilteredFilesCount() ? ssPartiallySelected : ssSelected;
}

Cardinal TST_Folder::GetFilesCount() const {
  Cardinal S = 0;
  for (const auto& R : FCounters) S += R.FilesCnt;
  return S;
}
Int64 TST_Folder::GetFilesSize() const {
  Int64 S = 0;
  for (const auto& R : FCounters) S += R.Size;
  return S;
}
Cardinal TST_Folder::GetCFilesCount() const {
  Cardinal S = 0;
  for (const auto& R : FCounters) S += R.CFilesCnt;
  return S;
}
Int64 TST_Folder::GetCFilesSize() const {
  Int64 S = 0;
  for (const auto& R : FCounters) S += R.CSize;
  return S;
}

namespace {
// Sum over the entries whose category the volume shows (all of them without a volume).
template <class Get>
auto FilteredSum(const TST_Folder& F, const TCountersArray& Counters, Get G) {
  // The sum takes the type of the field G picks, so file counts add up in 32 bits and sizes in 64.
  decltype(G(TCountersRecord())) S = 0;
  const TSR_Volume* V = F.Volume();
  const Cardinal Have = F.GetFlags();
  size_t e = 0;
  for (Cardinal Bit : FOLDER_CATEGORY_BITS) {
    if (e >= Counters.size()) break;
    if (!(Have & Bit)) continue;
    if (!V || V->ShowsCategory(Bit)) S += G(Counters[e]);
    // The index moves for a hidden category too, as its entry still takes a place in the packed
    // array.
    ++e;
  }
  return S;
}
}  // namespace

Cardinal TST_Folder::GetFilteredFilesCount() const {
  return FilteredSum(*this, FCounters, [](const TCountersRecord& R) { return R.FilesCnt; });
}
Int64 TST_Folder::GetFilteredFilesSize() const {
  return FilteredSum(*this, FCounters, [](const TCountersRecord& R) { return R.Size; });
}
Cardinal TST_Folder::GetFilteredCFilesCount() const {
  return FilteredSum(*this, FCounters, [](const TCountersRecord& R) { return R.CFilesCnt; });
}
Int64 TST_Folder::GetFilteredCFilesSize() const {
  return FilteredSum(*this, FCounters, [](const TCountersRecord& R) { return R.CSize; });
}

// Subfolders hidden by the filter do not count, so the answer can change with the volume's filter
// settings.
bool TST_Folder::GetHaveSubFolders() const {
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i)
    if (auto* F = dynamic_cast<TST_Folder*>(GetChildren(i)); F && F->GetFilteredVisible()) return true;
  return false;
}

// Goes down through all subfolders and reports files only. Neither the filter nor the selection
// plays a part, and Param is passed to the event untouched.
void TST_Folder::FindItemsThatIntersectWithRunList(const TRunList& RunList, void* Param,
                                                   const TFoundRunListIntersectionEvent& OnFound) const {
  if (RunList.empty()) return;
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i) {
    TStaticLeaf* C = GetChildren(i);
    if (auto* F = dynamic_cast<TST_Folder*>(C))
      F->FindItemsThatIntersectWithRunList(RunList, Param, OnFound);
    else if (auto* File = dynamic_cast<TSL_File*>(C); File && File->HasIntersection(RunList) && OnFound)
      OnFound(File, Param);
  }
}

// The stream holds only the number of entries, not their categories. Those can be read back only
// through the folder's flag word, which the caller must save too.
void TST_Folder::SaveCounters(TStream& Stream) const {
  StreamWriteInteger(Stream, Integer(FCounters.size()));
  for (const auto& R : FCounters) {
    StreamWriteInt64(Stream, R.Size);
    StreamWriteInteger(Stream, R.FilesCnt);
    StreamWriteInt64(Stream, R.CSize);
    StreamWriteInteger(Stream, R.CFilesCnt);
  }
}

void TST_Folder::LoadCounters(TStream& Stream) {
  const Integer N = StreamReadInteger(Stream);
  // There are four categories, so a larger count means a damaged stream and is refused before
  // anything is allocated.
  if (N < 0 || N > 4) throw EStreamError("Read Error");
  TCountersArray C(static_cast<size_t>(N));
  for (auto& R : C) {
    R.Size = StreamReadInt64(Stream);
    R.FilesCnt = Cardinal(StreamReadInteger(Stream));
    R.CSize = StreamReadInt64(Stream);
    R.CFilesCnt = Cardinal(StreamReadInteger(Stream));
  }
  // The member is replaced only after every entry was read, so a failing read leaves the earlier
  // counters alone. Matching them to the flag bits is left to SetStoredCounters.
  FCounters = std::move(C);
}

void TST_Folder::WriteReport(TStaticReport& Report) const {
  Report.WriteLn("<Folder>");
  Report.WriteLn("<Name>" + TStaticReport::XMLValidateStr(GetName()) + "</Name>");
  if (GetRaw()) Report.WriteLn("<Raw>True</Raw>");
  if (GetDeleted()) Report.WriteLn("<Deleted>True</Deleted>");
  if (GetUnknown()) Report.WriteLn("<Unknown>True</Unknown>");
  Report.WriteLn("<FilesCount>" + Num(GetFilesCount()) + "</FilesCount>");
  Report.WriteLn("<FilesSize>" + Num(GetFilesSize()) + "</FilesSize>");
  const std::pair<Cardinal, const char*> Kinds[] = {{FOLDER_HAVE_COUNTERS_NORMAL, "Normal"},
                                                    {FOLDER_HAVE_COUNTERS_RAW, "Raw"},
                                                    {FOLDER_HAVE_COUNTERS_DELETED, "Deleted"},
                                                    {FOLDER_HAVE_COUNTERS_UNKNOWN, "Unknown"}};
  for (const auto& [Bit, Kind] : Kinds) {
    const TCountersRecord R = CategoryCounters(Bit);
    // A category with no files is left out of the report altogether.
    if (R.FilesCnt == 0) continue;
    const std::string K = Kind;
    Report.WriteLn("<" + K + "FilesCount>" + Num(R.FilesCnt) + "</" + K + "FilesCount>");
    Report.WriteLn("<" + K + "FilesSize>" + Num(R.Size) + "</" + K + "FilesSize>");
  }
  Report.WriteLn("</Folder>");
}

}  // namespace kw
