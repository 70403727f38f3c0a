// The engine's ordered container: an intrusive height-balanced tree of nodes that order themselves.
#pragma once

#include <functional>

#include "engine/foundation/KWTypes.h"

namespace kw {

// Base node. Derived nodes add key fields and Compare; lookups use a caller-owned key node.
class TAVLNode {
public:
  TAVLNode() = default;
  TAVLNode(const TAVLNode&) = delete;
  TAVLNode& operator=(const TAVLNode&) = delete;
  virtual ~TAVLNode() = default;

  // -1 when this node sorts before Other, 0 when equal, +1 when after.
  virtual int Compare(const TAVLNode& Other) const = 0;

  int16_t nBalance = 0;  // height(right) - height(left)
  TAVLNode* nLeft = nullptr;
  TAVLNode* nRight = nullptr;
};

// Node keyed by an unsigned 32-bit value.
class TCardinalAVLNode : public TAVLNode {
public:
  TCardinalAVLNode() = default;
  explicit TCardinalAVLNode(Cardinal AValue) : Value(AValue) {}
  int Compare(const TAVLNode& Other) const override;

  Cardinal Value = 0;
};

// Iterate callback: Node, UserData, Stop (false on entry; set it to end the walk).
using TAVLIterateProc = std::function<void(TAVLNode* Node, void* UserData, bool& Stop)>;

// The tree owns the nodes it holds and frees them on Clear and destruction.
class TAVLTree {
public:
  TAVLTree() = default;
  TAVLTree(const TAVLTree&) = delete;
  TAVLTree& operator=(const TAVLTree&) = delete;
  virtual ~TAVLTree();

  // Inserts Node and returns it; when an equal node is stored, Node stays the caller's and the
  // stored node is returned.
  TAVLNode* Insert(TAVLNode* Node);
  // The stored node equal to Key, or none.
  TAVLNode* Find(const TAVLNode& Key) const;
  // Unlinks the stored node equal to Key and hands it to the caller; none when absent.
  TAVLNode* Remove(const TAVLNode& Key);
  // Ascending order until the callback sets Stop.
  void Iterate(void* UserData, const TAVLIterateProc& Callback) const;
  // Frees every node.
  void Clear();

  Integer Count() const { return FCount; }
  TAVLNode* RootNode() const { return FRootNode; }

private:
  TAVLNode* FRootNode = nullptr;
  Integer FCount = 0;
};

}  // namespace kw
