/*
 * Stores trees of typed objects in a stream and builds them again, on top of little-endian stream
 * primitives and a registry of class descriptors keyed by a 16-bit code. The writer sends a total,
 * then each item before its children; the reader finds the class by its code, creates the object
 * under its parent and lets it load its own fields. Classes must therefore be registered before
 * anything is written or read. A tree owns its children, while each child points back to its
 * owner, and both sides must change together. Damaged input ends in exceptions, and lengths are
 * checked before memory is sized by them.
 */
#include "engine/foundation/KWBaseClasses.h"

#include <algorithm>
#include <cstring>

namespace kw {

// ---- Stream primitives -------------------------------------------------------------------------

namespace {

// Outside data is taken in pieces of this size, so a damaged length never allocates more than
// what the stream really delivered plus one piece.
constexpr Int64 kReadPiece = 65536;

// Sends the low N bytes, lowest first, whatever the byte order of the machine: 1234 hex with N = 2
// goes out as 34 12.
template <size_t N>
void WriteLE(TStream& Stream, uint64_t Value) {
  Byte b[N];
  for (size_t i = 0; i < N; ++i) b[i] = static_cast<Byte>(Value >> (8 * i));
  Stream.WriteBuffer(b, N);
}

// The result is zero-extended, so callers of signed types cast through the unsigned type of the
// same width.
template <size_t N>
uint64_t ReadLE(TStream& Stream) {
  Byte b[N];
  Stream.ReadBuffer(b, N);
  uint64_t v = 0;
  for (size_t i = 0; i < N; ++i) v |= uint64_t(b[i]) << (8 * i);
  return v;
}

// Reads Count bytes into Out, checked against the bytes left and taken in bounded pieces.
template <class Container>
void ReadChecked(TStream& Stream, Int64 Count, Container& Out) {
  // Also rejects a negative Count. The elements of Out must be one byte wide, as done is used both
  // as byte offset and as size. 150000 bytes come in as 65536, 65536 and 18928.
  CheckBytesLeft(Stream, Count);
  Out.clear();
  Int64 done = 0;
  while (done < Count) {
    const Int64 n = std::min(Count - done, kReadPiece);
    Out.resize(static_cast<size_t>(done + n));
    Stream.ReadBuffer(reinterpret_cast<Byte*>(Out.data()) + done, n);
    done += n;
  }
}

// With Max at its largest value only the terminating zero ends the count.
size_t WideLength(const char16_t* Value, size_t Max) {
  size_t n = 0;
  while (n < Max && Value[n] != 0) ++n;
  return n;
}

// The sign of the stored count selects the form: negative for one byte per character, positive for
// two bytes, low byte first, and 0 for empty. "Hi" is stored as -2, 48 69, and the single
// character 0416 hex as 1, 16 04.
void WriteWide(TStream& Stream, const char16_t* Value, size_t n) {
  if (n == 0) {
    WriteLE<4>(Stream, 0);
    return;
  }
  if (n > 0x7FFFFFFF) throw EStreamError(WRITE_ERROR_STR);
  // One character of 256 or above puts the whole string in the two-byte form.
  const bool narrow = std::all_of(Value, Value + n, [](char16_t c) { return c < 256; });
  std::string bytes;
  if (narrow) {
    StreamWriteInteger(Stream, -static_cast<Integer>(n));
    bytes.resize(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(Value[i]);
  } else {
    StreamWriteInteger(Stream, static_cast<Integer>(n));
    bytes.resize(2 * n);
    for (size_t i = 0; i < n; ++i) {
      bytes[2 * i] = static_cast<char>(Value[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<char>(Value[i] >> 8);
    }
  }
  Stream.WriteBuffer(bytes.data(), static_cast<Int64>(bytes.size()));
}

std::u16string ReadWide(TStream& Stream) {
  // Held in 64 bits so that neither -v for the smallest 32-bit number nor 2 * v can overflow.
  const Int64 v = StreamReadInteger(Stream);
  std::u16string out;
  if (v == 0) return out;
  std::string bytes;
  if (v < 0) {
    ReadChecked(Stream, -v, bytes);
    out.resize(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
  } else {
    ReadChecked(Stream, 2 * v, bytes);
    out.resize(static_cast<size_t>(v));
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return out;
}

}  // namespace

// A negative BytesLeft is taken as unknown and lets the count pass; the read itself must then find
// the end. This is why ReadChecked still reads in pieces.
void CheckBytesLeft(TStream& Stream, Int64 Count) {
  if (Count < 0) throw EStreamError(READ_ERROR_STR);
  if (Count == 0) return;
  const Int64 left = Stream.BytesLeft();
  if (left >= 0 && Count > left) throw EStreamError(READ_ERROR_STR);
}

std::vector<Byte> StreamReadBytes(TStream& Stream, Int64 Count) {
  std::vector<Byte> out;
  ReadChecked(Stream, Count, out);
  return out;
}

void StreamWriteWord(TStream& Stream, Word Value) { WriteLE<2>(Stream, Value); }
void StreamWriteInteger(TStream& Stream, Integer Value) { WriteLE<4>(Stream, static_cast<uint32_t>(Value)); }
void StreamWriteInteger(TStream& Stream, Cardinal Value) { WriteLE<4>(Stream, Value); }
void StreamWriteInt64(TStream& Stream, Int64 Value) { WriteLE<8>(Stream, static_cast<uint64_t>(Value)); }

void StreamWriteString(TStream& Stream, const std::string& Value) {
  if (Value.size() > 0x7FFFFFFF) throw EStreamError(WRITE_ERROR_STR);
  StreamWriteInteger(Stream, static_cast<Integer>(Value.size()));
  Stream.WriteBuffer(Value.data(), static_cast<Int64>(Value.size()));
}

// The text is cut at its first zero character, even if the string goes on after it.
void StreamWriteWideString(TStream& Stream, const std::u16string& Value) {
  WriteWide(Stream, Value.data(), WideLength(Value.data(), Value.size()));
}

void StreamWriteWideChar(TStream& Stream, const char16_t* Value) {
  // A null pointer is stored like an empty string.
  WriteWide(Stream, Value, Value ? WideLength(Value, SIZE_MAX) : 0);
}

void StreamWriteBoolean(TStream& Stream, bool Value) { WriteLE<1>(Stream, Value ? 1 : 0); }

void StreamWriteGUID(TStream& Stream, const TGUID& Value) {
  WriteLE<4>(Stream, Value.D1);
  WriteLE<2>(Stream, Value.D2);
  WriteLE<2>(Stream, Value.D3);
  Stream.WriteBuffer(Value.D4, 8);
}

void StreamWriteByte(TStream& Stream, Byte Value) { WriteLE<1>(Stream, Value); }

void StreamWriteDouble(TStream& Stream, double Value) {
  uint64_t bits;
  static_assert(sizeof(bits) == sizeof(Value));
  // Copies the bit pattern, so every value, including not-a-number, comes back bit for bit.
  std::memcpy(&bits, &Value, sizeof bits);
  WriteLE<8>(Stream, bits);
}

Word StreamReadWord(TStream& Stream) { return static_cast<Word>(ReadLE<2>(Stream)); }
Integer StreamReadInteger(TStream& Stream) { return static_cast<Integer>(static_cast<uint32_t>(ReadLE<4>(Stream))); }
Int64 StreamReadInt64(TStream& Stream) { return static_cast<Int64>(ReadLE<8>(Stream)); }

std::string StreamReadString(TStream& Stream) {
  const Integer len = StreamReadInteger(Stream);
  std::string out;
  // A zero or negative length gives an empty string and takes no further bytes from the stream.
  if (len > 0) ReadChecked(Stream, len, out);
  return out;
}

std::u16string StreamReadWideString(TStream& Stream) { return ReadWide(Stream); }

std::unique_ptr<char16_t[]> StreamReadWideChar(TStream& Stream) {
  const std::u16string s = ReadWide(Stream);
  // Null stands for the empty string, so callers must test for it. Otherwise the array ends with a
  // zero.
  if (s.empty()) return nullptr;
  std::unique_ptr<char16_t[]> out(new char16_t[s.size() + 1]);
  std::copy(s.begin(), s.end(), out.get());
  out[s.size()] = 0;
  return out;
}

bool StreamReadBoolean(TStream& Stream) { return ReadLE<1>(Stream) != 0; }

TGUID StreamReadGUID(TStream& Stream) {
  TGUID g{};
  g.D1 = static_cast<uint32_t>(ReadLE<4>(Stream));
  g.D2 = static_cast<uint16_t>(ReadLE<2>(Stream));
  g.D3 = static_cast<uint16_t>(ReadLE<2>(Stream));
  Stream.ReadBuffer(g.D4, 8);
  return g;
}

Byte StreamReadByte(TStream& Stream) { return static_cast<Byte>(ReadLE<1>(Stream)); }

double StreamReadDouble(TStream& Stream) {
  const uint64_t bits = ReadLE<8>(Stream);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// ---- Class descriptors and registry ------------------------------------------------------------

constinit const TStaticClass TStaticLeaf::Class = {"TStaticLeaf", CLSCD_StaticLeaf, 0, "Static Leaf", nullptr,
                                                   &CreateStaticObject<TStaticLeaf>};
// Constant initialisation makes the descriptors and their Parent links usable even while other
// static objects are still being constructed.
constinit const TStaticClass TStaticTree::Class = {"TStaticTree", CLSCD_StaticTree, 0, "Static Tree",
                                                   &TStaticLeaf::Class, &CreateStaticObject<TStaticTree>};
constinit const TStaticClass TStaticRoot::Class = {"TStaticRoot", CLSCD_StaticRoot, 0, "Static Root",
                                                   &TStaticTree::Class, &CreateStaticObject<TStaticRoot>};
constinit const TStaticClass TClassVersion::Class = {"TClassVersion", CLSCD_ClassVersion, 0, "Class Version",
                                                     &TStaticLeaf::Class, &CreateStaticObject<TClassVersion>};

// Compares addresses, so there must be one descriptor object per class. A class counts as its own
// ancestor.
bool TStaticClass::InheritsFrom(const TStaticClass& Ancestor) const {
  for (const TStaticClass* c = this; c; c = c->Parent)
    if (c == &Ancestor) return true;
  return false;
}

bool TStaticClass::IsTree() const { return InheritsFrom(TStaticTree::Class); }

TStaticLeaf* TStaticClass::Create(TStaticTree* Owner) const {
  // A descriptor without a factory marks an abstract class.
  if (!Factory) throw Exception(std::string("Can't create abstract class ") + ClassName);
  return Factory(Owner);
}

namespace {
TAVLTree& ClassCodes() {
  // Built on first use, so classes can be registered from static initialisers in any order.
  static TAVLTree codes;
  return codes;
}

// Codes from 8000 hex up count as negative: FFFF sorts as -1, before 1. Both registry and version
// nodes must use the same order for insertion and lookup, or nodes would not be found.
int CompareSigned16(Word A, Word B) {
  const auto a = static_cast<int16_t>(A), b = static_cast<int16_t>(B);
  return a < b ? -1 : (a > b ? 1 : 0);
}

const TStaticClass* LookupClass(Word Code) {
  TClassCodeNode key;
  key.Code = Code;
  auto* node = static_cast<TClassCodeNode*>(ClassCodes().Find(key));
  return node ? node->TreeClass : nullptr;
}
}  // namespace

int TClassCodeNode::Compare(const TAVLNode& Other) const {
  return CompareSigned16(Code, static_cast<const TClassCodeNode&>(Other).Code);
}

int TClassVersionNode::Compare(const TAVLNode& Other) const {
  return CompareSigned16(Code, static_cast<const TClassVersionNode&>(Other).Code);
}

void RegisterStaticClass(const TStaticClass& AClass) {
  auto node = std::make_unique<TClassCodeNode>();
  node->TreeClass = &AClass;
  node->Code = AClass.Code;
  // Insert hands back the node already stored under this code. In that case the tree did not take
  // ours and the unique_ptr frees it; only after success is ownership given up with release.
  auto* stored = static_cast<TClassCodeNode*>(ClassCodes().Insert(node.get()));
  if (stored != node.get())
    throw Exception(std::string("Can't register ") + AClass.ClassName + " class. Class Code already in use by " +
                    stored->TreeClass->ClassName + " class");
  node.release();
}

void UnregisterStaticClass(const TStaticClass& AClass) {
  TClassCodeNode key;
  key.Code = AClass.Code;
  // Does nothing when the code is not registered, as Remove then returns null.
  delete ClassCodes().Remove(key);
}

// 0 means not registered, so 0 cannot serve as the code of a real class.
Word GetStoredClassCode(const TStaticClass& AClass) { return LookupClass(AClass.Code) ? AClass.Code : 0; }

const TStaticClass& FindStaticClass(Word Code) {
  const TStaticClass* c = LookupClass(Code);
  if (!c) throw Exception("Class not found, code " + std::to_string(Code));
  return *c;
}

void RegisterKWBaseClasses() {
  RegisterStaticClass(TStaticLeaf::Class);
  RegisterStaticClass(TStaticTree::Class);
  RegisterStaticClass(TStaticRoot::Class);
  RegisterStaticClass(TClassVersion::Class);
}

void UnregisterKWBaseClasses() {
  UnregisterStaticClass(TStaticLeaf::Class);
  UnregisterStaticClass(TStaticTree::Class);
  UnregisterStaticClass(TStaticRoot::Class);
  UnregisterStaticClass(TClassVersion::Class);
}

// ---- TStaticLeaf -------------------------------------------------------------------------------

TStaticLeaf::TStaticLeaf(TStaticTree* Owner) {
  if (Owner) {
    // The child is entered in the owner's list before FOwner is set, so FOwner never names a tree
    // that does not hold the object.
    Owner->InsertChild(this);
    FOwner = Owner;
  }
}

TStaticLeaf::~TStaticLeaf() {
  // Takes the object out of its owner's list, which would otherwise delete it a second time.
  // Deleting a child directly is therefore allowed.
  if (FOwner) FOwner->RemoveChild(this);
}

void TStaticLeaf::SetOwner(TStaticTree* NewOwner) {
  if (NewOwner == FOwner) return;
  if (FOwner) FOwner->RemoveChild(this);
  // Between the two owners the object belongs to nobody; if the insertion throws, FOwner does not
  // point to the old tree.
  FOwner = nullptr;
  if (NewOwner) {
    NewOwner->InsertChild(this);
    FOwner = NewOwner;
  }
}

TStaticLeaf* TStaticLeaf::GetChildren(Integer) const { return nullptr; }
Integer TStaticLeaf::GetChildrensCount() const { return 0; }
void TStaticLeaf::SaveToStream(TStream&) const {}
void TStaticLeaf::LoadFromStream(TStream&, const TOnGetClassVersion&) {}
void TStaticLeaf::WriteReport(TStaticReport&) const {}

// Looks one level deep and returns the first child, in list order, that is of AClass or a class
// derived from it.
TStaticLeaf* TStaticLeaf::FindDirectChild(const TStaticClass& AClass) const {
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i) {
    TStaticLeaf* c = GetChildren(i);
    if (c && c->GetStaticClass().InheritsFrom(AClass)) return c;
  }
  return nullptr;
}

// ---- TStaticTree -------------------------------------------------------------------------------

namespace {
// An owner that is a root is itself the answer; any other owner passes on the root it already
// knows, so no climb to the top is needed.
TStaticRoot* RootBelow(TStaticTree* Owner) {
  if (!Owner) return nullptr;
  if (auto* r = dynamic_cast<TStaticRoot*>(Owner)) return r;
  return Owner->Root();
}

// While a Clear frees children, the children's own Clear hands their children here instead of
// freeing them recursively, so a deep tree is freed without deep recursion.
thread_local std::vector<std::unique_ptr<TStaticLeaf>>* gFreeQueue = nullptr;
}  // namespace

TStaticTree::TStaticTree(TStaticTree* Owner) : TStaticLeaf(Owner), FRoot(RootBelow(Owner)) {}

TStaticTree::~TStaticTree() { TStaticTree::Clear(); }

void TStaticTree::SetOwner(TStaticTree* NewOwner) {
  // The root is updated after the move and passed down, since everything below this tree changes
  // root with it.
  TStaticLeaf::SetOwner(NewOwner);
  SetRoot(RootBelow(NewOwner));
}

TStaticLeaf* TStaticTree::GetChildren(Integer Index) const {
  if (Index < 0 || Index >= static_cast<Integer>(FChildrens.size())) return nullptr;
  return FChildrens[static_cast<size_t>(Index)].get();
}

Integer TStaticTree::GetChildrensCount() const { return static_cast<Integer>(FChildrens.size()); }

// Drops the old children only. The reader calls this before it creates the new ones, so an
// override that clears must do so here and not in OnAfterLoad.
void TStaticTree::LoadFromStream(TStream&, const TOnGetClassVersion&) { Clear(); }

void TStaticTree::SetRoot(TStaticRoot* Root) {
  // The trees below already share this root, so an unchanged one ends the descent.
  if (Root == FRoot) return;
  FRoot = Root;
  for (auto& c : FChildrens)
    if (auto* sub = dynamic_cast<TStaticTree*>(c.get())) sub->SetRoot(Root);
}

// Takes ownership of Child but does not set its FOwner; that is left to the constructor and
// SetOwner.
Integer TStaticTree::InsertChild(TStaticLeaf* Child) {
  FChildrens.emplace_back(Child);
  return static_cast<Integer>(FChildrens.size()) - 1;
}

void TStaticTree::RemoveChild(TStaticLeaf* Child) {
  // Searching from the back finds a child added last at the first step.
  for (size_t i = FChildrens.size(); i-- > 0;) {
    if (FChildrens[i].get() == Child) {
      // Gives up ownership first, because erasing a slot that still holds the pointer would delete
      // the child.
      FChildrens[i].release();
      FChildrens.erase(FChildrens.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void TStaticTree::OnBeforeLoad() {}
void TStaticTree::OnAfterLoad() {}

void TStaticTree::Clear() {
  if (FChildrens.empty()) return;
  std::vector<std::unique_ptr<TStaticLeaf>> taken;
  taken.swap(FChildrens);
  // Without an owner the children's destructors do not call RemoveChild on this tree, whose list
  // is already empty.
  for (auto& c : taken) c->FOwner = nullptr;
  // An outer Clear on this thread is freeing nodes: the children go to the end of its list and it
  // deletes them after the current one.
  if (gFreeQueue) {
    for (auto& c : taken) gFreeQueue->push_back(std::move(c));
    return;
  }
  // For a tree A holding B, which holds C, deleting B appends C to taken, and the loop deletes C
  // next. The call depth thus does not grow with the depth of the tree.
  gFreeQueue = &taken;
  // The list grows during the deletes, so the size is read anew each time, and the pointer is
  // taken out of its slot first because the slots may move.
  for (size_t i = 0; i < taken.size(); ++i) delete taken[i].release();
  gFreeQueue = nullptr;
}

// Counts this tree and everything below it, so a tree with two leaves gives 3. An explicit list of
// pending trees replaces recursion, and the writer stores the result as the stream's item total.
Integer TStaticTree::GetTotalItemsCount() const {
  Integer total = 0;
  std::vector<const TStaticTree*> pending{this};
  while (!pending.empty()) {
    const TStaticTree* t = pending.back();
    pending.pop_back();
    ++total;
    for (Integer i = 0, n = t->GetChildrensCount(); i < n; ++i) {
      const TStaticLeaf* c = t->GetChildren(i);
      if (auto* sub = dynamic_cast<const TStaticTree*>(c))
        pending.push_back(sub);
      else if (c)
        ++total;
    }
  }
  return total;
}

// ---- TStaticRoot -------------------------------------------------------------------------------

namespace {
// Roots may only hang below roots, or stand alone. The constructor runs this before the base
// constructor, so a wrong owner is refused before the object enters its list.
TStaticTree* CheckRootOwner(TStaticTree* Owner) {
  if (Owner && !dynamic_cast<TStaticRoot*>(Owner)) throw Exception("Parent Class is not TStaticRoot");
  return Owner;
}
}  // namespace

TStaticRoot::TStaticRoot(TStaticTree* Owner) : TStaticTree(CheckRootOwner(Owner)) {}

void TStaticRoot::SetOwner(TStaticTree* NewOwner) {
  CheckRootOwner(NewOwner);
  TStaticTree::SetOwner(NewOwner);
}

// Does not go down: the trees below a root answer to that root, whatever stands above it.
void TStaticRoot::SetRoot(TStaticRoot* Root) { FRoot = Root; }

void TStaticRoot::Clear() {
  // FReady stays false while the children are being freed.
  BeginChanging();
  TStaticTree::Clear();
  FVirtual = true;
  EndChanging();
}

void TStaticRoot::SaveToStream(TStream& Stream) const {
  TStaticTree::SaveToStream(Stream);
  StreamWriteBoolean(Stream, FReady);
  // Fills the place that LoadFromStream reads as the content id, so the two methods must keep the
  // same fields in the same order.
  StreamWriteInteger(Stream, Integer(0));
}

void TStaticRoot::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  BeginChanging();
  try {
    TStaticTree::LoadFromStream(Stream, OnGetVersion);
    FVirtual = true;
    // The byte must still be read, or the id after it would be taken from the wrong place.
    StreamReadBoolean(Stream);  // recomputed when the bracket closes
    const auto id = static_cast<Cardinal>(StreamReadInteger(Stream));
    FContentId = id;
    FVirtualContentId = id;
  } catch (...) {
    // The counter must come back down on failure too, or the root could never become ready again.
    EndChanging();
    throw;
  }
  EndChanging();
}

// The brackets nest, and each call needs its EndChanging. Two calls here need two there; the first
// of those returns false, and the second brings the counter to 0, sets FReady and returns true.
void TStaticRoot::BeginChanging() {
  FReady = false;
  ++FChangingCounter;
}

bool TStaticRoot::EndChanging() {
  --FChangingCounter;
  FReady = FChangingCounter == 0;
  return FReady;
}

// ---- TClassVersion -----------------------------------------------------------------------------

void TClassVersion::SaveToStream(TStream& Stream) const {
  // Code, then version: the same order in which WriteItem writes a version record and ReadClass
  // takes it.
  StreamWriteWord(Stream, FClassCode);
  StreamWriteWord(Stream, FVersion);
}

void TClassVersion::LoadFromStream(TStream& Stream, const TOnGetClassVersion&) {
  FClassCode = StreamReadWord(Stream);
  FVersion = StreamReadWord(Stream);
}

void TClassVersion::SetClass(const TStaticClass& AClass) {
  // An unregistered class leaves 0 here.
  FClassCode = kw::GetStoredClassCode(AClass);
  FVersion = AClass.Version;
}

const TStaticClass& TClassVersion::GetClass() const { return FindStaticClass(FClassCode); }

// ---- TStaticWriter -----------------------------------------------------------------------------

TStaticWriter::TStaticWriter(TStream& Stream, TProgressEvent OnProgress)
    : FStream(Stream), FOnProgress(std::move(OnProgress)) {}

TStaticWriter::~TStaticWriter() = default;

void TStaticWriter::Write(const TStaticLeaf& Tree) {
  // Everything kept from an earlier Write is dropped, so each stream carries its own version
  // records and can be read alone.
  FStoredClasses.Clear();
  FPosition = 0;
  FCancel = false;
  auto* top = dynamic_cast<const TStaticTree*>(&Tree);
  FMax = top ? top->GetTotalItemsCount() : 1;
  StreamWriteInteger(FStream, FMax);

  // Pre-order without recursion: each frame is a tree and the next child to write.
  struct Frame {
    const TStaticTree* Tree;
    Integer Next;
    Integer Count;
  };
  std::vector<Frame> stack;
  auto writeOne = [&](const TStaticLeaf& item) {
    WriteItem(item);
    if (FCancel) return;
    // The frame is pushed after the item itself is written, so a tree's children follow directly
    // behind it.
    if (auto* t = dynamic_cast<const TStaticTree*>(&item)) stack.push_back({t, 0, t->GetChildrensCount()});
  };
  writeOne(Tree);
  // A cancel simply ends the loop: what was written stays in the stream, which then holds fewer
  // items than its total says.
  while (!stack.empty() && !FCancel) {
    Frame& f = stack.back();
    if (f.Next >= f.Count) {
      stack.pop_back();
      continue;
    }
    // Next is advanced before writeOne, whose push may move the frames and leave f dangling; f
    // must not be used after that call.
    const TStaticLeaf* child = f.Tree->GetChildren(f.Next++);
    if (child) writeOne(*child);
  }
}

void TStaticWriter::WriteItem(const TStaticLeaf& Item) {
  // Versions are needed for the item's class and for its ancestors, as each may have saved fields
  // of its own. For a plain TStaticTree as first item the stream gets the records of TStaticTree
  // and TStaticLeaf, then the item's code, child count and data; a second one gets no records.
  for (const TStaticClass* c = &Item.GetStaticClass(); c; c = c->Parent) {
    const Word code = kw::GetStoredClassCode(*c);
    if (code == 0) continue;
    FTempClassCode.Value = code;
    if (FStoredClasses.Find(FTempClassCode)) continue;
    StreamWriteWord(FStream, CLSCD_ClassVersion);
    StreamWriteWord(FStream, code);
    StreamWriteWord(FStream, c->Version);
    FStoredClasses.Insert(new TCardinalAVLNode(code));
  }
  StreamWriteWord(FStream, Item.GetStoredClassCode());
  // The child count stands before the item's own data, where ReadTop expects it.
  if (auto* t = dynamic_cast<const TStaticTree*>(&Item)) StreamWriteInteger(FStream, t->GetChildrensCount());
  Item.SaveToStream(FStream);
  // The position advances only when there is a callback. The callback can set FCancel, which Write
  // checks after each item.
  if (FOnProgress) {
    ++FPosition;
    FOnProgress(FMax, FPosition, FCancel);
  }
}

// ---- TStaticReader -----------------------------------------------------------------------------

TStaticReader::TStaticReader(TStream& Stream, TProgressEvent OnProgress)
    : FStream(Stream), FOnProgress(std::move(OnProgress)) {
  // Items get this function while loading, to ask with which version their class was saved. It
  // holds a pointer to the reader, so the reader must stay where it is.
  FOnGetVersion = [this](const TStaticClass& AClass) { return GetVersion(AClass); };
}

TStaticReader::~TStaticReader() = default;

// Throws when no version record for the class has been read yet, which is why the writer puts the
// records before the first item that needs them.
Word TStaticReader::GetVersion(const TStaticClass& AClass) const {
  FTempVersionNode.Code = AClass.Code;
  auto* node = static_cast<const TClassVersionNode*>(FClassVersions.Find(FTempVersionNode));
  if (!node) throw Exception(std::string("\"") + AClass.ClassName + "\" Class version is not found");
  return node->Version;
}

// Consumes version records until a code of another class comes, and returns that class for the
// item that follows. A TClassVersion object can therefore not be stored as an item: its code is
// always read as a record.
const TStaticClass& TStaticReader::ReadClass() {
  const TStaticClass* cls = &FindStaticClass(StreamReadWord(FStream));
  while (cls == &TClassVersion::Class) {
    const Word code = StreamReadWord(FStream);
    const Word version = StreamReadWord(FStream);
    const TStaticClass& stored = FindStaticClass(code);
    // Older data is accepted, newer is not: a class at version 3 loads data of versions 1 to 3 and
    // refuses 4.
    if (stored.Version < version)
      throw Exception(std::string("Class \"") + stored.ClassName + "\" doesn't support version " +
                      std::to_string(version));
    FTempVersionNode.Code = code;
    // The first record for a code counts; later ones are read and ignored.
    if (!FClassVersions.Find(FTempVersionNode)) {
      auto* node = new TClassVersionNode;
      node->ClassType = &stored;
      node->Version = version;
      node->Code = code;
      FClassVersions.Insert(node);
    }
    cls = &FindStaticClass(StreamReadWord(FStream));
  }
  return *cls;
}

TStaticLeaf* TStaticReader::ReadTop(TStaticTree* Parent) {
  FClassVersions.Clear();
  FPosition = 0;
  FCancel = false;
  FMax = StreamReadInteger(FStream);
  // Every item takes at least its two code bytes.
  if (FMax < 1) throw EStreamError(READ_ERROR_STR);
  CheckBytesLeft(FStream, 2 * Int64(FMax));

  struct Frame {
    TStaticTree* Tree;
    Integer Left;  // children still to read
  };
  std::vector<Frame> stack;
  TStaticLeaf* top = nullptr;

  auto progress = [&] {
    if (FOnProgress) {
      ++FPosition;
      FOnProgress(FMax, FPosition, FCancel);
    }
  };
  auto readItem = [&](TStaticTree* parent) {
    const TStaticClass& cls = ReadClass();
    TStaticLeaf* obj = cls.Create(parent);
    // The first object is remembered at once, before it loads, so that the handler below can free
    // it if its own loading fails. Later objects are owned by their parents.
    if (!top) top = obj;
    if (auto* tree = dynamic_cast<TStaticTree*>(obj)) {
      // The order is fixed for each tree: OnBeforeLoad, child count, own fields, all children,
      // then OnAfterLoad.
      tree->OnBeforeLoad();
      const Integer count = StreamReadInteger(FStream);
      if (count < 0) throw EStreamError(READ_ERROR_STR);
      // Each child needs at least its two code bytes, so a count larger than the rest of the
      // stream can hold is refused early.
      CheckBytesLeft(FStream, 2 * Int64(count));
      tree->LoadFromStream(FStream, FOnGetVersion);
      progress();
      if (!FCancel) stack.push_back({tree, count});
    } else {
      obj->LoadFromStream(FStream, FOnGetVersion);
      progress();
    }
  };

  try {
    readItem(Parent);
    while (!stack.empty() && !FCancel) {
      Frame& f = stack.back();
      if (f.Left == 0) {
        TStaticTree* done = f.Tree;
        stack.pop_back();
        // Runs once everything below the tree is loaded, so inner trees finish before outer ones.
        // After a cancel, trees still open do not get this call.
        done->OnAfterLoad();
        continue;
      }
      // Counted down before readItem, whose push may move the frames and make f invalid.
      --f.Left;
      readItem(f.Tree);
    }
  } catch (...) {
    // Nothing of a damaged stream stays: the top node takes everything below it along and
    // detaches itself from Parent.
    delete top;
    throw;
  }
  // After a cancel this is the part read so far, still attached to Parent if there is one.
  return top;
}

// A leaf at the top also gives null, but with a Parent it has been loaded and stays there, so null
// does not mean that nothing was added.
TStaticTree* TStaticReader::Read(TStaticTree* Parent) {
  TStaticLeaf* top = ReadTop(Parent);
  if (auto* tree = dynamic_cast<TStaticTree*>(top)) return tree;
  if (!Parent) delete top;  // a leaf at the top without a parent has nobody to own it
  return nullptr;
}

std::unique_ptr<TStaticTree> TStaticReader::Read() { return std::unique_ptr<TStaticTree>(Read(nullptr)); }

// ---- TStaticReport -----------------------------------------------------------------------------

TStaticReport::TStaticReport() { FStrings.emplace_back("<?xml version=\"1.0\"?>"); }

void TStaticReport::WriteLn(const std::string& Line) { FStrings.push_back(Line); }

Int64 TStaticReport::ReportSize() const {
  Int64 size = 0;
  // The 2 is for the line end that SaveToStream adds: a line "abc" counts 5. Both must change
  // together.
  for (const auto& s : FStrings) size += static_cast<Int64>(s.size()) + 2;
  return size;
}

void TStaticReport::SaveToStream(TStream& Stream) const {
  std::string text;
  text.reserve(static_cast<size_t>(ReportSize()));
  for (const auto& s : FStrings) {
    text += s;
    text += "\r\n";
  }
  if (!text.empty()) Stream.WriteBuffer(text.data(), static_cast<Int64>(text.size()));
}

namespace {

// The position after a well-formed "&#...;" or "&#x...;" at Text[At] whose value is a character XML allows,
// or 0.
size_t NumericReferenceEnd(const std::u16string& Text, size_t At) {
  // "&#65;" at 0 gives 5 and "&#x41;" gives 6, while "&#;" and "&#0;" give 0. A real end is always
  // greater than 0, so 0 is free to mean no reference.
  size_t k = At + 2;
  if (k > Text.size() || Text[At + 1] != u'#') return 0;
  const bool hex = k < Text.size() && (Text[k] == u'x' || Text[k] == u'X');
  if (hex) ++k;
  uint32_t value = 0;
  const size_t digits = k;
  for (; k < Text.size() && Text[k] != u';'; ++k) {
    const char16_t c = Text[k];
    uint32_t d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (hex && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (hex && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return 0;
    value = value * (hex ? 16 : 10) + d;
    // Checked at each digit, so a long run of digits stops here before value can wrap around.
    if (value > 0x10FFFF) return 0;
  }
  // No digits at all, or the text ended before a semicolon.
  if (k == digits || k == Text.size()) return 0;
  const bool allowed = value == 0x9 || value == 0xA || value == 0xD || (value >= 0x20 && value <= 0xD7FF) ||
                       (value >= 0xE000 && value <= 0xFFFD) || value >= 0x10000;
  return allowed ? k + 1 : 0;
}

}  // namespace

// The result is plain ASCII. References and the five named entities already in the text are kept,
// so text escaped before is not escaped twice.
std::string TStaticReport::XMLValidateStr(const std::u16string& Text) {
  static const char* const kEntities[] = {"&lt;", "&gt;", "&amp;", "&apos;", "&quot;"};
  std::string out;
  const size_t n = Text.size();
  size_t i = 0;
  while (i < n) {
    const char16_t c = Text[i];
    switch (c) {
      case u'\t':
      case u'\n':
      case u'\r':
        out += static_cast<char>(c);
        ++i;
        continue;
      case u'"':
        out += "&quot;";
        ++i;
        continue;
      case u'\'':
        out += "&apos;";
        ++i;
        continue;
      case u'<':
        out += "&lt;";
        ++i;
        continue;
      case u'>':
        out += "&gt;";
        ++i;
        continue;
      case u'&': {
        // A numeric character reference passes through, but only a well-formed one naming a character XML
        // allows: names from a disk may hold "&#" followed by anything.
        if (const size_t end = NumericReferenceEnd(Text, i); end != 0) {
          for (size_t k = i; k < end; ++k) out += static_cast<char>(Text[k]);
          i = end;
          continue;
        }
        // The stretch up to the next semicolon must match one of the five entities as a whole. In
        // "a & b; c" it is "& b;", which does not match, so only the ampersand is escaped and the
        // rest is read on as normal text.
        const size_t semi = Text.find(u';', i);
        if (semi != std::u16string::npos) {
          std::string word;
          bool ascii = true;
          for (size_t k = i; k <= semi; ++k) {
            char16_t u = Text[k];
            if (u >= 128) {
              ascii = false;
              break;
            }
            // Entity names match in either case and come out in lower case, the only form XML
            // knows.
            if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u - u'A' + u'a');
            word += static_cast<char>(u);
          }
          if (ascii && std::find(std::begin(kEntities), std::end(kEntities), word) != std::end(kEntities)) {
            out += word;
            i = semi + 1;
            continue;
          }
        }
        out += "&amp;";
        ++i;
        continue;
      }
      default:
        break;
    }
    // Printable ASCII is copied, and a character such as E9 hex becomes the decimal reference
    // "&#233;".
    if (c >= 32 && c <= 126)
      out += static_cast<char>(c);
    else if (c < 0xD800 || c > 0xDFFF)
      out += "&#" + std::to_string(static_cast<unsigned>(c)) + ";";
    ++i;
  }
  return out;
}

}  // namespace kw
