// The identifier's rules: which checkers see a sector and in which order, checkers that follow a file,
// the queue of found files, the end of a scan and the extension lookup.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "tests/carving/CarvingTestSupport.h"

using namespace kw;
using kwtest::Bytes;

namespace {

using TCalls = std::vector<std::string>;
using TBehaviour = std::function<void(bool First, const TCheckerInData& In, TCheckerOutData& Out)>;

// A checker whose signatures and answers a test scripts; every call is logged as "name:sector:F|N".
class TScriptedChecker : public TRawFileChecker {
public:
  TScriptedChecker(std::string AName, TCalls& ALog, std::vector<Bytes> APlain, TBehaviour ABehaviour = {})
      : FName(std::move(AName)), FLog(ALog), FPlain(std::move(APlain)), FBehaviour(std::move(ABehaviour)) {}

  std::vector<std::vector<Word>> Masked;
  bool WantAll = false;
  std::string Extensions = ".TST.";
  std::vector<TRawItem> Leftovers;  // handed out by Finalize, last first
  int Prepared = 0;

  Integer GetSignaturesCount() override { return Integer(FPlain.size()); }
  TRawFileSignature GetSignature(Integer I) override {
    return {FPlain[size_t(I)].data(), Integer(FPlain[size_t(I)].size())};
  }
  Integer GetSignaturesCount2() override { return Integer(Masked.size()); }
  TRawFileSignature2 GetSignature2(Integer I) override {
    return {Masked[size_t(I)].data(), Integer(Masked[size_t(I)].size())};
  }
  std::string Description() override { return FName; }
  std::string ExtList() override { return Extensions; }
  std::string CommonExt() override { return ".tst"; }
  bool WantAllSectors() override { return WantAll; }
  void Prepare() override { ++Prepared; }
  void CheckBuffer(bool First, const TCheckerInData& In, TCheckerOutData& Out) override {
    FLog.push_back(FName + ":" + std::to_string(In.Sector) + ":" + (First ? "F" : "N"));
    if (FBehaviour) FBehaviour(First, In, Out);
  }
  bool Finalize(TRawItem& Item) override {
    if (Leftovers.empty()) return false;
    Item = Leftovers.back();
    Leftovers.pop_back();
    return true;
  }

private:
  std::string FName;
  TCalls& FLog;
  std::vector<Bytes> FPlain;
  TBehaviour FBehaviour;
};

Bytes Text(const std::string& S) { return Bytes(S.begin(), S.end()); }

// Reports a file starting at the examined sector.
TBehaviour Reports(int64_t Size = 0) {
  return [Size](bool, const TCheckerInData& In, TCheckerOutData& Out) {
    Out.ItemRecognized = true;
    Out.Item = {Size ? rikBeginningAndLength : rikBeginningOnly, In.Sector, Size, 0, nullptr};
  };
}

class Identifier : public ::testing::Test {
protected:
  TCalls Log;
  std::vector<std::unique_ptr<TScriptedChecker>> Checkers;
  TRawFileIdentifier Id;
  TIdentifiedFileType Found{};

  TScriptedChecker& Add(const std::string& Name, std::vector<Bytes> Signatures, TBehaviour Behaviour = {}) {
    Checkers.push_back(std::make_unique<TScriptedChecker>(Name, Log, std::move(Signatures), std::move(Behaviour)));
    return *Checkers.back();
  }
  void AddAll() {
    for (auto& C : Checkers) EXPECT_TRUE(Id.AddChecker(C.get(), C.get()));
  }
  // Offers one sector that starts with Head; true when a file is handed out.
  bool Offer(Cardinal Sector, const std::string& Head = {}) {
    Bytes Buffer(1024);
    kwtest::PutText(Buffer, 0, Head);
    return Id.IdentifyFileType(Sector, Buffer.data(), Integer(Buffer.size()), 1 << 20, 512, nullptr, Found);
  }
  std::string FoundName() const { return Found.Checker ? Found.Checker->Description() : "none"; }
};

TEST_F(Identifier, EveryCheckerOfASharedSignatureSeesTheSector) {
  Add("AVI", {Text("RIFF")}, [](bool, const TCheckerInData& In, TCheckerOutData& Out) {
    if (std::memcmp(In.Buffer + 8, "AVI ", 4) == 0) Reports()(true, In, Out);
  });
  Add("WAVE", {Text("RIFF")}, [](bool, const TCheckerInData& In, TCheckerOutData& Out) {
    if (std::memcmp(In.Buffer + 8, "WAVE", 4) == 0) Reports()(true, In, Out);
  });
  Add("CDR", {Text("RIFF")});
  Add("Other", {Text("RIFX")});
  AddAll();
  Id.Prepare();
  ASSERT_TRUE(Offer(7, std::string("RIFF\x10\0\0\0WAVE", 12)));
  EXPECT_EQ(FoundName(), "WAVE");
  EXPECT_EQ(Found.Data, Checkers[1].get());
  // All three RIFF checkers were asked, the RIFX one not; one signature, so in walk order.
  ASSERT_EQ(Log.size(), 3u);
  std::sort(Log.begin(), Log.end());
  EXPECT_EQ(Log, (TCalls{"AVI:7:F", "CDR:7:F", "WAVE:7:F"}));
  EXPECT_FALSE(Offer(8));
}

TEST_F(Identifier, LongerSignaturesAreOfferedFirst) {
  const Bytes Guid = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  // Added shortest first, so that entry order cannot explain the call order.
  Add("ASF14", {Bytes(Guid.begin(), Guid.begin() + 14)}, Reports());
  Add("WMA15", {Bytes(Guid.begin(), Guid.begin() + 15)}, Reports());
  Add("WMV16", {Guid}, Reports());
  // A masked signature of 15 symbols with any-byte positions counts by its length as well.
  auto& Masked = Add("Masked15", {});
  Masked.Masked.push_back(std::vector<Word>(Guid.begin(), Guid.begin() + 15));
  Masked.Masked.back()[3] = ANY_CHAR;
  AddAll();
  Id.Prepare();
  ASSERT_TRUE(Offer(3, std::string(Guid.begin(), Guid.end())));
  ASSERT_EQ(Log.size(), 4u);
  EXPECT_EQ(Log[0], "WMV16:3:F");
  EXPECT_TRUE((Log[1] == "WMA15:3:F" && Log[2] == "Masked15:3:F") || (Log[1] == "Masked15:3:F" && Log[2] == "WMA15:3:F"));
  EXPECT_EQ(Log[3], "ASF14:3:F");
  // Three files from one sector: handed out one per call, in the order they were found.
  EXPECT_EQ(FoundName(), "WMV16");
  ASSERT_TRUE(Offer(4));
  EXPECT_EQ(FoundName(), "WMA15");
  ASSERT_TRUE(Offer(5));
  EXPECT_EQ(FoundName(), "ASF14");
  EXPECT_EQ(Found.Item.Beginning, 3u);
  EXPECT_FALSE(Offer(6));
  EXPECT_FALSE(Id.Finalize(Found));
}

TEST_F(Identifier, ACheckerFollowsAFileUntilItLetsGo) {
  // Asks for the next sectors at its header and keeps following while the sector starts with "more".
  Add("Follower", {Text("HEAD")}, [](bool First, const TCheckerInData& In, TCheckerOutData& Out) {
    if (First && std::memcmp(In.Buffer, "HEADSTOP", 8) == 0) return;
    Out.WantNextSector = First || std::memcmp(In.Buffer, "more", 4) == 0;
    Out.SectorRecognized = Out.WantNextSector;
    if (!First && !Out.WantNextSector) {
      Out.ItemRecognized = true;
      Out.Item = {rikBeginningAndLength, 10, int64_t(In.Sector - 10) * 512, 0, nullptr};
    }
  });
  AddAll();
  Id.Prepare();
  EXPECT_FALSE(Offer(10, "HEAD"));
  EXPECT_EQ(Log, (TCalls{"Follower:10:F"}));  // not asked again at the sector it asked at
  EXPECT_FALSE(Offer(11, "more"));
  EXPECT_FALSE(Offer(12, "more"));
  ASSERT_TRUE(Offer(13, "end"));
  EXPECT_EQ(Found.Item.Beginning, 10u);
  EXPECT_EQ(Found.Item.FileSize, 3 * 512);
  EXPECT_FALSE(Offer(14, "more"));
  EXPECT_EQ(Log, (TCalls{"Follower:10:F", "Follower:11:N", "Follower:12:N", "Follower:13:N"}));

  // A new header drops the file being followed before the checker sees it: refusing the header ends
  // the following.
  Log.clear();
  EXPECT_FALSE(Offer(20, "HEAD"));
  EXPECT_FALSE(Offer(21, "more"));
  EXPECT_FALSE(Offer(22, "HEADSTOP"));
  EXPECT_FALSE(Offer(23, "more"));
  EXPECT_EQ(Log, (TCalls{"Follower:20:F", "Follower:21:N", "Follower:22:F"}));
}

TEST_F(Identifier, CheckersOfEverySectorAreNeverOfferedASignature) {
  auto& All = Add("Everything", {Text("EVRY")}, [](bool First, const TCheckerInData& In, TCheckerOutData& Out) {
    Out.WantNextSector = true;  // ignored for these checkers
    if (!First && In.Recognized && In.Sector == 2) Reports()(First, In, Out);
  });
  All.WantAll = true;
  Add("Header", {Text("HDR")}, Reports(4096));
  AddAll();
  Id.Prepare();
  EXPECT_FALSE(Offer(1, "EVRY"));
  ASSERT_TRUE(Offer(2, "HDR"));
  EXPECT_EQ(FoundName(), "Header");
  EXPECT_EQ(Found.Item.Kind, rikBeginningAndLength);
  EXPECT_EQ(Found.Item.FileSize, 4096);
  ASSERT_TRUE(Offer(3));  // the every-sector checker's file, seen after the header's
  EXPECT_EQ(FoundName(), "Everything");
  EXPECT_EQ(Log, (TCalls{"Everything:1:N", "Header:2:F", "Everything:2:N", "Everything:3:N"}));
}

TEST_F(Identifier, RunListsAreCopiedAndTheEndOfTheScanDrainsEverything) {
  std::vector<TRawItemRunListRecord> Runs = {{0, 50, 4}, {4, 90, 2}};
  Add("Runs", {Text("RUN")}, [&Runs](bool, const TCheckerInData& In, TCheckerOutData& Out) {
    Out.ItemRecognized = true;
    Out.Item = {rikRunListAndLength, In.Sector, 3000, Integer(Runs.size()), Runs.data()};
  });
  // A beginning-only report keeps no size, whatever the checker left in it.
  Add("Loose", {Text("RU")}, [](bool, const TCheckerInData& In, TCheckerOutData& Out) {
    Out.ItemRecognized = true;
    Out.Item = {rikBeginningOnly, In.Sector, 777, 0, nullptr};
  });
  auto& Late = Add("Late", {});
  Late.Leftovers = {{rikBeginningAndLength, 70, 100, 0, nullptr}, {rikBeginningOnly, 60, 0, 0, nullptr}};
  AddAll();
  Id.Prepare();
  for (auto& C : Checkers) EXPECT_EQ(C->Prepared, 1);
  ASSERT_TRUE(Offer(50, "RUN"));
  ASSERT_EQ(FoundName(), "Runs");
  Runs.assign({{9, 9, 9}, {9, 9, 9}});  // the checker reuses its storage
  ASSERT_EQ(Found.Item.RunsCount, 2);
  EXPECT_EQ(Found.Item.RunList[0].Sector, 50u);
  EXPECT_EQ(Found.Item.RunList[1].OffsetInFile, 4u);
  EXPECT_EQ(Found.Item.RunList[1].Count, 2u);

  std::vector<std::string> Drained;
  std::vector<int64_t> Sizes;
  while (Id.Finalize(Found)) {
    Drained.push_back(FoundName() + "@" + std::to_string(Found.Item.Beginning));
    Sizes.push_back(Found.Item.FileSize);
    EXPECT_EQ(Found.Data, static_cast<void*>(Found.Checker));
  }
  EXPECT_EQ(Drained, (std::vector<std::string>{"Loose@50", "Late@60", "Late@70"}));
  EXPECT_EQ(Sizes, (std::vector<int64_t>{0, 0, 100}));
}

TEST_F(Identifier, SelectionRules) {
  // Nothing selected: nothing found, nothing left at the end.
  Id.Prepare();
  EXPECT_FALSE(Offer(0, "RIFF"));
  EXPECT_FALSE(Id.Finalize(Found));

  // A second checker of an already present description is not added.
  Add("Same", {Text("AAA")}, Reports());
  Add("Same", {Text("BBB")}, Reports());
  EXPECT_TRUE(Id.AddChecker(Checkers[0].get(), nullptr));
  EXPECT_FALSE(Id.AddChecker(Checkers[1].get(), nullptr));
  EXPECT_FALSE(Id.AddChecker(Checkers[0].get(), nullptr));
  ASSERT_EQ(Id.Checkers().size(), 1u);
  Id.Prepare();
  EXPECT_FALSE(Offer(1, "BBB"));
  EXPECT_TRUE(Offer(2, "AAA"));

  // Clearing leaves a usable, empty identifier.
  Id.Clear();
  EXPECT_TRUE(Id.Checkers().empty());
  Id.Prepare();
  EXPECT_FALSE(Offer(3, "AAA"));
}

TEST(IdentifierExtensions, TypesByExtension) {
  kwtest::SetUpCheckers();
  TRawFileIdentifier Id;
  TFileTypeCheckers Types;
  Id.FindFileTypesByExtension("wav", Types);
  EXPECT_TRUE(Types.empty());  // nothing is compiled before Prepare
  for (TRawFileChecker* C : RawFileCheckers()) Id.AddChecker(C, nullptr);
  Id.Prepare();
  const auto Names = [&](const std::string& Ext) {
    Id.FindFileTypesByExtension(Ext, Types);
    std::vector<std::string> N;
    for (const TFileTypeChecker& T : Types) {
      N.push_back(T.Checker->Description());
      EXPECT_EQ(Id.Checkers()[size_t(T.InternalIndex)].Checker, T.Checker);
    }
    std::sort(N.begin(), N.end());
    return N;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(Names("wav"), (V{"MP3 Audio", "WAVE Files"}));
  EXPECT_EQ(Names("WaVe"), V{"WAVE Files"});
  EXPECT_EQ(Names("asf"), (V{"Windows Media", "Windows Media Audio", "Windows Media Video"}));
  EXPECT_EQ(Names("wm"), V{"Windows Media Video"});
  EXPECT_EQ(Names("wmvx"), V{});
  EXPECT_EQ(Names("aif"), V{"AIFF Sounds"});
  EXPECT_EQ(Names("ax "), V{"Executables"});
  EXPECT_EQ(Names("r07"), V{"WinRAR Archives"});
  EXPECT_EQ(Names(""), V{});
  EXPECT_EQ(Names("rtf"), (V{"Compound Storage files", "RTF Documents"}));
}

// The first-bytes dispatch is only ever a shortcut: every signature of every registered checker, planted in
// random bytes, in a buffer just long enough to hold it and in a whole look-ahead, passes it, as do the
// scripted checkers' masked and one-byte keys; while most random sectors do not, so that the signature tree is
// walked for few sectors.
TEST(IdentifierDispatch, EverySignaturePassesAndRandomSectorsMostlyDoNot) {
  kwtest::SetUpCheckers();
  TCalls Log;
  TScriptedChecker Masked("Masked", Log, {Text("Z")});
  Masked.Masked = {{0x100, 0x100, 0x100, 'f', 't', 'y', 'p'}, {0x100, 0x100, 0x41}, {0x100, 0x42, 0x100, 0x43}};
  TRawFileIdentifier Id;
  for (TRawFileChecker* C : RawFileCheckers()) Id.AddChecker(C, nullptr);
  Id.AddChecker(&Masked, nullptr);
  Id.Prepare();
  std::mt19937 Random(60);
  constexpr size_t Sectors = 4000, LookAhead = 129 * 512;
  Bytes Junk(Sectors * 512 + LookAhead);
  for (Byte& B : Junk) B = Byte(Random());
  size_t Keys = 0;
  for (const TFileTypeChecker& E : Id.Checkers()) {
    TRawFileChecker& C = *E.Checker;
    std::vector<std::vector<int>> Signatures;  // -1: any byte
    for (Integer I = 0; I < C.GetSignaturesCount(); ++I)
      if (const TRawFileSignature S = C.GetSignature(I); S.Magic && S.Size > 0)
        Signatures.emplace_back(S.Magic, S.Magic + S.Size);
    for (Integer I = 0; I < C.GetSignaturesCount2(); ++I)
      if (const TRawFileSignature2 S = C.GetSignature2(I); S.Magic && S.Count > 0) {
        Signatures.emplace_back();
        for (Integer K = 0; K < S.Count; ++K) Signatures.back().push_back(S.Magic[K] > 255 ? -1 : int(S.Magic[K]));
      }
    for (const std::vector<int>& Key : Signatures) {
      ++Keys;
      for (const size_t Size : {Key.size(), LookAhead}) {
        Bytes Buffer(Junk.begin() + Keys * 512, Junk.begin() + Keys * 512 + Size);
        for (size_t At = 0; At < Key.size(); ++At)
          if (Key[At] >= 0) Buffer[At] = Byte(Key[At]);
        EXPECT_TRUE(Id.MayMatch(Buffer.data(), Integer(Size))) << C.Description() << ", a key of " << Key.size()
                                                              << " bytes, in " << Size;
      }
    }
  }
  EXPECT_GT(Keys, 50u);
  size_t Passed = 0;
  for (size_t I = 0; I < Sectors; ++I) Passed += Id.MayMatch(Junk.data() + I * 512, Integer(LookAhead));
  EXPECT_LT(Passed, Sectors / 20);
}

}  // namespace
