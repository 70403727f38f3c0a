// Fuzz target for the tree-stream reader: a damaged session file must fail with an engine exception,
// free what it built and leave nothing attached; what reads back writes out the same way twice.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/foundation/KWBaseClasses.h"

using namespace kw;

namespace {

constexpr Word CLSCD_FuzzItem = 500;
constexpr Word CLSCD_FuzzFolder = 501;
constexpr Word CLSCD_FuzzRoot = 502;

// Every primitive; version 2 added Size.
class TSL_FuzzItem : public TStaticLeaf {
public:
  // Class ties a node to its stream record: GetStaticClass hands it out for saving, and
  // LoadFromStream asks V(Class) for the version the data was written with.
  static const TStaticClass Class;
  explicit TSL_FuzzItem(TStaticTree* Owner) : TStaticLeaf(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  void SaveToStream(TStream& S) const override {
    StreamWriteWideString(S, Name);
    StreamWriteInt64(S, Size);
    StreamWriteGUID(S, Id);
    StreamWriteDouble(S, Weight);
    StreamWriteBoolean(S, Flag);
    StreamWriteByte(S, Kind);
    StreamWriteWord(S, Attr);
  }
  void LoadFromStream(TStream& S, const TOnGetClassVersion& V) override {
    Name = StreamReadWideString(S);
    // Streams older than version 2 hold no Size, so nothing is read and Id follows Name directly.
    // The -1 marks an absent size, apart from the member default 0. Saved again, such an item is
    // written in the version 2 layout with Size -1, which the next read returns unchanged.
    Size = V(Class) >= 2 ? StreamReadInt64(S) : -1;
    Id = StreamReadGUID(S);
    Weight = StreamReadDouble(S);
    Flag = StreamReadBoolean(S);
    Kind = StreamReadByte(S);
    Attr = StreamReadWord(S);
  }
  std::u16string Name;
  Int64 Size = 0;
  TGUID Id{};
  double Weight = 0;
  bool Flag = false;
  Byte Kind = 0;
  Word Attr = 0;
};
// The 2 is the layout version. Raise it when SaveToStream's fields change, and give LoadFromStream
// a branch for the older layout, as Size has.
const TStaticClass TSL_FuzzItem::Class = {"TSL_FuzzItem", CLSCD_FuzzItem, 2, "Fuzz Item", &TStaticLeaf::Class,
                                          &CreateStaticObject<TSL_FuzzItem>};

class TST_FuzzFolder : public TStaticTree {
public:
  static const TStaticClass Class;
  explicit TST_FuzzFolder(TStaticTree* Owner) : TStaticTree(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  void SaveToStream(TStream& S) const override {
    StreamWriteString(S, Title);
    StreamWriteWideChar(S, Note.get());
  }
  void LoadFromStream(TStream& S, const TOnGetClassVersion& V) override {
    TStaticTree::LoadFromStream(S, V);
    Title = StreamReadString(S);
    Note = StreamReadWideChar(S);
  }
  std::string Title;
  std::unique_ptr<char16_t[]> Note;
};
const TStaticClass TST_FuzzFolder::Class = {"TST_FuzzFolder", CLSCD_FuzzFolder, 0, "Fuzz Folder",
                                            &TStaticTree::Class, &CreateStaticObject<TST_FuzzFolder>};

class TSR_FuzzRoot : public TStaticRoot {
public:
  static const TStaticClass Class;
  explicit TSR_FuzzRoot(TStaticTree* Owner) : TStaticRoot(Owner) {}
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
const TStaticClass TSR_FuzzRoot::Class = {"TSR_FuzzRoot", CLSCD_FuzzRoot, 1, "Fuzz Root", &TStaticRoot::Class,
                                          &CreateStaticObject<TSR_FuzzRoot>};

// A source that cannot tell how much is left, as a decompressor.
class TForwardOnly : public TStream {
public:
  // Borrows the fuzzer's buffer without copying it, so the buffer must outlive the stream.
  TForwardOnly(const uint8_t* D, size_t N) : Data(D), Size(N) {}
  Integer Read(void* Buffer, Integer Count) override {
    if (Count <= 0) return 0;
    // Cuts the request to what is left. Pos grows by n alone, so Size - Pos cannot wrap: with Size
    // 10 and Pos 8, a request for 4 returns 2 and the next one 0.
    const size_t n = std::min(static_cast<size_t>(Count), Size - Pos);
    std::memcpy(Buffer, Data + Pos, n);
    Pos += n;
    return static_cast<Integer>(n);
  }
  Integer Write(const void*, Integer) override { return 0; }
  // Refusing each seek keeps callers from learning the length by seeking to the end.
  Integer Seek(Integer, Word) override { return -1; }
  const uint8_t* Data;
  size_t Size;
  size_t Pos = 0;
};

// Turns a tree into bytes so that two trees can be compared without a field-by-field equality.
std::vector<Byte> Rewrite(const TStaticLeaf& Top) {
  TMemoryStream m;
  TStaticWriter(m).Write(Top);
  return m.Data();
}

}  // namespace

// libFuzzer calls this once before the first input, so the registrations hold for all later runs
// in the process.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterKWBaseClasses();
  RegisterStaticClass(TSL_FuzzItem::Class);
  RegisterStaticClass(TST_FuzzFolder::Class);
  RegisterStaticClass(TSR_FuzzRoot::Class);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // Seekable source: lengths are checked against the bytes left before use.
  {
    TMemoryStream m(std::vector<Byte>(Data, Data + Size));
    std::unique_ptr<TStaticTree> top;
    // Only engine exceptions count as a clean refusal. Anything else, such as std::bad_alloc or
    // std::length_error, leaves the function uncaught and ends the run as a finding.
    try {
      top = TStaticReader(m).Read();
    } catch (const Exception&) {
    }
    if (top) {
      // The first rewrite is the reference, not the input, because an accepted input may differ
      // from it, for instance by holding an item in the version 1 layout.
      const auto once = Rewrite(*top);
      TMemoryStream again(once);
      // This read stands outside the try block on purpose of the check: bytes the writer has just
      // produced must load, so an exception here is a finding too.
      std::unique_ptr<TStaticTree> back = TStaticReader(again).Read();
      if (!back || Rewrite(*back) != once) std::abort();
    }
  }
  // Forward-only buffered source under a parent: nothing of a failed read stays attached.
  {
    TForwardOnly src(Data, Size);
    TBufferedFileStream s(src);
    // The parent starts empty, so a child counted in the handler below can only come from the
    // failed read.
    TSR_FuzzRoot parent(nullptr);
    try {
      TStaticReader(s).Read(&parent);
    } catch (const Exception&) {
      if (parent.ChildrensCount() != 0) std::abort();
    }
  }
  return 0;
}
