// Carved files end where their format ends: PNG streams at IEND, ZIP archives at the end of their end record's
// comment, PDF documents at their last %%EOF line, Photoshop images behind their image data, RTF documents at
// the brace that closes them, gzip and bzip2 files behind their last member or stream. Files written by real tools are laid into an image between junk and against
// each other; the scan's identifier, reading the device behind its look-ahead, gives each back byte for byte,
// and a copy cut short is still found, from its start only, shorter, or to the size its header states.
// foremost carves the same image beside it.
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
  size_t Whole = 0;  // the size of the file it was cut from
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
  for (TCarvedFile& F : RunForemost(Work / "image", Work / "out", "png,gif,pdf,zip")) Theirs[F.Offset] = std::move(F);
  // Photoshop and RTF are no types of its own: its rules give their headers, the RTF's first closing brace as
  // its footer.
  for (TCarvedFile& F : RunForemost(Work / "image", Work / "rules", "", true,
                                    "psd y 20000000 8BPS\\x00\\x01\nrtf y 20000000 {\\\\rtf1 }\n"))
    Theirs[F.Offset] = std::move(F);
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
    Laid.back().Whole = Laid.back().Data.size();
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
    } else if (C->Kind != rikBeginningOnly && L.Recipe->Stated) {
      // Nothing tells the cut when the sizes read lie before it: the whole size is carved, the file's bytes first.
      EXPECT_EQ(C->Kind, rikBeginningAndLength);
      EXPECT_EQ(C->FileSize, int64_t(L.Whole));
      const Bytes Back = ReadCarved(Image, *C);
      EXPECT_TRUE(Back.size() >= L.Data.size() && std::equal(L.Data.begin(), L.Data.end(), Back.begin()))
          << "the carved bytes differ from the file";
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

// The one file of a format found in an image of Document (zeros to its sector's end) and junk behind it.
TCarved OnlyFile(const Bytes& Document, const std::string& Description) {
  TImage Image(512);
  Bytes Padded = Document;
  Padded.resize((Document.size() + 511) / 512 * 512, 0);
  Image.Append(Padded);
  Image.AddJunk(4);
  const std::vector<TCarved> Found = OfFormat(ScanImage(Image), Description);
  EXPECT_EQ(Found.size(), 1u);
  return Found.empty() ? TCarved{} : Found[0];
}

// An RTF document ends at the brace that closes its first group: escaped braces count for nothing, nor do
// the bytes of a \bin run, and a line end right behind the brace is the document's last.
TEST_F(FileEnds, RTFEndsAtTheBraceThatClosesIt) {
  const auto Text = [](const std::string& T) { return Bytes(T.begin(), T.end()); };
  const std::string Zeros(70000, '\0');  // a run past the look-ahead
  struct TCase {
    const char* Name;
    Bytes Document;
    int64_t Size;  // expected; 0: from its start only
  } Cases[] = {
      {"escaped braces and backslashes", Text("{\\rtf1\\ansi{\\b a \\{ b \\} c}\\\\}tail}"), 30},
      {"a run of braces and zeros", Text(std::string("{\\rtf1\\ansi{\\pict\\bin6 }}\0{\\\\}}", 31)), 31},
      {"a run whose count ends at a brace", Text("{\\rtf1\\bin2}}{x}}"), 17},
      {"a run past the look-ahead", Text("{\\rtf1\\ansi{\\bin70000 " + Zeros + "}{}}"), 70000 + 26},
      {"a word that only starts with bin", Text("{\\rtf1\\binfsxn3 }xy}"), 17},
      {"CR LF behind", Text("{\\rtf1\\ansi x}\r\n\r\n"), 16},
      {"LF behind", Text("{\\rtf1\\ansi x}\n\n"), 15},
      {"a group left open", Text("{\\rtf1\\ansi{\\b x}"), 0},
      {"a zero byte outside a run", Text(std::string("{\\rtf1\\ansi \0}", 14)), 0},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TCarved Found = OnlyFile(Case.Document, "RTF Documents");
    EXPECT_EQ(Found.Kind, Case.Size ? rikBeginningAndLength : rikBeginningOnly);
    EXPECT_EQ(Found.FileSize, Case.Size);
  }
}

// A Photoshop header whose image data states no size, or whose values no file holds, leaves the end open.
TEST_F(FileEnds, PSDWithoutAStatedEndIsCarvedFromItsStart) {
  // A header, empty colour mode, resources and layer sections, the compression, then raw rows.
  const auto PSD = [](uint16_t Channels, uint32_t Rows, uint32_t Columns, uint16_t Depth, uint16_t Compression) {
    Bytes B(std::min<size_t>(40 + size_t(Channels) * Rows * Columns * Depth / 8, 4096), 0x55);
    PutText(B, 0, std::string("8BPS\0\1\0\0\0\0\0\0", 12));
    const auto BE16 = [&](size_t At, uint16_t V) { B[At] = uint8_t(V >> 8), B[At + 1] = uint8_t(V); };
    BE16(12, Channels);
    PutLBE(B, 14, Rows);
    PutLBE(B, 18, Columns);
    BE16(22, Depth);
    BE16(24, 3);
    PutLBE(B, 26, 0), PutLBE(B, 30, 0), PutLBE(B, 34, 0);
    BE16(38, Compression);
    return B;
  };
  struct TCase {
    const char* Name;
    Bytes Document;
    int64_t Size;  // expected; 0: from its start only
  } Cases[] = {
      {"raw rows", PSD(3, 7, 10, 8, 0), 40 + 210},
      {"ZIP-compressed data", PSD(3, 7, 10, 8, 2), 0},
      {"no channel", PSD(0, 7, 10, 8, 0), 0},
      {"five bits a sample", PSD(3, 7, 10, 5, 0), 0},
      {"an end past the device", PSD(4, 30000, 30000, 8, 0), 0},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TCarved Found = OnlyFile(Case.Document, "Adobe Photoshop Images");
    EXPECT_EQ(Found.Kind, Case.Size ? rikBeginningAndLength : rikBeginningOnly);
    EXPECT_EQ(Found.FileSize, Case.Size);
  }
}

// A gzip file ends behind its last member and a bzip2 file behind its last stream: what follows counts only
// when it is a whole member or stream of its own; a stream cut short or damaged leaves the end open.
TEST_F(FileEnds, CompressedFilesEndBehindTheirLastMember) {
  KW_REQUIRE_TOOLS("gzip", "bzip2");
  std::map<std::string, Bytes> Made;
  for (const auto& [Name, Command] : std::initializer_list<std::pair<const char*, const char*>>{
           {"line.gz", "printf 'one line\\n' | gzip -n > \"$OUT\""},
           {"lines.gz", "seq 1 20000 | gzip -n > \"$OUT\""},
           {"empty.gz", "gzip -n < /dev/null > \"$OUT\""},
           {"line.bz2", "printf 'one line\\n' | bzip2 > \"$OUT\""},
           {"lines.bz2", "seq 1 20000 | bzip2 > \"$OUT\""},
           {"empty.bz2", "bzip2 < /dev/null > \"$OUT\""}}) {
    const fs::path Path = ToolFile(Name, Command);
    KW_REQUIRE_BUILT(Path);
    Made[Name] = ReadFile(Path);
  }
  const auto Cat = [](std::initializer_list<Bytes> Parts) {
    Bytes B;
    for (const Bytes& P : Parts) B.insert(B.end(), P.begin(), P.end());
    return B;
  };
  const auto Half = [](const Bytes& B) { return Bytes(B.begin(), B.begin() + B.size() / 2); };
  const auto Damaged = [](Bytes B) {
    B[B.size() / 2] ^= 0x10;
    return B;
  };
  const Bytes Rest = Junk(700, 5);
  const Bytes GzHead{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3};
  const Bytes BzHead{'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  const Bytes &Gz = Made["line.gz"], &GzBig = Made["lines.gz"], &GzEmpty = Made["empty.gz"];
  const Bytes &Bz = Made["line.bz2"], &BzBig = Made["lines.bz2"], &BzEmpty = Made["empty.bz2"];
  const char* const G = "GZIP Archives";
  const char* const B = "BZIP2 Archives";
  struct TCase {
    const char* Name;
    const char* Description;
    Bytes Document;
    size_t Size;  // expected; 0: from its start only
  } Cases[] = {
      {"gzip: two members", G, Cat({GzBig, Gz}), GzBig.size() + Gz.size()},
      {"gzip: an empty member behind", G, Cat({Gz, GzEmpty}), Gz.size() + GzEmpty.size()},
      {"gzip: a header with junk behind it", G, Cat({Gz, GzHead, Rest}), Gz.size()},
      {"gzip: a second member cut short", G, Cat({Gz, Half(GzBig)}), Gz.size()},
      {"gzip: a bzip2 stream right behind", G, Cat({Gz, Bz}), Gz.size()},
      {"gzip: cut short", G, Half(GzBig), 0},
      {"gzip: a damaged byte", G, Damaged(GzBig), 0},
      {"bzip2: two streams", B, Cat({BzBig, Bz}), BzBig.size() + Bz.size()},
      {"bzip2: an empty stream behind", B, Cat({Bz, BzEmpty}), Bz.size() + BzEmpty.size()},
      {"bzip2: a header with junk behind it", B, Cat({Bz, BzHead, Rest}), Bz.size()},
      {"bzip2: a second stream cut short", B, Cat({Bz, Half(BzBig)}), Bz.size()},
      {"bzip2: a gzip member right behind", B, Cat({Bz, Gz}), Bz.size()},
      {"bzip2: cut short", B, Half(BzBig), 0},
      {"bzip2: a damaged byte", B, Damaged(BzBig), 0},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TCarved Found = OnlyFile(Case.Document, Case.Description);
    EXPECT_EQ(Found.Kind, Case.Size ? rikBeginningAndLength : rikBeginningOnly);
    EXPECT_EQ(Found.FileSize, int64_t(Case.Size));
  }
}

}  // namespace
