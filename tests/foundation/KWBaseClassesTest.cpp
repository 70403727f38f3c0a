/*
 * Checks how trees of nodes are written to a stream, read back, found by class code, moved between
 * owners and freed. A stream holds a 32-bit node count, then for each node a two-byte class code,
 * a child count if it is a tree, its payload and its children; version records precede the first
 * node that needs them. The classes in testnodes supply payloads and hooks, and SampleTree,
 * WriteTree and ReadError build, write and read the trees that the tests compare. Reading looks
 * classes up in a shared registry, so the fixture fills it before each test and empties it
 * afterwards.
 */
#include "engine/foundation/KWBaseClasses.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kw;

// ---- Node classes of a unit outside the foundation, joined the documented way -------------------
namespace testnodes {

// Codes are stored as two bytes, low byte first, so 1003 appears as EB 03 in the expected streams.
// A registered code must be free: registering one that another class holds throws.
constexpr Word CLSCD_TestItem = 1001;
constexpr Word CLSCD_TestFolder = 1002;
constexpr Word CLSCD_TestVolume = 1003;
constexpr Word CLSCD_TestAsking = 1004;
constexpr Word CLSCD_TestUnregistered = 1099;

// Payload: version 1 Name; version 2 adds Size (-1 when the stream holds version 1).
class TSL_TestItem : public TStaticLeaf {
public:
  // Each node class here pairs a static Class record with a GetStaticClass override. The record
  // answers questions about the class without an instance; the override lets code that holds only
  // a base pointer learn the real class of a node.
  static const TStaticClass Class;
  explicit TSL_TestItem(TStaticTree* Owner) : TStaticLeaf(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  // Writes the newest layout only. The field order has to match LoadFromStream, and a new field
  // needs a higher version in Class, so that older streams can still be told apart.
  void SaveToStream(TStream& S) const override {
    StreamWriteWideString(S, Name);
    StreamWriteInt64(S, Size);
  }
  void LoadFromStream(TStream& S, const TOnGetClassVersion& V) override {
    Name = StreamReadWideString(S);
    // Size may be read only when the stream recorded version 2 or later. In a version 1 stream the
    // next bytes belong to the following node, so taking eight of them as Size would shift
    // everything after it.
    Size = V(Class) >= 2 ? StreamReadInt64(S) : -1;
  }
  std::u16string Name;
  Int64 Size = 0;
};
// The number 2 is the highest stored version accepted for this class; a stream that claims 3 is
// refused. The parent record is given by address, which does not depend on the order in which
// static objects are initialized. The last entry is the factory behind Class.Create.
const TStaticClass TSL_TestItem::Class = {"TSL_TestItem", CLSCD_TestItem, 2, "Test Item", &TStaticLeaf::Class,
                                          &CreateStaticObject<TSL_TestItem>};

// Records the order of its hooks.
class TST_TestFolder : public TStaticTree {
public:
  static const TStaticClass Class;
  explicit TST_TestFolder(TStaticTree* Owner) : TStaticTree(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  // Writes only the title, although loading calls the base first: TStaticTree has no payload bytes
  // of its own, and the child count is stored ahead of the payload without help from this method.
  void SaveToStream(TStream& S) const override { StreamWriteString(S, Title); }
  void LoadFromStream(TStream& S, const TOnGetClassVersion& V) override {
    TStaticTree::LoadFromStream(S, V);
    Title = StreamReadString(S);
  }
  // Each hook appends its letter and the number of children attached at that moment, so Log shows
  // both the order of the calls and how far loading had come. A Log without an A means that
  // loading of the children was not completed.
  void OnBeforeLoad() override { Log += "B" + std::to_string(GetChildrensCount()); }
  void OnAfterLoad() override { Log += "A" + std::to_string(GetChildrensCount()); }
  std::string Title;
  std::string Log;
};
const TStaticClass TST_TestFolder::Class = {"TST_TestFolder", CLSCD_TestFolder, 0, "Test Folder",
                                            &TStaticTree::Class, &CreateStaticObject<TST_TestFolder>};

// A root with a payload of its own. The five payload bytes of TStaticRoot come first and Label
// follows, so both directions must call the base before they touch Label.
class TSR_TestVolume : public TStaticRoot {
public:
  static const TStaticClass Class;
  explicit TSR_TestVolume(TStaticTree* Owner) : TStaticRoot(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  void SaveToStream(TStream& S) const override {
    TStaticRoot::SaveToStream(S);
    StreamWriteString(S, Label);
  }
  void LoadFromStream(TStream& S, const TOnGetClassVersion& V) override {
    TStaticRoot::LoadFromStream(S, V);
    Label = StreamReadString(S);
  }
  std::string Label;
};
const TStaticClass TSR_TestVolume::Class = {"TSR_TestVolume", CLSCD_TestVolume, 1, "Test Volume",
                                            &TStaticRoot::Class, &CreateStaticObject<TSR_TestVolume>};

// Abstract-like subclass that inherits its parent's code; never registered.
class TSR_TestInherited : public TSR_TestVolume {
public:
  static const TStaticClass Class;
  explicit TSR_TestInherited(TStaticTree* Owner) : TSR_TestVolume(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
};
// Carries the code of its parent class, so an object of this class is stored as 1003 and comes
// back as a plain TSR_TestVolume.
const TStaticClass TSR_TestInherited::Class = {"TSR_TestInherited", CLSCD_TestVolume, 1, "Test Volume",
                                               &TSR_TestVolume::Class, &CreateStaticObject<TSR_TestInherited>};

// Asks for the stored version of a class that the stream may not hold.
class TSL_TestAsking : public TStaticLeaf {
public:
  static const TStaticClass Class;
  explicit TSL_TestAsking(TStaticTree* Owner) : TStaticLeaf(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  // Reads no payload. The call is made only for the exception that V throws when the stream has no
  // version record for TST_TestFolder.
  void LoadFromStream(TStream&, const TOnGetClassVersion& V) override { V(TST_TestFolder::Class); }
};
const TStaticClass TSL_TestAsking::Class = {"TSL_TestAsking", CLSCD_TestAsking, 0, "Test Asking",
                                            &TStaticLeaf::Class, &CreateStaticObject<TSL_TestAsking>};

// Stays out of RegisterTestNodes, so it has a class code of 1099 but a stored code of 0. Its
// registered parent TStaticLeaf does not lend it a code.
class TSL_TestUnregistered : public TStaticLeaf {
public:
  static const TStaticClass Class;
  explicit TSL_TestUnregistered(TStaticTree* Owner) : TStaticLeaf(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
};
const TStaticClass TSL_TestUnregistered::Class = {"TSL_TestUnregistered", CLSCD_TestUnregistered, 0, "Unregistered",
                                                  &TStaticLeaf::Class, &CreateStaticObject<TSL_TestUnregistered>};

// A class added here also has to be added to UnregisterTestNodes, or its code stays taken when the
// test is over.
void RegisterTestNodes() {
  RegisterStaticClass(TSL_TestItem::Class);
  RegisterStaticClass(TST_TestFolder::Class);
  RegisterStaticClass(TSR_TestVolume::Class);
  RegisterStaticClass(TSL_TestAsking::Class);
}
void UnregisterTestNodes() {
  UnregisterStaticClass(TSL_TestItem::Class);
  UnregisterStaticClass(TST_TestFolder::Class);
  UnregisterStaticClass(TSR_TestVolume::Class);
  UnregisterStaticClass(TSL_TestAsking::Class);
}

}  // namespace testnodes

using namespace testnodes;

namespace {

using Bytes = std::vector<Byte>;

// Takes ints so that byte lists need no cast for each element. Only the low eight bits of a value
// are kept.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<Byte>(x));
  return out;
}

// A stream that cannot tell its size (as over a decompressor) hands the data forward only.
class TForwardOnly : public TStream {
public:
  explicit TForwardOnly(Bytes D) : Data(std::move(D)) {}
  Integer Read(void* Buffer, Integer Count) override {
    // Count may be more than what is left, or negative. With two bytes left, a request for 5
    // returns 2 and the next one returns 0. A negative Count makes n negative, which skips the
    // copy, leaves Pos where it is and returns 0.
    const Integer n = std::min<Integer>(Count, static_cast<Integer>(Data.size() - Pos));
    if (n > 0) std::memcpy(Buffer, Data.data() + Pos, static_cast<size_t>(n));
    Pos += static_cast<size_t>(std::max(n, 0));
    return std::max(n, 0);
  }
  Integer Write(const void*, Integer) override { return 0; }
  // The constant -1 gives away neither position nor size, so a reader on top of this stream finds
  // the end only by running into it.
  Integer Seek(Integer, Word) override { return -1; }
  Bytes Data;
  size_t Pos = 0;
};

// The bytes are returned by value and so outlive the local stream.
Bytes WriteTree(const TStaticLeaf& Top) {
  TMemoryStream m;
  TStaticWriter(m).Write(Top);
  return m.Data();
}

// Turns the outcome of a read into text: the message of the exception, or an empty string on
// success. Only exceptions derived from Exception are caught; others pass through to the test.
std::string ReadError(const Bytes& Data, TStaticTree* Parent = nullptr) {
  TMemoryStream m(Data);
  TStaticReader r(m);
  try {
    auto* top = r.Read(Parent);
    // Without a parent the returned node belongs to the caller and is deleted here; with one, the
    // parent owns it. A leaf at the top gives null, on which delete does nothing.
    if (!Parent) delete top;
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

// Volume "V" > folder "docs" > items, folder "empty", item at the volume's top.
std::unique_ptr<TSR_TestVolume> SampleTree() {
  // Passing an owner to a constructor attaches the new node as the owner's last child and hands it
  // over, so the raw new calls below need no delete. The volume's children are docs, empty and top
  // at indexes 0, 1 and 2, and the tests rely on these places.
  auto vol = std::make_unique<TSR_TestVolume>(nullptr);
  vol->Label = "V";
  auto* docs = new TST_TestFolder(vol.get());
  docs->Title = "docs";
  auto* a = new TSL_TestItem(docs);
  a->Name = u"a.txt";
  a->Size = 12;
  auto* b = new TSL_TestItem(docs);
  b->Name = u"\u00e9t\u00e9 \u65e5\u672c.doc";  // wide units above 255
  // Needs more than 32 bits, so a size cut to four bytes on the way would show up as a different
  // number.
  b->Size = 0x123456789LL;
  auto* empty = new TST_TestFolder(vol.get());
  empty->Title = "";
  auto* top = new TSL_TestItem(vol.get());
  top->Name = u"";
  top->Size = -5;
  return vol;
}

class BaseClasses : public ::testing::Test {
protected:
  void SetUp() override {
    RegisterKWBaseClasses();
    RegisterTestNodes();
  }
  // Runs after a failed assertion too, so a failing test does not leave its classes registered for
  // the next one.
  void TearDown() override {
    UnregisterTestNodes();
    UnregisterKWBaseClasses();
  }
};

}  // namespace

// The 35 bytes are 4 for the node count of 2, three version records of 6 each for the codes 4, 3
// and 2, then the root with 2 for its code, 4 for its child count of 1 and 5 of payload, and last
// the 2 bytes of the leaf's code: 4 + 18 + 11 + 2.
TEST_F(BaseClasses, WorkedExampleByteForByte) {
  const Bytes expect = B({0x02, 0, 0, 0, 0x01, 0, 0x04, 0, 0, 0, 0x01, 0, 0x03, 0, 0, 0, 0x01, 0, 0x02, 0, 0, 0,
                          0x04, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0, 0, 0x02, 0});
  ASSERT_EQ(expect.size(), 35u);
  TStaticRoot root;
  new TStaticLeaf(&root);
  EXPECT_EQ(WriteTree(root), expect);

  TMemoryStream m(expect);
  TStaticReader r(m);
  std::unique_ptr<TStaticTree> back = r.Read();
  ASSERT_TRUE(back);
  EXPECT_EQ(&back->GetStaticClass(), &TStaticRoot::Class);
  ASSERT_EQ(back->ChildrensCount(), 1);
  EXPECT_EQ(&back->Childrens(0)->GetStaticClass(), &TStaticLeaf::Class);
  auto* root2 = static_cast<TStaticRoot*>(back.get());
  EXPECT_TRUE(root2->Ready());
  EXPECT_TRUE(root2->_Virtual());
  // Max matches the node count at the head of the stream, and position 35 shows that the reader
  // stops right behind the last node.
  EXPECT_EQ(r.Max(), 2);
  EXPECT_EQ(m.GetPosition(), 35);
  EXPECT_EQ(WriteTree(*back), expect);
}

TEST_F(BaseClasses, PrimitiveEncodings) {
  TGUID g{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  // Each row holds a writer, the exact bytes it must produce and a reader. A wide string whose
  // units all fit into one byte stores its length negated: "AB" gives -2, that is FE FF FF FF, and
  // two bytes. One larger unit switches the whole string to two bytes per unit with a positive
  // length, so A followed by U+0100 gives 2 and four bytes.
  struct Case {
    const char* Name;
    std::function<void(TStream&)> Write;
    Bytes Expect;
    std::function<void(TStream&)> CheckRead;
  } cases[] = {
      {"word", [](TStream& s) { StreamWriteWord(s, 0xBEEF); }, B({0xEF, 0xBE}),
       [](TStream& s) { EXPECT_EQ(StreamReadWord(s), 0xBEEF); }},
      {"integer signed", [](TStream& s) { StreamWriteInteger(s, Integer(-2)); }, B({0xFE, 0xFF, 0xFF, 0xFF}),
       [](TStream& s) { EXPECT_EQ(StreamReadInteger(s), -2); }},
      {"integer unsigned", [](TStream& s) { StreamWriteInteger(s, Cardinal(0xFFFFFFFE)); },
       B({0xFE, 0xFF, 0xFF, 0xFF}), [](TStream& s) { EXPECT_EQ(Cardinal(StreamReadInteger(s)), 0xFFFFFFFEu); }},
      {"int64", [](TStream& s) { StreamWriteInt64(s, -0x123456789ALL); },
       B({0x66, 0x87, 0xA9, 0xCB, 0xED, 0xFF, 0xFF, 0xFF}),
       [](TStream& s) { EXPECT_EQ(StreamReadInt64(s), -0x123456789ALL); }},
      {"string", [](TStream& s) { StreamWriteString(s, "abc"); }, B({3, 0, 0, 0, 'a', 'b', 'c'}),
       [](TStream& s) { EXPECT_EQ(StreamReadString(s), "abc"); }},
      {"empty wide", [](TStream& s) { StreamWriteWideString(s, u""); }, B({0, 0, 0, 0}),
       [](TStream& s) { EXPECT_EQ(StreamReadWideString(s), u""); }},
      {"narrow wide", [](TStream& s) { StreamWriteWideString(s, u"AB"); }, B({0xFE, 0xFF, 0xFF, 0xFF, 0x41, 0x42}),
       [](TStream& s) { EXPECT_EQ(StreamReadWideString(s), u"AB"); }},
      {"latin-1 wide", [](TStream& s) { StreamWriteWideString(s, u"\u00e9"); }, B({0xFF, 0xFF, 0xFF, 0xFF, 0xE9}),
       [](TStream& s) { EXPECT_EQ(StreamReadWideString(s), u"\u00e9"); }},
      {"wide above 255", [](TStream& s) { StreamWriteWideString(s, u"A\u0100"); },
       B({2, 0, 0, 0, 0x41, 0, 0x00, 0x01}), [](TStream& s) { EXPECT_EQ(StreamReadWideString(s), u"A\u0100"); }},
      {"wide cut at zero", [](TStream& s) { StreamWriteWideString(s, std::u16string(u"AB\0CD", 5)); },
       B({0xFE, 0xFF, 0xFF, 0xFF, 0x41, 0x42}), [](TStream& s) { EXPECT_EQ(StreamReadWideString(s), u"AB"); }},
      {"wide char", [](TStream& s) { StreamWriteWideChar(s, u"Z"); }, B({0xFF, 0xFF, 0xFF, 0xFF, 'Z'}),
       [](TStream& s) {
         // A failed ASSERT_TRUE returns from this lambda only, which is enough to keep the null
         // pointer from being indexed below. The second unit must be the terminating zero, which
         // is not in the stream.
         auto p = StreamReadWideChar(s);
         ASSERT_TRUE(p);
         EXPECT_EQ(p[0], u'Z');
         EXPECT_EQ(p[1], 0);
       }},
      {"wide char none", [](TStream& s) { StreamWriteWideChar(s, nullptr); }, B({0, 0, 0, 0}),
       [](TStream& s) { EXPECT_EQ(StreamReadWideChar(s), nullptr); }},
      {"boolean", [](TStream& s) { StreamWriteBoolean(s, true); }, B({1}),
       [](TStream& s) { EXPECT_TRUE(StreamReadBoolean(s)); }},
      {"guid", [&](TStream& s) { StreamWriteGUID(s, g); },
       B({4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16}),
       [&](TStream& s) { EXPECT_EQ(StreamReadGUID(s), g); }},
      {"byte", [](TStream& s) { StreamWriteByte(s, 0xAB); }, B({0xAB}),
       [](TStream& s) { EXPECT_EQ(StreamReadByte(s), 0xAB); }},
      {"double", [](TStream& s) { StreamWriteDouble(s, 1.5); }, B({0, 0, 0, 0, 0, 0, 0xF8, 0x3F}),
       [](TStream& s) { EXPECT_EQ(StreamReadDouble(s), 1.5); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream m;
    c.Write(m);
    // Comparing the bytes before reading them back catches a writer and a reader that agree with
    // each other on a wrong layout. The check for zero bytes left then shows that the reader took
    // all that was written.
    EXPECT_EQ(m.Data(), c.Expect);
    m.SetPosition(0);
    c.CheckRead(m);
    EXPECT_EQ(m.BytesLeft(), 0);
  }

  // Lenient readings: a negative 8-bit length is empty and takes only its four bytes; any
  // non-zero byte is true.
  TMemoryStream m(B({0xF6, 0xFF, 0xFF, 0xFF, 0x02}));
  // The length field F6 FF FF FF holds -10, and the 02 behind it must still be there for the
  // boolean.
  EXPECT_EQ(StreamReadString(m), "");
  EXPECT_EQ(m.GetPosition(), 4);
  EXPECT_TRUE(StreamReadBoolean(m));

  // Raw outside bytes: exact or "Read Error", also when the stream cannot tell its end.
  TMemoryStream raw(B({1, 2, 3}));
  EXPECT_EQ(StreamReadBytes(raw, 3), B({1, 2, 3}));
  raw.SetPosition(0);
  EXPECT_THROW(StreamReadBytes(raw, 4), EStreamError);
  EXPECT_THROW(StreamReadBytes(raw, -1), EStreamError);
  TForwardOnly fwd(B({1, 2, 3}));
  // Asks for 2^40 bytes where three exist. The outcome has to be EStreamError, not a failed
  // allocation, so the full count must not be reserved before the data has arrived.
  EXPECT_THROW(StreamReadBytes(fwd, Int64(1) << 40), EStreamError);
}

TEST_F(BaseClasses, DamagedLengthsFailWithReadError) {
  // The limits matter for the arithmetic: -2^31 has no positive counterpart in 32 bits, and 2^31-1
  // units of two bytes are 4294967294 bytes, more than a signed 32-bit count can hold. Both have
  // to end in the same error as a string that is merely short, such as length 5 with two bytes
  // present.
  const struct {
    Bytes Data;
    bool Wide;
  } cases[] = {
      {B({0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'}), false},  // 8-bit string far beyond the end
      {B({5, 0, 0, 0, 'a', 'b'}), false},              // short by a little
      {B({1, 0}), false},                              // short length field
      {B({0x00, 0x00, 0x00, 0x80, 'a'}), true},        // -2^31 narrow units
      {B({0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}), true},     // 2^31-1 units
  };
  for (const auto& c : cases) {
    // The memory stream knows how many bytes are left and the buffered one over TForwardOnly does
    // not, so a length check based on the stream size alone would pass only the first round.
    for (bool forwardOnly : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(c.Data) + (forwardOnly ? " forward-only" : ""));
      TMemoryStream mem(c.Data);
      TForwardOnly fwd(c.Data);
      TBufferedFileStream buffered(fwd);
      // The cast gives both branches the common type TStream; without it the two unrelated stream
      // classes could not meet in one conditional expression.
      TStream& s = forwardOnly ? static_cast<TStream&>(buffered) : mem;
      try {
        if (c.Wide)
          StreamReadWideString(s);
        else
          StreamReadString(s);
        ADD_FAILURE() << "no error";
      } catch (const EStreamError& e) {
        EXPECT_STREQ(e.what(), "Read Error");
      }
    }
  }
}

TEST_F(BaseClasses, TreeRoundTripWithHooksAndRoots) {
  auto vol = SampleTree();
  // The count includes the volume itself: one volume, two folders and three items.
  EXPECT_EQ(vol->TotalItemsCount(), 6);
  const Bytes written = WriteTree(*vol);

  TMemoryStream m(written);
  TStaticReader r(m);
  auto back = r.Read();
  ASSERT_TRUE(back);
  auto* v = dynamic_cast<TSR_TestVolume*>(back.get());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Label, "V");
  EXPECT_EQ(v->TotalItemsCount(), 6);
  auto* docs = v->FindDirectChild<TST_TestFolder>();
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->Title, "docs");
  EXPECT_EQ(docs->Log, "B0A2");  // before: no children yet; after: both read
  EXPECT_EQ(docs->Root(), v);
  EXPECT_EQ(docs->Owner(), v);
  auto* b = static_cast<TSL_TestItem*>(docs->Childrens(1));
  EXPECT_EQ(b->Name, u"\u00e9t\u00e9 \u65e5\u672c.doc");
  EXPECT_EQ(b->Size, 0x123456789LL);
  // Indexes 0 and 1 are folders, so the first direct child of the item class is at index 2. The
  // items inside docs are not considered.
  EXPECT_EQ(v->FindDirectChild(TSL_TestItem::Class), v->Childrens(2));
  EXPECT_EQ(static_cast<TSL_TestItem*>(v->Childrens(2))->Size, -5);
  EXPECT_EQ(WriteTree(*back), written);

  // Read under a parent: the top node becomes its last child and keeps its place in the roots.
  TSR_TestVolume parent(nullptr);
  TMemoryStream m2(written);
  // The parent owns the node that is returned here, so the plain pointer must not be deleted.
  TStaticTree* sub = TStaticReader(m2).Read(&parent);
  ASSERT_TRUE(sub);
  EXPECT_EQ(parent.ChildrensCount(), 1);
  EXPECT_EQ(sub->Owner(), &parent);
  EXPECT_EQ(sub->Root(), &parent);
  // The volume that was read has the outer volume as its root, yet it remains the root of its own
  // children.
  EXPECT_EQ(static_cast<TStaticTree*>(sub->Childrens(0))->Root(), sub);
}

TEST_F(BaseClasses, OlderStoredVersionLoadsWithDefaults) {
  // A stream of version 1 of TSL_TestItem: Name only.
  TMemoryStream m;
  // Counts nodes only. The stream also holds four version records, which are not part of the 2.
  StreamWriteInteger(m, Integer(2));
  // The folder's class comes first and its ancestors follow. TStaticLeaf is among them, so the
  // item further down needs a record just for its own class.
  for (Word code : {CLSCD_TestFolder, CLSCD_StaticTree, CLSCD_StaticLeaf}) {
    StreamWriteWord(m, CLSCD_ClassVersion);
    StreamWriteWord(m, code);
    StreamWriteWord(m, 0);
  }
  StreamWriteWord(m, CLSCD_TestFolder);
  StreamWriteInteger(m, Integer(1));
  StreamWriteString(m, "old");
  StreamWriteWord(m, CLSCD_ClassVersion);
  StreamWriteWord(m, CLSCD_TestItem);
  StreamWriteWord(m, 1);
  StreamWriteWord(m, CLSCD_TestItem);
  StreamWriteWideString(m, u"kept.txt");
  m.SetPosition(0);
  TStaticReader r(m);
  auto back = r.Read();
  ASSERT_TRUE(back);
  auto* item = static_cast<TSL_TestItem*>(back->Childrens(0));
  EXPECT_EQ(item->Name, u"kept.txt");
  EXPECT_EQ(item->Size, -1);
  // The versions found in the stream can still be asked for after Read has returned.
  EXPECT_EQ(r.GetVersion(TSL_TestItem::Class), 1);
  EXPECT_EQ(m.BytesLeft(), 0);
}

TEST_F(BaseClasses, FailureTexts) {
  // Writes one version record of six bytes: the marker code, the class code and the version.
  auto header = [](TStream& m, Word code, Word version) {
    StreamWriteWord(m, CLSCD_ClassVersion);
    StreamWriteWord(m, code);
    StreamWriteWord(m, version);
  };
  auto stream = [&](const std::function<void(TStream&)>& body) {
    TMemoryStream m;
    body(m);
    return m.Data();
  };
  auto good = WriteTree(*SampleTree());
  struct Case {
    const char* Name;
    Bytes Data;
    std::string Text;
  } cases[] = {
      {"truncated", Bytes(good.begin(), good.begin() + 40), "Read Error"},
      {"unknown first code", stream([](TStream& m) {
         StreamWriteInteger(m, Integer(1));
         StreamWriteWord(m, 999);
       }),
       "Class not found, code 999"},
      {"unknown code in a version record", stream([&](TStream& m) {
         StreamWriteInteger(m, Integer(1));
         header(m, 777, 0);
       }),
       "Class not found, code 777"},
      {"newer version", stream([&](TStream& m) {
         // One above the version 2 that TSL_TestItem declares. The record alone is enough to fail;
         // no node follows it.
         StreamWriteInteger(m, Integer(1));
         header(m, CLSCD_TestItem, 3);
       }),
       "Class \"TSL_TestItem\" doesn't support version 3"},
      {"version not in the stream", stream([](TStream& m) {
         // There is no version record at all here. A node code is accepted without one, and the
         // failure comes only when the loading method asks for a version.
         StreamWriteInteger(m, Integer(1));
         StreamWriteWord(m, CLSCD_TestAsking);
       }),
       "\"TST_TestFolder\" Class version is not found"},
      {"no nodes", B({0, 0, 0, 0, 2, 0}), "Read Error"},
      {"node count beyond the end", B({0, 0, 0, 0x10, 2, 0}), "Read Error"},
      {"child count beyond the end", stream([](TStream& m) {
         StreamWriteInteger(m, Integer(2));
         StreamWriteWord(m, CLSCD_StaticTree);
         // Claims a million children, while the stream has just one leaf code left.
         StreamWriteInteger(m, Integer(1000000));
         StreamWriteWord(m, CLSCD_StaticLeaf);
       }),
       "Read Error"},
      {"negative child count", stream([](TStream& m) {
         StreamWriteInteger(m, Integer(1));
         StreamWriteWord(m, CLSCD_StaticTree);
         StreamWriteInteger(m, Integer(-1));
       }),
       "Read Error"},
      {"string length beyond the end", stream([](TStream& m) {
         StreamWriteInteger(m, Integer(1));
         StreamWriteWord(m, CLSCD_TestFolder);
         StreamWriteInteger(m, Integer(0));
         StreamWriteInteger(m, Integer(0x7FFFFFFF));
       }),
       "Read Error"},
      {"unknown code of a child", stream([](TStream& m) {
         StreamWriteInteger(m, Integer(2));
         StreamWriteWord(m, CLSCD_StaticTree);
         StreamWriteInteger(m, Integer(1));
         // Code 0 is what the writer stores for an unregistered class, so it must not resolve to a
         // class when it is read.
         StreamWriteWord(m, 0);
       }),
       "Class not found, code 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ReadError(c.Data), c.Text);
    // Under a parent nothing stays attached.
    TSR_TestVolume parent(nullptr);
    // A child that was there before the failed read has to survive it. The count must stay 1: 2
    // would mean a half-read node was left attached, 0 that the clean-up took too much.
    new TSL_TestItem(&parent);
    EXPECT_EQ(ReadError(c.Data, &parent), c.Text);
    EXPECT_EQ(parent.ChildrensCount(), 1);
  }

  // A root read under a folder.
  TST_TestFolder folder(nullptr);
  // The root is written without trouble; it is the folder as parent that makes the read fail,
  // since a root may only hang under another root.
  TStaticRoot r;
  EXPECT_EQ(ReadError(WriteTree(r), &folder), "Parent Class is not TStaticRoot");
  EXPECT_EQ(folder.ChildrensCount(), 0);

  // A node of an unregistered class is written with code 0 and cannot be read back.
  TStaticTree t;
  new TSL_TestUnregistered(&t);
  const Bytes withZero = WriteTree(t);
  // The leaf has no payload, so its two-byte code is the very end of the stream.
  EXPECT_EQ(Bytes(withZero.end() - 2, withZero.end()), B({0, 0}));
  EXPECT_EQ(ReadError(withZero), "Class not found, code 0");

  // Short writes.
  class TFull : public TStream {
  public:
    Integer Read(void*, Integer) override { return 0; }
    // Accepts up to three bytes at a time and reports 0 for longer requests. The writer has to
    // compare the result with the count it asked for, or the loss would go unnoticed.
    Integer Write(const void*, Integer Count) override { return Count > 3 ? 0 : Count; }
    Integer Seek(Integer, Word) override { return -1; }
  } tiny;
  try {
    TStaticWriter(tiny).Write(*SampleTree());
    ADD_FAILURE();
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Write Error");
  }
}

TEST_F(BaseClasses, EveryTruncationFailsAndFreesEverything) {
  const Bytes good = WriteTree(*SampleTree());
  // Stops one short of the full length, because the complete stream is the one prefix that reads
  // without error.
  for (size_t len = 0; len < good.size(); ++len) {
    SCOPED_TRACE(len);
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_EQ(ReadError(cut), "Read Error");
    // Same through the forward-only buffered reader, which cannot see the end in advance.
    TForwardOnly src(cut);
    TBufferedFileStream s(src);
    TSR_TestVolume parent(nullptr);
    EXPECT_THROW(TStaticReader(s).Read(&parent), EStreamError);
    // Whatever was built before the error must be detached from the parent again, however far the
    // read had come.
    EXPECT_EQ(parent.ChildrensCount(), 0);
  }
}

// The top node and its child have different classes but share the stored code 1003, so the second
// node adds no version record. The stream is 4 + 6 + 18 bytes ahead of the nodes and then 15 bytes
// for each of them.
TEST_F(BaseClasses, InheritedCodeWritesOneVersionRecord) {
  TSR_TestInherited top(nullptr);
  new TSR_TestVolume(&top);
  const Bytes got = WriteTree(top);
  const Bytes expect = B({2, 0, 0, 0,                                         // two nodes
                          1, 0, 0xEB, 0x03, 1, 0,                             // 1003 v1, met first
                          1, 0, 4, 0, 0, 0, 1, 0, 3, 0, 0, 0, 1, 0, 2, 0, 0, 0,  // 4, 3, 2
                          0xEB, 0x03, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,  // code, 1 child, root, label
                          0xEB, 0x03, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(got, expect);
  TMemoryStream m(got);
  auto back = TStaticReader(m).Read();
  ASSERT_TRUE(back);
  EXPECT_EQ(&back->GetStaticClass(), &TSR_TestVolume::Class);  // the registered class of the code
}

TEST_F(BaseClasses, CancelStopsReadingAndWriting) {
  const Bytes good = WriteTree(*SampleTree());
  std::vector<Int64> calls;
  TMemoryStream m(good);
  // The callback runs once for each node with the total and the number of the current node.
  // Setting cancel on node 2, the folder docs, prevents further calls and any reading below it.
  TStaticReader r(m, [&](Int64 total, Int64 current, bool& cancel) {
    calls.push_back(current);
    EXPECT_EQ(total, 6);
    cancel = current == 2;
  });
  // Cancelling is not an error: no exception is thrown and the partial tree is returned. Callers
  // have to ask Cancelled to tell it from a complete one.
  auto back = r.Read();
  ASSERT_TRUE(back);
  EXPECT_TRUE(r.Cancelled());
  EXPECT_EQ(calls, (std::vector<Int64>{1, 2}));
  EXPECT_EQ(back->TotalItemsCount(), 2);  // the volume and the folder, nothing below
  EXPECT_EQ(static_cast<TST_TestFolder*>(back->Childrens(0))->Log, "B0");  // no OnAfterLoad

  TMemoryStream out;
  TStaticWriter w(out, [](Int64, Int64, bool& cancel) { cancel = true; });
  w.Write(*SampleTree());
  EXPECT_TRUE(w.Cancelled());
  // Cancelling at the first call still leaves the top node whole: 4 bytes of count, four version
  // records of 6, 2 of code, 4 of child count, 1 + 4 of root payload and 5 for the label "V", 44
  // in all.
  EXPECT_EQ(out.Data(), Bytes(good.begin(), good.begin() + 4 + 4 * 6 + 2 + 4 + 1 + 4 + 5));
}

TEST_F(BaseClasses, DeepTreeWithoutDeepRecursion) {
  // Deep enough that one nested call per level would risk running out of stack in counting,
  // writing, reading or destroying. The total is the top, 200000 trees below it and one leaf,
  // hence kDepth + 2. Cutting the last byte later damages only the leaf's code, so the failing
  // read has the whole chain to free.
  constexpr int kDepth = 200000;
  auto top = std::make_unique<TStaticTree>();
  TStaticTree* t = top.get();
  for (int i = 0; i < kDepth; ++i) t = new TStaticTree(t);
  new TStaticLeaf(t);
  EXPECT_EQ(top->TotalItemsCount(), kDepth + 2);
  const Bytes data = WriteTree(*top);
  // Destroys the first chain before the second is built, so two deep trees are not held at once.
  top.reset();
  TMemoryStream m(data);
  auto back = TStaticReader(m).Read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TotalItemsCount(), kDepth + 2);
  // A damaged deep stream is freed the same way.
  EXPECT_EQ(ReadError(Bytes(data.begin(), data.end() - 1)), "Read Error");
}

TEST_F(BaseClasses, NodeOperations) {
  TSR_TestVolume vol(nullptr);
  auto* f1 = new TST_TestFolder(&vol);
  auto* f2 = new TST_TestFolder(&vol);
  auto* sub = new TST_TestFolder(f1);
  auto* leaf = new TSL_TestItem(sub);
  EXPECT_EQ(sub->Root(), &vol);
  // Indexes outside the list give null instead of an error. With two children the valid ones are 0
  // and 1.
  EXPECT_EQ(vol.GetChildren(-1), nullptr);
  EXPECT_EQ(vol.GetChildren(2), nullptr);
  EXPECT_EQ(leaf->GetChildren(0), nullptr);
  EXPECT_EQ(leaf->ChildrensCount(), 0);

  // Moving a sub-tree under another root updates the roots below it.
  TSR_TestVolume other(nullptr);
  // The move takes f1 out of the old list at once, and f2 slides from index 1 to 0. Moving back
  // appends, so f1 returns at index 1 and not at its former place.
  f1->SetOwner(&other);
  EXPECT_EQ(vol.ChildrensCount(), 1);
  EXPECT_EQ(vol.Childrens(0), f2);
  EXPECT_EQ(sub->Root(), &other);
  f1->SetOwner(&vol);
  EXPECT_EQ(vol.Childrens(1), f1);
  EXPECT_EQ(sub->Root(), &vol);

  // A root below keeps itself as the root of its children.
  auto* inner = new TSR_TestVolume(&vol);
  auto* innerFolder = new TST_TestFolder(inner);
  EXPECT_EQ(inner->Root(), &vol);
  EXPECT_EQ(innerFolder->Root(), inner);
  inner->SetOwner(&other);
  EXPECT_EQ(inner->Root(), &other);
  EXPECT_EQ(innerFolder->Root(), inner);

  // Roots only under roots.
  EXPECT_THROW(TSR_TestVolume bad(f2), Exception);
  // The constructor threw, so the folder must not keep a pointer to the object that never came to
  // life.
  EXPECT_EQ(f2->ChildrensCount(), 0);
  try {
    inner->SetOwner(f2);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Parent Class is not TStaticRoot");
  }
  // A refused move has to be checked before the old owner lets go, so that inner still belongs to
  // other afterwards.
  EXPECT_EQ(inner->Owner(), &other);

  // RemoveChild of a stranger changes nothing; destroying a child detaches it.
  TSL_TestItem stranger(nullptr);
  vol.RemoveChild(&stranger);
  EXPECT_EQ(vol.ChildrensCount(), 2);
  delete f2;
  EXPECT_EQ(vol.ChildrensCount(), 1);
  // A search by class also accepts derived classes: f1 is a TST_TestFolder and is found as a
  // TStaticTree. No root is left among the direct children, since inner moved to other.
  EXPECT_EQ(vol.FindDirectChild(TStaticTree::Class), f1);
  EXPECT_EQ(vol.FindDirectChild(TStaticRoot::Class), nullptr);

  // Change brackets nest; Clear brackets itself and turns the root virtual.
  vol.TurnToNonVirtual();
  vol.BeginChanging();
  vol.BeginChanging();
  // EndChanging returns true only when it closes the outermost bracket. After two BeginChanging
  // calls the first EndChanging gives false and the root is still not ready.
  EXPECT_FALSE(vol.EndChanging());
  EXPECT_FALSE(vol.Ready());
  EXPECT_TRUE(vol.EndChanging());
  vol.Clear();
  EXPECT_TRUE(vol.Ready());
  EXPECT_TRUE(vol._Virtual());
  EXPECT_EQ(vol.ChildrensCount(), 0);
}

TEST_F(BaseClasses, Registry) {
  EXPECT_EQ(&FindStaticClass(CLSCD_StaticRoot), &TStaticRoot::Class);
  EXPECT_EQ(GetStoredClassCode(TSR_TestInherited::Class), CLSCD_TestVolume);  // inherited code
  EXPECT_EQ(GetStoredClassCode(TSL_TestUnregistered::Class), 0);
  TSL_TestUnregistered u(nullptr);
  EXPECT_EQ(u.GetStoredClassCode(), 0);
  // The class code is what the class declares; the stored code is what goes into a stream, and it
  // is 0 while the class is not registered.
  EXPECT_EQ(u.GetClassCode(), CLSCD_TestUnregistered);
  try {
    RegisterStaticClass(TSR_TestInherited::Class);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Can't register TSR_TestInherited class. Class Code already in use by TSR_TestVolume class");
  }
  // The refused registration leaves the first holder of the code in place.
  EXPECT_EQ(&FindStaticClass(CLSCD_TestVolume), &TSR_TestVolume::Class);
  UnregisterStaticClass(TSL_TestUnregistered::Class);  // absent: nothing
  try {
    FindStaticClass(CLSCD_RAIDReconstruction);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Class not found, code 116");
  }
  // Class-level answers without an instance.
  EXPECT_STREQ(TStaticTree::Class.GetClassDescription(), "Static Tree");
  EXPECT_STREQ(TClassVersion::Class.GetClassDescription(), "Class Version");
  EXPECT_EQ(TSL_TestItem::Class.GetVersion(), 2);
  EXPECT_TRUE(TSR_TestInherited::Class.InheritsFrom(TStaticTree::Class));
  EXPECT_FALSE(TSL_TestItem::Class.IsTree());
  std::unique_ptr<TStaticLeaf> made(TSL_TestItem::Class.Create(nullptr));
  EXPECT_NE(dynamic_cast<TSL_TestItem*>(made.get()), nullptr);
  // Pins the highest class code. Raising the maximum for a new class means changing this line too.
  EXPECT_EQ(MAX_CLSCDCODE_FOR_THIS_MOMENT, CLSCD_RAIDReconstruction);
}

TEST_F(BaseClasses, LeafAtTheTop) {
  TSL_TestItem item(nullptr);
  item.Name = u"x";
  const Bytes data = WriteTree(item);
  EXPECT_EQ(data[0], 1);
  {
    TMemoryStream m(data);
    // Read can hand back only a tree, so a leaf at the top gives null although nothing failed.
    EXPECT_EQ(TStaticReader(m).Read(), nullptr);  // freed, nothing leaks
  }
  TStaticTree parent;
  TMemoryStream m(data);
  // Null again, but this time the leaf has been attached to the parent. A caller that reads under
  // a parent has to look at its children, not at the result alone.
  EXPECT_EQ(TStaticReader(m).Read(&parent), nullptr);
  ASSERT_EQ(parent.ChildrensCount(), 1);
  EXPECT_EQ(static_cast<TSL_TestItem*>(parent.Childrens(0))->Name, u"x");
}

// Uses no fixture because no class lookup is involved. Known entity names are matched in any case
// and come out in lower case, while an ampersand that starts nothing valid is escaped. Characters
// beyond ASCII become decimal references, so U+00E9 gives 233, and a lone surrogate is dropped.
// The rejected references 0, 55296 (D800) and 1114112 (one above 10FFFF) mark the limits.
TEST(StaticReport, XMLValidateStr) {
  const struct {
    std::u16string In;
    std::string Out;
  } cases[] = {
      {u"a&amp;b", "a&amp;b"},     {u"a&AMP;b", "a&amp;b"},    {u"a&b", "a&amp;b"},
      {u"&#169;", "&#169;"},       {u"\u00e9", "&#233;"},      {std::u16string(1, char16_t(0xD800)), ""},
      {u"<\"'>", "&lt;&quot;&apos;&gt;"},                      {u"a\tb\r\n", "a\tb\r\n"},
      {u"x&lt;y&unknown;z", "x&lt;y&amp;unknown;z"},           {u"\u0001\u007f", "&#1;&#127;"},
      {u"&Quot; &gt", "&quot; &amp;gt"},
      // Only a well-formed reference to a character XML allows passes through as it stands.
      {u"&#x41;&#X3b1;", "&#x41;&#X3b1;"},                   {u"&#zz;", "&amp;#zz;"},
      {u"&#;&#x;", "&amp;#;&amp;#x;"},                         {u"&#169", "&amp;#169"},
      {u"&#0;&#55296;&#1114112;", "&amp;#0;&amp;#55296;&amp;#1114112;"},
  };
  for (const auto& c : cases) EXPECT_EQ(TStaticReport::XMLValidateStr(c.In), c.Out);

  TStaticReport r;
  r.WriteLn("<a/>");
  // The XML declaration of 21 characters is there before the first WriteLn, and each line ends
  // with two bytes, CR and LF, which makes 29.
  EXPECT_EQ(r.ReportSize(), 21 + 2 + 4 + 2);
  TMemoryStream m;
  r.SaveToStream(m);
  const std::string text(m.Data().begin(), m.Data().end());
  EXPECT_EQ(text, "<?xml version=\"1.0\"?>\r\n<a/>\r\n");
}
