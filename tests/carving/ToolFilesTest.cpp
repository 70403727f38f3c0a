// The built-in checkers on files written by real tools: each file, placed at a sector as a scan sees it,
// is reported by exactly the checkers of its format, with its length where the format's header states it.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/carving/CarvingTestSupport.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

class ToolFiles : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
};

// A report expected for a file: its checker, and whether the length is the file's (else beginning only).
struct TExpect {
  const char* Description;
  bool Length;
};

std::vector<TFound> Expected(const std::vector<TExpect>& Expect, size_t FileSize) {
  std::vector<TFound> R;
  for (const TExpect& E : Expect)
    R.push_back({E.Description, E.Length ? rikBeginningAndLength : rikBeginningOnly, kAt,
                 E.Length ? int64_t(FileSize) : 0});
  return R;
}

std::vector<TFound> Sorted(std::vector<TFound> V) {
  std::sort(V.begin(), V.end(), [](const TFound& A, const TFound& B) { return A.Description < B.Description; });
  return V;
}

struct TToolCase {
  const char* Name;
  std::vector<const char*> Tools;
  std::string Command;
  std::string Head;  // what the file must start with, so that the case tests the variant it names
  std::vector<TExpect> Expect;
};

const char* const Picture = "-size 40x30 gradient:red-blue";
const std::string Ghostscript = "printf '%%!PS\\n/Helvetica findfont 12 scalefont setfont 72 72 moveto (Carved) show "
                                "showpage\\n' > in.ps && gs -q -dBATCH -dNOPAUSE -dSAFER ";
const std::string TestVideo = "ffmpeg -v error -f lavfi -i testsrc=duration=1:size=64x48:rate=5 ";
const std::string TestSound = "-f lavfi -i sine=duration=1 ";

const std::vector<TToolCase>& ToolCases() {
  static const std::vector<TToolCase> Cases = {
      {"gif89a.gif", {"convert"}, std::string("convert ") + Picture + " \"GIF:$OUT\"", "GIF89a", {{"GIF images", true}}},
      {"gif87a.gif", {"ppmmake", "ppmtogif"}, "ppmmake red 16 16 | ppmtogif > \"$OUT\" 2>/dev/null", "GIF87a",
       {{"GIF images", true}}},
      {"picture.png", {"convert"}, std::string("convert ") + Picture + " \"PNG:$OUT\"", "\x89PNG", {{"PNG images", true}}},
      // The classic 54-byte header and ImageMagick's default with the version 5 header.
      {"picture3.bmp", {"convert"}, std::string("convert ") + Picture + " \"BMP3:$OUT\"", "BM", {{"BMP images", true}}},
      {"picture5.bmp", {"convert"}, std::string("convert ") + Picture + " -alpha on \"BMP:$OUT\"", "BM",
       {{"BMP images", true}}},
      {"picture.psd", {"convert"}, std::string("convert ") + Picture + " \"PSD:$OUT\"", "8BPS", {{"Adobe Photoshop Images", true}}},
      {"document.pdf", {"gs"}, Ghostscript + "-sDEVICE=pdfwrite -dCompatibilityLevel=1.4 -sOutputFile=\"$OUT\" in.ps",
       "%PDF-1.4", {{"Adobe Acrobat Documents", false}}},
      {"document.ps", {"gs"}, Ghostscript + "-sDEVICE=ps2write -sOutputFile=\"$OUT\" in.ps", "%!PS-Adobe-3.0",
       {{"Adobe PostScript Documents", false}}},
      {"document.eps", {"gs"}, Ghostscript + "-sDEVICE=eps2write -sOutputFile=\"$OUT\" in.ps", "%!PS-Adobe-3.0 EPSF",
       {{"Adobe PostScript Documents", false}}},
      {"drawing.emf", {"gs", "pstoedit"}, Ghostscript + "-sDEVICE=eps2write -sOutputFile=in.eps in.ps && pstoedit -q -f emf in.eps \"$OUT\"",
       std::string("\x01\0\0\0", 4), {{"Enhanced Metafiles", true}}},
      {"archive.zip", {"zip"}, "printf 'carved text' > a.txt && zip -q -X \"$OUT\" a.txt", "PK\x03\x04", {{"ZIP Archives", true}}},
      {"archive.gz", {"gzip"}, "printf 'carved text' | gzip -n > \"$OUT\"", "\x1F\x8B\x08", {{"GZIP Archives", true}}},
      {"archive.bz2", {"bzip2"}, "printf 'carved text' | bzip2 > \"$OUT\"", "BZh9", {{"BZIP2 Archives", true}}},
      {"archive.cab", {"gcab"}, "printf 'carved text' > a.txt && seq 1 3000 > b.txt && gcab -c -z \"$OUT\" a.txt b.txt",
       "MSCF", {{"MS CAB Archives", true}}},
      {"sound.wav", {"sox"}, "sox -n -r 8000 -c 1 \"$OUT\" synth 0.3 sine 440", "RIFF", {{"WAVE Files", true}}},
      {"sound.aiff", {"sox"}, "sox -n -r 8000 -c 1 \"$OUT\" synth 0.3 sine 440", "FORM", {{"AIFF Sounds", true}}},
      {"sound.aifc", {"sox"}, "sox -n -r 8000 -c 1 -t aifc \"$OUT\" synth 0.3 sine 440", "FORM", {{"AIFF Sounds", true}}},
      {"video.avi", {"ffmpeg"}, TestVideo + "-fflags +bitexact -y \"$OUT\"", "RIFF", {{"AVI Files", true}}},
      {"video.wmv", {"ffmpeg"}, TestVideo + "-c:v wmv2 -fflags +bitexact -y \"$OUT\"", "0&\xB2u",
       {{"Windows Media", true}, {"Windows Media Video", true}}},
      {"sound.wma", {"ffmpeg"}, "ffmpeg -v error " + TestSound + "-c:a wmav2 -fflags +bitexact -y \"$OUT\"", "0&\xB2u",
       {{"Windows Media", true}, {"Windows Media Audio", true}}},
      // Video and sound: a video stream makes it no audio file.
      {"both.asf", {"ffmpeg"}, TestVideo + TestSound + "-c:v wmv2 -c:a wmav2 -fflags +bitexact -f asf -y \"$OUT\"", "0&\xB2u",
       {{"Windows Media", true}, {"Windows Media Video", true}}},
      {"movie.swf", {"ffmpeg"}, TestVideo + "-c:v flv1 -fflags +bitexact -f swf -y \"$OUT\"", "FWS",
       {{"Macromedia Flash Files", true}}},
  };
  return Cases;
}

TEST_F(ToolFiles, EachFileIsReportedByTheCheckersOfItsFormat) {
  for (const TToolCase& Case : ToolCases()) {
    SCOPED_TRACE(Case.Name);
    for (const char* Tool : Case.Tools) KW_REQUIRE_TOOLS(Tool);
    const std::filesystem::path Path = ToolFile(Case.Name, Case.Command);
    KW_REQUIRE_BUILT(Path);
    const Bytes File = ReadFile(Path);
    ASSERT_GE(File.size(), Case.Head.size());
    ASSERT_EQ(std::string(File.begin(), File.begin() + Case.Head.size()), Case.Head);
    EXPECT_EQ(Sorted(CarveFile(File)), Sorted(Expected(Case.Expect, File.size())));
  }
}

TEST_F(ToolFiles, ASizeBeyondTheDeviceRejectsTheFile) {
  // The device holds fewer sectors than the file's header states: length checkers drop the hit.
  for (const char* Name : {"picture3.bmp", "sound.wav", "video.wmv", "movie.swf", "archive.cab"}) {
    SCOPED_TRACE(Name);
    const auto It = std::find_if(ToolCases().begin(), ToolCases().end(),
                                 [&](const TToolCase& C) { return std::string(C.Name) == Name; });
    ASSERT_NE(It, ToolCases().end());
    for (const char* Tool : It->Tools) KW_REQUIRE_TOOLS(Tool);
    const std::filesystem::path Path = ToolFile(It->Name, It->Command);
    KW_REQUIRE_BUILT(Path);
    const Bytes File = ReadFile(Path);
    const int64_t Sectors = int64_t((File.size() + kSector - 1) / kSector);
    EXPECT_TRUE(CarveFile(File, Sectors).empty());
    EXPECT_FALSE(CarveFile(File, Sectors + 1).empty());
  }
}

TEST_F(ToolFiles, HtmlHelpNeedsBothIdentifiers) {
  KW_REQUIRE_TOOLS("chmcmd");
  // chmcmd writes the first identifier twice; Microsoft's compiler writes the second one ({7C01FD11-...})
  // at 0x28. Only the latter is taken for a compiled help file.
  const std::string Project =
      "printf '[OPTIONS]\\nCompiled file=out.chm\\nDefault topic=i.htm\\nTitle=T\\n\\n[FILES]\\ni.htm\\n' > p.hhp && "
      "printf '<html><body>carved</body></html>' > i.htm && chmcmd p.hhp > log 2>&1 && mv out.chm \"$OUT\"";
  const std::filesystem::path Path = ToolFile("help.chm", Project);
  KW_REQUIRE_BUILT(Path);
  Bytes File = ReadFile(Path);
  ASSERT_GE(File.size(), 0x40u);
  ASSERT_EQ(std::string(File.begin(), File.begin() + 4), "ITSF");
  File[0x28] = 0x10;
  EXPECT_TRUE(CarveFile(File).empty());
  File[0x28] = 0x11;
  EXPECT_EQ(CarveFile(File), (std::vector<TFound>{{"HTML Help Files", rikBeginningOnly, kAt, 0}}));
  PutL(File, 4, 10);  // a version the format does not have
  EXPECT_TRUE(CarveFile(File).empty());
}

TEST_F(ToolFiles, PropertyListsWithTheAppleComputerDocumentType) {
  KW_REQUIRE_TOOLS("python3");
  const std::filesystem::path Path = ToolFile(
      "settings.plist",
      "python3 -c 'import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps({\"Name\": \"carved\", \"Size\": 42}))' "
      "> \"$OUT\"");
  KW_REQUIRE_BUILT(Path);
  const Bytes File = ReadFile(Path);
  const std::string Text(File.begin(), File.end());
  // Python names the publisher "Apple"; the lists Mac OS X writes name "Apple Computer", and only that
  // document type is the format's mark.
  const std::string Short = "-//Apple//DTD PLIST 1.0//EN";
  const size_t At = Text.find(Short);
  ASSERT_NE(At, std::string::npos);
  EXPECT_TRUE(CarveFile(File).empty());
  std::string Apple = Text;
  Apple.replace(At, Short.size(), "-//Apple Computer//DTD PLIST 1.0//EN");
  EXPECT_EQ(CarveFile(Bytes(Apple.begin(), Apple.end())),
            (std::vector<TFound>{{"Apple Property Lists", rikBeginningOnly, kAt, 0}}));
}

}  // namespace
