// The registry of checker instances: order, identity of the built-in checkers, refusals, lookups and
// extension lists.
#include <gtest/gtest.h>

#include "engine/carving/KWRawRecoveryCheckers.h"
#include "tests/carving/CarvingTestSupport.h"

using namespace kw;

namespace {

// A checker whose description and sub types a test chooses.
class TNamedChecker : public TRawFileChecker {
public:
  // A checker class is recognised by the address of this object, not by its name: the lookups take
  // it by reference and the MPEG audio check below compares addresses. There must be one such
  // object for each class.
  static const TRawFileCheckerClass Class;
  // ADestroyed, when given, must outlive the checker, because the destructor writes through it.
  // Checkers that stay in the registry after a test's locals are gone are therefore built without
  // it.
  TNamedChecker(std::string ADescription, std::vector<std::string> ASubTypes, bool* ADestroyed = nullptr)
      : FDescription(std::move(ADescription)), FSubTypes(std::move(ASubTypes)), FDestroyed(ADestroyed) {}
  ~TNamedChecker() override {
    if (FDestroyed) *FDestroyed = true;
  }
  // Has to return the static object itself; a copy would have another address and
  // FindCheckerByClass would be asked about a class nobody registered.
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }
  // With no signatures there is no valid index for GetSignature, so its null answer is only a
  // filler for the pure interface. Registration accepts such a checker.
  Integer GetSignaturesCount() override { return 0; }
  TRawFileSignature GetSignature(Integer) override { return {nullptr, 0}; }
  std::string Description() override { return FDescription; }
  std::string ExtList() override { return ".TST."; }
  std::string CommonExt() override { return ".tst"; }
  Integer SubTypesCount() override { return Integer(FSubTypes.size()); }
  // The index is not checked: it has to lie between 0 and SubTypesCount() - 1, and a checker built
  // with an empty list has no valid index at all.
  std::string SubTypeDescription(Integer I) override { return FSubTypes[size_t(I)]; }
  void CheckBuffer(bool, const TCheckerInData&, TCheckerOutData&) override {}

private:
  std::string FDescription;
  std::vector<std::string> FSubTypes;
  // Not owned. Null means that the test does not watch the destruction.
  bool* FDestroyed;
};
// The name given here is the one that appears in the refusal messages expected below. The second
// member links to the base class, which is the chain InheritsFrom follows; only an address is
// taken, so it does not matter which of the two objects is initialised first.
const TRawFileCheckerClass TNamedChecker::Class{"TNamedChecker", &TRawFileChecker::Class};

class Registry : public ::testing::Test {
protected:
  // The registry is shared by the whole process, and the tests here add to it, empty it and refill
  // it. It is set up before each test so that none depends on what an earlier one left.
  void SetUp() override { kwtest::SetUpCheckers(); }
  // Run again afterwards, so that checkers such as "Alone" or "First format" do not stay behind
  // for other test suites in the same program.
  void TearDown() override { kwtest::SetUpCheckers(); }
};

TEST_F(Registry, BuiltInCheckersInTheirOrderWithTheirIdentity) {
  struct TRow {
    const char* ClassName;
    const char* Category;
    const char* Description;
    const char* ExtList;
    const char* CommonExt;
    bool ForRecovery;
  };
  const TRow Rows[] = {
      {"TExecChecker", "", "Executables", ".EXE.DLL.OCX.CPL.SYS.ACM.AX .BPL.MOD.OLB.PCI.SCR.TSP.VWP.MPD.X32.CNV.WPC.FLT.", "", false},
      {"TCHXChecker", "", "HTML Help Files", ".CHM.CHI.CHW.CHQ.", "", false},
      {"TLNKChecker", "", "Shortcuts (*.lnk)", ".LNK.", ".lnk", false},
      {"TPSDChecker", "Pictures", "Adobe Photoshop Images", ".PSD.", ".psd", true},
      {"TGIFChecker", "Pictures", "GIF images", ".GIF.", ".gif", true},
      {"TPDFChecker", "Documents", "Adobe Acrobat Documents", ".PDF.", ".pdf", true},
      {"TBMPChecker", "Pictures", "BMP images", ".BMP.", ".bmp", true},
      {"THLPChecker", "", "Help Files", ".HLP.", ".hlp", true},
      {"TZIPChecker", "Archives", "ZIP Archives", ".ZIP.JAR.", ".zip", true},
      {"TMSCABChecker", "Archives", "MS CAB Archives", ".CAB.", ".cab", true},
      {"TGZIPChecker", "Archives", "GZIP Archives", ".GZ.TGZ.GZIP.", ".gz", true},
      {"TBZIP2Checker", "Archives", "BZIP2 Archives", ".BZ2.", ".bz2", true},
      {"TPNGChecker", "Pictures", "PNG images", ".PNG.", ".png", true},
      {"TAVIChecker", "Audio and Video Files", "AVI Files", ".AVI.", ".avi", true},
      {"TWAVEChecker", "Audio and Video Files", "WAVE Files", ".WAV.WAVE.", ".wav", true},
      {"TRTFChecker", "Documents", "RTF Documents", ".RTF.", ".rtf", true},
      {"TPSChecker", "Documents", "Adobe PostScript Documents", ".AI.PS.EPS.EPI.", ".ps", true},
      {"TOEDBXChecker", "Emails & Address Books", "Outlook Express Email", ".DBX.", ".dbx", true},
      {"TOPSTChecker", "Emails & Address Books", "Outlook Email", ".PST.", ".pst", true},
      {"TOPABTChecker", "Emails & Address Books", "Personal Address Book", ".PAB.", ".pab", true},
      {"TWABChecker", "Emails & Address Books", "Windows Address Book", ".WAB.", ".wab", true},
      {"TCDRChecker", "Pictures", "Corel Draw Graphics", ".CDR.", ".cdr", true},
      {"TCMXChecker", "Documents", "Corel Presentation Exchange", ".CMX.", ".cmx", true},
      {"TWMFChecker", "Pictures", "Windows Metafiles", ".WMF.", ".wmf", true},
      {"TEMFChecker", "Pictures", "Enhanced Metafiles", ".EMF.", ".emf", true},
      {"TSWFChecker", "", "Macromedia Flash Files", ".SWF.", ".swf", true},
      {"TAIFFChecker", "Audio and Video Files", "AIFF Sounds", ".AIF.AIFF.AIFC.", ".aif", true},
      {"TASFChecker", "Audio and Video Files", "Windows Media", ".ASF.", ".asf", true},
      {"TWMAChecker", "Audio and Video Files", "Windows Media Audio", ".ASF.WMA.", ".wma", true},
      {"TWMVChecker", "Audio and Video Files", "Windows Media Video", ".ASF.WMV.WM.", ".wmv", true},
      {"TFP7Checker", "", "FileMaker Pro 7", ".FP7.", ".fp7", true},
      {"TSageMAEChecker", "", "Comptabilite 100 (*.MAE files)", ".MAE.", ".mae", true},
      {"TPLISTChecker", "", "Apple Property Lists", ".PLIST.", ".plist", false},
      {"TREVChecker", "Documents", "Runtime Revolution REV file", ".REV.", ".rev", true},
      {"TRARChecker", "Archives", "WinRAR Archives",
       ".RAR.R01.R02.R03.R04.R05.R06.R07.R08.R09.R10.R11.R12.R13.R14.R15.R16.R17.R18.R19.R20.", ".rar", true},
      {"TCanonCRWChecker", "Photos", "Canon CRW images", ".CRW.", ".crw", true},
      {"TTIFFChecker", "Pictures", "TIFF Images", ".TIF.TIFF.DNG.NEF.ARW.SRW.SR2.CR2.ORF.DCR.K25.KDC.PEF.MEF.ERF.3FR.RAW.",
       ".tif", true},
      {"TJPEGChecker", "Pictures", "JPEG images", ".JPG.JPEG.JPE.", ".jpg", true},
      {"TEXIFChecker", "Photos", "Digital photos (EXIF JPEG)", ".JPG.JPEG.JPE.", ".jpg", true},
      {"TMP3Checker", "Audio and Video Files", "MP3 Audio", ".MP3.WAV.MP1.MP2.", ".mp3", true},
      {"TOleDocChecker", "", "Compound Storage files",
       ".DOC.WRI.RTF.WIZ.DOT.XLS.XLT.XLA.XLW.XLK.PPT.POT.PPA.PPS.PWZ.MSM.MSI.MSP.MST.ILG.OBD.OBT.MSG.OFT.GRA.FLA.OPT.STG."
       "TMP.MSC.DB.DAT.HM3.$$$.SIG.CFG.VCE.MNL.VBD.SUO.LIC.SST.SRS.CAG.MDZ.ADP.PRF.", ".stg", true},
      {"TAdobeInDesignDocument", "Documents", "Adobe InDesign Document", ".INDD.INDT.", ".indd", true},
      {"TAdobeInDesignLibrary", "Documents", "Adobe InDesign Library", ".INDL.", ".indl", true},
      {"TAdobeInDesignBook", "Documents", "Adobe InDesign Book", ".INDB.", ".indb", true},
      {"TISOMediaChecker", "Audio and Video Files", "ISO Media Files",
       ".3GP.3G2.MP4.JP2.MJ2.M4A.M4B.M4P.M4V.MQV.MOV.MP4V.", ".mp4", true},
      {"TJPEG2000KChecker", "Pictures", "JPEG 2000 Images (J2K)", ".J2K.", ".j2k", true},
      {"TFujiRAFChecker", "Photos", "Fuji Raw File (RAF) images", ".RAF.", ".raf", true},
      {"TMinoltaMRWChecker", "Photos", "Minolta MRW images", ".MRW.", ".mrw", true},
      {"TPPMImagesChecker", "Pictures", "Portable Pixel Map (PPM) images", ".PPM.", ".ppm", true},
      {"TPGMImagesChecker", "Pictures", "Portable Gray Map (PGM) images", ".PGM.", ".pgm", true},
      {"TPBMImagesChecker", "Pictures", "Portable Bitmap (PBM) images", ".PBM.", ".pbm", true},
      {"TX3FPhotosChecker", "Photos", "X3F image files", ".X3F.", ".x3f", true},
  };
  const TRawFilesCheckersArray& All = RawFileCheckers();
  // Has to stop the test on a mismatch: the loop runs to All.size() and uses the same index for
  // Rows, so a longer registry would read past the table.
  ASSERT_EQ(All.size(), std::size(Rows));
  for (size_t I = 0; I < All.size(); ++I) {
    SCOPED_TRACE(Rows[I].ClassName);
    TRawFileChecker* C = All[I];
    EXPECT_STREQ(C->ClassName(), Rows[I].ClassName);
    EXPECT_EQ(C->Category(), Rows[I].Category);
    EXPECT_EQ(C->Description(), Rows[I].Description);
    EXPECT_EQ(C->ExtList(), Rows[I].ExtList);
    EXPECT_EQ(C->CommonExt(), Rows[I].CommonExt);
    EXPECT_EQ(C->ForRecovery(), Rows[I].ForRecovery);
    EXPECT_TRUE(C->ForAnalysis() && C->FileIdentifier());
    // Only the MPEG audio checker sees every sector: its files have no signature.
    EXPECT_EQ(C->WantAllSectors(), &C->GetCheckerClass() == &TMP3Checker::Class);
    // Only the sum is required to be at least one, so either of the two counts may be zero for a
    // given checker.
    EXPECT_GE(C->GetSignaturesCount() + C->GetSignaturesCount2(), 1);
    // Getting the same pointer back also proves that descriptions are unique: if two checkers
    // shared one, the lookup could return only one of them and the other's row would fail. The
    // next line does the same for classes.
    EXPECT_EQ(FindCheckerByDescription(Rows[I].Description), C);
    EXPECT_EQ(FindCheckerByClass(C->GetCheckerClass()), C);
  }
  // The three that are never offered derive from the not-for-recovery base; the property list answers
  // for itself.
  for (const TRawFileCheckerClass* Class : {&TExecChecker::Class, &TCHXChecker::Class, &TLNKChecker::Class})
    EXPECT_TRUE(Class->InheritsFrom(TRFCNotForRecovery::Class)) << Class->ClassName;
  EXPECT_FALSE(TPLISTChecker::Class.InheritsFrom(TRFCNotForRecovery::Class));
}

// Registration is all or nothing. Each case fails at a different point, some after a text of the
// new checker has already passed, and afterwards the list, the lookups and the ownership must look
// as if the call had never been made.
TEST_F(Registry, RefusesATakenDescriptionAndStaysAsItWas) {
  struct TCase {
    const char* Name;
    std::string Description;
    std::vector<std::string> SubTypes;
    std::string Message;
  };
  // Descriptions and sub types share one set of names, so a sub type may not equal another
  // checker's description either. In the second case "Fresh A" is acceptable and only "PNG images"
  // collides, which shows whether the earlier text is taken back. The twin case collides within a
  // single checker and gets the same message.
  const TCase Cases[] = {
      {"own description taken", "GIF images", {},
       "Cannot register TNamedChecker, description already registered for another class"},
      {"sub type equals a description", "Fresh format", {"Fresh A", "PNG images"},
       "Cannot register TNamedChecker, sub type description already registered for another class"},
      {"sub type equals a sub type", "Second format", {"Shared sub type"},
       "Cannot register TNamedChecker, sub type description already registered for another class"},
      {"two sub types of one checker alike", "Third format", {"Twin", "Twin"},
       "Cannot register TNamedChecker, sub type description already registered for another class"},
  };
  // Provides the "Shared sub type" that the third case runs into. It is registered before the
  // loop, so the snapshots taken there already contain it.
  RegisterRawFileChecker(std::make_unique<TNamedChecker>("First format", std::vector<std::string>{"Shared sub type"}));
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A copy is needed: RawFileCheckers() returns a reference to the live list, and comparing that
    // with itself after the call would pass whatever had changed.
    const TRawFilesCheckersArray Before = RawFileCheckers();
    bool Destroyed = false;
    try {
      // Ownership passes to the registry with the call, even when it refuses. The flag checked
      // after the catch shows that the refused checker was deleted and not leaked.
      RegisterRawFileChecker(std::make_unique<TNamedChecker>(Case.Description, Case.SubTypes, &Destroyed));
      // Records the failure without leaving the test, so the remaining checks and cases still run.
      ADD_FAILURE() << "registered";
    } catch (const ERawFileCheckerError& E) {
      EXPECT_EQ(std::string(E.what()), Case.Message);
    }
    EXPECT_EQ(RawFileCheckers(), Before);
    EXPECT_TRUE(Destroyed);
    // Nothing of the refused checker stays behind: its own texts can be registered by another one.
    for (const std::string& Text : Case.SubTypes)
      if (Text != "PNG images" && Text != "Shared sub type") EXPECT_EQ(FindCheckerByDescription(Text), nullptr) << Text;
    // The first case is left out because its description belongs to the built-in GIF checker and
    // must still be found. In the others the description itself was free and only a sub type
    // collided, so it must not remain as a name for a deleted checker.
    if (Case.Description != "GIF images") EXPECT_EQ(FindCheckerByDescription(Case.Description), nullptr);
  }
  // The other side of the clean-up: undoing a refused registration must not remove the names it
  // collided with, which still belong to their first owners.
  EXPECT_EQ(FindCheckerByDescription("GIF images"), FindCheckerByClass(TGIFChecker::Class));
  EXPECT_EQ(FindCheckerByDescription("PNG images"), FindCheckerByClass(TPNGChecker::Class));
  // Same texts as the second case without the colliding one. It would be refused if either "Fresh
  // format" or "Fresh A" had been left behind.
  EXPECT_NO_THROW(RegisterRawFileChecker(std::make_unique<TNamedChecker>("Fresh format", std::vector<std::string>{"Fresh A"})));
}

TEST_F(Registry, LookupsByDescriptionAndByClass) {
  RegisterRawFileChecker(
      std::make_unique<TNamedChecker>("Typed format", std::vector<std::string>{"Typed format, kind one", "Kind two"}));
  // The unique_ptr was given away on registration, so the test fetches its plain pointer from the
  // registry, which keeps ownership.
  TRawFileChecker* Typed = FindCheckerByClass(TNamedChecker::Class);
  // Stops here on null, since the rows that expect Typed would otherwise compare null with null
  // and pass.
  ASSERT_NE(Typed, nullptr);
  EXPECT_EQ(RawFileCheckers().back(), Typed);
  struct TCase {
    const char* Text;
    TRawFileChecker* Expected;
  };
  // A sub type leads to the checker that owns it. Matching is exact: another case, a trailing
  // space or an empty text finds nothing.
  const TCase Cases[] = {
      {"Typed format", Typed},
      {"Typed format, kind one", Typed},
      {"Kind two", Typed},
      {"kind two", nullptr},
      {"GIF IMAGES", nullptr},
      {"GIF images ", nullptr},
      {"", nullptr},
      {"WinRAR Archives", FindCheckerByClass(TRARChecker::Class)},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(FindCheckerByDescription(Case.Text), Case.Expected) << Case.Text;
  // Only the exact class: a base of registered checkers names none of them.
  EXPECT_EQ(FindCheckerByClass(TRawFileChecker::Class), nullptr);
  EXPECT_EQ(FindCheckerByClass(TRFCNotForRecovery::Class), nullptr);
  // The counterpart to the line above: the derived class is found although its base is not.
  EXPECT_NE(FindCheckerByClass(TExecChecker::Class), nullptr);
}

TEST_F(Registry, ACheckerRegisteredFirstComesAfterTheBuiltIns) {
  UnregisterKWRawRecovery();
  EXPECT_TRUE(RawFileCheckers().empty());
  // Asking for the list or for a description does not fill an unregistered registry; both answer
  // empty. It is the registration below that brings the built-in checkers in.
  EXPECT_EQ(FindCheckerByDescription("GIF images"), nullptr);
  RegisterRawFileChecker(std::make_unique<TNamedChecker>("Early format", std::vector<std::string>{}));
  const TRawFilesCheckersArray& All = RawFileCheckers();
  // 34 built-in checkers at indexes 0 to 33 and the new one at 34. A mismatch ends the test before
  // those indexes are used.
  ASSERT_EQ(All.size(), 35u);
  EXPECT_STREQ(All[0]->ClassName(), "TExecChecker");
  EXPECT_STREQ(All[33]->ClassName(), "TREVChecker");
  EXPECT_STREQ(All[34]->ClassName(), "TNamedChecker");
  // Starting the unit again changes nothing.
  RegisterKWRawRecovery();
  EXPECT_EQ(RawFileCheckers().size(), 35u);
  // Clearing leaves a set-up, empty registry that registers nothing by itself.
  ClearRawFileCheckers();
  EXPECT_TRUE(RawFileCheckers().empty());
  RegisterRawFileChecker(std::make_unique<TNamedChecker>("Alone", std::vector<std::string>{}));
  // One, where the same call after UnregisterKWRawRecovery gave 35: clearing keeps the registry
  // marked as set up, unregistering does not.
  EXPECT_EQ(RawFileCheckers().size(), 1u);
}

TEST(ExtensionLists, EntryMatching) {
  struct TCase {
    const char* Ext;
    const char* List;
    bool Expected;
  };
  // Kept in a named string because two rows store its c_str(), which must stay valid until the
  // loop has run. The list holds the entry "AX " with a space, so ".ax " matches and ".ax" does
  // not.
  const std::string Executables = TExecChecker().ExtList();
  // The extension loses its first character and the rest is compared, ignoring case, with each
  // text enclosed by two dots. For ".wave" that is "wave" against "WAV", which fails, and then
  // "WAVE", which matches; ".wa" is only a prefix of both and is refused.
  const TCase Cases[] = {
      {".wave", ".WAV.WAVE.", true},   // a shorter entry does not hide the next one
      {".WAV", ".WAV.WAVE.", true},
      {".wa", ".WAV.WAVE.", false},
      {".Jpe", ".JPG.JPEG.JPE.", true},
      {".JP", ".JPG.", false},
      {".jpg", "", false},
      {"", ".JPG.", false},
      {".jpg", ".JPG", false},       // an entry not closed by a dot never matches
      {".jpg", "JPG.", false},       // text before the first dot is no entry
      {".aifc", ".AIF.AIFF.AIFC.", true},
      {".ax ", Executables.c_str(), true},
      {".ax", Executables.c_str(), false},
      {"xJPG", ".JPG.", true},       // the first character is dropped whatever it is
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(IsExtensionInList(Case.Ext, Case.List), Case.Expected) << Case.Ext << " in " << Case.List;
}

}  // namespace
