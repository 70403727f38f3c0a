// Carving in the full scan: an image of files written by real tools (and headers built from public layouts
// where no tool writes the format) between blocks of random junk, placed with dd. Every file comes back at
// its place with the size its format states, and its bytes read back through a found-file stream equal the
// original; PhotoRec and foremost carve the same image as the outside check. File systems made by mkfs.fat
// and mkntfs show the extension matches against The Sleuth Kit.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "engine/devices/KWFilesStreams.h"
#include "engine/scan/KWScanRawFiles.h"
#include "tests/carving/CarvingTestSupport.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

// A type expected to report the file, and whether with the file's size (else the beginning alone).
struct TExpect {
  const char* Type;
  bool Sized;
};

struct TSample {
  std::string Name;
  std::vector<const char*> Tools;  // empty: built by the test
  std::string Command;             // writes "$OUT"
  std::vector<TExpect> Expect;
};

const std::string Picture = "-size 120x90 gradient:red-blue ";
const std::string Ghostscript = "printf '%%!PS\\n/Helvetica findfont 12 scalefont setfont 72 72 moveto (Carved) show "
                                "showpage\\n' > in.ps && gs -q -dBATCH -dNOPAUSE -dSAFER ";
const std::string TestVideo = "ffmpeg -v error -f lavfi -i testsrc=duration=1:size=64x48:rate=5 ";
const std::string ChmProject =
    "printf '[OPTIONS]\\nCompiled file=out.chm\\nDefault topic=i.htm\\nTitle=T\\n\\n[FILES]\\ni.htm\\n' > p.hhp && "
    "printf '<html><body>carved</body></html>' > i.htm && chmcmd p.hhp > log 2>&1 && mv out.chm \"$OUT\"";

const std::vector<TSample>& ToolSamples() {
  static const std::vector<TSample> samples = {
      {"e2e.gif", {"convert"}, "convert " + Picture + "\"GIF:$OUT\"", {{"GIF images", false}}},
      {"e2e87a.gif", {"ppmmake", "ppmtogif"}, "ppmmake red 16 16 | ppmtogif > \"$OUT\" 2>/dev/null",
       {{"GIF images", false}}},
      {"e2e.png", {"convert"}, "convert " + Picture + "\"PNG:$OUT\"", {{"PNG images", false}}},
      {"e2e3.bmp", {"convert"}, "convert " + Picture + "\"BMP3:$OUT\"", {{"BMP images", true}}},
      {"e2e5.bmp", {"convert"}, "convert " + Picture + "-alpha on \"BMP:$OUT\"", {{"BMP images", true}}},
      {"e2e.psd", {"convert"}, "convert " + Picture + "\"PSD:$OUT\"", {{"Adobe Photoshop Images", false}}},
      {"e2e.pdf", {"gs"}, Ghostscript + "-sDEVICE=pdfwrite -dCompatibilityLevel=1.4 -sOutputFile=\"$OUT\" in.ps",
       {{"Adobe Acrobat Documents", false}}},
      {"e2e.ps", {"gs"}, Ghostscript + "-sDEVICE=ps2write -sOutputFile=\"$OUT\" in.ps",
       {{"Adobe PostScript Documents", false}}},
      {"e2e.eps", {"gs"}, Ghostscript + "-sDEVICE=eps2write -sOutputFile=\"$OUT\" in.ps",
       {{"Adobe PostScript Documents", false}}},
      {"e2e.emf", {"gs", "pstoedit"},
       Ghostscript + "-sDEVICE=eps2write -sOutputFile=in.eps in.ps && pstoedit -q -f emf in.eps \"$OUT\"",
       {{"Enhanced Metafiles", true}}},
      {"e2e.zip", {"zip"}, "seq 1 2000 > a.txt && zip -q -X \"$OUT\" a.txt", {{"ZIP Archives", false}}},
      {"e2e.gz", {"gzip"}, "seq 1 3000 | gzip -n > \"$OUT\"", {{"GZIP Archives", false}}},
      {"e2e.bz2", {"bzip2"}, "seq 1 3000 | bzip2 > \"$OUT\"", {{"BZIP2 Archives", false}}},
      {"e2e.cab", {"gcab"}, "printf 'carved text' > a.txt && seq 1 3000 > b.txt && gcab -c -z \"$OUT\" a.txt b.txt",
       {{"MS CAB Archives", true}}},
      {"e2e.wav", {"sox"}, "sox -n -r 8000 -c 1 \"$OUT\" synth 0.3 sine 440", {{"WAVE Files", true}}},
      {"e2e.aiff", {"sox"}, "sox -n -r 8000 -c 1 \"$OUT\" synth 0.3 sine 440", {{"AIFF Sounds", true}}},
      {"e2e.aifc", {"sox"}, "sox -n -r 8000 -c 1 -t aifc \"$OUT\" synth 0.3 sine 440", {{"AIFF Sounds", true}}},
      {"e2e.avi", {"ffmpeg"}, TestVideo + "-fflags +bitexact -y \"$OUT\"", {{"AVI Files", true}}},
      {"e2e.wmv", {"ffmpeg"}, TestVideo + "-c:v wmv2 -fflags +bitexact -y \"$OUT\"",
       {{"Windows Media", true}, {"Windows Media Video", true}}},
      {"e2e.wma", {"ffmpeg"}, "ffmpeg -v error -f lavfi -i sine=duration=1 -c:a wmav2 -fflags +bitexact -y \"$OUT\"",
       {{"Windows Media", true}, {"Windows Media Audio", true}}},
      {"e2e.swf", {"ffmpeg"}, TestVideo + "-c:v flv1 -fflags +bitexact -f swf -y \"$OUT\"",
       {{"Macromedia Flash Files", true}}},
      // chmcmd writes the first of the two identifiers twice where Microsoft's compiler writes the second.
      {"e2e.chm", {"chmcmd"}, ChmProject + " && printf '\\021' | dd of=\"$OUT\" bs=1 seek=40 conv=notrunc 2>/dev/null",
       {{"HTML Help Files", false}}},
      // Python names the publisher "Apple"; the lists Mac OS X writes name "Apple Computer".
      {"e2e.plist", {"python3", "sed"},
       "python3 -c 'import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps({\"Name\": \"carved\"}))' | "
       "sed 's|-//Apple//DTD|-//Apple Computer//DTD|' > \"$OUT\"",
       {{"Apple Property Lists", false}}},
  };
  return samples;
}

Bytes Filled(size_t Size, uint8_t Seed) {
  Bytes b(Size);
  for (size_t i = 0; i < Size; ++i) b[i] = uint8_t(i * 7 + Seed);
  return b;
}

// Headers of formats no Debian tool writes, from their public layouts.
std::vector<std::pair<TSample, Bytes>> HandMadeSamples() {
  std::vector<std::pair<TSample, Bytes>> out;
  Bytes pe = Filled(3000, 1);
  PutText(pe, 0, "MZ");
  PutL(pe, 0x3C, 0x80);
  PutText(pe, 0x80, "PE");
  out.push_back({{"prog.exe", {}, "", {{"Executables", false}}}, pe});
  Bytes lnk = Filled(900, 2);
  PutBytes(lnk, 0, "L\0\0\0\x01\x14\x02\0\0\0\0\0\xC0\0\0\0\0\0\0\x46", 20);
  out.push_back({{"link.lnk", {}, "", {{"Shortcuts (*.lnk)", false}}}, lnk});
  Bytes rar = Filled(5000, 3);
  PutBytes(rar, 0, "Rar!\x1A\x07\x00", 7);
  out.push_back({{"archive.rar", {}, "", {{"WinRAR Archives", false}}}, rar});
  Bytes cdr = Filled(7001, 4);
  PutText(cdr, 0, "RIFF");
  PutL(cdr, 4, uint32_t(cdr.size() - 8));
  PutText(cdr, 8, "cdr8");
  out.push_back({{"drawing.cdr", {}, "", {{"Corel Draw Graphics", true}}}, cdr});
  Bytes pst = Filled(12345, 5);
  PutText(pst, 0, "!BDN");
  PutW(pst, 8, 0x4D53);
  PutW(pst, 10, 14);
  PutL(pst, 0xA8, uint32_t(pst.size()));
  out.push_back({{"mail.pst", {}, "", {{"Outlook Email", true}}}, pst});
  Bytes hlp = Filled(4100, 6);
  PutL(hlp, 0, 0x00035F3F);
  PutL(hlp, 4, 0x200);
  PutL(hlp, 8, 0xFFFFFFFF);
  PutL(hlp, 12, uint32_t(hlp.size()));
  out.push_back({{"help.hlp", {}, "", {{"Help Files", true}}}, hlp});
  return out;
}

// A file placed in the image.
struct TPlaced {
  TSample Sample;
  Bytes Data;
  Cardinal Sector = 0;
};

constexpr Cardinal kBps = 512;

// The carving image: every sample at a sector boundary, random junk before, between and after.
struct TCarvingImage {
  fs::path Path;
  std::vector<TPlaced> Files;
  Cardinal Sectors = 0;
};

const TCarvingImage& CarvingImage() {
  static const TCarvingImage image = [] {
    TCarvingImage img;
    for (const TSample& s : ToolSamples()) {
      for (const char* tool : s.Tools)
        if (const std::string missing = MissingTools({tool}); !missing.empty()) {
          NoteFixtureMissing("not installed: " + missing);
          return img;
        }
      const fs::path p = ToolFile(s.Name, s.Command);
      if (p.empty()) return img;
      img.Files.push_back({s, ReadFile(p)});
    }
    for (auto& [s, bytes] : HandMadeSamples()) img.Files.push_back({s, bytes});
    std::mt19937 rng(2024);
    Cardinal at = 64;
    std::string recipe = "dd";
    for (TPlaced& f : img.Files) {
      f.Sector = at;
      at += Cardinal((f.Data.size() + kBps - 1) / kBps) + 1 + rng() % 40;
      recipe += " " + f.Sample.Name + "@" + std::to_string(f.Sector) + "#" +
                std::to_string(Fnv1a(std::string(f.Data.begin(), f.Data.end())));
    }
    img.Sectors = at + 64;
    img.Path = CachedFixture(
        fs::path(KW_FIXTURE_DIR) / "carving", "carving.img", recipe,
        [&](const fs::path& Work, const fs::path& Out, std::string& Error) {
          Bytes junk(size_t(img.Sectors) * kBps);
          std::mt19937 fill(77);
          for (auto& b : junk) b = uint8_t(fill() >> 11);
          std::ofstream(Out, std::ios::binary).write(reinterpret_cast<const char*>(junk.data()), std::streamsize(junk.size()));
          for (const TPlaced& f : img.Files) {
            const fs::path src = Work / f.Sample.Name;
            std::ofstream(src, std::ios::binary)
                .write(reinterpret_cast<const char*>(f.Data.data()), std::streamsize(f.Data.size()));
            if (!ShellStep("dd if=" + Quote(src.string()) + " of=" + Quote(Out.string()) +
                               " bs=512 seek=" + std::to_string(f.Sector) + " conv=notrunc status=none",
                           Error))
              return false;
          }
          return true;
        });
    return img;
  }();
  return image;
}

TSR_RawFileType* TypeOf(TScanResult& R, const std::string& Description) {
  if (!R.RawFiles()) return nullptr;
  for (Integer i = 0; i < R.RawFiles()->GetChildrensCount(); ++i)
    if (auto* t = dynamic_cast<TSR_RawFileType*>(R.RawFiles()->GetChildren(i)); t && t->Description() == Description)
      return t;
  return nullptr;
}

// The found item of a type at a sector, or none.
const TRawFileListItem* FoundAt(TScanResult& R, const std::string& Type, Cardinal Sector) {
  TSR_RawFileType* t = TypeOf(R, Type);
  if (!t || !t->SignaturesList()) return nullptr;
  TScanResultFindItem fi;
  void* p = ScanResultFindFirstItemFromSector(t->SignaturesList(), Sector, fi);
  return p && ScanResultFindItemSector(fi) == Sector ? static_cast<const TRawFileListItem*>(p) : nullptr;
}

void FullScan(const fs::path& Image, TScanResult& R) {
  TFileStream64 stream(Image.string(), fmOpenRead);
  const Int64 sectors = stream.GetSize() / kBps;
  R.Scan(sectors, kBps, {1}, Image.filename().string(), 0xF8, false, stream, true, true, nullptr, {}, {}, 0,
         0xFFFFFFFF);
}

// Start sector and size of what a peer tool carved, by the start sector in its file names.
std::map<Cardinal, std::vector<std::pair<std::string, Int64>>> PeerFiles(const fs::path& Dir, const std::regex& Name) {
  std::map<Cardinal, std::vector<std::pair<std::string, Int64>>> out;
  if (!fs::exists(Dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(Dir)) {
    std::smatch m;
    const std::string n = e.path().filename().string();
    if (e.is_regular_file() && std::regex_match(n, m, Name))
      out[Cardinal(std::stoul(m[1]))].push_back({e.path().extension().string(), Int64(e.file_size())});
  }
  return out;
}

std::string Describe(const std::vector<std::pair<std::string, Int64>>* Hits) {
  if (!Hits) return "-";
  std::string s;
  for (const auto& [ext, size] : *Hits) s += (s.empty() ? "" : ",") + ext + ":" + std::to_string(size);
  return s;
}

}  // namespace

class RawFilesScan : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
};

// Every file at its place, kind and size as its format states them, the bytes the same as the original;
// the scan counts every carved file; PhotoRec and foremost on the same image, with where they differ.
TEST_F(RawFilesScan, FullScanCarvesEveryFileAtItsPlace) {
  const TCarvingImage& img = CarvingImage();
  KW_REQUIRE_BUILT(img.Path);
  TScanResult r;
  FullScan(img.Path, r);
  ASSERT_TRUE(r.WholeDiskScanned());
  ASSERT_NE(r.RawFiles(), nullptr);
  TFileStream64 device(img.Path.string(), fmOpenRead);
  size_t expectedHits = 0;
  for (const TPlaced& f : img.Files) {
    SCOPED_TRACE(f.Sample.Name + " at " + std::to_string(f.Sector));
    for (const TExpect& e : f.Sample.Expect) {
      ++expectedHits;
      SCOPED_TRACE(e.Type);
      const TRawFileListItem* item = FoundAt(r, e.Type, f.Sector);
      ASSERT_NE(item, nullptr);
      ASSERT_EQ(item->Kind, e.Sized ? rikBeginningAndLength : rikBeginningOnly);
      if (!e.Sized) {
        EXPECT_EQ(Int64{item->tLength}, 0);  // its size is settled after the scan
        continue;
      }
      ASSERT_EQ(Int64{item->tLength}, Int64(f.Data.size()));
      const Cardinal count = Cardinal((f.Data.size() + kBps - 1) / kBps);
      TKWRunListFileStream file(u"", 0, 0, 0, &device, false, 0, 1, TRunList{{f.Sector, count}}, TRunListHoles::None,
                                Int64{item->tLength}, kBps);
      Bytes back(f.Data.size() + 1);
      EXPECT_EQ(file.Read64(back.data(), Int64(back.size())), Int64(f.Data.size()));
      back.pop_back();
      EXPECT_TRUE(back == f.Data) << "the carved bytes differ from the file";
    }
  }
  // Junk may start a file of its own now and then; every placed one is counted.
  EXPECT_GE(r.CounterFileSignatures(), Integer(expectedHits));

  // The outside check: PhotoRec and foremost carve the same image.
  KW_REQUIRE_TOOLS("photorec", "foremost");
  const fs::path work = fs::path(KW_FIXTURE_DIR) / "carving" / ("peers." + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string imgArg = Quote(img.Path.string());
  ASSERT_EQ(Shell("cd " + Quote(work.string()) + " && photorec /log /d rec /cmd " + imgArg +
                  " fileopt,everything,enable,wholespace,search </dev/null >/dev/null 2>&1"),
            0);
  ASSERT_EQ(Shell("foremost -q -t all -i " + imgArg + " -o " + Quote((work / "fm").string()) + " >/dev/null 2>&1"), 0);
  const auto photorec = PeerFiles(work, std::regex(R"(f0*(\d+)(_.*)?\..*)"));
  const auto foremost = PeerFiles(work / "fm", std::regex(R"(0*(\d+)(_.*)?\..*)"));
  fs::remove_all(work);
  std::ostringstream table;
  size_t photorecFound = 0;
  for (const TPlaced& f : img.Files) {
    const auto p = photorec.find(f.Sector);
    const auto m = foremost.find(f.Sector);
    photorecFound += p != photorec.end();
    std::string ours;
    for (const TExpect& e : f.Sample.Expect)
      if (const TRawFileListItem* item = FoundAt(r, e.Type, f.Sector))
        ours += (ours.empty() ? "" : ",") + std::string(e.Type) + ":" + std::to_string(Int64{item->tLength});
    table << f.Sample.Name << " (" << f.Data.size() << " bytes) at " << f.Sector << ": ours " << ours << "; photorec "
          << Describe(p == photorec.end() ? nullptr : &p->second) << "; foremost "
          << Describe(m == foremost.end() ? nullptr : &m->second) << "\n";
  }
  std::set<Cardinal> placed;
  for (const TPlaced& f : img.Files) placed.insert(f.Sector);
  for (const auto& [sector, hits] : photorec)
    if (!placed.count(sector)) table << "photorec only, in junk or inside a file, at " << sector << ": " << Describe(&hits) << "\n";
  for (const auto& [sector, hits] : foremost)
    if (!placed.count(sector)) table << "foremost only, in junk or inside a file, at " << sector << ": " << Describe(&hits) << "\n";
  std::cout << table.str();
  // The peers are not held to our formats, but they must have seen the image at all.
  EXPECT_GT(photorecFound, img.Files.size() / 2) << table.str();
}

// The session stream of a scan with carved files comes back byte for byte, and so does the report.
TEST_F(RawFilesScan, SessionRoundTripOfACarvingScan) {
  const TCarvingImage& img = CarvingImage();
  KW_REQUIRE_BUILT(img.Path);
  TScanResult r;
  FullScan(img.Path, r);
  TMemoryStream saved;
  TStaticWriter(saved).Write(r);
  TMemoryStream in(saved.Data());
  const std::unique_ptr<TStaticTree> loaded = TStaticReader(in).Read();
  auto* back = dynamic_cast<TScanResult*>(loaded.get());
  ASSERT_NE(back, nullptr);
  TMemoryStream again;
  TStaticWriter(again).Write(*back);
  EXPECT_TRUE(again.Data() == saved.Data());
  TStaticReport a, b;
  r.WriteReport(a);
  back->WriteReport(b);
  EXPECT_EQ(a.Strings(), b.Strings());
  // The carved files are there after loading, types found again by description.
  ASSERT_NE(back->RawFiles(), nullptr);
  for (const TPlaced& f : img.Files)
    for (const TExpect& e : f.Sample.Expect) EXPECT_NE(FoundAt(*back, e.Type, f.Sector), nullptr) << f.Sample.Name;
  EXPECT_EQ(TypeOf(*back, "GIF images")->RawFileChecker(), FindCheckerByDescription("GIF images"));
}

namespace {

std::string Out(const std::string& Command) {
  int status = 0;
  std::string out = ShellOut(Command, &status);
  EXPECT_EQ(status, 0) << Command << "\n" << out;
  return out;
}

// Name -> inode of every file fls lists, deleted ones included.
std::map<std::string, std::string> FlsInodes(const fs::path& Image) {
  std::map<std::string, std::string> out;
  std::istringstream in(Out("fls -r -p " + Quote(Image.string())));
  const std::regex line(R"(r/r (\* )?([0-9-]+):\t(.*))");
  for (std::string l; std::getline(in, l);)
    if (std::smatch m; std::regex_match(l, m, line)) out[m[3]] = m[2];
  return out;
}

std::vector<Cardinal> ListValues(TSR_Nodes* List) {
  std::vector<Cardinal> out;
  TScanResultFindItem fi;
  for (void* p = ScanResultFindFirstItem(List, fi); p; p = ScanResultFindNextItem(fi))
    out.push_back(ScanResultFindItemSector(fi));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A FAT volume scanned whole: every short entry whose extension names a type, live or deleted, gives the
// type its first cluster, the one The Sleuth Kit reads; a two-letter extension is matched with its blank.
// The picture inside the volume is carved at the sector where its cluster lies.
TEST_F(RawFilesScan, FATEntriesMatchTypesByExtension) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mdel", "fls", "istat", "fsstat", "convert");
  const fs::path gif = ToolFile("e2e.gif", ToolSamples()[0].Command);
  KW_REQUIRE_BUILT(gif);
  const std::string g = Quote(gif.string());
  const fs::path img = ToolFile(
      "extensions-fat12.img",
      "export MTOOLS_SKIP_CHECK=1 && truncate -s 4M \"$OUT\" && mkfs.fat -F 12 -n RAWF \"$OUT\" >/dev/null && "
      "seq 1 3000 > x && mcopy -i \"$OUT\" " + g + " ::/pic.gif && mcopy -i \"$OUT\" x ::/prog.ax && "
      "mcopy -i \"$OUT\" x ::/song.wav && mcopy -i \"$OUT\" x ::/noext && mcopy -i \"$OUT\" x ::/gone.zip && "
      "mcopy -i \"$OUT\" " + g + " ::/del.gif && mdel -i \"$OUT\" ::/gone.zip ::/del.gif");
  KW_REQUIRE_BUILT(img);
  const std::string fsstat = Out("fsstat " + Quote(img.string()));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(fsstat, m, std::regex(R"(Cluster Area: (\d+) - )")));
  const Cardinal clusterArea = Cardinal(std::stoul(m[1]));
  ASSERT_TRUE(std::regex_search(fsstat, m, std::regex(R"(Cluster Size: (\d+))")));
  const Cardinal spc = Cardinal(std::stoul(m[1])) / kBps;
  const auto inodes = FlsInodes(img);
  auto firstSector = [&](const std::string& Name) -> Cardinal {
    const auto it = std::find_if(inodes.begin(), inodes.end(), [&](const auto& E) {
      return E.first == Name || (E.first.size() == Name.size() && E.first.substr(1) == Name.substr(1));
    });
    EXPECT_NE(it, inodes.end()) << Name;
    if (it == inodes.end()) return 0;
    const std::string istat = Out("istat " + Quote(img.string()) + " " + it->second);
    std::smatch s;
    EXPECT_TRUE(std::regex_search(istat, s, std::regex(R"(Sectors:\s*\n(\d+))"))) << istat;
    return Cardinal(std::stoul(s[1]));
  };
  auto clusterOf = [&](const std::string& Name) { return (firstSector(Name) - clusterArea) / spc + 2; };

  TScanResult r;
  FullScan(img, r);
  const std::map<std::string, std::vector<Cardinal>> expected = {
      {"GIF images", {clusterOf("pic.gif"), clusterOf("del.gif")}},
      {"Executables", {clusterOf("prog.ax")}},  // ".AX ." in the executables' list
      {"WAVE Files", {clusterOf("song.wav")}},
      {"ZIP Archives", {clusterOf("gone.zip")}},  // deleted: fls names it _one.zip
  };
  std::map<std::string, std::vector<Cardinal>> got;
  for (Integer i = 0; i < r.RawFiles()->GetChildrensCount(); ++i) {
    auto* t = static_cast<TSR_RawFileType*>(r.RawFiles()->GetChildren(i));
    if (auto* list = t->FindDirectChild<TSR_RawFileFATClusters>()) got[t->Description()] = ListValues(list);
  }
  for (auto& [type, clusters] : got) std::sort(clusters.begin(), clusters.end());
  EXPECT_EQ(got, expected);
  EXPECT_NE(FoundAt(r, "GIF images", firstSector("pic.gif")), nullptr);
  EXPECT_NE(FoundAt(r, "GIF images", firstSector("del.gif")), nullptr);

  // The volume scan skips the live files and carves the free space: the deleted picture only.
  TScanResult v;
  TFileStream64 stream(img.string(), fmOpenRead);
  ASSERT_TRUE(v.QuickScan(stream.GetSize() / kBps, kBps, {1}, "fat", 0xF8, stream, true, true, nullptr, nullptr, {}, {}));
  EXPECT_TRUE(v.WholeDiskScanned());
  EXPECT_EQ(FoundAt(v, "GIF images", firstSector("pic.gif")), nullptr);
  EXPECT_NE(FoundAt(v, "GIF images", firstSector("del.gif")), nullptr);
}

// An NTFS volume scanned whole: MFT records whose names carry a type's extension join that type with the
// first cluster of their data, as istat reads it.
TEST_F(RawFilesScan, NTFSRecordsMatchTypesByExtension) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfscp", "fls", "istat", "convert");
  const fs::path gif = ToolFile("e2e.gif", ToolSamples()[0].Command);
  KW_REQUIRE_BUILT(gif);
  const fs::path img = ToolFile(
      "extensions-ntfs.img",
      "truncate -s 16M \"$OUT\" && mkntfs -F -f -q -c 4096 \"$OUT\" >/dev/null 2>&1 && seq 1 5000 | gzip -n > t.gz && "
      "seq 1 4000 > n && ntfscp \"$OUT\" " + Quote(gif.string()) + " pic.gif && ntfscp \"$OUT\" t.gz archive.tar.gz && "
      "ntfscp \"$OUT\" n noext");
  KW_REQUIRE_BUILT(img);
  const auto inodes = FlsInodes(img);
  auto firstCluster = [&](const std::string& Name) -> Cardinal {
    const auto it = inodes.find(Name);
    EXPECT_NE(it, inodes.end()) << Name;
    if (it == inodes.end()) return 0;
    const std::string istat = Out("istat " + Quote(img.string()) + " " + it->second);
    std::smatch s;
    EXPECT_TRUE(std::regex_search(istat, s, std::regex(R"(Type: \$DATA \(128-\d+\)\s+Name: N/A\s+Non-Resident[^\n]*\n(\d+))")))
        << istat;
    return Cardinal(std::stoul(s[1]));
  };
  TScanResult r;
  FullScan(img, r);
  std::map<std::string, std::vector<Cardinal>> got;
  for (Integer i = 0; i < r.RawFiles()->GetChildrensCount(); ++i) {
    auto* t = static_cast<TSR_RawFileType*>(r.RawFiles()->GetChildren(i));
    auto* list = t->FindDirectChild<TSR_RawFileNTFSFiles>();
    TScanResultFindItem fi;
    for (void* p = ScanResultFindFirstItem(list, fi); p; p = ScanResultFindNextItem(fi))
      got[t->Description()].push_back(Cardinal{static_cast<const TRAWFileNTFSFileRecord*>(p)->FirstLCN});
  }
  const std::map<std::string, std::vector<Cardinal>> expected = {{"GIF images", {firstCluster("pic.gif")}},
                                                                 {"GZIP Archives", {firstCluster("archive.tar.gz")}}};
  EXPECT_EQ(got, expected);
}
