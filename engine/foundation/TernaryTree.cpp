#include "engine/foundation/TernaryTree.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <span>

namespace kw {

// ---------------------------------------------------------------------------------------------------
// TSTree
// ---------------------------------------------------------------------------------------------------

namespace {

void TSTreeInsert(PTSTreeNode& Root, const TBytesArray& Key, Cardinal Value) {
  PTSTreeNode* Link = &Root;
  std::size_t Pos = 0;
  while (TTSTreeNode* Node = *Link) {
    if (Key[Pos] < Node->SplitChar) {
      Link = &Node->LowerNodes;
    } else if (Key[Pos] > Node->SplitChar) {
      Link = &Node->GreaterNodes;
    } else if (Pos + 1 == Key.size()) {
      Node->Items.push_back(Value);
      return;
    } else {
      ++Pos;
      Link = &Node->EqualNodes;
    }
  }
  // Hang a chain of the remaining bytes at the missing link.
  for (; Pos < Key.size(); ++Pos) {
    TTSTreeNode* Node = new TTSTreeNode;
    Node->SplitChar = Key[Pos];
    *Link = Node;
    Link = &Node->EqualNodes;
    if (Pos + 1 == Key.size()) Node->Items.push_back(Value);
  }
}

void TSTreeInsertMiddleFirst(PTSTreeNode& Root, const TTSTreeData& Data, const std::vector<std::size_t>& Order,
                             std::ptrdiff_t Lo, std::ptrdiff_t Hi) {
  if (Lo > Hi) return;
  const std::ptrdiff_t Mid = Lo + (Hi - Lo) / 2;
  TSTreeInsert(Root, Data[Order[Mid]].Key, Data[Order[Mid]].Data);
  TSTreeInsertMiddleFirst(Root, Data, Order, Lo, Mid - 1);
  TSTreeInsertMiddleFirst(Root, Data, Order, Mid + 1, Hi);
}

}  // namespace

PTSTreeNode TSTree_Create(const TTSTreeData& Data) {
  std::vector<std::size_t> Order;
  Order.reserve(Data.size());
  for (std::size_t I = 0; I < Data.size(); ++I)
    if (!Data[I].Key.empty()) Order.push_back(I);
  std::stable_sort(Order.begin(), Order.end(), [&](std::size_t A, std::size_t B) {
    return std::lexicographical_compare(Data[A].Key.begin(), Data[A].Key.end(), Data[B].Key.begin(),
                                        Data[B].Key.end());
  });
  PTSTreeNode Root = nullptr;
  try {
    TSTreeInsertMiddleFirst(Root, Data, Order, 0, std::ptrdiff_t(Order.size()) - 1);
  } catch (...) {
    TSTree_Destroy(Root);
    throw;
  }
  return Root;
}

void TSTree_Find(const TTSTreeNode* Root, const void* Key, Integer Length, TCardinalArray& Items) {
  Items.clear();
  if (!Key || Length < 1) return;
  const Byte* K = static_cast<const Byte*>(Key);
  Integer Pos = 0;
  const TTSTreeNode* Node = Root;
  while (Node) {
    if (K[Pos] < Node->SplitChar) {
      Node = Node->LowerNodes;
    } else if (K[Pos] > Node->SplitChar) {
      Node = Node->GreaterNodes;
    } else if (Pos + 1 == Length) {
      Items = Node->Items;
      return;
    } else {
      ++Pos;
      Node = Node->EqualNodes;
    }
  }
}

void TSTree_Destroy(PTSTreeNode& Root) {
  // Without recursion: long keys make deep equal chains.
  std::vector<TTSTreeNode*> Stack;
  if (Root) Stack.push_back(Root);
  Root = nullptr;
  while (!Stack.empty()) {
    TTSTreeNode* Node = Stack.back();
    Stack.pop_back();
    for (TTSTreeNode* Child : {Node->LowerNodes, Node->EqualNodes, Node->GreaterNodes})
      if (Child) Stack.push_back(Child);
    delete Node;
  }
}

// ---------------------------------------------------------------------------------------------------
// TTernarySearchTree: keys
// ---------------------------------------------------------------------------------------------------

TTernarySearchTree::~TTernarySearchTree() { Clear(); }

void TTernarySearchTree::AddSolidKey(const void* Bytes, Integer Length, void* Data) {
  if (Length < 1 || !Bytes) return;
  const Byte* B = static_cast<const Byte*>(Bytes);
  TKeyData K;
  K.Key.assign(B, B + Length);
  K.Data = Data;
  FKeys.push_back(std::move(K));
}

void TTernarySearchTree::AddKey(const Word* Symbols, Integer Length, void* Data) {
  if (Length < 1 || !Symbols) return;
  if (Symbols[Length - 1] > 255) throw Exception("Invalid key, last character must not be an ANY_CHAR mask");
  TKeyData K;
  K.Key.resize(std::size_t(Length));
  for (Integer I = 0; I < Length; ++I) K.Key[I] = Symbols[I] > 255 ? ANY_CHAR : Symbols[I];
  K.Data = Data;
  FKeys.push_back(std::move(K));
}

Integer TTernarySearchTree::GetMaxKeyLength() const {
  std::size_t Max = 0;
  for (const TKeyData& K : FKeys) Max = std::max(Max, K.Key.size());
  return Integer(Max);
}

std::vector<void*> TTernarySearchTree::NodeItems(Cardinal List) const {
  if (List == 0 || List >= FNodesData.size()) return {};
  const TNodeData& L = FNodesData[List];
  return std::vector<void*>(FItemPool.begin() + L.First, FItemPool.begin() + L.First + L.Count);
}

void TTernarySearchTree::Clear() {
  ClearTree();
  FKeys.clear();
}

void TTernarySearchTree::ClearTree() {
  FRoot = 0;
  FFirstIncrement = 0;
  FNodes = {};
  FItemPool = {};
  FNodesData = {};
  FFindBuffer = {};
  FSortArray = {};
  FNodeGroup = {};
  FGroupRuns = {};
  FGroupTop = {};
  FSearch = {};
  FSearchSplit = END_NODE;
  FSearchBase = 0;
  FSearchMaxPos = 0;
  FFound = {};
  FNodesCount = 0;
  FNodesDataCount = 0;
  FLongestPath = 0;
  FAvgPath = 0;
  FPathsCount = 0;
}

// ---------------------------------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------------------------------

Cardinal TTernarySearchTree::NewNode(Cardinal Symbol) {
  if (FNodes.size() >= std::numeric_limits<Cardinal>::max()) throw std::length_error("too many tree nodes");
  FNodes.push_back(TTSTNodeEx{Symbol, 0, 0, 0, 0, 0, 0, 0});
  FNodeGroup.push_back(Cardinal(FGroupRuns.size() - 1));
  return Cardinal(FNodes.size() - 1);
}

Cardinal TTernarySearchTree::NewData(const std::vector<Integer>& KeyIndexes) {
  TNodeData D{Cardinal(FItemPool.size()), Cardinal(KeyIndexes.size()), Integer(FKeys[KeyIndexes[0]].Key.size())};
  for (Integer K : KeyIndexes) FItemPool.push_back(FKeys[K].Data);
  FNodesData.push_back(D);
  return Cardinal(FNodesData.size() - 1);
}

void TTernarySearchTree::SortIndex(std::vector<Integer>& Keys, Integer Position) {
  // Stable counting sort; ANY_CHAR sorts after 255.
  auto Bucket = [&](Integer K) -> std::size_t {
    const Word S = FKeys[K].Key[Position];
    return S > 255 ? 256 : S;
  };
  std::fill(FSortArray.begin(), FSortArray.end(), 0);
  for (Integer K : Keys) ++FSortArray[Bucket(K)];
  Integer Sum = 0;
  for (Integer& C : FSortArray) {
    const Integer N = C;
    C = Sum;
    Sum += N;
  }
  std::vector<Integer> Sorted(Keys.size());
  for (Integer K : Keys) Sorted[FSortArray[Bucket(K)]++] = K;
  Keys.swap(Sorted);
}

Cardinal TTernarySearchTree::GetNodesArray(const std::vector<Integer>& Keys, Integer Position,
                                           std::vector<TRun>& Runs) {
  Runs.clear();
  if (Keys.empty()) return 0;
  FGroupRuns.push_back(0);
  for (Integer I = 0; I < Integer(Keys.size()); ++I) {
    const Word S = FKeys[Keys[I]].Key[Position];
    if (Runs.empty() || FNodes[Runs.back().Node].SplitChar != S)
      Runs.push_back(TRun{NewNode(S), I, I});
    else
      Runs.back().Last = I;
  }
  FGroupRuns.back() = Integer(Runs.size());
  const Cardinal Top = LinkNodesAsTree(Runs, 0, Integer(Runs.size()) - 1);
  FGroupTop.push_back(Top);
  return Top;
}

Cardinal TTernarySearchTree::LinkNodesAsTree(const std::vector<TRun>& Runs, Integer Lo, Integer Hi) {
  if (Lo > Hi) return 0;
  // The run holding the middle key of the range: runs with many keys come near the top.
  const Integer Middle = (Runs[Lo].First + Runs[Hi].Last) / 2;
  Integer L = Lo, H = Hi;
  while (L < H) {
    const Integer M = L + (H - L) / 2;
    if (Runs[M].Last < Middle)
      L = M + 1;
    else
      H = M;
  }
  const Cardinal Lower = LinkNodesAsTree(Runs, Lo, L - 1);
  const Cardinal Greater = LinkNodesAsTree(Runs, L + 1, Hi);
  TTSTNodeEx& Node = FNodes[Runs[L].Node];
  Node.LowerNodes = Lower;
  Node.GreaterNodes = Greater;
  return Runs[L].Node;
}

Cardinal TTernarySearchTree::BuildSubTree(std::vector<Integer>& Keys, Integer Position) {
  SortIndex(Keys, Position);
  std::vector<TRun> Runs;
  const Cardinal Top = GetNodesArray(Keys, Position, Runs);
  std::vector<Integer> Ending, Longer;
  for (const TRun& Run : Runs) {
    Ending.clear();
    Longer.clear();
    for (Integer I = Run.First; I <= Run.Last; ++I) {
      if (Integer(FKeys[Keys[I]].Key.size()) == Position + 1)
        Ending.push_back(Keys[I]);
      else
        Longer.push_back(Keys[I]);
    }
    if (!Ending.empty()) FNodes[Run.Node].MatchItems = NewData(Ending);
    if (!Longer.empty()) {
      const Cardinal Equal = BuildSubTree(Longer, Position + 1);
      FNodes[Run.Node].EqualNodes = Equal;
      FNodes[Run.Node].MatchInc = 1;
    }
  }
  return Top;
}

Cardinal TTernarySearchTree::BuildMatchSubTree(std::vector<Integer>& Keys, Integer& P, Integer NextPos,
                                               Cardinal NextNode) {
  // The position most keys can still test.
  std::size_t MaxLen = 0;
  for (Integer K : Keys) MaxLen = std::max(MaxLen, FKeys[K].Key.size());
  Integer BestCount = 0;
  P = 0;
  for (std::size_t Pos = 0; Pos < MaxLen; ++Pos) {
    Integer Count = 0;
    for (Integer K : Keys) {
      const TKeyData& Key = FKeys[K];
      if (Pos < Key.Key.size() && !Key.Lines[Pos]) ++Count;
    }
    if (Count > BestCount) {
      BestCount = Count;
      P = Integer(Pos);
    }
  }
  if (BestCount == 0) return 0;

  std::vector<Integer> Testing, Rest;
  for (Integer K : Keys) {
    TKeyData& Key = FKeys[K];
    if (std::size_t(P) < Key.Key.size() && !Key.Lines[P]) {
      Key.Lines[P] = 1;
      ++Key.FullLines;
      Testing.push_back(K);
    } else {
      Rest.push_back(K);
    }
  }

  SortIndex(Testing, P);
  std::vector<TRun> Runs;
  const Cardinal Top = GetNodesArray(Testing, P, Runs);

  // The keys not tested here continue after every outcome at P.
  if (!Rest.empty()) {
    Integer Q = 0;
    const Cardinal RestTop = BuildMatchSubTree(Rest, Q, NextPos, NextNode);
    if (RestTop) {
      NextNode = RestTop;
      NextPos = Q;
    }
  }

  std::vector<Integer> Complete, Open;
  for (const TRun& Run : Runs) {
    Complete.clear();
    Open.clear();
    for (Integer I = Run.First; I <= Run.Last; ++I) {
      const TKeyData& Key = FKeys[Testing[I]];
      if (std::size_t(Key.FullLines) == Key.Key.size())
        Complete.push_back(Testing[I]);
      else
        Open.push_back(Testing[I]);
    }
    if (!Complete.empty()) FNodes[Run.Node].MatchItems = NewData(Complete);
    if (!Open.empty()) {
      Integer R = 0;
      const Cardinal Equal = BuildMatchSubTree(Open, R, NextPos, NextNode);
      FNodes[Run.Node].EqualNodes = Equal;
      FNodes[Run.Node].MatchInc = R - P;
    }
  }
  for (const TRun& Run : Runs) {
    TTSTNodeEx& Node = FNodes[Run.Node];
    if (!Node.EqualNodes) {
      Node.EqualNodes = NextNode;
      Node.MatchInc = NextPos - P;
    }
    if (!Node.GreaterNodes) {
      Node.GreaterNodes = NextNode;
      Node.NoMatchGInc = NextPos - P;
    }
    if (!Node.LowerNodes) {
      Node.LowerNodes = NextNode;
      Node.NoMatchLInc = NextPos - P;
    }
  }
  return Top;
}

void TTernarySearchTree::BeginBuild(Integer NodesPerHeap) {
  ClearTree();
  FNodes.reserve(std::size_t(std::max<Integer>(NodesPerHeap, 1)) + 1);
  FNodes.push_back(TTSTNodeEx{});
  FNodeGroup.push_back(0);
  FNodesData.push_back(TNodeData{});
  FSortArray.assign(257, 0);
}

void TTernarySearchTree::EndBuild(bool SelfCheck, bool GatherInfo) {
  FSortArray = {};
  FNodesCount = Integer(FNodes.size() - 1);
  FNodesDataCount = Integer(FNodesData.size() - 1);
  CompileSearch();
  FNodeGroup = {};
  FGroupRuns = {};
  FGroupTop = {};
  if (GatherInfo) GetTreeInfo();
  if (SelfCheck) PerformSelfCheck();
}

void TTernarySearchTree::BuildTree(Integer NodesPerHeap, bool SelfCheck, bool GatherInfo) {
  BeginBuild(NodesPerHeap);
  for (const TKeyData& K : FKeys)
    for (Word S : K.Key)
      if (S > 255) {
        ClearTree();
        throw Exception("Key could not be sparse. Use BuildMatchTree for sparse keys.");
      }
  try {
    std::vector<Integer> All(FKeys.size());
    std::iota(All.begin(), All.end(), 0);
    FRoot = All.empty() ? 0 : BuildSubTree(All, 0);
    FFirstIncrement = 0;
  } catch (...) {
    ClearTree();
    throw;
  }
  EndBuild(SelfCheck, GatherInfo);
}

void TTernarySearchTree::BuildMatchTree(Integer NodesPerHeap, bool SelfCheck, bool GatherInfo) {
  BeginBuild(NodesPerHeap);
  auto ReleaseLines = [this] {
    for (TKeyData& K : FKeys) {
      K.Lines = {};
      K.FullLines = 0;
    }
  };
  try {
    for (TKeyData& K : FKeys) {
      K.Lines.assign(K.Key.size(), 0);
      K.FullLines = 0;
      for (std::size_t I = 0; I < K.Key.size(); ++I)
        if (K.Key[I] == ANY_CHAR) {
          K.Lines[I] = 1;
          ++K.FullLines;
        }
    }
    std::vector<Integer> All(FKeys.size());
    std::iota(All.begin(), All.end(), 0);
    Integer P = 0;
    FRoot = BuildMatchSubTree(All, P, 0, 0);
    FFirstIncrement = FRoot ? P : 0;
  } catch (...) {
    ReleaseLines();
    ClearTree();
    throw;
  }
  ReleaseLines();
  EndBuild(SelfCheck, GatherInfo);
}

// ---------------------------------------------------------------------------------------------------
// Search form
// ---------------------------------------------------------------------------------------------------

void TTernarySearchTree::CompileSearch() {
  // A walk through a run tree costs a badly predicted branch per level; the search form resolves a
  // run tree of TABLE_MIN_RUNS runs or more with one table look-up, and every other node with a
  // branch-free pick of one of its outcomes. Every node examines one fixed position (the increments
  // only move between them), so the outcomes carry the target's position itself. First pass: lay out
  // the reachable nodes and their outcomes, links still naming nodes of the tree; second pass: turn
  // those links into the target's split value and first entry.
  struct TPlace {
    Cardinal Split = END_NODE;
    Cardinal Base = 0;
    Integer Pos = 0;
  };
  std::vector<TPlace> Place(FNodes.size());
  std::vector<Byte> Seen(FNodes.size(), 0);
  std::vector<Cardinal> Work;
  auto Reach = [&](Cardinal S, Integer Pos) {
    if (S && !Seen[S]) {
      Seen[S] = 1;
      Place[S].Pos = Pos;
      Work.push_back(S);
    }
  };
  FSearch.clear();
  FSearchMaxPos = 0;
  Reach(FRoot, FFirstIncrement);
  while (!Work.empty()) {
    const Cardinal S = Work.back();
    Work.pop_back();
    const Cardinal Group = FNodeGroup[S];
    const Integer Pos = Place[S].Pos;
    FSearchMaxPos = std::max(FSearchMaxPos, Pos);
    Place[S].Base = Cardinal(FSearch.size());
    if (FGroupRuns[Group] >= TABLE_MIN_RUNS && FGroupTop[Group] == S) {
      Place[S].Split = TABLE_NODE;
      for (Cardinal B = 0; B <= 256; ++B) {
        TJumpEntry E{0, 0, Pos, 0};
        Cardinal Cur = S;
        for (;;) {
          const TTSTNodeEx& N = FNodes[Cur];
          Cardinal Next;
          bool Matched = false;
          if (B < 256 && B > N.SplitChar) {
            E.Pos += N.NoMatchGInc;
            Next = N.GreaterNodes;
          } else if (B < 256 && B == N.SplitChar) {
            E.Items = N.MatchItems;
            E.Pos += N.MatchInc;
            Next = N.EqualNodes;
            Matched = true;
          } else {
            E.Pos += N.NoMatchLInc;
            Next = N.LowerNodes;
          }
          // Links inside the run tree stay at this position; any other link leaves it.
          if (Matched || !Next || FNodeGroup[Next] != Group) {
            E.Split = Next;
            break;
          }
          Cur = Next;
        }
        Reach(E.Split, E.Pos);
        FSearch.push_back(E);
      }
    } else {
      const TTSTNodeEx& N = FNodes[S];
      // Most nodes below a table test one byte and go on to the same place whatever it is: the walk
      // takes them with a well predicted branch instead of waiting for the byte.
      const bool Single = N.GreaterNodes == N.LowerNodes && N.NoMatchGInc == N.NoMatchLInc;
      Place[S].Split = Single ? (SINGLE_NODE | N.SplitChar) : N.SplitChar;
      FSearch.push_back(TJumpEntry{N.EqualNodes, 0, Pos + N.MatchInc, N.MatchItems});
      FSearch.push_back(TJumpEntry{N.GreaterNodes, 0, Pos + N.NoMatchGInc, 0});
      if (!Single) FSearch.push_back(TJumpEntry{N.LowerNodes, 0, Pos + N.NoMatchLInc, 0});
      for (const TJumpEntry& E : std::span(FSearch).last(Single ? 2 : 3)) Reach(E.Split, E.Pos);
    }
  }
  for (TJumpEntry& E : FSearch) {
    const TPlace& T = Place[E.Split];  // Place[0] is the end
    E.Split = T.Split;
    E.Base = T.Base;
  }
  FSearchSplit = Place[FRoot].Split;
  FSearchBase = Place[FRoot].Base;
}

template <bool LeavesOnly, bool Checked>
void TTernarySearchTree::Steps(const Byte* D, Integer Length) {
  const TJumpEntry* Entries = FSearch.data();
  Integer Pos = FFirstIncrement;
  Cardinal Split = FSearchSplit;
  Cardinal Base = FSearchBase;
  while (Split != END_NODE) {
    // Unchecked only when the buffer covers every position a node examines. No byte left compares as
    // lower than every byte value and takes the last entry of a table.
    Integer Value;
    Cardinal TableIndex;
    if constexpr (Checked) {
      const bool Have = Cardinal(Pos) < Cardinal(Length);
      Value = Have ? Integer(D[Have ? Pos : 0]) : -1;
      TableIndex = Have ? Cardinal(Value) : 256u;
    } else {
      Value = D[Pos];
      TableIndex = Cardinal(Value);
    }
    const TJumpEntry* E;
    if (Split < TABLE_NODE) {
      E = &Entries[Base + (Value == Integer(Split) ? 0u : (Value > Integer(Split) ? 1u : 2u))];
    } else if (Split == TABLE_NODE) {
      E = &Entries[Base + TableIndex];
    } else if (Value == Integer(Split & 0xFF)) [[unlikely]] {
      E = &Entries[Base];
    } else {
      // A branch, not a select: the walk goes on without waiting for the byte. No items here.
      E = &Entries[Base + 1];
      Pos = E->Pos;
      Split = E->Split;
      Base = E->Base;
      continue;
    }
    if (E->Items && (!LeavesOnly || E->Split == END_NODE)) [[unlikely]]
      FFound.push_back(E->Items);
    Pos = E->Pos;
    Split = E->Split;
    Base = E->Base;
  }
}

void TTernarySearchTree::CollectFound() {
  // Shortest keys first, keys of one length in walk order: the carving code offers the longest
  // signature first by reading the list from its end. (A prefix tree reports in this order anyway; the
  // sparse walk may complete a long key before a short one.)
  if (FFound.size() > 1)
    std::stable_sort(FFound.begin(), FFound.end(), [this](Cardinal A, Cardinal B) {
      return FNodesData[A].KeyLength < FNodesData[B].KeyLength;
    });
  for (Cardinal List : FFound) {
    const TNodeData& L = FNodesData[List];
    FFindBuffer.insert(FFindBuffer.end(), FItemPool.begin() + L.First, FItemPool.begin() + L.First + L.Count);
  }
}

template <bool LeavesOnly>
bool TTernarySearchTree::Walk(const void* Data, Integer Length, void* const*& Items, Integer& Count) {
  FFindBuffer.clear();
  FFound.clear();
  static const Byte NoData = 0;
  const Byte* D = static_cast<const Byte*>(Data);
  if (!D || Length <= 0) {
    D = &NoData;
    Length = 0;
  }
  if (Length > FSearchMaxPos)
    Steps<LeavesOnly, false>(D, Length);
  else
    Steps<LeavesOnly, true>(D, Length);
  if (!FFound.empty()) [[unlikely]]
    CollectFound();
  Count = Integer(FFindBuffer.size());
  Items = FFindBuffer.data();
  return Count > 0;
}

bool TTernarySearchTree::FindMatches(const void* Data, Integer Length, void* const*& Items, Integer& Count) {
  return Walk<false>(Data, Length, Items, Count);
}

bool TTernarySearchTree::Find(const void* Data, Integer Length, void* const*& Items, Integer& Count) {
  return Walk<true>(Data, Length, Items, Count);
}

// ---------------------------------------------------------------------------------------------------
// Statistics and self-check
// ---------------------------------------------------------------------------------------------------

void TTernarySearchTree::GetTreeInfo() {
  FLongestPath = 0;
  FAvgPath = 0;
  FPathsCount = 0;
  if (!FRoot) return;
  // The sparse matcher shares sub-trees (every miss continues at the same node), so paths are counted
  // per node once, without recursion: paths, sum of path depths and deepest path below each node.
  const std::size_t Size = FNodes.size();
  std::vector<double> Paths(Size, 0), Depths(Size, 0);
  std::vector<Integer> Longest(Size, 0);
  std::vector<Byte> State(Size, 0);  // 0 new, 1 children pushed, 2 done
  std::vector<Cardinal> Stack{FRoot};
  while (!Stack.empty()) {
    const Cardinal N = Stack.back();
    const TTSTNodeEx& Node = FNodes[N];
    if (State[N] == 0) {
      State[N] = 1;
      for (Cardinal C : {Node.LowerNodes, Node.EqualNodes, Node.GreaterNodes})
        if (C && State[C] == 0) Stack.push_back(C);
      continue;
    }
    Stack.pop_back();
    if (State[N] == 2) continue;
    State[N] = 2;
    double P = 0, S = 0;
    Integer L = 0;
    auto Child = [&](Cardinal C) {
      if (!C) return;
      P += Paths[C];
      S += Depths[C] + Paths[C];
      L = std::max(L, Longest[C] + 1);
    };
    Child(Node.LowerNodes);
    if (Node.EqualNodes) {
      Child(Node.EqualNodes);
    } else {
      P += 1;
      S += 1;
      L = std::max(L, 1);
    }
    Child(Node.GreaterNodes);
    Paths[N] = P;
    Depths[N] = S;
    Longest[N] = L;
  }
  const double MaxCount = double(std::numeric_limits<Int64>::max());
  FPathsCount = Paths[FRoot] >= MaxCount ? std::numeric_limits<Int64>::max() : Int64(Paths[FRoot]);
  FAvgPath = Paths[FRoot] > 0 ? Depths[FRoot] / Paths[FRoot] : 0;
  FLongestPath = Longest[FRoot];
}

void TTernarySearchTree::PerformSelfCheck() {
  std::mt19937 Random(0x4B575454u);
  const std::size_t Size = std::size_t(GetMaxKeyLength()) + 1;
  std::vector<Byte> Buffer(Size);
  auto Fill = [&] {
    for (Byte& B : Buffer) B = Byte(Random());
  };
  void* const* Items = nullptr;
  Integer Count = 0;
  for (const TKeyData& K : FKeys) {
    Fill();
    for (std::size_t I = 0; I < K.Key.size(); ++I)
      if (K.Key[I] != ANY_CHAR) Buffer[I] = Byte(K.Key[I]);
    if (!FindMatches(Buffer.data(), Integer(Size), Items, Count)) throw Exception("SelfCheck: not match for key");
    if (std::find(Items, Items + Count, K.Data) == Items + Count)
      throw Exception("SelfCheck: not Data match for key among found items");
  }
  auto KeyMatches = [&](const TKeyData& K) {
    if (K.Key.size() > Size) return false;
    for (std::size_t I = 0; I < K.Key.size(); ++I)
      if (K.Key[I] != ANY_CHAR && K.Key[I] != Buffer[I]) return false;
    return true;
  };
  for (Integer Loop = 0; Loop < SELF_CHECK_RANDOM_DATA_LOOPS; ++Loop) {
    Fill();
    FindMatches(Buffer.data(), Integer(Size), Items, Count);
    for (Integer I = 0; I < Count; ++I) {
      const bool Known = std::any_of(FKeys.begin(), FKeys.end(),
                                     [&](const TKeyData& K) { return K.Data == Items[I] && KeyMatches(K); });
      if (!Known) throw Exception("SelfCheck: Cannot find key for recognized random data");
    }
  }
}

}  // namespace kw
