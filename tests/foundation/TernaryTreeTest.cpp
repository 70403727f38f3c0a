// The signature matcher against a brute-force matcher and a plain walk of its node tree, on random key
// sets with and without any-byte positions; the byte-keyed multi-map against std::multimap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/TernaryTree.h"

using namespace kw;

namespace {

using TKey = std::vector<Word>;
using TItems = std::vector<void*>;

void* Tag(std::size_t I) { return reinterpret_cast<void*>(uintptr_t(I + 1)); }

TItems Sorted(TItems V) {
  std::sort(V.begin(), V.end());
  return V;
}

// The items of a search as reported.
TItems FoundInOrder(TTernarySearchTree& Tree, const std::vector<Byte>& Buf, bool LeavesOnly = false) {
  void* const* Items = reinterpret_cast<void* const*>(uintptr_t(1));
  Integer Count = -1;
  const bool R = LeavesOnly ? Tree.Find(Buf.data(), Integer(Buf.size()), Items, Count)
                            : Tree.FindMatches(Buf.data(), Integer(Buf.size()), Items, Count);
  EXPECT_EQ(R, Count > 0);
  return TItems(Items, Items + Count);
}

TItems Found(TTernarySearchTree& Tree, const std::vector<Byte>& Buf, bool LeavesOnly = false) {
  return Sorted(FoundInOrder(Tree, Buf, LeavesOnly));
}

bool KeyMatches(const TKey& K, const std::vector<Byte>& Buf) {
  if (K.size() > Buf.size()) return false;
  for (std::size_t I = 0; I < K.size(); ++I)
    if (K[I] != ANY_CHAR && K[I] != Buf[I]) return false;
  return true;
}

TItems BruteForce(const std::vector<TKey>& Keys, const std::vector<Byte>& Buf) {
  TItems R;
  for (std::size_t I = 0; I < Keys.size(); ++I)
    if (KeyMatches(Keys[I], Buf)) R.push_back(Tag(I));
  return Sorted(R);
}

// The walk as the node tree describes it, without the tree's compiled search form, in walk order.
TItems TreeWalkInOrder(const TTernarySearchTree& Tree, const std::vector<Byte>& Buf, bool LeavesOnly) {
  TItems R;
  const auto& Nodes = Tree.Nodes();
  Int64 Pos = Tree.FirstIncrement();
  Cardinal N = Tree.Root();
  for (int Steps = 0; N; ++Steps) {
    if (Steps > 1000000) {
      ADD_FAILURE() << "walk does not end";
      break;
    }
    const TTSTNodeEx& Node = Nodes[N];
    EXPECT_LE(Node.SplitChar, 255u);
    const bool Have = Pos >= 0 && Pos < Int64(Buf.size());
    if (Have && Buf[Pos] > Node.SplitChar) {
      Pos += Node.NoMatchGInc;
      N = Node.GreaterNodes;
    } else if (Have && Buf[Pos] == Node.SplitChar) {
      if (!LeavesOnly || !Node.EqualNodes)
        for (void* P : Tree.NodeItems(Node.MatchItems)) R.push_back(P);
      Pos += Node.MatchInc;
      N = Node.EqualNodes;
    } else {
      Pos += Node.NoMatchLInc;
      N = Node.LowerNodes;
    }
  }
  return R;
}

TItems TreeWalk(const TTernarySearchTree& Tree, const std::vector<Byte>& Buf, bool LeavesOnly) {
  return Sorted(TreeWalkInOrder(Tree, Buf, LeavesOnly));
}

// The order the matcher reports in: shortest keys first, walk order among keys of one length.
TItems ByKeyLength(TItems Walked, const std::vector<TKey>& Keys) {
  std::stable_sort(Walked.begin(), Walked.end(), [&](void* A, void* B) {
    return Keys[uintptr_t(A) - 1].size() < Keys[uintptr_t(B) - 1].size();
  });
  return Walked;
}

void AddKeys(TTernarySearchTree& Tree, const std::vector<TKey>& Keys) {
  for (std::size_t I = 0; I < Keys.size(); ++I) Tree.AddKey(Keys[I].data(), Integer(Keys[I].size()), Tag(I));
}

std::vector<Byte> Bytes(std::initializer_list<int> L) { return std::vector<Byte>(L.begin(), L.end()); }

struct TRandomCase {
  int KeysCount;
  int MaxKeyLength;
  int Alphabet;     // symbols 0..Alphabet-1 spread over the byte range
  double AnyShare;  // share of any-byte positions (never the last one)
};

class TKeyMaker {
public:
  TKeyMaker(uint32_t Seed, const TRandomCase& C) : FRandom(Seed), FCase(C) {}

  Byte Symbol() {
    const int S = int(FRandom() % unsigned(FCase.Alphabet));
    return FCase.Alphabet >= 256 ? Byte(S) : Byte(S * 255 / std::max(1, FCase.Alphabet - 1));
  }
  std::vector<TKey> Keys() {
    std::vector<TKey> R;
    std::uniform_real_distribution<double> U(0, 1);
    for (int I = 0; I < FCase.KeysCount; ++I) {
      TKey K(1 + FRandom() % unsigned(FCase.MaxKeyLength));
      for (std::size_t J = 0; J < K.size(); ++J)
        K[J] = (J + 1 < K.size() && U(FRandom) < FCase.AnyShare) ? ANY_CHAR : Symbol();
      R.push_back(K);
    }
    return R;
  }
  // Random bytes of the alphabet, or a key's bytes with random filling, sometimes cut short.
  std::vector<Byte> Buffer(const std::vector<TKey>& Keys) {
    std::vector<Byte> B(FRandom() % unsigned(FCase.MaxKeyLength + 3));
    for (Byte& X : B) X = (FRandom() % 4 == 0) ? Byte(FRandom()) : Symbol();
    if (!Keys.empty() && FRandom() % 2) {
      const TKey& K = Keys[FRandom() % Keys.size()];
      B.resize(std::max(B.size(), K.size()));
      for (std::size_t J = 0; J < K.size(); ++J)
        if (K[J] != ANY_CHAR) B[J] = Byte(K[J]);
      if (FRandom() % 4 == 0) B.resize(FRandom() % (B.size() + 1));
    }
    return B;
  }
  std::mt19937& Random() { return FRandom; }

private:
  std::mt19937 FRandom;
  TRandomCase FCase;
};

const TRandomCase kCases[] = {
    {1, 4, 2, 0.0},      {5, 3, 2, 0.0},     {40, 6, 4, 0.0},     {300, 16, 256, 0.0},
    {200, 5, 12, 0.0},   {1, 8, 4, 0.5},     {10, 6, 2, 0.3},     {60, 8, 4, 0.2},
    {300, 16, 256, 0.1}, {300, 12, 12, 0.3}, {500, 4, 256, 0.25}, {120, 20, 3, 0.6},
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Cases named by the matcher's description
// ---------------------------------------------------------------------------------------------------

TEST(TernarySearchTree, PrefixKeysReportEveryMatchAndFindOnlyLeaves) {
  for (bool Sparse : {false, true}) {
    SCOPED_TRACE(Sparse ? "BuildMatchTree" : "BuildTree");
    TTernarySearchTree Tree;
    const Byte MZ[] = {0x4D, 0x5A}, MZ90[] = {0x4D, 0x5A, 0x90};
    Tree.AddSolidKey(MZ, 2, Tag(0));
    Tree.AddSolidKey(MZ90, 3, Tag(1));
    if (Sparse)
      Tree.BuildMatchTree(2000, true, false);
    else
      Tree.BuildTree(2000, true, false);
    EXPECT_EQ(Found(Tree, Bytes({0x4D, 0x5A, 0x90, 0x00})), Sorted({Tag(0), Tag(1)}));
    EXPECT_EQ(Found(Tree, Bytes({0x4D, 0x5A, 0x00})), TItems{Tag(0)});
    EXPECT_EQ(Found(Tree, Bytes({0x4D, 0x00})), TItems{});
    EXPECT_EQ(Found(Tree, Bytes({0x4D})), TItems{});
    EXPECT_EQ(Found(Tree, Bytes({})), TItems{});
    if (!Sparse) {
      EXPECT_EQ(Found(Tree, Bytes({0x4D, 0x5A, 0x90, 0x00}), true), TItems{Tag(1)});
    }
  }
}

TEST(TernarySearchTree, SparseKeyAcceptsAnyBytesBetween) {
  TTernarySearchTree Tree;
  const Word RiffWave[] = {0x52, 0x49, 0x46, 0x46, ANY_CHAR, ANY_CHAR, ANY_CHAR, ANY_CHAR, 0x57, 0x41, 0x56, 0x45};
  Tree.AddKey(RiffWave, 12, Tag(0));
  Tree.BuildMatchTree(2000, true, false);
  std::mt19937 Random(7);
  for (int I = 0; I < 200; ++I) {
    std::vector<Byte> B = Bytes({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'});
    for (int J = 4; J < 8; ++J) B[J] = Byte(Random());
    if (I % 2) B.push_back(Byte(Random()));
    EXPECT_EQ(Found(Tree, B), TItems{Tag(0)});
    std::vector<Byte> Wrong = B;
    Wrong[Random() % 4 + (I % 2 ? 0 : 8)] ^= Byte(1 + Random() % 255);
    EXPECT_EQ(Found(Tree, Wrong), TItems{});
    B.resize(11);  // shorter than the key
    EXPECT_EQ(Found(Tree, B), TItems{});
  }
}

TEST(TernarySearchTree, ShorterKeysAreReportedFirst) {
  // The walk completes the long key (tested from position 0) before it reaches the short one (not
  // testable there); the report still goes from the shortest key to the longest.
  TTernarySearchTree Tree;
  const Word Long[] = {0x01, 0x02, ANY_CHAR, 0x04, 0x05};
  const Word Short[] = {ANY_CHAR, ANY_CHAR, 0x09};
  Tree.AddKey(Long, 5, Tag(0));
  Tree.AddKey(Short, 3, Tag(1));
  Tree.AddKey(Long, 5, Tag(2));
  Tree.BuildMatchTree(2000, true, false);
  const std::vector<Byte> Buf = Bytes({0x01, 0x02, 0x09, 0x04, 0x05});
  EXPECT_EQ(TreeWalkInOrder(Tree, Buf, false), (TItems{Tag(0), Tag(2), Tag(1)}));
  EXPECT_EQ(FoundInOrder(Tree, Buf), (TItems{Tag(1), Tag(0), Tag(2)}));
}

TEST(TernarySearchTree, KeyRules) {
  TTernarySearchTree Tree;
  const Word Bad[] = {0x41, 256};
  try {
    Tree.AddKey(Bad, 2, Tag(0));
    ADD_FAILURE() << "accepted";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "Invalid key, last character must not be an ANY_CHAR mask");
  }
  const Byte One[] = {1};
  Tree.AddSolidKey(One, 0, Tag(0));
  Tree.AddKey(Bad, 0, Tag(0));
  EXPECT_EQ(Tree.KeysCount(), 0);

  // Symbols above 255 are any-byte positions; a solid build refuses them.
  const Word Sparse[] = {0x41, 300, 0x42};
  Tree.AddKey(Sparse, 3, Tag(1));
  Tree.AddSolidKey(One, 1, Tag(2));
  EXPECT_EQ(Tree.MaxKeyLength(), 3);
  try {
    Tree.BuildTree(2000, false, false);
    ADD_FAILURE() << "built";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "Key could not be sparse. Use BuildMatchTree for sparse keys.");
  }
  EXPECT_EQ(Found(Tree, Bytes({0x41, 0x00, 0x42})), TItems{});
  Tree.BuildMatchTree(2000, false, false);
  EXPECT_EQ(Found(Tree, Bytes({0x41, 0x99, 0x42})), TItems{Tag(1)});
  EXPECT_EQ(Found(Tree, Bytes({1, 0x99, 0x42})), TItems{Tag(2)});

  // Keys added after a build change nothing until the next build; Clear drops everything.
  const Byte Two[] = {2};
  Tree.AddSolidKey(Two, 1, Tag(3));
  EXPECT_EQ(Found(Tree, Bytes({2})), TItems{});
  Tree.BuildMatchTree(2000, false, false);
  EXPECT_EQ(Found(Tree, Bytes({2})), TItems{Tag(3)});
  Tree.Clear();
  EXPECT_EQ(Tree.KeysCount(), 0);
  EXPECT_EQ(Tree.NodesCount(), 0);
  EXPECT_EQ(Found(Tree, Bytes({2})), TItems{});
  Tree.BuildMatchTree(2000, true, true);  // no keys: matches nothing
  EXPECT_EQ(Found(Tree, Bytes({2})), TItems{});
}

TEST(TernarySearchTree, RunsAreLinkedAroundTheMiddleKeyAndStatistics) {
  // Sorted symbols A A A A B C: the middle key (index 2) is in run A, so A is the top, B its greater
  // child and C below B on the greater side.
  TTernarySearchTree Tree;
  const char* Keys[] = {"C", "A", "B", "A", "A", "A"};
  for (std::size_t I = 0; I < 6; ++I) Tree.AddSolidKey(Keys[I], 1, Tag(I));
  Tree.BuildTree(1, false, true);
  const auto& N = Tree.Nodes();
  ASSERT_EQ(Tree.NodesCount(), 3);
  EXPECT_EQ(Tree.NodesDataCount(), 3);
  EXPECT_EQ(N[Tree.Root()].SplitChar, Cardinal('A'));
  EXPECT_EQ(Sorted(Tree.NodeItems(N[Tree.Root()].MatchItems)), Sorted({Tag(1), Tag(3), Tag(4), Tag(5)}));
  const TTSTNodeEx& B = N[N[Tree.Root()].GreaterNodes];
  EXPECT_EQ(B.SplitChar, Cardinal('B'));
  EXPECT_EQ(N[B.GreaterNodes].SplitChar, Cardinal('C'));
  EXPECT_EQ(N[Tree.Root()].LowerNodes, 0u);
  // Three paths ending at depths 1, 2 and 3.
  EXPECT_EQ(Tree.PathsCount(), 3);
  EXPECT_EQ(Tree.LongestPath(), 3);
  EXPECT_DOUBLE_EQ(Tree.AvgPath(), 2.0);

  Tree.Clear();
  const Byte MZ90[] = {0x4D, 0x5A, 0x90};
  Tree.AddSolidKey(MZ90, 2, Tag(0));
  Tree.AddSolidKey(MZ90, 3, Tag(1));
  Tree.BuildTree(2000, false, true);
  EXPECT_EQ(Tree.PathsCount(), 1);
  EXPECT_EQ(Tree.LongestPath(), 3);
  EXPECT_DOUBLE_EQ(Tree.AvgPath(), 3.0);
  Tree.BuildTree(2000, false, false);  // statistics only on request
  EXPECT_EQ(Tree.PathsCount(), 0);
}

// ---------------------------------------------------------------------------------------------------
// Random key sets
// ---------------------------------------------------------------------------------------------------

TEST(TernarySearchTree, MatchesLikeBruteForceOnRandomKeys) {
  uint32_t Seed = 1;
  for (const TRandomCase& C : kCases) {
    for (int Round = 0; Round < 3; ++Round, ++Seed) {
      SCOPED_TRACE("keys " + std::to_string(C.KeysCount) + " alphabet " + std::to_string(C.Alphabet) + " any " +
                   std::to_string(C.AnyShare) + " seed " + std::to_string(Seed));
      TKeyMaker Maker(Seed, C);
      const std::vector<TKey> Keys = Maker.Keys();
      const bool Solid = C.AnyShare == 0;
      std::vector<std::unique_ptr<TTernarySearchTree>> Trees;
      for (bool Sparse : {false, true}) {
        if (!Sparse && !Solid) continue;
        auto Tree = std::make_unique<TTernarySearchTree>();
        AddKeys(*Tree, Keys);
        // The self-check runs the matcher's own random test as well.
        if (Sparse)
          Tree->BuildMatchTree(16, true, true);
        else
          Tree->BuildTree(16, true, true);
        EXPECT_GE(Tree->PathsCount(), 1);
        EXPECT_GE(Tree->LongestPath(), 1);
        Trees.push_back(std::move(Tree));
      }
      for (int I = 0; I < 3000; ++I) {
        const std::vector<Byte> Buf = Maker.Buffer(Keys);
        const TItems Expected = BruteForce(Keys, Buf);
        for (auto& Tree : Trees) {
          ASSERT_EQ(Found(*Tree, Buf), Expected);
          ASSERT_EQ(TreeWalk(*Tree, Buf, false), Expected);
          // Order: shortest key first, walk order among equal lengths.
          for (bool LeavesOnly : {false, true})
            ASSERT_EQ(FoundInOrder(*Tree, Buf, LeavesOnly), ByKeyLength(TreeWalkInOrder(*Tree, Buf, LeavesOnly), Keys));
        }
        // A prefix walk meets keys from the shortest to the longest by itself.
        if (Solid) {
          ASSERT_EQ(FoundInOrder(*Trees[0], Buf), TreeWalkInOrder(*Trees[0], Buf, false));
        }
      }
    }
  }
}

TEST(TernarySearchTree, FindOfSolidTreeReportsKeysNoOtherKeyExtends) {
  TKeyMaker Maker(99, TRandomCase{150, 5, 3, 0.0});
  const std::vector<TKey> Keys = Maker.Keys();
  TTernarySearchTree Tree;
  AddKeys(Tree, Keys);
  Tree.BuildTree(2000, false, false);
  auto Extended = [&](const TKey& K) {
    return std::any_of(Keys.begin(), Keys.end(), [&](const TKey& L) {
      return L.size() > K.size() && std::equal(K.begin(), K.end(), L.begin());
    });
  };
  for (int I = 0; I < 3000; ++I) {
    const std::vector<Byte> Buf = Maker.Buffer(Keys);
    TItems Expected;
    for (std::size_t J = 0; J < Keys.size(); ++J)
      if (KeyMatches(Keys[J], Buf) && !Extended(Keys[J])) Expected.push_back(Tag(J));
    ASSERT_EQ(Found(Tree, Buf, true), Sorted(Expected));
  }
}

TEST(TernarySearchTree, BuffersNearTheKeysAndOddLengths) {
  // Every prefix of every key, and each key with one byte changed: never a report beyond the buffer.
  TKeyMaker Maker(5, TRandomCase{300, 16, 256, 0.15});
  const std::vector<TKey> Keys = Maker.Keys();
  TTernarySearchTree Tree;
  AddKeys(Tree, Keys);
  Tree.BuildMatchTree(2000, false, false);
  for (const TKey& K : Keys) {
    std::vector<Byte> Full(K.size());
    for (std::size_t J = 0; J < K.size(); ++J) Full[J] = K[J] == ANY_CHAR ? Byte(Maker.Random()()) : Byte(K[J]);
    for (std::size_t Len = 0; Len <= Full.size(); ++Len) {
      // A buffer of exactly Len bytes on the heap, so that a read past it is caught.
      std::vector<Byte> Buf(Full.begin(), Full.begin() + Len);
      Buf.shrink_to_fit();
      ASSERT_EQ(Found(Tree, Buf), BruteForce(Keys, Buf));
    }
    std::vector<Byte> Changed = Full;
    Changed[Maker.Random()() % Changed.size()] ^= 0x5A;
    ASSERT_EQ(Found(Tree, Changed), BruteForce(Keys, Changed));
  }
  void* const* Items = nullptr;
  Integer Count = 7;
  EXPECT_FALSE(Tree.FindMatches(nullptr, 100, Items, Count));
  EXPECT_EQ(Count, 0);
  const Byte X[] = {1};
  EXPECT_FALSE(Tree.FindMatches(X, -5, Items, Count));
}

// ---------------------------------------------------------------------------------------------------
// TSTree multi-map
// ---------------------------------------------------------------------------------------------------

TEST(TSTree, RandomRecordsAgainstMultimap) {
  std::mt19937 Random(11);
  for (int Round = 0; Round < 20; ++Round) {
    const int Alphabet = Round % 2 ? 3 : 256;
    TTSTreeData Data;
    std::multimap<TBytesArray, Cardinal> Expected;
    const int Count = 1 + int(Random() % 400);
    for (int I = 0; I < Count; ++I) {
      TTSTreeDataRecord R;
      R.Key.resize(Random() % 7);  // some empty keys, which are left out
      for (Byte& B : R.Key) B = Byte(Random() % unsigned(Alphabet));
      R.Data = Random();
      if (!R.Key.empty()) Expected.emplace(R.Key, R.Data);
      Data.push_back(R);
    }
    PTSTreeNode Root = TSTree_Create(Data);
    auto Check = [&](const TBytesArray& Key) {
      TCardinalArray Items{12345};
      TSTree_Find(Root, Key.data(), Integer(Key.size()), Items);
      std::vector<Cardinal> Want;
      auto [Lo, Hi] = Expected.equal_range(Key);
      for (auto It = Lo; It != Hi; ++It) Want.push_back(It->second);
      std::sort(Items.begin(), Items.end());
      std::sort(Want.begin(), Want.end());
      ASSERT_EQ(Items, Want) << "key of " << Key.size() << " bytes";
    };
    for (const auto& R : Data) {
      Check(R.Key);
      for (std::size_t L = 0; L < R.Key.size(); ++L) Check(TBytesArray(R.Key.begin(), R.Key.begin() + L));
    }
    for (int I = 0; I < 500; ++I) {
      TBytesArray Probe(Random() % 8);
      for (Byte& B : Probe) B = Byte(Random() % unsigned(Alphabet));
      Check(Probe);
    }
    TSTree_Destroy(Root);
    EXPECT_EQ(Root, nullptr);
  }
}

TEST(TSTree, PrefixOnlyWhenStoredBalancedAndLongKeys) {
  TTSTreeData Data = {{{'a', 'b', 'c'}, 1}, {{'a', 'b', 'd'}, 2}, {{'a', 'b', 'c'}, 3}};
  PTSTreeNode Root = TSTree_Create(Data);
  TCardinalArray Items;
  TSTree_Find(Root, "ab", 2, Items);
  EXPECT_TRUE(Items.empty());
  TSTree_Find(Root, "abc", 3, Items);
  std::sort(Items.begin(), Items.end());
  EXPECT_EQ(Items, (TCardinalArray{1, 3}));
  TSTree_Find(Root, "abcd", 4, Items);
  EXPECT_TRUE(Items.empty());
  TSTree_Find(Root, "abc", 0, Items);
  EXPECT_TRUE(Items.empty());
  TSTree_Destroy(Root);
  TSTree_Find(nullptr, "abc", 3, Items);
  EXPECT_TRUE(Items.empty());
  EXPECT_EQ(TSTree_Create({}), nullptr);

  // Middle-first insertion of sorted single-byte keys gives a balanced tree: 255 keys, depth 8.
  Data.clear();
  for (int I = 255; I >= 1; --I) Data.push_back({{Byte(I)}, Cardinal(I)});
  Root = TSTree_Create(Data);
  std::function<int(const TTSTreeNode*)> Depth = [&](const TTSTreeNode* N) {
    return N ? 1 + std::max(Depth(N->LowerNodes), Depth(N->GreaterNodes)) : 0;
  };
  EXPECT_EQ(Depth(Root), 8);
  TSTree_Destroy(Root);

  // A very long key makes a deep equal chain; freeing it must not recurse.
  TTSTreeDataRecord Long;
  Long.Key.assign(300000, 'x');
  Long.Data = 9;
  Root = TSTree_Create({Long});
  TSTree_Find(Root, Long.Key.data(), Integer(Long.Key.size()), Items);
  EXPECT_EQ(Items, TCardinalArray{9});
  TSTree_Destroy(Root);
}
