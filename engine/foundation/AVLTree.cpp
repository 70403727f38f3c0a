/*
 * Keeps nodes in ascending order in a tree whose two sides differ in height by at most one at
 * every node. Insertion and removal recurse down to the place, and on the way back each level
 * returns the new top of its subtree and a flag telling whether the height changed, so rebalancing
 * stops as soon as a height is unchanged. The Fix functions do the rotations for both. The nodes
 * carry the links themselves, so a node can be in one tree only.
 */
#include "engine/foundation/AVLTree.h"

namespace kw {

// The cast is unchecked, so all nodes and keys of one tree must be of this type.
int TCardinalAVLNode::Compare(const TAVLNode& Other) const {
  const Cardinal o = static_cast<const TCardinalAVLNode&>(Other).Value;
  return Value < o ? -1 : (Value > o ? 1 : 0);
}

namespace {

TAVLNode* RotateLeft(TAVLNode* p) {
  TAVLNode* r = p->nRight;
  p->nRight = r->nLeft;
  r->nLeft = p;
  return r;
}

TAVLNode* RotateRight(TAVLNode* p) {
  TAVLNode* l = p->nLeft;
  p->nLeft = l->nRight;
  l->nRight = p;
  return l;
}

// p leans right by 2: rotate; Shrunk tells whether the subtree got lower (removal needs it).
TAVLNode* FixRightHeavy(TAVLNode* p, bool& Shrunk) {
  TAVLNode* r = p->nRight;
  if (r->nBalance >= 0) {
    // single rotation
    TAVLNode* n = RotateLeft(p);
    // Happens only on removal. If p's left side has height 0 and both children of r height 1, the
    // subtree was 3 high and stays 3 high after the rotation, so the levels above need no change.
    if (r->nBalance == 0) {
      p->nBalance = 1;
      n->nBalance = -1;
      Shrunk = false;
    } else {
      p->nBalance = 0;
      n->nBalance = 0;
      Shrunk = true;
    }
    return n;
  }
  // r leans the other way, so a single rotation would only move the excess to the left. Its left
  // child rl becomes the top, and p and r share rl's subtrees: whichever gets the shorter one
  // leans away from it.
  TAVLNode* rl = r->nLeft;
  p->nRight = RotateRight(r);
  TAVLNode* n = RotateLeft(p);
  p->nBalance = rl->nBalance > 0 ? -1 : 0;
  r->nBalance = rl->nBalance < 0 ? 1 : 0;
  n->nBalance = 0;
  Shrunk = true;
  return n;
}

// Mirror image of FixRightHeavy.
TAVLNode* FixLeftHeavy(TAVLNode* p, bool& Shrunk) {
  TAVLNode* l = p->nLeft;
  if (l->nBalance <= 0) {
    TAVLNode* n = RotateRight(p);
    if (l->nBalance == 0) {
      p->nBalance = -1;
      n->nBalance = 1;
      Shrunk = false;
    } else {
      p->nBalance = 0;
      n->nBalance = 0;
      Shrunk = true;
    }
    return n;
  }
  TAVLNode* lr = l->nRight;
  p->nLeft = RotateLeft(l);
  TAVLNode* n = RotateRight(p);
  p->nBalance = lr->nBalance < 0 ? 1 : 0;
  l->nBalance = lr->nBalance > 0 ? -1 : 0;
  n->nBalance = 0;
  Shrunk = true;
  return n;
}

// Inserts Node below p; Grown tells whether the subtree got higher. Found is the equal node, if any.
TAVLNode* InsertAt(TAVLNode* p, TAVLNode* Node, bool& Grown, TAVLNode*& Found) {
  if (!p) {
    Node->nLeft = Node->nRight = nullptr;
    Node->nBalance = 0;
    Grown = true;
    return Node;
  }
  const int c = Node->Compare(*p);
  if (c == 0) {
    Found = p;
    Grown = false;
    return p;
  }
  bool dummy;
  if (c < 0) {
    p->nLeft = InsertAt(p->nLeft, Node, Grown, Found);
    if (!Grown) return p;
    // The new height only filled up the shorter side, so the subtree is as high as before.
    if (--p->nBalance == 0) {
      Grown = false;
      return p;
    }
    if (p->nBalance == -1) return p;
    Grown = false;
    // After an insertion the rotation brings the subtree back to its old height, so Grown is
    // cleared and the Shrunk result is not needed.
    return FixLeftHeavy(p, dummy);
  }
  p->nRight = InsertAt(p->nRight, Node, Grown, Found);
  if (!Grown) return p;
  if (++p->nBalance == 0) {
    Grown = false;
    return p;
  }
  if (p->nBalance == 1) return p;
  Grown = false;
  return FixRightHeavy(p, dummy);
}

// After the left subtree of p shrank.
TAVLNode* LeftShrunk(TAVLNode* p, bool& Shrunk) {
  ++p->nBalance;
  if (p->nBalance == 1) {
    Shrunk = false;
    return p;
  }
  if (p->nBalance == 0) return p;  // still shrunk
  return FixRightHeavy(p, Shrunk);
}

TAVLNode* RightShrunk(TAVLNode* p, bool& Shrunk) {
  --p->nBalance;
  if (p->nBalance == -1) {
    Shrunk = false;
    return p;
  }
  if (p->nBalance == 0) return p;
  return FixLeftHeavy(p, Shrunk);
}

// Unlinks the leftmost node of p into Min.
TAVLNode* RemoveMin(TAVLNode* p, TAVLNode*& Min, bool& Shrunk) {
  if (!p->nLeft) {
    Min = p;
    Shrunk = true;
    return p->nRight;
  }
  p->nLeft = RemoveMin(p->nLeft, Min, Shrunk);
  return Shrunk ? LeftShrunk(p, Shrunk) : p;
}

TAVLNode* RemoveAt(TAVLNode* p, const TAVLNode& Key, bool& Shrunk, TAVLNode*& Removed) {
  if (!p) {
    Shrunk = false;
    return nullptr;
  }
  const int c = Key.Compare(*p);
  if (c < 0) {
    p->nLeft = RemoveAt(p->nLeft, Key, Shrunk, Removed);
    return Shrunk ? LeftShrunk(p, Shrunk) : p;
  }
  if (c > 0) {
    p->nRight = RemoveAt(p->nRight, Key, Shrunk, Removed);
    return Shrunk ? RightShrunk(p, Shrunk) : p;
  }
  Removed = p;
  // Without a right side the left one is at most a single node and simply moves up.
  if (!p->nRight) {
    Shrunk = true;
    return p->nLeft;
  }
  // Replace p by its in-order successor.
  TAVLNode* succ = nullptr;
  TAVLNode* right = RemoveMin(p->nRight, succ, Shrunk);
  succ->nLeft = p->nLeft;
  succ->nRight = right;
  // The successor takes over p's balance as it was before RemoveMin; RightShrunk then corrects it
  // if the right side got lower.
  succ->nBalance = p->nBalance;
  p->nLeft = p->nRight = nullptr;
  p->nBalance = 0;
  return Shrunk ? RightShrunk(succ, Shrunk) : succ;
}

void FreeAll(TAVLNode* p) {
  if (!p) return;
  TAVLNode* l = p->nLeft;
  TAVLNode* r = p->nRight;
  p->nLeft = nullptr;
  FreeAll(l);
  p->nRight = nullptr;
  FreeAll(r);
  delete p;
}

// Returns true once the callback asked to stop, which ends all levels above. The right link is
// read after the callback, so the callback must not free or unlink the node.
bool IterateAt(TAVLNode* p, void* UserData, const TAVLIterateProc& Callback) {
  if (!p) return false;
  if (IterateAt(p->nLeft, UserData, Callback)) return true;
  bool stop = false;
  Callback(p, UserData, stop);
  if (stop) return true;
  return IterateAt(p->nRight, UserData, Callback);
}

}  // namespace

TAVLTree::~TAVLTree() { Clear(); }

// The caller must compare the result with Node: the tree owns Node only if the two are the same.
TAVLNode* TAVLTree::Insert(TAVLNode* Node) {
  TAVLNode* found = nullptr;
  bool grown = false;
  FRootNode = InsertAt(FRootNode, Node, grown, found);
  if (found) return found;
  ++FCount;
  return Node;
}

TAVLNode* TAVLTree::Find(const TAVLNode& Key) const {
  TAVLNode* p = FRootNode;
  while (p) {
    const int c = Key.Compare(*p);
    if (c == 0) return p;
    p = c < 0 ? p->nLeft : p->nRight;
  }
  return nullptr;
}

TAVLNode* TAVLTree::Remove(const TAVLNode& Key) {
  TAVLNode* removed = nullptr;
  bool shrunk = false;
  FRootNode = RemoveAt(FRootNode, Key, shrunk, removed);
  if (removed) {
    --FCount;
    removed->nLeft = removed->nRight = nullptr;
    removed->nBalance = 0;
  }
  return removed;
}

void TAVLTree::Iterate(void* UserData, const TAVLIterateProc& Callback) const {
  IterateAt(FRootNode, UserData, Callback);
}

void TAVLTree::Clear() {
  // The tree is already empty while the nodes are freed, so a node's destructor that looks at it
  // finds no freed nodes.
  TAVLNode* root = FRootNode;
  FRootNode = nullptr;
  FCount = 0;
  FreeAll(root);
}

}  // namespace kw
