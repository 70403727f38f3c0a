// The per-scan identifier: which checkers see a sector, in which order, and the queue of found files.
#include <algorithm>
#include <cctype>
#include <cstdint>

#include "engine/carving/KWRawRecovery.h"

namespace kw {

namespace {

// Tree values are entry numbers + 1, so that no value is null and the entries may move.
void* ToValue(size_t Index) { return reinterpret_cast<void*>(uintptr_t(Index) + 1); }
size_t FromValue(void* Value) { return size_t(reinterpret_cast<uintptr_t>(Value) - 1); }

void ResetOut(TCheckerOutData& Out) {
  Out.WantNextSector = false;
  Out.SectorRecognized = false;
  Out.ItemRecognized = false;
  Out.Item.RunsCount = 0;
}

constexpr Integer NodesPerBlock = 2000;

}  // namespace

TRawFileIdentifier::~TRawFileIdentifier() { Clear(); }

// Every key matches only where its fixed bytes are: one pair of them (or one byte, for a key without two
// fixed bytes in a row) stands for the key in the table of its offset. Pairs of one repeated value or of
// 0x00 and 0xFF are common on disks and picked last; offsets that other keys already use come first, so
// that a sector takes few look-ups.
void TRawFileIdentifier::BuildDispatch(const std::vector<std::vector<int>>& Keys) {
  FAnchors.clear();
  FDispatchReach = 0;
  const auto Common = [](int B) { return B == 0x00 || B == 0xFF ? 1 : 0; };
  const auto AnchorOf = [&](Integer Offset, Integer Width) -> TDispatchAnchor* {
    for (TDispatchAnchor& A : FAnchors)
      if (A.Offset == Offset && A.Width == Width) return &A;
    return nullptr;
  };
  for (const std::vector<int>& K : Keys) {
    Integer Best = -1, BestWidth = 0, BestScore = 0;
    for (const Integer Width : {2, 1}) {
      for (size_t At = 0; At + size_t(Width) <= K.size(); ++At) {
        const int A = K[At], B = Width == 2 ? K[At + 1] : K[At];
        if (A < 0 || B < 0) continue;
        const Integer Score = (Width == 2 ? (A == B ? 2 : 0) + Common(A) + Common(B) : 2 * Common(A)) * 2 +
                              (AnchorOf(Integer(At), Width) ? 0 : 1);
        if (Best < 0 || Score < BestScore) {
          Best = Integer(At);
          BestScore = Score;
        }
      }
      if (Best >= 0) {
        BestWidth = Width;
        break;
      }
    }
    if (Best < 0) continue;  // no fixed byte: the tree never matches such a key
    TDispatchAnchor* A = AnchorOf(Best, BestWidth);
    if (!A) {
      FAnchors.push_back({Best, BestWidth, {}, std::vector<std::array<UInt64, 4>>(1)});
      A = &FAnchors.back();
    }
    const unsigned F = unsigned(K[size_t(Best)]), S = BestWidth == 2 ? unsigned(K[size_t(Best) + 1]) : 0;
    Word& Slot = A->Slot[F];
    if (Slot == 0) {
      Slot = Word(A->Seconds.size());
      A->Seconds.emplace_back();
    }
    A->Seconds[Slot][S >> 6] |= UInt64(1) << (S & 63);
    FDispatchReach = std::max(FDispatchReach, Best + BestWidth);
  }
  std::sort(FAnchors.begin(), FAnchors.end(),
            [](const TDispatchAnchor& A, const TDispatchAnchor& B) { return A.Offset < B.Offset; });
}

bool TRawFileIdentifier::MayMatch(const void* Buffer, Integer Size) const {
  const Byte* B = static_cast<const Byte*>(Buffer);
  if (!B) return false;
  // Every anchor is looked up without a branch of its own: on a disk's data a test per anchor goes either way
  // and mispredicts often.
  const bool Whole = Size >= FDispatchReach;
  // Most sectors hold no key's first byte at any anchor: the first bytes' slots answer for them.
  if (Whole) {
    Word Any = 0;
    for (const TDispatchAnchor& A : FAnchors) Any |= A.Slot[B[A.Offset]];
    if (Any == 0) return false;
  }
  UInt64 Hit = 0;
  for (const TDispatchAnchor& A : FAnchors) {
    if (!Whole && A.Offset + A.Width > Size) continue;  // the tree takes a missing byte for none: no key matches
    const unsigned S = A.Width == 2 ? B[A.Offset + 1] : 0;
    Hit |= A.Seconds[A.Slot[B[A.Offset]]][S >> 6] >> (S & 63);
  }
  return (Hit & 1) != 0;
}

bool TRawFileIdentifier::AddChecker(TRawFileChecker* Checker, void* Data) {
  if (!Checker) return false;
  const std::string Description = Checker->Description();
  for (const TFileTypeChecker& E : FCheckers)
    if (E.Checker->Description() == Description) return false;
  FCheckers.push_back({Checker, Data, Integer(FCheckers.size())});
  if (Checker->WantAllSectors()) {
    FNastyCheckers.push_back(Integer(FCheckers.size() - 1));
    if (TCheckerSectorTriage Triage = Checker->SectorTriage()) FNastyTriages.push_back(Triage);
    else FNastyUntriaged = true;
  }
  return true;
}

void TRawFileIdentifier::Prepare() {
  FSignaturesTree.Clear();
  std::vector<std::vector<int>> Keys;  // every key for the dispatch table, -1 for any byte
  for (size_t I = 0; I < FCheckers.size(); ++I) {
    TRawFileChecker* C = FCheckers[I].Checker;
    const Integer Plain = C->GetSignaturesCount();
    for (Integer J = 0; J < Plain; ++J) {
      const TRawFileSignature S = C->GetSignature(J);
      if (!S.Magic) continue;
      FSignaturesTree.AddSolidKey(S.Magic, S.Size, ToValue(I));
      if (S.Size > 0) Keys.emplace_back(S.Magic, S.Magic + S.Size);
    }
    const Integer Masked = C->GetSignaturesCount2();
    for (Integer J = 0; J < Masked; ++J) {
      const TRawFileSignature2 S = C->GetSignature2(J);
      if (!S.Magic) continue;
      FSignaturesTree.AddKey(S.Magic, S.Count, ToValue(I));
      if (S.Count < 1) continue;
      std::vector<int>& K = Keys.emplace_back();
      for (Integer At = 0; At < S.Count; ++At) K.push_back(S.Magic[At] > 255 ? -1 : int(S.Magic[At]));
    }
    FCheckers[I].InternalIndex = Integer(I);
    C->Prepare();
  }
  FSignaturesTree.BuildMatchTree(NodesPerBlock, false, false);
  BuildDispatch(Keys);

  FExtensionsTree.Clear();
  FExtensionKeys.clear();
  for (size_t I = 0; I < FCheckers.size(); ++I) {
    const std::string List = FCheckers[I].Checker->ExtList();
    std::string Ext;
    for (size_t P = 1; P < List.size(); ++P) {
      if (List[P] != '.') {
        Ext += List[P];
      } else if (!Ext.empty()) {
        FExtensionKeys.push_back({Integer(I), Integer(Ext.size())});
        FExtensionsTree.AddSolidKey(Ext.data(), Integer(Ext.size()), ToValue(FExtensionKeys.size() - 1));
        Ext.clear();
      }
    }
  }
  FExtensionsTree.BuildTree(NodesPerBlock, false, false);
  FHasExtensionsTree = true;
}

void TRawFileIdentifier::RemoveWaiting(Integer Index) {
  for (auto It = FWaitingCheckers.begin(); It != FWaitingCheckers.end(); ++It)
    if (It->Index == Index) {
      FWaitingCheckers.erase(It);
      return;
    }
}

void TRawFileIdentifier::PutWaiting(Integer Index, Cardinal Sector) {
  for (auto It = FWaitingCheckers.begin(); It != FWaitingCheckers.end(); ++It)
    if (It->Index == Index) {
      It->AddedOnSector = Sector;
      FWaitingCheckers.splice(FWaitingCheckers.begin(), FWaitingCheckers, It);
      return;
    }
  FWaitingCheckers.push_front({Index, Sector});
}

void TRawFileIdentifier::QueueFile(const TFileTypeChecker& Entry, const TRawItem& Item) {
  TPendingIdentifiedFiles P;
  P.FileType.Checker = Entry.Checker;
  P.FileType.Data = Entry.Data;
  P.FileType.Item.Kind = Item.Kind;
  P.FileType.Item.Beginning = Item.Beginning;
  P.FileType.Item.FileSize = Item.Kind == rikBeginningOnly ? 0 : Item.FileSize;
  P.FileType.Item.RunsCount = 0;
  P.FileType.Item.RunList = nullptr;
  if (Item.Kind == rikRunListAndLength) {
    P.FileType.Item.RunsCount = Item.RunsCount;
    if (Item.RunsCount > 0 && Item.RunList) P.Runs.assign(Item.RunList, Item.RunList + Item.RunsCount);
  }
  FPendingFiles.push_back(std::move(P));
  // The vector's storage does not move with the node, so the pointer is taken after the push.
  TPendingIdentifiedFiles& Queued = FPendingFiles.back();
  if (!Queued.Runs.empty()) Queued.FileType.Item.RunList = Queued.Runs.data();
}

void TRawFileIdentifier::TakeOldest(TIdentifiedFileType& FileType) {
  TPendingIdentifiedFiles& P = FPendingFiles.front();
  FileType = P.FileType;
  if (!P.Runs.empty()) FReleaseBuffers.push_back(std::move(P.Runs));
  FPendingFiles.pop_front();
}

void TRawFileIdentifier::MarkFollowed(const Byte* Data, Cardinal Count, Cardinal BytesPerSector, Byte* Marks,
                                      Byte Mark, SmallInt* Firsts) const {
  const bool One = FNastyCheckers.size() == 1 && FNastyTriages.size() == 1;
  if (Firsts && !One) std::fill(Firsts, Firsts + Count, PLACE_UNKNOWN);
  if (FNastyUntriaged) {
    for (Cardinal I = 0; I < Count; ++I) Marks[I] |= Mark;
    return;
  }
  for (const TCheckerSectorTriage Triage : FNastyTriages)
    Triage(Data, Count, BytesPerSector, Marks, Mark, One ? Firsts : nullptr);
}

Cardinal TRawFileIdentifier::PassSectors(Cardinal Sector, const void* Buffer, Cardinal Count, size_t Readable,
                                         Cardinal BytesPerSector, TIdentifiedFileType& FileType, bool& Found) {
  Found = false;
  if (FNastyCheckers.empty()) return Count;
  const TFileTypeChecker& Entry = FCheckers[size_t(FNastyCheckers[0])];
  TCheckerOutData Out{};
  const Cardinal Taken =
      Entry.Checker->FollowSectors(Sector, static_cast<const Byte*>(Buffer), Count, Readable, BytesPerSector, Out);
  if (Out.ItemRecognized) {
    // Handed out at once, as the call for that sector would have: nothing else waited.
    QueueFile(Entry, Out.Item);
    FReleaseBuffers.clear();
    TakeOldest(FileType);
    Found = true;
  }
  return Taken;
}

bool TRawFileIdentifier::IdentifyFileType(Cardinal Sector, const void* Buffer, Integer BufferSize,
                                          Int64 DiskSectorsCount, Cardinal BytesPerSector, TStream64* DiskStream,
                                          TIdentifiedFileType& FileType, TSignatures Signatures,
                                          SmallInt FirstPlace) {
  TCheckerInData In{Sector, static_cast<const Byte*>(Buffer), BufferSize, DiskSectorsCount, BytesPerSector, false,
                    DiskStream};
  FileType = TIdentifiedFileType{nullptr, {rikBeginningOnly, Sector, 0, 0, nullptr}, nullptr};
  TCheckerOutData Out{};

  const auto Found = [&](const TFileTypeChecker& Entry) {
    if (!Out.ItemRecognized) return;
    QueueFile(Entry, Out.Item);
    In.Recognized = true;
  };

  // Signature hits, longest signature first.
  void* const* Items = nullptr;
  Integer Count = 0;
  const bool May = Signatures == sigUnknown ? !FDispatch || MayMatch(Buffer, BufferSize) : Signatures == sigMayMatch;
  if (!FCheckers.empty() && May && FSignaturesTree.FindMatches(Buffer, BufferSize, Items, Count)) {
    // The matcher's result buffer is reused by its next search only; copy it all the same, since a
    // checker may search again through its own identifier.
    const std::vector<void*> Matches(Items, Items + Count);
    for (size_t M = Matches.size(); M-- > 0;) {
      const Integer Index = Integer(FromValue(Matches[M]));
      const TFileTypeChecker& Entry = FCheckers[size_t(Index)];
      if (Entry.Checker->WantAllSectors()) continue;
      ResetOut(Out);
      RemoveWaiting(Index);
      Entry.Checker->CheckBuffer(true, In, Out);
      if (Out.WantNextSector) PutWaiting(Index, Sector);
      if (Out.WantNextSector || Out.SectorRecognized || (Out.ItemRecognized && Out.Item.Beginning == Sector))
        In.FileBegins = true;
      Found(Entry);
    }
  }

  if (FNastyCheckers.size() == 1) In.FirstPlace = FirstPlace;
  for (const Integer Index : FNastyCheckers) {
    const TFileTypeChecker& Entry = FCheckers[size_t(Index)];
    ResetOut(Out);
    Entry.Checker->CheckBuffer(false, In, Out);
    Found(Entry);
  }
  In.FirstPlace = PLACE_UNKNOWN;

  for (auto It = FWaitingCheckers.begin(); It != FWaitingCheckers.end();) {
    if (It->AddedOnSector == Sector) {
      ++It;
      continue;
    }
    const TFileTypeChecker& Entry = FCheckers[size_t(It->Index)];
    ResetOut(Out);
    Entry.Checker->CheckBuffer(false, In, Out);
    Found(Entry);
    It = Out.WantNextSector ? std::next(It) : FWaitingCheckers.erase(It);
  }

  if (FPendingFiles.empty()) return false;
  FReleaseBuffers.clear();
  TakeOldest(FileType);
  return true;
}

bool TRawFileIdentifier::Finalize(TIdentifiedFileType& FileType) {
  if (!FPendingFiles.empty()) {
    TakeOldest(FileType);
    return true;
  }
  for (const TFileTypeChecker& Entry : FCheckers) {
    TRawItem Item{rikBeginningOnly, 0, 0, 0, nullptr};
    if (Entry.Checker->Finalize(Item)) {
      FileType.Checker = Entry.Checker;
      FileType.Data = Entry.Data;
      FileType.Item = Item;
      return true;
    }
  }
  return false;
}

void TRawFileIdentifier::FindFileTypesByExtension(const std::string& Ext, TFileTypeCheckers& FileTypes) {
  FileTypes.clear();
  if (!FHasExtensionsTree || Ext.empty()) return;
  std::string Key = Ext;
  for (char& C : Key) C = char(std::toupper(static_cast<unsigned char>(C)));
  void* const* Items = nullptr;
  Integer Count = 0;
  if (!FExtensionsTree.FindMatches(Key.data(), Integer(Key.size()), Items, Count)) return;
  // The matcher also reports the keys that are a prefix of Ext; only the key of Ext's own length names it.
  for (Integer I = 0; I < Count; ++I) {
    const TExtensionKey& K = FExtensionKeys[FromValue(Items[I])];
    if (size_t(K.Length) == Key.size()) FileTypes.push_back(FCheckers[size_t(K.Entry)]);
  }
}

void TRawFileIdentifier::Clear() {
  FSignaturesTree.Clear();
  FExtensionsTree.Clear();
  FExtensionKeys.clear();
  FHasExtensionsTree = false;
  FAnchors.clear();
  FDispatchReach = 0;
  FCheckers.clear();
  FNastyCheckers.clear();
  FNastyTriages.clear();
  FNastyUntriaged = false;
  FWaitingCheckers.clear();
  // Run lists already handed out stay valid until the next file is handed out.
  FPendingFiles.clear();
}

}  // namespace kw
