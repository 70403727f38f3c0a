// Compound documents written by LibreOffice and wixl, placed in raw images between junk: each is found
// with the size its allocation table gives (checked against olefile) and its kind from the root's class
// identifier; and the header rules on their own.
#include <gtest/gtest.h>

#include "engine/carving/OleDoc.h"
#include "tests/carving/CarvedImage.h"
#include "tests/carving/ToolRecipes.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

// Builds documents with outside tools, lays their bytes into an image, scans it and compares the
// carved items with what was put in. Expected sizes come from two sources: the allocation table as
// olefile reads it, and, where the scan cannot find the directory, the largest size the header
// allows. Kinds are read by handing a document's bytes to the checker as a stream, so patched
// copies can be tested without a scan. Checkers are looked up through a registry, so SetUp has to
// register them before a test body runs, and a test that changes a selection puts it back.
class OleDoc : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
};

// Gives empty bytes when the tool could not build the file, so callers test for that before they
// index into the result.
Bytes DocFile(const TDocCase& Case) {
  const std::filesystem::path Path = ToolFile(Case.Name, Case.Command);
  return Path.empty() ? Bytes() : ReadFile(Path);
}

// The size olefile's allocation table implies: the sectors up to the last one in use, and the header.
int64_t OlefileSize(const TDocCase& Case) {
  const std::filesystem::path Path = ToolFile(Case.Name, Case.Command);
  // Entry i of the table describes sector i, which starts at (i + 1) * sectorsize because the
  // header takes the first slot. The last used sector therefore ends at (max + 2) * sectorsize:
  // with 9 as the last one and 512-byte sectors, 11 * 512 = 5632.
  const std::string Script =
      "import olefile,sys\n"
      "o=olefile.OleFileIO(sys.argv[1])\n"
      "used=[i for i,v in enumerate(o.fat) if v!=olefile.FREESECT]\n"
      "print((max(used)+2)*o.sectorsize)\n";
  int Status = 0;
  const std::string Out = ShellOut("/usr/bin/python3 -c " + Quote(Script) + " " + Quote(Path.string()), &Status);
  EXPECT_EQ(Status, 0) << Out;
  // No file has a size of -1, so a failed script also fails the caller's comparison.
  return Status == 0 ? std::stoll(Out) : -1;
}

Integer SubTypeOf(const Bytes& File) {
  TMemoryStream Stream(File);
  // Starts non-empty so that the check below proves the checker clears the name rather than
  // leaving it untouched.
  std::u16string Name = u"x";
  const Integer R = FindCheckerByClass(TOleDocChecker::Class)->DetermineSubType(Stream, &Name);
  EXPECT_TRUE(Name.empty());
  return R;
}

TEST_F(OleDoc, EachDocumentIsFoundWithItsSizeAndKind) {
  KW_REQUIRE_TOOLS("soffice", "wixl", "/usr/bin/python3");
  for (const uint32_t SectorSize : {512u, 4096u})
    for (const TDocCase& Case : DocCases()) {
      SCOPED_TRACE(std::string(Case.Name) + " in sectors of " + std::to_string(SectorSize));
      const Bytes File = DocFile(Case);
      KW_REQUIRE_BUILT(ToolFile(Case.Name, Case.Command));
      EXPECT_EQ(OlefileSize(Case), int64_t(File.size()));
      EXPECT_EQ(SubTypeOf(File), Case.SubType);
      TImage Image(SectorSize);
      Image.AddJunk(3);
      const uint32_t At = Image.AddFile(File);
      Image.AddJunk(3);
      // The third argument shrinks as the sectors grow: 128 * 512 and 16 * 4096 are both 65536.
      const std::vector<TCarved> Found = OfFormat(ScanImage(Image, {}, SectorSize == 512 ? 128 : 16), "Compound Storage files");
      ASSERT_EQ(Found.size(), 1u);
      EXPECT_EQ(Found[0].Kind, rikRunListAndLength);
      EXPECT_EQ(Found[0].Beginning, At);
      EXPECT_EQ(Found[0].FileSize, int64_t(File.size()));
      ASSERT_EQ(Found[0].Runs.size(), 1u);
      EXPECT_EQ(Found[0].Runs[0].Sector, At);
      // Rounded up, since a document need not fill its last sector: 5632 bytes in sectors of 4096
      // take 2.
      EXPECT_EQ(Found[0].Runs[0].Count, (File.size() + SectorSize - 1) / SectorSize) << "the run holds the whole file";
      EXPECT_TRUE(ReadCarved(Image, Found[0]) == File);
      EXPECT_EQ(SubTypeOf(ReadCarved(Image, Found[0])), Case.SubType);
    }
}

// The size a header allows: every sector its allocation table can address, and the header.
int64_t HeaderMaximum(const Bytes& File) {
  const TOleDocFileHeader* H = reinterpret_cast<const TOleDocFileHeader*>(File.data());
  // A table sector holds 2^(log2 - 2) entries of four bytes, and the 1 adds the header. One table
  // sector with a shift of 9 gives (128 + 1) * 512 = 66048. The count is widened before the shift
  // so that a large one does not overflow.
  return ((int64_t(H->BlocksCount) << (H->BigBlockSize_log2 - 2)) + 1) << H->BigBlockSize_log2;
}

TEST_F(OleDoc, DocumentsBackToBackCutShortOrDisplaced) {
  KW_REQUIRE_TOOLS("soffice");
  const Bytes Doc = DocFile(DocCases()[0]);
  // The cases are picked by position: entry 2 must stay an Excel workbook, because the BOF test
  // below searches the same entry for its record.
  const Bytes Xls = DocFile(DocCases()[2]);
  ASSERT_FALSE(Doc.empty() || Xls.empty());
  {
    SCOPED_TRACE("back to back");
    TImage Image(512);
    const uint32_t A = Image.AddFile(Doc);
    const uint32_t B = Image.AddFile(Xls);
    const std::vector<TCarved> Found = OfFormat(ScanImage(Image), "Compound Storage files");
    ASSERT_EQ(Found.size(), 2u);
    EXPECT_EQ(std::make_pair(Found[0].Beginning, Found[0].FileSize), std::make_pair(A, int64_t(Doc.size())));
    EXPECT_EQ(std::make_pair(Found[1].Beginning, Found[1].FileSize), std::make_pair(B, int64_t(Xls.size())));
  }
  {
    SCOPED_TRACE("a header without its directory, then another document");
    TImage Image(512);
    // Two sectors are kept, so the second document starts at A + 2, inside the span that the first
    // one's maximum size claims. It must still be reported on its own.
    const uint32_t A = Image.AddFile(Bytes(Doc.begin(), Doc.begin() + 1024));
    const uint32_t B = Image.AddFile(Xls);
    Image.AddJunk(40);
    const std::vector<TCarved> Found = OfFormat(ScanImage(Image), "Compound Storage files");
    ASSERT_EQ(Found.size(), 2u);
    EXPECT_EQ(Found[0].Kind, rikBeginningAndLength);
    EXPECT_EQ(std::make_pair(Found[0].Beginning, Found[0].FileSize), std::make_pair(A, HeaderMaximum(Doc)));
    EXPECT_EQ(std::make_pair(Found[1].Beginning, Found[1].FileSize), std::make_pair(B, int64_t(Xls.size())));
  }
  {
    SCOPED_TRACE("a sector inserted before the directory");
    // The header stays in place while everything after it moves by one sector, so its sector
    // numbers now point one sector too early. The item then carries the header's maximum instead
    // of a size from the table.
    Bytes Moved(Doc.begin(), Doc.begin() + 512);
    const Bytes Other = Junk(512, 5);
    Moved.insert(Moved.end(), Other.begin(), Other.end());
    Moved.insert(Moved.end(), Doc.begin() + 512, Doc.end());
    TImage Image(512);
    Image.AddJunk(1);
    const uint32_t A = Image.AddFile(Moved);
    const std::vector<TCarved> Found = OfFormat(ScanImage(Image), "Compound Storage files");
    ASSERT_EQ(Found.size(), 1u);
    EXPECT_EQ(Found[0].Kind, rikBeginningAndLength);
    EXPECT_EQ(std::make_pair(Found[0].Beginning, Found[0].FileSize), std::make_pair(A, HeaderMaximum(Doc)));
  }
}

TEST_F(OleDoc, OldSignatureAndUnknownClassIdentifiers) {
  KW_REQUIRE_TOOLS("soffice");
  const Bytes Doc = DocFile(DocCases()[0]);
  ASSERT_FALSE(Doc.empty());
  {
    // The signature of early beta files is matched but never yields a document.
    Bytes Beta = Doc;
    const Byte Old[8] = {0x0E, 0x11, 0xFC, 0x0D, 0xD0, 0xCF, 0x11, 0xE0};
    PutBytes(Beta, 0, Old, 8);
    TImage Image(512);
    Image.AddFile(Beta);
    EXPECT_TRUE(OfFormat(ScanImage(Image), "Compound Storage files").empty());
  }
  // The root entry's class identifier decides the kind: all zeros, or one not in the table, is none.
  const size_t Root = (size_t(reinterpret_cast<const TOleDocFileHeader*>(Doc.data())->PropertyFirstBlock) + 1) * 512;
  // Guards the offset computed above: a root entry's name starts with "Ro" in UTF-16. The explicit
  // length keeps the embedded zeros in the string.
  ASSERT_EQ(std::string(Doc.begin() + Root, Doc.begin() + Root + 4), std::string("R\0o\0", 4));
  for (const Byte Fill : {Byte(0x00), Byte(0x5A)}) {
    Bytes Changed = Doc;
    // The class identifier takes bytes 80 to 95 of the directory entry.
    std::fill(Changed.begin() + Root + 80, Changed.begin() + Root + 96, Fill);
    EXPECT_EQ(SubTypeOf(Changed), -1) << int(Fill);
  }
  TOleDocChecker& Checker = *static_cast<TOleDocChecker*>(FindCheckerByClass(TOleDocChecker::Class));
  EXPECT_EQ(FindCheckerByDescription("MS Excel Templates"), &Checker);
  EXPECT_EQ(Checker.SubTypeCommonExt(-1), "Unknown");
  // Sub type -1 shares its selection with index 15: clearing it turns 15 off and leaves 14 on. The
  // last line restores it for later users of the same checker.
  Checker.SubTypeSetSelectedForRecovery(-1, false);
  EXPECT_FALSE(Checker.SubTypeGetSelectedForRecovery(15));
  EXPECT_TRUE(Checker.SubTypeGetSelectedForRecovery(14));
  Checker.SubTypeSetSelectedForRecovery(15, true);
}

TEST_F(OleDoc, ExcelKindFromTheRecordAfterTheFirstBOF) {
  KW_REQUIRE_TOOLS("soffice");
  const Bytes Xls = DocFile(DocCases()[2]);
  const std::string Text(Xls.begin(), Xls.end());
  // The workbook stream starts with a BOF record of 16 bytes; the next record's type follows it.
  const size_t BOF = Text.find(std::string("\x09\x08\x10\x00\x00\x06\x05\x00", 8));
  ASSERT_NE(BOF, std::string::npos);
  struct TCase {
    Word Length, Next;
    Integer SubType;
  };
  // In the last case the record claims 600 bytes, so the word at BOF + 20 lies inside it and
  // 0x0060 no longer makes a template.
  for (const TCase& C : {TCase{16, 0x0060, odftMSExcel_Xlt}, TCase{16, 0x0087, odftMSExcel_Xla},
                         TCase{16, 0x00E1, odftMSExcel_Xls}, TCase{600, 0x0060, odftMSExcel_Xls}}) {
    SCOPED_TRACE(C.Next);
    Bytes Changed = Xls;
    PutW(Changed, BOF + 2, C.Length);
    // Four bytes of record header and 16 of data put the next record's type at BOF + 20.
    PutW(Changed, BOF + 20, C.Next);
    EXPECT_EQ(SubTypeOf(Changed), C.SubType);
  }
}

TEST_F(OleDoc, HeaderRules) {
  KW_REQUIRE_TOOLS("soffice");
  const Bytes Doc = DocFile(DocCases()[0]);
  ASSERT_GE(Doc.size(), 512u);
  // The container is exactly the document, so the case with directory sector 4000 relies on the
  // document staying smaller than that.
  const Cardinal Sectors = Cardinal(Doc.size() / 512);
  ASSERT_TRUE(IsOleDocHeaderValid(Doc.data(), Sectors, 512));
  struct TCase {
    const char* What;
    size_t At;
    uint32_t Value;
    int Width;
    bool Valid;
  };
  // At is a byte offset in the header and Width the field's size. In the table-size case,
  // 0x04000000 sectors of 128 entries would address 2^33 sectors, more than a 32-bit number can
  // name.
  const TCase Cases[] = {
      {"sector shift 10", 30, 10, 2, false},
      {"mini sector shift above the sector shift", 32, 10, 2, false},
      {"directory past the container", 48, 4000, 4, false},
      {"directory at the end-of-chain mark", 48, 0xFFFFFFFE, 4, false},
      {"no mini stream", 60, 0xFFFFFFFE, 4, true},
      {"more allocation-table extension sectors than table sectors", 72, 2, 4, false},
      {"allocation table too large to address", 44, 0x04000000, 4, false},
      {"broken magic", 7, 0xE2, 1, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    // Each case starts from a fresh copy, so only its own change can decide the result.
    Bytes H(Doc.begin(), Doc.begin() + 512);
    // Fields are little-endian: 4000 is written as A0 0F 00 00.
    for (int I = 0; I < C.Width; ++I) H[C.At + I] = Byte(C.Value >> (8 * I));
    // Offset 64 counts the sectors of the mini allocation table that offset 60 starts, so both
    // must say there is none.
    if (std::string(C.What) == "no mini stream") PutL(H, 64, 0);
    EXPECT_EQ(IsOleDocHeaderValid(H.data(), Sectors, 512), C.Valid);
  }
}

}  // namespace
