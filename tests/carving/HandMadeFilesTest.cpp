// The built-in checkers on formats no Debian tool writes: small files built from the formats' public
// layouts; the header tests that decide a hit; and reads that stay inside the buffer whatever it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>

#include "engine/carving/KWRawRecoveryCheckers.h"
#include "engine/foundation/KWStreams64.h"
#include "tests/carving/CarvingTestSupport.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

class HandMade : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
};

Bytes Filled(size_t Size) {
  Bytes B(Size);
  for (size_t I = 0; I < Size; ++I) B[I] = uint8_t(I * 7 + 3);
  return B;
}

// A PE image: the DOS header points at the "PE" header at Offset.
Bytes PE(uint32_t Offset, size_t Size = 1024) {
  Bytes B = Filled(Size);
  PutText(B, 0, "MZ");
  PutL(B, 0x3C, Offset);
  if (Offset + 2 <= Size) PutBytes(B, Offset, "PE", 2);
  return B;
}

Bytes RIFF(const std::string& Form, size_t Size) {
  Bytes B = Filled(Size);
  PutText(B, 0, "RIFF");
  PutL(B, 4, uint32_t(Size - 8));
  PutText(B, 8, Form);
  return B;
}

// Outlook's personal folders and address books (ANSI layout): the file's end at 0xA8.
Bytes BDN(uint16_t Client, size_t Size) {
  Bytes B = Filled(Size);
  PutText(B, 0, "!BDN");
  PutW(B, 8, Client);
  PutW(B, 10, 14);
  PutL(B, 0xA8, uint32_t(Size));
  return B;
}

// A Windows help file: magic, directory start, first free block, file size.
Bytes HLP(uint32_t Directory, uint32_t FirstFree, size_t Size) {
  Bytes B = Filled(Size);
  PutL(B, 0, 0x00035F3F);
  PutL(B, 4, Directory);
  PutL(B, 8, FirstFree);
  PutL(B, 12, uint32_t(Size));
  return B;
}

// A placeable metafile: the Aldus header with its checksum, the metafile header, one record and the end
// record. Size in words at 28.
Bytes WMF() {
  Bytes B;
  PutL(B, 0, 0x9AC6CDD7);
  PutW(B, 4, 0);
  PutW(B, 6, 0);
  PutW(B, 8, 0);
  PutW(B, 10, 1000);
  PutW(B, 12, 800);
  PutW(B, 14, 1440);
  PutL(B, 16, 0);
  uint16_t Sum = 0;
  for (size_t I = 0; I < 20; I += 2) Sum ^= uint16_t(B[I] | (B[I + 1] << 8));
  PutW(B, 20, Sum);
  PutW(B, 22, 1);       // in memory
  PutW(B, 24, 9);       // header words
  PutW(B, 26, 0x0300);  // version
  PutW(B, 32, 0);       // objects
  PutL(B, 34, 5);       // largest record
  PutW(B, 38, 0);
  // SetMapMode(MM_ANISOTROPIC), then the end record.
  PutL(B, 40, 4);
  PutW(B, 44, 0x0103);
  PutW(B, 46, 8);
  PutL(B, 48, 3);
  PutW(B, 52, 0);
  PutL(B, 28, uint32_t((B.size() - 22) / 2));
  return B;
}

Bytes REV(const std::string& NameField, size_t Size = 600) {
  Bytes B = Filled(Size);
  PutBytes(B, 0, RunRevolutionREVSign, 8);
  PutBytes(B, 18, NameField.data(), NameField.size());
  return B;
}

Bytes Head(const std::string& Signature, size_t Size = 700) {
  Bytes B = Filled(Size);
  PutText(B, 0, Signature);
  return B;
}

TFound Begins(const char* Description) { return {Description, rikBeginningOnly, kAt, 0}; }
TFound Sized(const char* Description, int64_t Size) { return {Description, rikBeginningAndLength, kAt, Size}; }

TEST_F(HandMade, FormatsNoToolWrites) {
  struct TCase {
    const char* Name;
    Bytes File;
    std::vector<TFound> Expect;
  };
  const Bytes Guid = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  Bytes LNK = Filled(500);
  PutBytes(LNK, 0, "\x4C\0\0\0\x01\x14\x02\0\0\0\0\0\xC0\0\0\0\0\0\0\x46", 20);
  Bytes DBX = Filled(800);
  PutBytes(DBX, 0, "\xCF\xAD\x12\xFE\xC5\xFD\x74\x6F", 8);
  Bytes DBXFolder = DBX;
  PutL(DBXFolder, 4, 0x6F74FDC6);
  Bytes DBXOther = DBX;
  PutL(DBXOther, 4, 0x6F74FDC8);
  Bytes WAB1 = Filled(900), WAB2 = Filled(900);
  PutBytes(WAB1, 0, "\x81\x32\x84\xC1\x85\x05\xD0\x11", 8);
  PutBytes(WAB2, 0, "\x9C\xCB\xCB\x8D\x13\x75\xD2\x11", 8);
  Bytes FP7 = Filled(4096);
  PutBytes(FP7, 0, "\x00\x01\x00\x00\x00\x02\x00\x01\x00\x05\x00\x02", 12);
  Bytes MAE = Filled(2000);
  PutBytes(MAE, 0, "\x00\x03\x00\x03MA30CPTA", 12);
  PutLBE(MAE, 12, 2000);
  const std::string RTF = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}\\f0\\fs24 Carved text.\\par}";
  Bytes ASFCut = Filled(600);
  PutBytes(ASFCut, 0, Guid.data(), 14);  // only the first 14 bytes of the identifier

  const TCase Cases[] = {
      {"PE image", PE(0x80), {Begins("Executables")}},
      {"PE header at the buffer's last two bytes", PE(129 * 512 - 2, 129 * 512), {Begins("Executables")}},
      {"DOS program without a PE header", [] { Bytes B = PE(0x80); B[0x80] = 'N'; return B; }(), {}},
      {"shortcut", LNK, {Begins("Shortcuts (*.lnk)")}},
      {"help file", HLP(0x200, 0xFFFFFFFF, 3000), {Sized("Help Files", 3000)}},
      {"help file with a free block", HLP(0x200, 0x400, 3000), {Sized("Help Files", 3000)}},
      {"help file, directory past its end", HLP(3000, 0xFFFFFFFF, 3000), {}},
      {"help file, free block past its end", HLP(0x200, 3000, 3000), {}},
      {"Outlook Express messages", DBX, {Begins("Outlook Express Email")}},
      {"Outlook Express folders", DBXFolder, {Begins("Outlook Express Email")}},
      {"Outlook Express, unknown kind", DBXOther, {}},
      {"personal folders", BDN(0x4D53, 5000), {Sized("Outlook Email", 5000)}},
      {"personal address book", BDN(0x4142, 4000), {Sized("Personal Address Book", 4000)}},
      {"offline folders", BDN(0x4F53, 4000), {}},
      {"Windows address book", WAB1, {Begins("Windows Address Book")}},
      {"Windows address book, second mark", WAB2, {Begins("Windows Address Book")}},
      {"Corel Draw 8", RIFF("cdr8", 3000), {Sized("Corel Draw Graphics", 3000)}},
      {"Corel Draw 9", RIFF("CDR9", 3000), {Sized("Corel Draw Graphics", 3000)}},
      {"Corel Draw A", RIFF("CDRA", 3000), {Sized("Corel Draw Graphics", 3000)}},
      {"Corel Draw 4", RIFF("CDR4", 3000), {}},
      {"Corel exchange", RIFF("CMX1", 2500), {Sized("Corel Presentation Exchange", 2500)}},
      {"RIFF of no known form", RIFF("WEBP", 2500), {}},
      {"metafile", WMF(), {Sized("Windows Metafiles", int64_t(WMF().size()))}},
      {"metafile, bad checksum", [] { Bytes B = WMF(); B[20] ^= 1; return B; }(), {}},
      {"metafile, other version", [] { Bytes B = WMF(); PutW(B, 26, 0x0100); return B; }(), {}},
      {"FileMaker 7", FP7, {Begins("FileMaker Pro 7")}},
      {"Sage accounts", MAE, {Sized("Comptabilite 100 (*.MAE files)", 2000)}},
      {"Revolution stack", REV(std::string("\x06Stack\0", 7)), {Begins("Runtime Revolution REV file")}},
      {"RAR 2.9 archive", Head(std::string("Rar!\x1A\x07\x00\xCF\x90\x73", 10)), {Begins("WinRAR Archives")}},
      {"RAR 5 archive", Head(std::string("Rar!\x1A\x07\x01\x00", 8)), {}},
      {"RTF", Bytes(RTF.begin(), RTF.end()), {Sized("RTF Documents", int64_t(RTF.size()))}},
      {"PDF 1.0", Head("%PDF-1.0\n"), {}},
      {"PDF 1.7", Head("%PDF-1.7\n"), {Begins("Adobe Acrobat Documents")}},
      {"PDF 2.0", Head("%PDF-2.0\n"), {}},
      {"bzip2 header of no block size", Head("BZhx"), {}},
      {"ASF identifier cut short", ASFCut, {}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(CarveFile(Case.File), Case.Expect);
  }
}

TEST_F(HandMade, ExecutableHeaderOffsetsOutsideTheBuffer) {
  // Values that are negative as signed numbers must not pass the bounds test, and neither may an offset
  // at or past the buffer's end, even where the file behind it is a real executable.
  const size_t Size = 1024;
  for (const uint32_t E : {0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFC00u, uint32_t(Size - 1), uint32_t(Size),
                           uint32_t(Size + 1000)}) {
    SCOPED_TRACE(E);
    Bytes File = PE(0x80, Size);
    PutL(File, 0x3C, E);
    auto Buffer = std::make_unique<Byte[]>(Size);  // exactly the bytes given
    std::copy(File.begin(), File.end(), Buffer.get());
    if (E == Size - 1) Buffer[Size - 1] = 'P';
    TCheckerInData In{kAt, Buffer.get(), Integer(Size), kDiskSectors, kSector, false, nullptr};
    TCheckerOutData Out{};
    FindCheckerByClass(TExecChecker::Class)->CheckBuffer(true, In, Out);
    EXPECT_FALSE(Out.ItemRecognized);
  }
}

TEST_F(HandMade, SignedCabinetCountsItsSignature) {
  KW_REQUIRE_TOOLS("gcab");
  const std::filesystem::path Path =
      ToolFile("plain.cab", "printf 'signed text' > a.txt && gcab -c \"$OUT\" a.txt");
  KW_REQUIRE_BUILT(Path);
  const Bytes Plain = ReadFile(Path);
  ASSERT_GE(Plain.size(), 0x2Cu);
  // Give the cabinet a 20-byte header reserve as Authenticode signing does: the signature's offset (the
  // cabinet's size) at 0x2C and its length at 0x30; the signature follows the cabinet.
  const uint32_t Reserve = 4 + 20, SignatureSize = 1234;
  Bytes Cab(Plain.begin(), Plain.begin() + 0x24);
  Bytes Fields;
  PutW(Fields, 0, 20);  // header reserve
  PutBytes(Fields, 2, "\0\0", 2);
  PutL(Fields, 4, 0x00100000);
  Cab.insert(Cab.end(), Fields.begin(), Fields.end());
  Cab.resize(0x24 + Reserve);
  Cab.insert(Cab.end(), Plain.begin() + 0x24, Plain.end());
  const uint32_t CabSize = uint32_t(Cab.size());
  PutL(Cab, 8, CabSize);
  PutL(Cab, 16, uint32_t(Cab[16] | Cab[17] << 8) + Reserve);  // first file entry
  Cab[0x1E] |= 0x04;
  const size_t Folder = 0x24 + Reserve;
  PutL(Cab, Folder, uint32_t(Cab[Folder] | Cab[Folder + 1] << 8) + Reserve);  // first data block
  PutL(Cab, 0x2C, CabSize);
  PutL(Cab, 0x30, SignatureSize);
  Bytes Signed = Cab;
  Signed.resize(CabSize + SignatureSize, 0x30);
  EXPECT_EQ(CarveFile(Signed), (std::vector<TFound>{Sized("MS CAB Archives", CabSize + SignatureSize)}));
  // The tool still lists the cabinet, so the reserve is laid out as the format has it.
  if (HaveTool("gcab")) {
    const std::filesystem::path Out = std::filesystem::path(KW_FIXTURE_DIR) / "carving" / "signed-check.cab";
    std::ofstream(Out, std::ios::binary).write(reinterpret_cast<const char*>(Cab.data()), std::streamsize(Cab.size()));
    const TShellResult R = ShellRun("gcab -t " + Quote(Out.string()));
    EXPECT_EQ(R.Status, 0) << R.Output;
    EXPECT_NE(R.Output.find("a.txt"), std::string::npos) << R.Output;
    std::filesystem::remove(Out);
  }
  // Without the reserve flag, or with a reserve that names another size, the cabinet alone counts.
  Bytes NoFlag = Signed;
  NoFlag[0x1E] &= uint8_t(~0x04);
  EXPECT_EQ(CarveFile(NoFlag), (std::vector<TFound>{Sized("MS CAB Archives", CabSize)}));
  Bytes OtherSize = Signed;
  PutL(OtherSize, 0x2C, CabSize + 1);
  EXPECT_EQ(CarveFile(OtherSize), (std::vector<TFound>{Sized("MS CAB Archives", CabSize)}));
}

TEST_F(HandMade, RevolutionStackNames) {
  struct TCase {
    const char* Name;
    Bytes File;
    std::u16string Expected;
  };
  const TCase Cases[] = {
      {"zero-terminated name", REV(std::string("\x06Stack\0", 7)), u"Stack"},
      {"name in the 8-bit code page", REV(std::string("\x05\x80\xC9t\xE9\0", 6)), u"\u20AC\u00C9t\u00E9"},
      {"length byte 1", REV(std::string("\x01\0", 2)), u""},
      {"name not terminated", REV(std::string("\x06StackX", 7)), u""},
      {"name running past the bytes read", REV(std::string("\xF0Name\0", 6), 200), u""},
      {"file shorter than the header", Bytes(RunRevolutionREVSign, RunRevolutionREVSign + 8), u""},
  };
  TRawFileChecker* Checker = FindCheckerByClass(TREVChecker::Class);
  ASSERT_TRUE(Checker->CanTryToExtractFileName());
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TMemoryStream Stream;
    Stream.WriteBuffer(Case.File.data(), Int64(Case.File.size()));
    Stream.SetPosition(0);
    EXPECT_EQ(Checker->ExtractFileName(Stream), Case.Expected);
  }
}

TEST_F(HandMade, SageFilesOnlyAtAHeader) {
  Bytes MAE = Filled(2000);
  PutBytes(MAE, 0, "\x00\x03\x00\x03MA30CPTA", 12);
  PutLBE(MAE, 12, 2000);
  TCheckerInData In{kAt, MAE.data(), Integer(MAE.size()), kDiskSectors, kSector, false, nullptr};
  TRawFileChecker* Checker = FindCheckerByClass(TSageMAEChecker::Class);
  TCheckerOutData Out{};
  Checker->CheckBuffer(false, In, Out);
  EXPECT_FALSE(Out.ItemRecognized);
  Checker->CheckBuffer(true, In, Out);
  EXPECT_TRUE(Out.ItemRecognized);
  // The size is compared by its whole sectors: 3 sectors and a bit fit a device of 4.
  PutLBE(MAE, 12, 3 * 512 + 100);
  In.DiskSectorsCount = 4;
  Out = {};
  Checker->CheckBuffer(true, In, Out);
  EXPECT_TRUE(Out.ItemRecognized);
  In.DiskSectorsCount = 3;
  Out = {};
  Checker->CheckBuffer(true, In, Out);
  EXPECT_FALSE(Out.ItemRecognized);
}

// Checkers that follow a file keep asking for sectors; the others never do.
bool Follows(TRawFileChecker* Checker) {
  const TRawFileCheckerClass& C = Checker->GetCheckerClass();
  return C.InheritsFrom(TMP3Checker::Class) || C.InheritsFrom(TOleDocChecker::Class) ||
         C.InheritsFrom(TAdobeInDesignDocument::Class) || C.InheritsFrom(TISOMediaChecker::Class) ||
         C.InheritsFrom(TJPEG2000KChecker::Class) || C.InheritsFrom(TPPMImagesChecker::Class) ||
         C.InheritsFrom(TX3FPhotosChecker::Class) || C.InheritsFrom(TCanonCRWChecker::Class) ||
         C.InheritsFrom(TJPEGChecker::Class) || C.InheritsFrom(TPDFChecker::Class) || C.InheritsFrom(TPSChecker::Class);
}

// Every checker, offered each of its signatures followed by hostile bytes, in buffers of every small
// size: reads stay inside the bytes given (the sanitizer build sees any that does not).
TEST_F(HandMade, NoCheckerReadsOutsideItsBuffer) {
  std::mt19937 Random(7);
  const std::vector<std::function<Byte(size_t)>> Fills = {
      [](size_t) { return Byte(0xFF); },
      [](size_t) { return Byte(0x00); },
      [](size_t I) { return Byte(I % 3 == 0 ? 0x80 : 0xFF); },
      [&](size_t) { return Byte(Random()); },
  };
  const Bytes AsfObjectsHead = [] {
    // A header object whose first contained object claims to be file properties of 48 bytes, cut short.
    Bytes B;
    PutBytes(B, 0, ASFHeaderObjectGUID, 16);
    PutQ(B, 16, 200);
    PutL(B, 24, 3);
    PutBytes(B, 30, "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65", 16);
    PutQ(B, 46, 48);
    return B;
  }();
  for (TRawFileChecker* Checker : RawFileCheckers()) {
    SCOPED_TRACE(Checker->ClassName());
    std::vector<Bytes> Heads;
    for (Integer I = 0; I < Checker->GetSignaturesCount(); ++I) {
      const TRawFileSignature S = Checker->GetSignature(I);
      Heads.emplace_back(S.Magic, S.Magic + S.Size);
    }
    // Masked signatures with their any-byte positions taken from a fill (marked 0x100 until then).
    std::vector<std::vector<Word>> Masks;
    for (Integer I = 0; I < Checker->GetSignaturesCount2(); ++I) {
      const TRawFileSignature2 S = Checker->GetSignature2(I);
      Masks.emplace_back(S.Magic, S.Magic + S.Count);
    }
    Heads.push_back(AsfObjectsHead);
    // Checkers that follow a file keep asking for sectors; the others never do.
    const bool FollowsFile = Follows(Checker);
    const auto Offer = [&](const std::vector<Word>& Sig, const std::function<Byte(size_t)>& Fill) {
      for (size_t Size = 0; Size <= 1100; Size += (Size < 80 ? 1 : 37)) {
        auto Buffer = std::make_unique<Byte[]>(Size ? Size : 1);
        for (size_t I = 0; I < Size; ++I) Buffer[I] = I < Sig.size() && Sig[I] < 0x100 ? Byte(Sig[I]) : Fill(I);
        // The device holds the buffer at sector 5, for checkers that read past their buffer.
        Bytes DeviceBytes(5 * 512, 0);
        DeviceBytes.insert(DeviceBytes.end(), Buffer.get(), Buffer.get() + Size);
        TMemoryStream Device(DeviceBytes);
        for (const Cardinal BytesPerSector : {512u, 64u, 0u})
          for (const Cardinal Sector : {5u, 6u, 7u})
            for (const bool First : {true, false}) {
              if (Sector != 5 && First) continue;  // the sectors after a hit
              if (First) Checker->Prepare();
              TCheckerInData In{Sector, Size ? Buffer.get() : nullptr, Integer(Size), kDiskSectors, BytesPerSector,
                                false, &Device};
              TCheckerOutData Out{};
              Checker->CheckBuffer(First, In, Out);
              if (!FollowsFile) EXPECT_FALSE(Out.WantNextSector);
              if (Out.ItemRecognized) {
                EXPECT_LE(Out.Item.Beginning, Sector);
                EXPECT_GE(Out.Item.FileSize, 0);
                if (Out.Item.Kind == rikRunListAndLength) EXPECT_TRUE(Out.Item.RunsCount == 0 || Out.Item.RunList);
              }
            }
      }
    };
    for (const Bytes& Head : Heads)
      for (const auto& Fill : Fills) Offer(std::vector<Word>(Head.begin(), Head.end()), Fill);
    for (const std::vector<Word>& Mask : Masks)
      for (const auto& Fill : Fills) Offer(Mask, Fill);
    TRawItem Item{};
    for (int Left = 1000; Checker->Finalize(Item) && Left > 0; --Left) EXPECT_GE(Item.FileSize, 0);
  }
}

}  // namespace
