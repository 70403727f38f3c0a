/*
 * Runs the AVL tree through random inserts, removals and lookups next to a std::map, and checks
 * its shape with a recursive walk over the nodes. Nodes come from the heap: one that Insert
 * accepts belongs to the tree, while one it refuses or Remove hands back is deleted by the test.
 * Probe nodes on the stack serve only as search keys and are never inserted.
 */
#include "engine/foundation/AVLTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

using namespace kw;

namespace {

// Payload tells apart nodes of equal key, which shows whether the tree kept the first one.
struct TKeyNode : TCardinalAVLNode {
  explicit TKeyNode(Cardinal V, int P = 0) : TCardinalAVLNode(V), Payload(P) {}
  int Payload;
};

// Height of the subtree; checks order bounds and balance factors on the way.
int CheckSubtree(const TAVLNode* n, const Cardinal* lo, const Cardinal* hi, int& count) {
  if (!n) return 0;
  ++count;
  const Cardinal v = static_cast<const TCardinalAVLNode*>(n)->Value;
  // Limits come from all ancestors, not just the parent, so a node misplaced deep down is noticed.
  // They are strict, which rules out duplicates; null means no limit on that side.
  if (lo) EXPECT_GT(v, *lo);
  if (hi) EXPECT_LT(v, *hi);
  const int hl = CheckSubtree(n->nLeft, lo, &v, count);
  const int hr = CheckSubtree(n->nRight, &v, hi, count);
  // The stored factor is right height minus left height.
  EXPECT_EQ(n->nBalance, hr - hl) << "balance factor of " << v;
  EXPECT_LE(std::abs(hr - hl), 1) << "unbalanced at " << v;
  return 1 + std::max(hl, hr);
}

void CheckTree(const TAVLTree& t) {
  int count = 0;
  CheckSubtree(t.RootNode(), nullptr, nullptr, count);
  EXPECT_EQ(count, t.Count());
}

std::vector<Cardinal> InOrder(const TAVLTree& t) {
  std::vector<Cardinal> out;
  // The callback leaves its stop flag alone, so the walk visits all nodes.
  t.Iterate(nullptr, [&](TAVLNode* n, void*, bool&) { out.push_back(static_cast<TCardinalAVLNode*>(n)->Value); });
  return out;
}

}  // namespace

TEST(AVLTree, RandomizedAgainstStdMapWithBalanceChecks) {
  std::mt19937 rng(12345);
  // Small ranges make duplicates and successful removals frequent, large ones let the tree grow.
  for (Cardinal range : {16u, 300u, 5000u}) {
    TAVLTree tree;
    std::map<Cardinal, int> ref;
    std::uniform_int_distribution<Cardinal> key(0, range);
    for (int step = 0; step < 6000; ++step) {
      const Cardinal k = key(rng);
      TKeyNode probe(k);
      switch (rng() % 3) {
        case 0:
        case 1: {  // insert
          auto* node = new TKeyNode(k, step);
          // Returns the node itself when it was linked in, or the node already stored under that
          // key.
          TAVLNode* got = tree.Insert(node);
          if (ref.count(k)) {
            ASSERT_NE(got, node);
            EXPECT_EQ(static_cast<TKeyNode*>(got)->Payload, ref[k]);
            delete node;  // stays the caller's
          } else {
            ASSERT_EQ(got, node);
            ref[k] = step;
          }
          break;
        }
        default: {  // remove
          // Only the key of the probe matters; the node returned is unlinked and is deleted after
          // its payload is compared.
          TAVLNode* got = tree.Remove(probe);
          if (ref.count(k)) {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(static_cast<TKeyNode*>(got)->Payload, ref[k]);
            ref.erase(k);
            delete got;
          } else {
            EXPECT_EQ(got, nullptr);
          }
        }
      }
      auto* found = static_cast<TKeyNode*>(tree.Find(probe));
      EXPECT_EQ(found != nullptr, ref.count(k) == 1);
      ASSERT_EQ(tree.Count(), static_cast<Integer>(ref.size()));
      // The full walk is run only now and then, as it visits every node; the count is compared at
      // each step.
      if (step % 97 == 0) CheckTree(tree);
    }
    CheckTree(tree);
    std::vector<Cardinal> expect;
    for (auto& [k, v] : ref) expect.push_back(k);
    EXPECT_EQ(InOrder(tree), expect);
  }
}

TEST(AVLTree, SequentialInsertsStayLogarithmic) {
  TAVLTree tree;
  for (Cardinal i = 0; i < 100000; ++i) tree.Insert(new TKeyNode(i));
  int count = 0;
  const int h = CheckSubtree(tree.RootNode(), nullptr, nullptr, count);
  EXPECT_EQ(count, 100000);
  // 1.44 * log2(100000) is about 23.9; without rebalancing, ascending keys would form a chain
  // 100000 deep.
  EXPECT_LE(h, 24);  // AVL bound 1.44 log2(n)
  for (Cardinal i = 0; i < 100000; i += 2) delete tree.Remove(TKeyNode(i));
  CheckTree(tree);
  EXPECT_EQ(tree.Count(), 50000);
}

TEST(AVLTree, EdgeCases) {
  TAVLTree tree;
  TKeyNode key(5);
  EXPECT_EQ(tree.Find(key), nullptr);
  EXPECT_EQ(tree.Remove(key), nullptr);
  int calls = 0;
  tree.Iterate(nullptr, [&](TAVLNode*, void*, bool&) { ++calls; });
  EXPECT_EQ(calls, 0);

  // Removing the root of a three-node tree.
  for (Cardinal v : {2u, 1u, 3u}) tree.Insert(new TKeyNode(v));
  TAVLNode* root = tree.RootNode();
  // The root has two children, so another node must take its place. Here the search key is the
  // very node being removed, so it may be deleted only after Remove returns.
  delete tree.Remove(*static_cast<TKeyNode*>(root));
  CheckTree(tree);
  EXPECT_EQ(InOrder(tree), (std::vector<Cardinal>{1, 3}));

  // A callback that stops on the first node sees no second one; UserData is handed through.
  int seen = 0;
  tree.Iterate(&seen, [](TAVLNode*, void* data, bool& stop) {
    ++*static_cast<int*>(data);
    stop = true;
  });
  EXPECT_EQ(seen, 1);

  tree.Clear();
  EXPECT_EQ(tree.Count(), 0);
  EXPECT_EQ(tree.RootNode(), nullptr);
  // A cleared tree must accept nodes again.
  auto* n = new TKeyNode(7);
  EXPECT_EQ(tree.Insert(n), n);
  EXPECT_EQ(tree.Count(), 1);

  // Unsigned order: 1 sorts before 0xFFFFFFFF.
  tree.Insert(new TKeyNode(0xFFFFFFFFu));
  // As signed numbers 0xFFFFFFFF would be -1 and come first.
  tree.Insert(new TKeyNode(1));
  EXPECT_EQ(InOrder(tree), (std::vector<Cardinal>{1, 7, 0xFFFFFFFFu}));
}
