// Carved files end where their format ends: PNG streams at IEND, ZIP archives at the end of their end record's
// comment, PDF documents at their last %%EOF line. Files written by real tools are laid into an image between
// junk and against each other; the scan's identifier, reading the device behind its look-ahead, gives each
// back byte for byte, and a copy cut short is still found, from its start only or shorter. foremost carves
// the same image beside it.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "tests/carving/CarvedImage.h"
#include "tests/carving/ToolRecipes.h"
#include "tests/common/CarverPeers.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

class FileEnds : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
};

struct TLaid {
  const TEndedFile* Recipe;
  Bytes Data;
  uint32_t Sector = 0;
  bool Cut = false;  // a copy cut short
};

// The file of the recipe; empty when its tools are missing (the test then reports it).
Bytes Made(const TEndedFile& F) {
  const fs::path Path = ToolFile(F.Name, F.Command);
  if (Path.empty()) return {};
  Bytes B = ReadFile(Path);
  EXPECT_GE(B.size(), F.Head.size()) << F.Name;
  if (B.size() >= F.Head.size()) EXPECT_EQ(std::string(B.begin(), B.begin() + F.Head.size()), F.Head) << F.Name;
  return B;
}

// The found file of a format at a sector, or none.
const TCarved* At(const std::vector<TCarved>& Found, const std::string& Description, uint32_t Sector) {
  for (const TCarved& C : Found)
    if (C.Description == Description && C.Beginning == Sector) return &C;
  return nullptr;
}

// foremost beside ours on the same image: its size and whether it is the file, per placed file.
std::string ForemostTable(const TImage& Image, const std::vector<TLaid>& Laid, const std::vector<TCarved>& Found) {
  const fs::path Work = fs::path(KW_FIXTURE_DIR) / "carving" / ("ends." + std::to_string(getpid()));
  fs::create_directories(Work);
  WriteFile(Work / "image", Image.Data());
  std::map<uint64_t, TCarvedFile> Theirs;
  for (TCarvedFile& F : RunForemost(Work / "image", Work / "out", "png,pdf,zip")) Theirs[F.Offset] = std::move(F);
  fs::remove_all(Work);
  std::ostringstream Out;
  const auto Show = [](int64_t Size, bool Exact) { return std::to_string(Size) + (Exact ? " exact" : ""); };
  for (const TLaid& L : Laid) {
    const std::string Original(L.Data.begin(), L.Data.end());
    Out << L.Recipe->Name << (L.Cut ? " (cut)" : "") << " " << L.Data.size() << " bytes at " << L.Sector << ": ours ";
    if (const TCarved* C = At(Found, L.Recipe->Description, L.Sector))
      Out << (C->Kind == rikBeginningOnly ? "from its start" : Show(C->FileSize, ReadCarved(Image, *C) == L.Data));
    else
      Out << "-";
    const auto T = Theirs.find(uint64_t(L.Sector) * Image.BytesPerSector());
    Out << "; foremost " << (T == Theirs.end() ? "-" : Show(int64_t(T->second.Bytes.size()), T->second.Bytes == Original))
        << "\n";
  }
  return Out.str();
}

TEST_F(FileEnds, EachFileEndsWhereItsFormatEnds) {
  std::vector<TLaid> Laid;
  for (const TEndedFile& F : EndedFiles()) {
    for (const char* Tool : F.Tools) KW_REQUIRE_TOOLS(Tool);
    Laid.push_back({&F, Made(F)});
    KW_REQUIRE_BUILT(ToolFile(F.Name, F.Command));
  }
  // Each file once between junk, once right against the next file, and once cut short to two thirds.
  const size_t Count = Laid.size();
  for (size_t I = 0; I < Count; ++I) Laid.push_back(Laid[I]);
  for (size_t I = 0; I < Count; ++I) {
    TLaid Cut = Laid[I];
    Cut.Data.resize(Cut.Data.size() * 2 / 3);
    Cut.Cut = true;
    Laid.push_back(std::move(Cut));
  }
  TImage Image(512);
  Image.AddJunk(16);
  for (size_t I = 0; I < Laid.size(); ++I) {
    Laid[I].Sector = Image.AddFile(Laid[I].Data);
    const bool Against = I >= Count && I < 2 * Count;
    if (!Against) Image.AddJunk(3 + I % 5, uint32_t(I));
  }
  Image.AddJunk(16);
  const std::vector<TCarved> Found = ScanImage(Image);

  for (const TLaid& L : Laid) {
    SCOPED_TRACE(std::string(L.Recipe->Name) + (L.Cut ? " cut short" : "") + " at " + std::to_string(L.Sector));
    const TCarved* C = At(Found, L.Recipe->Description, L.Sector);
    ASSERT_NE(C, nullptr) << "not found";
    EXPECT_TRUE(C->Runs.empty());
    if (!L.Cut) {
      EXPECT_EQ(C->Kind, rikBeginningAndLength);
      EXPECT_EQ(C->FileSize, int64_t(L.Data.size()));
      EXPECT_TRUE(ReadCarved(Image, *C) == L.Data) << "the carved bytes differ from the file";
    } else if (C->Kind != rikBeginningOnly) {
      // An earlier end the format states (the first section of a document) is what is there.
      EXPECT_EQ(C->Kind, rikBeginningAndLength);
      EXPECT_LE(C->FileSize, int64_t(L.Data.size()));
      const Bytes Back = ReadCarved(Image, *C);
      EXPECT_TRUE(std::equal(Back.begin(), Back.end(), L.Data.begin())) << "the carved bytes differ from the file";
    }
  }
  KW_REQUIRE_TOOLS("foremost");
  std::cout << ForemostTable(Image, Laid, Found);
}

// The sections of a document: its earlier %%EOF lines end nothing while a later one follows before the next
// file; a file starting in between ends the document there, at the last %%EOF before it.
TEST_F(FileEnds, PDFTakesItsLastEndLineBeforeTheNextFile) {
  const std::string Head = "%PDF-1.4\n1 0 obj\n<< >>\nendobj\n";
  const auto Section = [](const std::string& Body) { return Body + "startxref\n9\n%%EOF\n"; };
  const std::string One = Section(Head), Update = Section("2 0 obj\n<< >>\nendobj\n"), Two = One + Update;
  Bytes Gif(600, 0);
  PutText(Gif, 0, "GIF89a");
  struct TCase {
    const char* Name;
    std::string Document;  // the image's first sector
    Bytes After;           // the sectors right behind it
    std::string Tail;      // then a sector of a line end and this text
    int64_t Size;          // expected; 0: from its start only
  } Cases[] = {
      {"one section", One, {}, "", int64_t(One.size())},
      {"an update in the next sector", One, {}, Update, int64_t(512 + 1 + Update.size())},
      {"two sections in one sector", Two, {}, "", int64_t(Two.size())},
      {"a picture before the update", One, Gif, Update, int64_t(One.size())},
      {"no end line", Head, {}, "", 0},
      {"an end inside a line is none", Head + "x%%EOF\n", {}, "", 0},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TImage Image(512);
    Bytes Doc(Case.Document.begin(), Case.Document.end());
    Doc.resize(512, ' ');
    Image.AddFile(Doc);
    if (!Case.After.empty()) Image.AddFile(Case.After);
    Bytes Tail(Case.Tail.begin(), Case.Tail.end());
    Tail.insert(Tail.begin(), '\n');
    Tail.resize(512, ' ');
    Image.AddFile(Tail);
    Image.AddJunk(4);
    const std::vector<TCarved> Found = OfFormat(ScanImage(Image), "Adobe Acrobat Documents");
    ASSERT_EQ(Found.size(), 1u);
    const int64_t Expected = Case.Size;
    EXPECT_EQ(Found[0].Kind, Expected ? rikBeginningAndLength : rikBeginningOnly);
    EXPECT_EQ(Found[0].FileSize, Expected);
  }
}

}  // namespace
