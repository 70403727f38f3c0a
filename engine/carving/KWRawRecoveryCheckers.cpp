// The built-in checkers' identities and signatures, their registration, and the tests of the formats
// of executables, help files, documents, pictures, archives and mail stores.
#include "engine/carving/KWRawRecoveryCheckers.h"

#include <cstring>

#include "engine/foundation/KWUtils.h"

namespace kw {

// ---------------------------------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------------------------------

namespace rawcheck {

// The order of the two operands matters: memcmp has no bound of its own, so Has must accept the
// range first.
bool BytesAre(const TCheckerInData& D, UInt64 Offset, const void* Bytes, UInt64 Count) {
  return Has(D, Offset, Count) && std::memcmp(D.Buffer + Offset, Bytes, Count) == 0;
}

// Counts a partly filled last sector as a whole one and wants the result below the device's sector
// count. With 512-byte sectors and 1000 of them, 511488 bytes make 999 sectors and pass, while
// 511489 bytes round up to 1000 and fail. The size is held against the whole device, not against
// what is left after D.Sector.
bool FitsDevice(const TCheckerInData& D, UInt64 Size) {
  // A zero sector size would divide by zero below, and a negative sector count would turn into a
  // huge limit once cast to UInt64.
  if (D.BytesPerSector == 0 || D.DiskSectorsCount <= 0) return false;
  // The remainder is tested apart because adding BytesPerSector - 1 to Size first could wrap for
  // sizes near the top of UInt64.
  const UInt64 Sectors = Size / D.BytesPerSector + (Size % D.BytesPerSector != 0 ? 1 : 0);
  return Sectors < UInt64(D.DiskSectorsCount);
}

// The looser variant of FitsDevice: a partial last sector is not counted. On 1000 sectors of 512
// bytes it takes sizes up to 511999, where FitsDevice stops at 511488.
bool FitsDeviceFloor(const TCheckerInData& D, UInt64 Size) {
  if (D.BytesPerSector == 0 || D.DiskSectorsCount <= 0) return false;
  return Size / D.BytesPerSector < UInt64(D.DiskSectorsCount);
}

// Fills every field of Item, because the identifier clears only the flags and RunsCount between
// calls; a kind or size left by an earlier answer would otherwise go out with this file.
void ReportBeginning(const TCheckerInData& D, TCheckerOutData& Out) {
  Out.ItemRecognized = true;
  Out.Item.Kind = rikBeginningOnly;
  Out.Item.Beginning = D.Sector;
  Out.Item.FileSize = 0;
  Out.Item.RunsCount = 0;
  Out.Item.RunList = nullptr;
}

void ReportLength(const TCheckerInData& D, TCheckerOutData& Out, UInt64 Size) {
  // This call has to come first: it sets the kind to rikBeginningOnly and the size to 0, which the
  // two lines after it replace.
  ReportBeginning(D, Out);
  Out.Item.Kind = rikBeginningAndLength;
  Out.Item.FileSize = Int64(Size);
}

}  // namespace rawcheck

using namespace rawcheck;

// ---------------------------------------------------------------------------------------------------
// Identities and signatures
// ---------------------------------------------------------------------------------------------------

namespace {

// Two bytes match many sectors by chance, so TExecChecker goes on to look for a second mark at the
// offset stored in the header.
const Byte sMZ[] = {0x4D, 0x5A};
const Byte sITSF[] = {'I', 'T', 'S', 'F'};
const Byte sLNK[] = {0x4C, 0, 0, 0, 0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
const Byte sPSD[] = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
const Byte sGIF87[] = {'G', 'I', 'F', '8', '7', 'a'};
const Byte sGIF89[] = {'G', 'I', 'F', '8', '9', 'a'};
const Byte sPDF[] = {'%', 'P', 'D', 'F'};
// As short as sMZ; TBMPChecker makes up for it by testing most of the header fields before it
// believes the size.
const Byte sBM[] = {'B', 'M'};
const Byte sHLP[] = {0x3F, 0x5F, 0x03, 0x00};
const Byte sZIP[] = {0x50, 0x4B, 0x03, 0x04};
const Byte sMSCF[] = {'M', 'S', 'C', 'F'};
const Byte sGZIP[] = {0x1F, 0x8B, 0x08};
const Byte sBZh[] = {'B', 'Z', 'h'};
const Byte sPNG[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Shared by TAVIChecker, TWAVEChecker, TCDRChecker and TCMXChecker, so a match on these bytes does
// not yet tell which of the four formats it is.
const Byte sRIFF[] = {'R', 'I', 'F', 'F'};
const Byte sDBX[] = {0xCF, 0xAD, 0x12, 0xFE};
const Byte sRTF[] = {'{', '\\', 'r', 't', 'f', '1', '\\'};
const Byte sPS[] = {'%', '!', 'P', 'S', '-', 'A', 'd', 'o', 'b', 'e', '-'};
// Shared by TOPSTChecker and TOPABTChecker; CheckBDN separates them by a word further on in the
// header.
const Byte sBDN[] = {'!', 'B', 'D', 'N'};
const Byte sWAB1[] = {0x81, 0x32, 0x84, 0xC1, 0x85, 0x05, 0xD0, 0x11};
const Byte sWAB2[] = {0x9C, 0xCB, 0xCB, 0x8D, 0x13, 0x75, 0xD2, 0x11};
const Byte sWMF[] = {0xD7, 0xCD, 0xC6, 0x9A};
const Byte sEMF[] = {0x01, 0x00, 0x00, 0x00};
const Byte sFWS[] = {'F', 'W', 'S'};
const Byte sCWS[] = {'C', 'W', 'S'};
const Byte sFORM[] = {'F', 'O', 'R', 'M'};
const Byte sFP7[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x05, 0x00, 0x02};
const Byte sMAE[] = {0x00, 0x03, 0x00, 0x03, 'M', 'A', '3', '0', 'C', 'P', 'T', 'A'};

// The size is that of the whole array, so A must be an array and not a pointer. The brace lists
// above carry no terminating zero: sGIF87 gives 6, whereas the string "GIF87a" would give 7 and
// demand a zero byte in the file.
#define SIG(A) TRawFileSignature{A, Integer(sizeof(A))}
// Fills the second signature slot of a checker that has one signature; it has to go with a count
// of 1, so that the null pointer is not taken for a signature.
#define NOSIG TRawFileSignature{nullptr, 0}

}  // namespace

// The ASF header object identifier {75B22630-668E-11CF-A6D9-00AA0062CE6C} as stored.
const Byte ASFHeaderObjectGUID[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                      0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// Compared byte for byte, so a list with other line ends, another encoding or another document
// type line is not matched by this signature.
const char ApplePLISTText[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
// Less one for the terminating zero. The check ties the text to the 15 groups of ten characters
// listed below, so a text of another length stops the build instead of being cut or read past its
// end.
static_assert(sizeof(ApplePLISTText) - 1 == 150);
const Byte ApplePLISTSign[150] = {
#define C(I) Byte(ApplePLISTText[I])
#define C10(I) C(I), C(I + 1), C(I + 2), C(I + 3), C(I + 4), C(I + 5), C(I + 6), C(I + 7), C(I + 8), C(I + 9)
    C10(0),   C10(10),  C10(20),  C10(30),  C10(40),  C10(50),  C10(60),  C10(70),
    C10(80),  C10(90),  C10(100), C10(110), C10(120), C10(130), C10(140)
#undef C10
#undef C
};
const Byte RunRevolutionREVSign[8] = {'R', 'E', 'V', 'O', '2', '7', '0', '0'};

// Defines a checker's class descriptor and its Info. The descriptor takes only the address of the
// parent's, so it does not matter which of them is set up first. Info builds its record once, on
// the first call. The record is passed as variable arguments because the preprocessor splits at
// the commas inside the signature braces.
#define KW_CHECKER_INFO(Name, Parent, ...)                                     \
  const TRawFileCheckerClass Name::Class{#Name, &Parent::Class};                \
  const TSignatureCheckerInfo& Name::Info() const {                             \
    static const TSignatureCheckerInfo I{__VA_ARGS__};                          \
    return I;                                                                   \
  }

// Arguments after the parent: category, description, extension list, usual extension, the two
// signature slots and the number of slots in use. Descriptions must differ from one another, or
// RegisterRawFileChecker refuses the later checker. TRFCNotForRecovery as the parent is what keeps
// a format out of recovery.
KW_CHECKER_INFO(TExecChecker, TRFCNotForRecovery, "", "Executables",
                ".EXE.DLL.OCX.CPL.SYS.ACM.AX .BPL.MOD.OLB.PCI.SCR.TSP.VWP.MPD.X32.CNV.WPC.FLT.", "",
                {SIG(sMZ), NOSIG}, 1)
KW_CHECKER_INFO(TCHXChecker, TRFCNotForRecovery, "", "HTML Help Files", ".CHM.CHI.CHW.CHQ.", "", {SIG(sITSF), NOSIG}, 1)
KW_CHECKER_INFO(TLNKChecker, TRFCNotForRecovery, "", "Shortcuts (*.lnk)", ".LNK.", ".lnk", {SIG(sLNK), NOSIG}, 1)
KW_CHECKER_INFO(TPSDChecker, TRawFileChecker, CatName_Pictures, "Adobe Photoshop Images", ".PSD.", ".psd",
                {SIG(sPSD), NOSIG}, 1)
KW_CHECKER_INFO(TGIFChecker, TRawFileChecker, CatName_Pictures, "GIF images", ".GIF.", ".gif",
                {SIG(sGIF87), SIG(sGIF89)}, 2)
KW_CHECKER_INFO(TPDFChecker, TRawFileChecker, CatName_Documents, "Adobe Acrobat Documents", ".PDF.", ".pdf",
                {SIG(sPDF), NOSIG}, 1)
KW_CHECKER_INFO(TBMPChecker, TRawFileChecker, CatName_Pictures, "BMP images", ".BMP.", ".bmp", {SIG(sBM), NOSIG}, 1)
KW_CHECKER_INFO(THLPChecker, TRawFileChecker, "", "Help Files", ".HLP.", ".hlp", {SIG(sHLP), NOSIG}, 1)
KW_CHECKER_INFO(TZIPChecker, TRawFileChecker, CatName_Archives, "ZIP Archives", ".ZIP.JAR.", ".zip",
                {SIG(sZIP), NOSIG}, 1)
KW_CHECKER_INFO(TMSCABChecker, TRawFileChecker, CatName_Archives, "MS CAB Archives", ".CAB.", ".cab",
                {SIG(sMSCF), NOSIG}, 1)
KW_CHECKER_INFO(TGZIPChecker, TRawFileChecker, CatName_Archives, "GZIP Archives", ".GZ.TGZ.GZIP.", ".gz",
                {SIG(sGZIP), NOSIG}, 1)
KW_CHECKER_INFO(TBZIP2Checker, TRawFileChecker, CatName_Archives, "BZIP2 Archives", ".BZ2.", ".bz2",
                {SIG(sBZh), NOSIG}, 1)
KW_CHECKER_INFO(TPNGChecker, TRawFileChecker, CatName_Pictures, "PNG images", ".PNG.", ".png", {SIG(sPNG), NOSIG}, 1)
KW_CHECKER_INFO(TAVIChecker, TRawFileChecker, CatName_MediaFiles, "AVI Files", ".AVI.", ".avi", {SIG(sRIFF), NOSIG}, 1)
KW_CHECKER_INFO(TWAVEChecker, TRawFileChecker, CatName_MediaFiles, "WAVE Files", ".WAV.WAVE.", ".wav",
                {SIG(sRIFF), NOSIG}, 1)
KW_CHECKER_INFO(TRTFChecker, TRawFileChecker, CatName_Documents, "RTF Documents", ".RTF.", ".rtf", {SIG(sRTF), NOSIG}, 1)
KW_CHECKER_INFO(TPSChecker, TRawFileChecker, CatName_Documents, "Adobe PostScript Documents", ".AI.PS.EPS.EPI.", ".ps",
                {SIG(sPS), NOSIG}, 1)
KW_CHECKER_INFO(TOEDBXChecker, TRawFileChecker, CatName_EmailsAndABooks, "Outlook Express Email", ".DBX.", ".dbx",
                {SIG(sDBX), NOSIG}, 1)
KW_CHECKER_INFO(TOPSTChecker, TRawFileChecker, CatName_EmailsAndABooks, "Outlook Email", ".PST.", ".pst",
                {SIG(sBDN), NOSIG}, 1)
KW_CHECKER_INFO(TOPABTChecker, TRawFileChecker, CatName_EmailsAndABooks, "Personal Address Book", ".PAB.", ".pab",
                {SIG(sBDN), NOSIG}, 1)
KW_CHECKER_INFO(TWABChecker, TRawFileChecker, CatName_EmailsAndABooks, "Windows Address Book", ".WAB.", ".wab",
                {SIG(sWAB1), SIG(sWAB2)}, 2)
KW_CHECKER_INFO(TCDRChecker, TRawFileChecker, CatName_Pictures, "Corel Draw Graphics", ".CDR.", ".cdr",
                {SIG(sRIFF), NOSIG}, 1)
KW_CHECKER_INFO(TCMXChecker, TRawFileChecker, CatName_Documents, "Corel Presentation Exchange", ".CMX.", ".cmx",
                {SIG(sRIFF), NOSIG}, 1)
KW_CHECKER_INFO(TWMFChecker, TRawFileChecker, CatName_Pictures, "Windows Metafiles", ".WMF.", ".wmf", {SIG(sWMF), NOSIG}, 1)
KW_CHECKER_INFO(TEMFChecker, TRawFileChecker, CatName_Pictures, "Enhanced Metafiles", ".EMF.", ".emf",
                {SIG(sEMF), NOSIG}, 1)
KW_CHECKER_INFO(TSWFChecker, TRawFileChecker, "", "Macromedia Flash Files", ".SWF.", ".swf", {SIG(sFWS), SIG(sCWS)}, 2)
KW_CHECKER_INFO(TAIFFChecker, TRawFileChecker, CatName_MediaFiles, "AIFF Sounds", ".AIF.AIFF.AIFC.", ".aif",
                {SIG(sFORM), NOSIG}, 1)
KW_CHECKER_INFO(TASFChecker, TRawFileChecker, CatName_MediaFiles, "Windows Media", ".ASF.", ".asf",
                {(TRawFileSignature{ASFHeaderObjectGUID, 14}), NOSIG}, 1)
KW_CHECKER_INFO(TWMAChecker, TRawFileChecker, CatName_MediaFiles, "Windows Media Audio", ".ASF.WMA.", ".wma",
                {(TRawFileSignature{ASFHeaderObjectGUID, 15}), NOSIG}, 1)
KW_CHECKER_INFO(TWMVChecker, TRawFileChecker, CatName_MediaFiles, "Windows Media Video", ".ASF.WMV.WM.", ".wmv",
                {(TRawFileSignature{ASFHeaderObjectGUID, 16}), NOSIG}, 1)
KW_CHECKER_INFO(TFP7Checker, TRawFileChecker, "", "FileMaker Pro 7", ".FP7.", ".fp7", {SIG(sFP7), NOSIG}, 1)
KW_CHECKER_INFO(TSageMAEChecker, TRawFileChecker, "", "Comptabilite 100 (*.MAE files)", ".MAE.", ".mae",
                {SIG(sMAE), NOSIG}, 1)
KW_CHECKER_INFO(TPLISTChecker, TRawFileChecker, "", "Apple Property Lists", ".PLIST.", ".plist",
                {SIG(ApplePLISTSign), NOSIG}, 1)
KW_CHECKER_INFO(TREVChecker, TRawFileChecker, CatName_Documents, "Runtime Revolution REV file", ".REV.", ".rev",
                {SIG(RunRevolutionREVSign), NOSIG}, 1)

void RegisterBuiltInCheckers() {
  // Each call hands ownership to the registry, and the order here becomes the order of
  // RawFileCheckers(). A class may appear once only, since a second instance would repeat its
  // description and raise ERawFileCheckerError, leaving the calls after it undone.
  RegisterRawFileChecker(std::make_unique<TExecChecker>());
  RegisterRawFileChecker(std::make_unique<TCHXChecker>());
  RegisterRawFileChecker(std::make_unique<TLNKChecker>());
  RegisterRawFileChecker(std::make_unique<TPSDChecker>());
  RegisterRawFileChecker(std::make_unique<TGIFChecker>());
  RegisterRawFileChecker(std::make_unique<TPDFChecker>());
  RegisterRawFileChecker(std::make_unique<TBMPChecker>());
  RegisterRawFileChecker(std::make_unique<THLPChecker>());
  RegisterRawFileChecker(std::make_unique<TZIPChecker>());
  RegisterRawFileChecker(std::make_unique<TMSCABChecker>());
  RegisterRawFileChecker(std::make_unique<TGZIPChecker>());
  RegisterRawFileChecker(std::make_unique<TBZIP2Checker>());
  RegisterRawFileChecker(std::make_unique<TPNGChecker>());
  RegisterRawFileChecker(std::make_unique<TAVIChecker>());
  RegisterRawFileChecker(std::make_unique<TWAVEChecker>());
  RegisterRawFileChecker(std::make_unique<TRTFChecker>());
  RegisterRawFileChecker(std::make_unique<TPSChecker>());
  RegisterRawFileChecker(std::make_unique<TOEDBXChecker>());
  RegisterRawFileChecker(std::make_unique<TOPSTChecker>());
  RegisterRawFileChecker(std::make_unique<TOPABTChecker>());
  RegisterRawFileChecker(std::make_unique<TWABChecker>());
  RegisterRawFileChecker(std::make_unique<TCDRChecker>());
  RegisterRawFileChecker(std::make_unique<TCMXChecker>());
  RegisterRawFileChecker(std::make_unique<TWMFChecker>());
  RegisterRawFileChecker(std::make_unique<TEMFChecker>());
  RegisterRawFileChecker(std::make_unique<TSWFChecker>());
  RegisterRawFileChecker(std::make_unique<TAIFFChecker>());
  // This checker and the next two register the same identifier cut to 14, 15 and 16 bytes: three
  // distinct signatures, all of which a complete header matches.
  RegisterRawFileChecker(std::make_unique<TASFChecker>());
  RegisterRawFileChecker(std::make_unique<TWMAChecker>());
  RegisterRawFileChecker(std::make_unique<TWMVChecker>());
  RegisterRawFileChecker(std::make_unique<TFP7Checker>());
  RegisterRawFileChecker(std::make_unique<TSageMAEChecker>());
  RegisterRawFileChecker(std::make_unique<TPLISTChecker>());
  RegisterRawFileChecker(std::make_unique<TREVChecker>());
}

// ---------------------------------------------------------------------------------------------------
// Executables, help files, documents, pictures, archives, mail stores
// ---------------------------------------------------------------------------------------------------

void TExecChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  // Covers the four bytes read at 0x3C and keeps the subtraction below from wrapping, as it would
  // for an empty buffer.
  if (InData.BufferSize < 66) return;
  // Unsigned, and against BufferSize - 1, so that no value of the field can point outside the buffer.
  const Cardinal E = L(InData, 0x3C);
  // With 512 valid bytes the largest offset let through is 510, whose second letter is the last
  // byte, 511. A header that lies beyond the look-ahead is therefore not reported.
  if (E >= Cardinal(InData.BufferSize) - 1) return;
  if (InData.Buffer[E] == 'P' && InData.Buffer[E + 1] == 'E') ReportBeginning(InData, OutData);
}

void TCHXChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  // {7C01FD10-7BAA-11D0-9E0C-00A0C922E6EC} and {7C01FD11-...} as stored.
  static const Byte Ids[32] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11, 0x9E, 0x0C, 0x00,
                               0xA0, 0xC9, 0x22, 0xE6, 0xEC, 0x11, 0xFD, 0x01, 0x7C, 0xAA, 0x7B,
                               0xD0, 0x11, 0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
  // 56 is the end of the two identifiers, 24 + 32; it also covers the fields at 4 and 8.
  if (!Has(InData, 0, 56)) return;
  if (L(InData, 4) < 10 && L(InData, 8) < 0x65536 && BytesAre(InData, 24, Ids, 32)) ReportBeginning(InData, OutData);
}

namespace {

// A document is followed this far past its last %%EOF line (or its start while it has none).
constexpr UInt64 kEndLineWindow = UInt64(64) << 20;

}  // namespace

// Follows one document at a time over many sectors. A document ends at the next header of its own
// kind, at another file's start or when the window runs out, and is then reported up to its last
// end line. With that line at 1000000 bytes, following stops once 68108864 bytes have been
// offered.
void TEndLineChecker::CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) {
  // A sector that matched the signature but fails IsHeader starts nothing; a document already
  // being followed takes it as content.
  const bool Header = First && IsHeader(InData);
  // FileBegins counts only when First is false, so that a signature match of this checker is
  // judged by IsHeader alone. The window is tested before the current sector is taken.
  if (FFollowing && (Header || (!First && InData.FileBegins) || FEnd.Offered() >= FEnd.End() + kEndLineWindow)) {
    // Must precede the block below, which overwrites FStart and restarts FEnd. When a new header
    // ends the old document, one call both reports the old one and starts the new one.
    Report(OutData.Item);
    OutData.ItemRecognized = true;
  }
  if (Header) {
    FFollowing = true;
    FStart = InData.Sector;
    FEnd.Begin();
  }
  // Reached with FFollowing false after a document ended without a new header; WantNextSector then
  // stays cleared and the sector is not counted.
  if (!FFollowing) return;
  // Comes after Begin, so that the header's own sector counts as the first of the new document.
  FEnd.Take(InData);
  OutData.SectorRecognized = true;
  // Needed on every call, since the identifier clears the flag before each one.
  OutData.WantNextSector = true;
}

// The document so far: to its last %%EOF line, or from its start only when it has none.
void TEndLineChecker::Report(TRawItem& Item) {
  // Ends the following for both callers, so a document is handed out once and a repeated Finalize
  // answers false.
  FFollowing = false;
  Item.Kind = FEnd.End() > 0 ? rikBeginningAndLength : rikBeginningOnly;
  Item.Beginning = FStart;
  Item.FileSize = Int64(FEnd.End());
  Item.RunsCount = 0;
  Item.RunList = nullptr;
}

// Hands out the document that the end of the scan cut off, by the same rule as one ended in
// mid-scan; there is at most one.
bool TEndLineChecker::Finalize(TRawItem& Item) {
  if (!FFollowing) return false;
  Report(Item);
  return true;
}

// The signature settled the first four bytes, and this adds the version: "%PDF-1.4" passes,
// "%PDF-1.0" and "%PDF-2.0" do not. Has stands first so that B is not read past the valid bytes.
bool TPDFChecker::IsHeader(const TCheckerInData& InData) {
  const Byte* B = InData.Buffer;
  return Has(InData, 0, 8) && B[4] == '-' && B[5] == '1' && B[6] == '.' && B[7] >= '1' && B[7] <= '9';
}

// The eleven signature bytes are specific enough, so every match starts a document.
bool TPSChecker::IsHeader(const TCheckerInData&) { return true; }

void TBMPChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  // The last field read is the four bytes at 30, hence 34.
  if (!Has(InData, 0, 34)) return;
  const Cardinal Size = L(InData, 2);
  const Word Bits = W(InData, 28);
  // The two reserved words must be zero, and the pixels cannot start before 54, the 14-byte file
  // header plus the 40-byte info header.
  if (W(InData, 6) != 0 || W(InData, 8) != 0 || L(InData, 10) < 54 || !FitsDevice(InData, Size)) return;
  if (W(InData, 26) != 1) return;
  // Other depths, 16 among them, are turned down and nothing is reported.
  if (Bits != 1 && Bits != 4 && Bits != 8 && Bits != 24 && Bits != 32) return;
  // Compression values 0 to 3 pass: none, the two run-length forms and bit fields.
  if (L(InData, 30) >= 4) return;
  ReportLength(InData, OutData, Size);
}

void THLPChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  if (!Has(InData, 0, 16)) return;
  const Cardinal Size = L(InData, 12);
  const Cardinal FirstFree = L(InData, 8);
  // Both offsets must lie inside the file, except that 0xFFFFFFFF in FirstFree means there is no
  // free block. The first test also refuses a size of 0, as no unsigned offset is below it.
  if (L(InData, 4) < Size && (FirstFree == 0xFFFFFFFF || FirstFree < Size) && FitsDeviceFloor(InData, Size))
    ReportLength(InData, OutData, Size);
}

void TMSCABChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  // Reaches to the end of the length at 0x30, so the signature fields can be read before it is
  // known whether the cabinet has any.
  if (!Has(InData, 0, 0x34)) return;
  const Cardinal C = L(InData, 8);
  // Held in 64 bits because the signature's length may be added: 0xFFFFFFF0 + 0x20 would wrap to
  // 0x10 in 32 bits and pass the device test as a tiny file.
  UInt64 Size = C;
  // A signed cabinet: the reserve area names the signature that follows the cabinet and its length.
  if (L(InData, 16) > 34 && L(InData, 0x2C) == C && (InData.Buffer[0x1E] & 0x04) != 0) Size += L(InData, 0x30);
  // A size that does not fit drops the file altogether, unlike ReportEnded, which falls back to
  // its beginning.
  if (FitsDevice(InData, Size)) ReportLength(InData, OutData, Size);
}

namespace {

// The file with the size its structure gives; from its start only when the structure does not lead to its end.
void ReportEnded(const TCheckerInData& InData, TCheckerOutData& OutData, UInt64 Size) {
  // A size of 0 stands for an end that was not found. Both that and a size too large for the
  // device still report the file's start, so the match is not lost.
  if (Size > 0 && FitsDevice(InData, Size)) ReportLength(InData, OutData, Size);
  else ReportBeginning(InData, OutData);
}

}  // namespace

// The signature is taken as proof of the format, so this checker reports a file for every match;
// the structure decides only between a known and an open length.
void TPNGChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  ReportEnded(InData, OutData, PNGFileSize(InData));
}

void TGIFChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  ReportEnded(InData, OutData, GIFFileSize(InData));
}

void TZIPChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  ReportEnded(InData, OutData, ZIPFileSize(InData));
}

void TPSDChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  ReportEnded(InData, OutData, PSDFileSize(InData));
}

void TRTFChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  ReportEnded(InData, OutData, RTFFileSize(InData));
}

void TGZIPChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  ReportEnded(InData, OutData, GZIPFileSize(InData));
}

void TBZIP2Checker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  // The signature holds three bytes, so the digit after them is tested here. "BZh9" goes on to the
  // size, while "BZhX" reports nothing, not even a beginning.
  if (Has(InData, 0, 4) && InData.Buffer[3] >= '0' && InData.Buffer[3] <= '9')
    ReportEnded(InData, OutData, BZIP2FileSize(InData));
}

void TOEDBXChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  if (!Has(InData, 0, 8)) return;
  const Cardinal V = L(InData, 4);
  // Files that share the leading four bytes but carry another value here are ignored. No length is
  // worked out for the four accepted ones.
  if (V == 0x6F74FDC5 || V == 0x6F74FDC6 || V == 0x6F74FDC7 || V == 0x26FE9D30) ReportBeginning(InData, OutData);
}

namespace {

// Personal folders and address books share one header; the word at 8 tells them apart.
void CheckBDN(Word Kind, const TCheckerInData& InData, TCheckerOutData& OutData) {
  // 0xAC is the end of the size field at 0xA8. Has comes before the read of the kind, so a short
  // buffer is refused first.
  if (!Has(InData, 0, 0xAC) || W(InData, 8) != Kind) return;
  const Cardinal Size = L(InData, 0xA8);
  // The fixed limit matters on devices larger than 4 GiB, where FitsDevice alone would accept any
  // 32-bit size.
  if (Size < 0xFFFFFD00 && FitsDevice(InData, Size)) ReportLength(InData, OutData, Size);
}

}  // namespace

void TOPSTChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  CheckBDN(0x4D53, InData, OutData);
}

void TOPABTChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  CheckBDN(0x4142, InData, OutData);
}

void TSageMAEChecker::CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) {
  // Only a sector offered through the signature can hold the header; 16 is the end of the size
  // field at 12.
  if (!First || !Has(InData, 0, 16)) return;
  const Cardinal Size = LBE(InData, 12);
  if (FitsDeviceFloor(InData, Size)) ReportLength(InData, OutData, Size);
}

// Takes the name from a length byte at 18 and the characters after it. There is no seek, so these
// offsets hold only when the stream stands at the file's first byte.
std::u16string TREVChecker::ExtractFileName(TStream64& Stream) {
  // The length byte is at most 255, so the last index used is 18 + 255 = 273 and the buffer holds
  // any name.
  Byte Head[274];
  const Int64 Got = Stream.Read64(Head, sizeof Head);
  // A shorter or failed read leaves no room for the length byte and one character, and the bytes
  // tested below would be unset.
  if (Got < 20) return {};
  const Integer NameLength = Head[18];
  // The length includes the closing zero, so 1 is an empty name. For a length of 5 the characters
  // are at 19 to 22 and the zero at 23, which needs 24 bytes read.
  if (NameLength <= 1 || 19 + NameLength > Got || Head[18 + NameLength] != 0) return {};
  std::u16string Name;
  // Stops before the closing zero, or at an earlier one, so the name holds no zero bytes from the
  // file.
  for (Integer I = 19; I < 18 + NameLength && Head[I] != 0; ++I) Name += AnsiCharToWide(Head[I]);
  return Name;
}

}  // namespace kw
