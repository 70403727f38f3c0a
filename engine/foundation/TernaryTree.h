// Ternary search trees: the signature matcher of file carving (TTernarySearchTree) and a small static
// byte-keyed multi-map (TSTree_*).
#pragma once

#include <cstddef>
#include <vector>

#include "engine/foundation/KWTypes.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

// ---------------------------------------------------------------------------------------------------
// TSTree: byte keys to lists of 32-bit values, built once from a sorted copy of the records.
// ---------------------------------------------------------------------------------------------------

struct TTSTreeNode {
  Byte SplitChar = 0;
  TCardinalArray Items;  // values of the keys that end at this node
  TTSTreeNode* GreaterNodes = nullptr;
  TTSTreeNode* EqualNodes = nullptr;
  TTSTreeNode* LowerNodes = nullptr;
};
using PTSTreeNode = TTSTreeNode*;

struct TTSTreeDataRecord {
  TBytesArray Key;  // at least one byte; records with an empty key are left out
  Cardinal Data = 0;
};
using TTSTreeData = std::vector<TTSTreeDataRecord>;

// Builds a balanced tree of the records; equal keys share one node's Items. Null when nothing was added.
PTSTreeNode TSTree_Create(const TTSTreeData& Data);
// Items becomes a copy of the values stored for exactly that key, or empty.
void TSTree_Find(const TTSTreeNode* Root, const void* Key, Integer Length, TCardinalArray& Items);
// Frees every node and sets Root to null.
void TSTree_Destroy(PTSTreeNode& Root);

// ---------------------------------------------------------------------------------------------------
// TTernarySearchTree: many byte signatures, some with positions that accept any byte, compiled into
// one matcher that reports every signature matching at the start of a buffer in a single walk.
// ---------------------------------------------------------------------------------------------------

inline constexpr Word ANY_CHAR = 65535;
inline constexpr Integer SELF_CHECK_RANDOM_DATA_LOOPS = 10000;

struct TKeyData {
  std::vector<Word> Key;      // 0..255 a byte, ANY_CHAR any byte
  std::vector<Byte> Lines;    // per position: already tested on the way down (only while building)
  Integer FullLines = 0;      // count of set Lines
  void* Data = nullptr;       // reported on a match
};

// One compiled node. Links are node numbers in the tree's node array (0 = none) and every link carries
// the signed distance from the position this node examines to the position its target examines.
struct TTSTNodeEx {
  Cardinal SplitChar;    // byte value compared with
  Cardinal MatchItems;   // item list number, 0 = none
  Integer MatchInc;
  Cardinal EqualNodes;
  Integer NoMatchGInc;
  Cardinal GreaterNodes;
  Integer NoMatchLInc;
  Cardinal LowerNodes;
};
static_assert(sizeof(TTSTNodeEx) == 32);

// The keys complete at a node: Count entries of the tree's item pool from First. All of them have the
// same length (they have the same tested positions, and a key ends with a tested one).
struct TNodeData {
  Cardinal First;
  Cardinal Count;
  Integer KeyLength;
};

class TTernarySearchTree {
public:
  TTernarySearchTree() = default;
  ~TTernarySearchTree();
  TTernarySearchTree(const TTernarySearchTree&) = delete;
  TTernarySearchTree& operator=(const TTernarySearchTree&) = delete;

  // A key of Length bytes; nothing when Length < 1.
  void AddSolidKey(const void* Bytes, Integer Length, void* Data);
  // A key of Length symbols (above 255 = any byte); nothing when Length < 1. The last symbol must be a byte.
  void AddKey(const Word* Symbols, Integer Length, void* Data);

  // Compiles the keys for prefix matching; keys must hold no ANY_CHAR.
  void BuildTree(Integer NodesPerHeap, bool SelfCheck, bool GatherInfo);
  // Compiles keys that may hold ANY_CHAR positions.
  void BuildMatchTree(Integer NodesPerHeap, bool SelfCheck, bool GatherInfo);

  // Every key matching at the start of the buffer, from the shortest key to the longest (keys of one
  // length in walk order); Items points into a buffer of the tree that the next search overwrites.
  // True when Count > 0.
  bool FindMatches(const void* Data, Integer Length, void* const*& Items, Integer& Count);
  // Same walk, reporting a node's keys only when the node has no equal link (after BuildTree: the
  // matched keys that no other key extends).
  bool Find(const void* Data, Integer Length, void* const*& Items, Integer& Count);

  // Drops the keys and the built matcher.
  void Clear();
  // Drops the built matcher and its statistics; the keys stay.
  void ClearTree();

  Integer LongestPath() const { return FLongestPath; }
  double AvgPath() const { return FAvgPath; }
  Int64 PathsCount() const { return FPathsCount; }
  Integer NodesCount() const { return FNodesCount; }
  Integer NodesDataCount() const { return FNodesDataCount; }
  Integer MaxKeyLength() const { return GetMaxKeyLength(); }
  Integer GetMaxKeyLength() const;
  Integer KeysCount() const { return Integer(FKeys.size()); }

  // Built form, read by tests and diagnostics.
  const std::vector<TTSTNodeEx>& Nodes() const { return FNodes; }
  Cardinal Root() const { return FRoot; }
  Integer FirstIncrement() const { return FFirstIncrement; }
  // The Data pointers of an item list (a node's MatchItems).
  std::vector<void*> NodeItems(Cardinal List) const;

  // Split values of the search form: a jump table, a node whose two no-match outcomes are the same
  // (flag on the byte value), and the end of the walk.
  static constexpr Cardinal TABLE_NODE = 0x100;
  static constexpr Cardinal SINGLE_NODE = 0x200;
  static constexpr Cardinal END_NODE = 0xFFFFFFFF;
  // Run trees with at least this many runs are turned into jump tables for the search.
  static constexpr Integer TABLE_MIN_RUNS = 4;

private:
  struct TRun {
    Cardinal Node;
    Integer First;  // first and last index of the run in the sorted key list
    Integer Last;
  };
  // One outcome of a search step: where the walk goes (the next node's split value, first entry and
  // the data position it examines) and which keys are reported.
  struct TJumpEntry {
    Cardinal Split;  // next node: a byte value, SINGLE_NODE | byte value, TABLE_NODE or END_NODE
    Cardinal Base;
    Integer Pos;
    Cardinal Items;  // item list, 0 = none
  };
  static_assert(sizeof(TJumpEntry) == 16);

  Cardinal NewNode(Cardinal Symbol);
  Cardinal NewData(const std::vector<Integer>& KeyIndexes);
  void SortIndex(std::vector<Integer>& Keys, Integer Position);
  // Cuts the sorted list into runs of equal symbol and links one node per run into a binary tree.
  Cardinal GetNodesArray(const std::vector<Integer>& Keys, Integer Position, std::vector<TRun>& Runs);
  Cardinal LinkNodesAsTree(const std::vector<TRun>& Runs, Integer Lo, Integer Hi);
  Cardinal BuildSubTree(std::vector<Integer>& Keys, Integer Position);
  Cardinal BuildMatchSubTree(std::vector<Integer>& Keys, Integer& P, Integer NextPos, Cardinal NextNode);
  void BeginBuild(Integer NodesPerHeap);
  void EndBuild(bool SelfCheck, bool GatherInfo);
  void CompileSearch();
  void GetTreeInfo();
  void PerformSelfCheck();
  template <bool LeavesOnly, bool Checked>
  void Steps(const Byte* D, Integer Length);
  void CollectFound();
  template <bool LeavesOnly>
  bool Walk(const void* Data, Integer Length, void* const*& Items, Integer& Count);

  Cardinal FRoot = 0;
  std::vector<TKeyData> FKeys;
  std::vector<TTSTNodeEx> FNodes;  // [0] unused so that 0 means none
  Integer FFirstIncrement = 0;
  Integer FLongestPath = 0;
  double FAvgPath = 0;
  Int64 FPathsCount = 0;
  std::vector<Integer> FSortArray;  // 257 counters, only while building
  Integer FNodesCount = 0;
  std::vector<void*> FFindBuffer;
  std::vector<void*> FItemPool;        // Data pointers of all item lists
  std::vector<TNodeData> FNodesData;   // [0] unused
  Integer FNodesDataCount = 0;
  // Run trees made while building (group of each node; run count and top node of each group), for the
  // search form.
  std::vector<Cardinal> FNodeGroup;
  std::vector<Integer> FGroupRuns;
  std::vector<Cardinal> FGroupTop;

  // Search form: the same walk over one contiguous array of outcomes. A node of the tree becomes three
  // entries (equal, greater, lower) or two (equal, other); a wide run tree becomes one table of 257
  // entries (each byte value and "no byte left").
  std::vector<TJumpEntry> FSearch;
  Cardinal FSearchSplit = END_NODE;
  Cardinal FSearchBase = 0;
  Integer FSearchMaxPos = 0;  // highest position any node examines
  std::vector<Cardinal> FFound;  // item lists met by the last walk
};

}  // namespace kw
