// Carving in the full scan: images of files written by real tools (and files built from public layouts
// where no tool writes the format) between blocks of random junk, placed with dd. Every file comes back at
// its place with the size its format states, its bytes read back through a found-file stream equal the
// original, and its sub type and name are the ones its checker derives; foremost and scalpel carve the
// same images as the outside check. File systems made by mkfs.fat and mkntfs show the extension matches
// against The Sleuth Kit.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "engine/devices/KWFilesStreams.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/carving/RMP3.h"
#include "engine/scan/KWScanRawFiles.h"
#include "tests/carving/BuiltFiles.h"
#include "tests/carving/PhotoFiles.h"
#include "tests/carving/ToolRecipes.h"
#include "tests/common/CarverPeers.h"
#include "tests/common/Require.h"
#include "tests/devices/DevicesTestSupport.h"
#include "scan/QuickScanTestSupport.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

// A type expected to report the file, the kind of its item, and what its checker derives from the carved
// bytes. A size raised to even carries one byte behind the file.
struct TExpect {
  const char* Type;
  TRawItemKind Kind;
  Integer SubType = -1;
  std::u16string Name = u"";
  bool EvenSize = false;
};

struct TSample {
  std::string Name;
  std::vector<const char*> Tools;  // empty: built by the test
  std::string Command;             // writes "$OUT"
  std::vector<TExpect> Expect;
  bool RightAfter = false;  // placed where the file before it ends, with no junk between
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
      {"e2e.gif", {"convert"}, "convert " + Picture + "\"GIF:$OUT\"", {{"GIF images", rikBeginningAndLength}}},
      {"e2e87a.gif", {"ppmmake", "ppmtogif"}, "ppmmake red 16 16 | ppmtogif > \"$OUT\" 2>/dev/null",
       {{"GIF images", rikBeginningAndLength}}},
      {"e2e.png", {"convert"}, "convert " + Picture + "\"PNG:$OUT\"", {{"PNG images", rikBeginningAndLength}}},
      {"e2e3.bmp", {"convert"}, "convert " + Picture + "\"BMP3:$OUT\"", {{"BMP images", rikBeginningAndLength}}},
      {"e2e5.bmp", {"convert"}, "convert " + Picture + "-alpha on \"BMP:$OUT\"", {{"BMP images", rikBeginningAndLength}}},
      {"e2e.psd", {"convert"}, "convert " + Picture + "\"PSD:$OUT\"", {{"Adobe Photoshop Images", rikBeginningAndLength}}},
      {"e2e.pdf", {"gs"}, Ghostscript + "-sDEVICE=pdfwrite -dCompatibilityLevel=1.4 -sOutputFile=\"$OUT\" in.ps",
       {{"Adobe Acrobat Documents", rikBeginningAndLength}}},
      {"e2e.ps", {"gs"}, Ghostscript + "-sDEVICE=ps2write -sOutputFile=\"$OUT\" in.ps",
       {{"Adobe PostScript Documents", rikBeginningAndLength}}},
      {"e2e.eps", {"gs"}, Ghostscript + "-sDEVICE=eps2write -sOutputFile=\"$OUT\" in.ps",
       {{"Adobe PostScript Documents", rikBeginningAndLength}}},
      {"e2e.emf", {"gs", "pstoedit"},
       Ghostscript + "-sDEVICE=eps2write -sOutputFile=in.eps in.ps && pstoedit -q -f emf in.eps \"$OUT\"",
       {{"Enhanced Metafiles", rikBeginningAndLength}}},
      {"e2e.zip", {"zip"}, "seq 1 2000 > a.txt && zip -q -X \"$OUT\" a.txt", {{"ZIP Archives", rikBeginningAndLength}}},
      {"e2e.gz", {"gzip"}, "seq 1 3000 | gzip -n > \"$OUT\"", {{"GZIP Archives", rikBeginningAndLength}}},
      {"e2e.bz2", {"bzip2"}, "seq 1 3000 | bzip2 > \"$OUT\"", {{"BZIP2 Archives", rikBeginningAndLength}}},
      {"e2e.cab", {"gcab"}, "printf 'carved text' > a.txt && seq 1 3000 > b.txt && gcab -c -z \"$OUT\" a.txt b.txt",
       {{"MS CAB Archives", rikBeginningAndLength}}},
      {"e2e.wav", {"sox"}, "sox -n -r 8000 -c 1 \"$OUT\" synth 0.3 sine 440", {{"WAVE Files", rikBeginningAndLength}}},
      {"e2e.aiff", {"sox"}, "sox -n -r 8000 -c 1 \"$OUT\" synth 0.3 sine 440", {{"AIFF Sounds", rikBeginningAndLength}}},
      {"e2e.aifc", {"sox"}, "sox -n -r 8000 -c 1 -t aifc \"$OUT\" synth 0.3 sine 440", {{"AIFF Sounds", rikBeginningAndLength}}},
      {"e2e.avi", {"ffmpeg"}, TestVideo + "-fflags +bitexact -y \"$OUT\"", {{"AVI Files", rikBeginningAndLength}}},
      {"e2e.wmv", {"ffmpeg"}, TestVideo + "-c:v wmv2 -fflags +bitexact -y \"$OUT\"",
       {{"Windows Media", rikBeginningAndLength}, {"Windows Media Video", rikBeginningAndLength}}},
      {"e2e.wma", {"ffmpeg"}, "ffmpeg -v error -f lavfi -i sine=duration=1 -c:a wmav2 -fflags +bitexact -y \"$OUT\"",
       {{"Windows Media", rikBeginningAndLength}, {"Windows Media Audio", rikBeginningAndLength}}},
      {"e2e.swf", {"ffmpeg"}, TestVideo + "-c:v flv1 -fflags +bitexact -f swf -y \"$OUT\"",
       {{"Macromedia Flash Files", rikBeginningAndLength}}},
      // chmcmd writes the first of the two identifiers twice where Microsoft's compiler writes the second.
      {"e2e.chm", {"chmcmd"}, ChmProject + " && printf '\\021' | dd of=\"$OUT\" bs=1 seek=40 conv=notrunc 2>/dev/null",
       {{"HTML Help Files", rikBeginningOnly}}},
      // Python names the publisher "Apple"; the lists Mac OS X writes name "Apple Computer".
      {"e2e.plist", {"python3", "sed"},
       "python3 -c 'import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps({\"Name\": \"carved\"}))' | "
       "sed 's|-//Apple//DTD|-//Apple Computer//DTD|' > \"$OUT\"",
       {{"Apple Property Lists", rikBeginningOnly}}},
  };
  return samples;
}

// The tool samples and the files whose format states their end, each carved to that end.
const std::vector<TSample>& CarvingSamples() {
  static const std::vector<TSample> samples = [] {
    std::vector<TSample> out = ToolSamples();
    for (const TEndedFile& f : EndedFiles()) out.push_back({f.Name, f.Tools, f.Command, {{f.Description, rikBeginningAndLength}}});
    return out;
  }();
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
  out.push_back({{"prog.exe", {}, "", {{"Executables", rikBeginningOnly}}}, pe});
  Bytes lnk = Filled(900, 2);
  PutBytes(lnk, 0, "L\0\0\0\x01\x14\x02\0\0\0\0\0\xC0\0\0\0\0\0\0\x46", 20);
  out.push_back({{"link.lnk", {}, "", {{"Shortcuts (*.lnk)", rikBeginningOnly}}}, lnk});
  Bytes rar = Filled(5000, 3);
  PutBytes(rar, 0, "Rar!\x1A\x07\x00", 7);
  out.push_back({{"archive.rar", {}, "", {{"WinRAR Archives", rikBeginningOnly}}}, rar});
  Bytes cdr = Filled(7001, 4);
  PutText(cdr, 0, "RIFF");
  PutL(cdr, 4, uint32_t(cdr.size() - 8));
  PutText(cdr, 8, "cdr8");
  out.push_back({{"drawing.cdr", {}, "", {{"Corel Draw Graphics", rikBeginningAndLength}}}, cdr});
  Bytes pst = Filled(12345, 5);
  PutText(pst, 0, "!BDN");
  PutW(pst, 8, 0x4D53);
  PutW(pst, 10, 14);
  PutL(pst, 0xA8, uint32_t(pst.size()));
  out.push_back({{"mail.pst", {}, "", {{"Outlook Email", rikBeginningAndLength}}}, pst});
  Bytes hlp = Filled(4100, 6);
  PutL(hlp, 0, 0x00035F3F);
  PutL(hlp, 4, 0x200);
  PutL(hlp, 8, 0xFFFFFFFF);
  PutL(hlp, 12, uint32_t(hlp.size()));
  out.push_back({{"help.hlp", {}, "", {{"Help Files", rikBeginningAndLength}}}, hlp});
  return out;
}

// A recipe of a carving test's table by its file name; a name no longer there fails the test that asks.
template <class T>
const T& Named(const std::vector<T>& Table, const std::string& Name) {
  const auto it = std::find_if(Table.begin(), Table.end(), [&](const T& C) { return C.Name == Name; });
  if (it == Table.end()) throw std::logic_error("no recipe for " + Name);
  return *it;
}

// The later formats, from the recipes and builders of their carving tests.
const std::vector<TSample>& LaterToolSamples() {
  static const std::vector<TSample> samples = [] {
    std::vector<TSample> out;
    const auto photo = [&](const TPictureRecipe& R, TExpect E) { out.push_back({R.Name, R.Tools, R.Command, {E}}); };
    const TExpect jpeg{"JPEG images", rikRunListAndLength}, exif{"Digital photos (EXIF JPEG)", rikRunListAndLength};
    const TExpect tiff{"TIFF Images", rikRunListAndLength, -1, u"", true};
    photo(JpegBaseline(), jpeg);
    photo(JpegProgressive(), jpeg);
    photo(JpegRestarts(), jpeg);
    photo(JpegExif(), exif);
    photo(JpegCamera(), exif);
    photo(TiffRecipe(0), tiff);  // strips, little-endian
    photo(TiffRecipe(1), tiff);  // strips, big-endian
    photo(TiffRecipe(2), tiff);  // tiles
    photo(TiffRecipe(6), {"TIFF Images", rikRunListAndLength, Integer(tiffDNG), u"IMG_0042.dng", true});
    // MPEG 1 with both tags, VBR named by its original file name, MPEG 2.5 at 8 kHz, Layer II.
    for (const char* name : {"cbr-both.mp3", "vbr-id3v2.mp3", "mpeg25-8k.mp3", "layer2.mp2"}) {
      const TStreamCase& c = Named(StreamCases(), name);
      out.push_back({c.Name, {"sox", "lame", "ffmpeg"}, c.Command, {{"MP3 Audio", rikRunListAndLength, -1, c.Named}}});
    }
    for (const char* name : {"words.doc", "table.xls"}) {
      const TDocCase& c = Named(DocCases(), name);
      out.push_back({c.Name, {c.Tool}, c.Command, {{"Compound Storage files", rikRunListAndLength, c.SubType}}});
    }
    for (const char* name : {"tagged.mp4", "faststart.mp4", "song.m4a", "picture.jp2", "picture.j2k", "plain.pbm",
                             "raw.pbm", "plain.pgm", "raw.pgm", "raw.ppm", "deep.ppm"}) {
      const TMediaToolFile& c = Named(MediaToolFiles(), name);
      out.push_back({c.Name, c.Tools, c.Command, {{c.Description, rikRunListAndLength, c.SubType, c.FileName}}});
    }
    return out;
  }();
  return samples;
}

std::vector<std::pair<TSample, Bytes>> LaterBuiltSamples() {
  std::vector<std::pair<TSample, Bytes>> out;
  out.push_back({{"crw-0042.crw", {}, "", {{"Canon CRW images", rikRunListAndLength, -1, u"CRW_0042.CRW"}}},
                 CRW(true, 700000, "CRW_0042.CRW")});
  // The raw data ends the file: 2000 + 5000 bytes.
  Bytes raf = Filled(7000, 7);
  const Bytes rafHeader = RAF(148, 1000, 2000, 5000);
  std::copy(rafHeader.begin(), rafHeader.end(), raf.begin());
  out.push_back({{"fuji.raf", {}, "", {{"Fuji Raw File (RAF) images", rikBeginningAndLength}}}, raf});
  // 20 x 30 pixels of 12 bits behind a header block of 0x200 bytes.
  Bytes mrw = Filled(900 + 0x200 + 8, 8);
  const Bytes mrwHeader = MRW(0x200, 20, 30, 12);
  std::copy(mrwHeader.begin(), mrwHeader.end(), mrw.begin());
  out.push_back({{"minolta.mrw", {}, "", {{"Minolta MRW images", rikBeginningAndLength}}}, mrw});
  out.push_back({{"sigma.x3f", {}, "", {{"X3F image files", rikRunListAndLength}}}, TX3F{}.Make()});
  // An object stream of whole pages, so that the size the pages give is the file's.
  out.push_back({{"layout.indd", {}, "", {{"Adobe InDesign Document", rikRunListAndLength}}},
                 InDesignDatabase("DOCUMENT", 10, 10, 3 * 4096)});
  out.push_back({{"chapters.indb", {}, "", {{"Adobe InDesign Book", rikRunListAndLength}}},
                 InDesignDatabase("BOOKBOOK", 3, 3, 0, 2)});
  return out;
}

// A file placed in the image.
struct TPlaced {
  TSample Sample;
  Bytes Data;
  Cardinal Sector = 0;
};

constexpr Cardinal kBps = 512;

// A carving image: every sample at a sector boundary, random junk before, between and after.
struct TCarvingImage {
  fs::path Path;
  std::vector<TPlaced> Files;
  Cardinal Sectors = 0;
};

TCarvingImage BuildImage(const std::string& FileName, const std::vector<TSample>& Tools,
                         std::vector<std::pair<TSample, Bytes>> Built) {
  TCarvingImage img;
  for (const TSample& s : Tools) {
    for (const char* tool : s.Tools)
      if (const std::string missing = MissingTools({tool}); !missing.empty()) {
        NoteFixtureMissing("not installed: " + missing);
        return img;
      }
    const fs::path p = ToolFile(s.Name, s.Command);
    if (p.empty()) return img;
    img.Files.push_back({s, ReadFile(p)});
  }
  for (auto& [s, bytes] : Built) img.Files.push_back({s, std::move(bytes)});
  std::mt19937 rng(2024);
  Cardinal at = 64;
  std::string recipe = "dd";
  for (size_t i = 0; i < img.Files.size(); ++i) {
    TPlaced& f = img.Files[i];
    if (f.Sample.RightAfter && i > 0)
      at = img.Files[i - 1].Sector + Cardinal((img.Files[i - 1].Data.size() + kBps - 1) / kBps);
    f.Sector = at;
    at += Cardinal((f.Data.size() + kBps - 1) / kBps) + 1 + rng() % 40;
    recipe += " " + f.Sample.Name + "@" + std::to_string(f.Sector) + "#" +
              std::to_string(Fnv1a(std::string(f.Data.begin(), f.Data.end())));
  }
  img.Sectors = at + 64;
  img.Path = CachedFixture(
      fs::path(KW_FIXTURE_DIR) / "carving", FileName, recipe,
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
}

const TCarvingImage& CarvingImage() {
  static const TCarvingImage image = BuildImage("carving.img", CarvingSamples(), HandMadeSamples());
  return image;
}

const TCarvingImage& LaterFormatsImage() {
  static const TCarvingImage image = BuildImage("carving-later.img", LaterToolSamples(), LaterBuiltSamples());
  return image;
}

// MPEG audio of lame and of ffmpeg, of each kind, among random sectors and beside a picture: a file right after
// another one's end, one right after the picture's end. Together they span several of the 1024-sector chunks
// that the reading threads read and mark one each, and files run across the chunks' ends.
const TCarvingImage& MP3Image() {
  static const TCarvingImage image = [] {
    std::vector<TSample> samples;
    for (const TStreamCase& c : EncoderCases())
      samples.push_back({c.Name, {"sox", "lame", "ffmpeg"}, c.Command, {{"MP3 Audio", rikRunListAndLength, -1, c.Named}}});
    samples[1].RightAfter = true;
    const TPictureRecipe& picture = JpegBaseline();
    samples.insert(samples.begin() + 3,
                   TSample{picture.Name, picture.Tools, picture.Command, {{"JPEG images", rikRunListAndLength}}});
    samples[4].RightAfter = true;
    return BuildImage("carving-mp3.img", samples, {});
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

// The found item of a type at a sector, or none; with its runs when it has them.
const TRawFileListItem* FoundAt(TScanResult& R, const std::string& Type, Cardinal Sector,
                                std::vector<TRawItemRunListRecord>* Runs = nullptr) {
  TSR_RawFileType* t = TypeOf(R, Type);
  if (!t || !t->SignaturesList()) return nullptr;
  TScanResultFindItem fi;
  void* p = ScanResultFindFirstItemFromSector(t->SignaturesList(), Sector, fi);
  if (!p || ScanResultFindItemSector(fi) != Sector) return nullptr;
  const auto* item = static_cast<const TRawFileListItem*>(p);
  if (Runs) *Runs = static_cast<TSL_RawFilesListArray*>(fi.ItemsArray)->GetItemRuns(*item);
  return item;
}

void FullScan(const fs::path& Image, TScanResult& R) {
  TFileStream64 stream(Image.string(), fmOpenRead);
  const Int64 sectors = stream.GetSize() / kBps;
  R.Scan(sectors, kBps, {1}, Image.filename().string(), 0xF8, false, stream, true, true, nullptr, {}, {}, 0,
         0xFFFFFFFF);
}

// What a peer tool carved by start sector: extension and size of each file, and its bytes.
struct TPeerFile {
  std::string Ext;
  std::string Bytes;
};
using TPeerFiles = std::map<Cardinal, std::vector<TPeerFile>>;
TPeerFiles BySector(const std::vector<TCarvedFile>& Carved) {
  TPeerFiles out;
  for (const TCarvedFile& f : Carved)
    if (f.Offset % kBps == 0) out[Cardinal(f.Offset / kBps)].push_back({f.Path.extension().string(), f.Bytes});
  return out;
}

std::string Describe(const std::vector<TPeerFile>* Hits) {
  if (!Hits) return "-";
  std::string s;
  for (const auto& h : *Hits) s += (s.empty() ? "" : ",") + h.Ext + ":" + std::to_string(h.Bytes.size());
  return s;
}

struct TPeer {
  const char* Name;
  TPeerFiles Files;
};

// foremost with all its types and scalpel with every type we write a rule for, on the image.
std::vector<TPeer> RunPeers(const fs::path& Image) {
  const fs::path work = fs::path(KW_FIXTURE_DIR) / "carving" / ("peers." + std::to_string(getpid()));
  fs::remove_all(work);
  std::vector<TPeer> peers = {
      {"foremost", BySector(RunForemost(Image, work / "foremost", "all"))},
      {"scalpel", BySector(RunScalpel(Image, work / "scalpel",
                                      {"jpg", "png", "gif", "tif", "tifbe", "pdf", "zip", "rar", "mp3", "doc"}))}};
  fs::remove_all(work);
  return peers;
}

// The placed files a peer carved from their first sector, with the original's bytes.
size_t PeerFound(const TCarvingImage& Img, const TPeer& Peer) {
  size_t found = 0;
  for (const TPlaced& f : Img.Files) {
    const auto p = Peer.Files.find(f.Sector);
    if (p == Peer.Files.end()) continue;
    const std::string original(f.Data.begin(), f.Data.end());
    found += std::any_of(p->second.begin(), p->second.end(), [&](const TPeerFile& h) { return SameStart(h.Bytes, original); });
  }
  return found;
}

// Per placed file: what we found and what the peers carved there; then what the peers found elsewhere.
std::string PeerTable(const TCarvingImage& Img, TScanResult& R, const std::vector<TPeer>& Peers) {
  std::ostringstream table;
  for (const TPlaced& f : Img.Files) {
    std::string ours;
    for (const TExpect& e : f.Sample.Expect)
      if (const TRawFileListItem* item = FoundAt(R, e.Type, f.Sector))
        ours += (ours.empty() ? "" : ",") + std::string(e.Type) + ":" + std::to_string(Int64{item->tLength});
    table << f.Sample.Name << " (" << f.Data.size() << " bytes) at " << f.Sector << ": ours " << (ours.empty() ? "-" : ours);
    for (const TPeer& p : Peers) {
      const auto at = p.Files.find(f.Sector);
      table << "; " << p.Name << " " << Describe(at == p.Files.end() ? nullptr : &at->second);
    }
    table << "\n";
  }
  std::set<Cardinal> placed;
  for (const TPlaced& f : Img.Files) placed.insert(f.Sector);
  for (const TPeer& p : Peers)
    for (const auto& [sector, hits] : p.Files)
      if (!placed.count(sector))
        table << p.Name << " only, in junk or inside a file, at " << sector << ": " << Describe(&hits) << "\n";
  for (const TPeer& p : Peers)
    table << p.Name << " carved " << PeerFound(Img, p) << " of the " << Img.Files.size() << " placed files\n";
  return table.str();
}

// foremost and scalpel on the image: every placed file either carves from its first sector with the
// original's bytes is one we found with each type expected. The peers are not held to our formats, but
// each must have carved some placed file, or it did not read the image at all.
void ExpectPeersAgree(const TCarvingImage& Img, TScanResult& R) {
  KW_REQUIRE_TOOLS("foremost", "scalpel");
  const std::vector<TPeer> peers = RunPeers(Img.Path);
  const std::string table = PeerTable(Img, R, peers);
  std::cout << table;
  for (const TPeer& p : peers) {
    EXPECT_GT(PeerFound(Img, p), 0u) << p.Name << "\n" << table;
    for (const TPlaced& f : Img.Files) {
      const auto at = p.Files.find(f.Sector);
      if (at == p.Files.end()) continue;
      for (const TExpect& e : f.Sample.Expect)
        EXPECT_NE(FoundAt(R, e.Type, f.Sector), nullptr) << p.Name << " finds " << f.Sample.Name << "\n" << table;
    }
  }
}

// Every placed file found by each type expected, with its kind and size; its bytes read back through a
// found-file stream over its runs (the rest up to its size behind the last one, as the raw files processor
// reads it) equal the original; its checker derives the sub type and name expected. Answers the hits.
size_t ExpectEveryFileCarved(const TCarvingImage& Img, TScanResult& R) {
  TFileStream64 device(Img.Path.string(), fmOpenRead);
  size_t hits = 0;
  for (const TPlaced& f : Img.Files) {
    SCOPED_TRACE(f.Sample.Name + " at " + std::to_string(f.Sector));
    for (const TExpect& e : f.Sample.Expect) {
      ++hits;
      SCOPED_TRACE(e.Type);
      std::vector<TRawItemRunListRecord> runs;
      const TRawFileListItem* item = FoundAt(R, e.Type, f.Sector, &runs);
      if (!item) {
        ADD_FAILURE() << "not found";
        continue;
      }
      EXPECT_EQ(item->Kind, e.Kind);
      if (item->Kind != e.Kind) continue;
      if (e.Kind == rikBeginningOnly) {
        EXPECT_EQ(Int64{item->tLength}, 0);  // its size is settled after the scan
        continue;
      }
      const Int64 size = Int64(f.Data.size() + (e.EvenSize ? f.Data.size() % 2 : 0));
      EXPECT_EQ(Int64{item->tLength}, size);
      const Cardinal sectors = Cardinal((size + kBps - 1) / kBps);
      TRunList list{{f.Sector, sectors}};
      if (e.Kind == rikRunListAndLength) {
        // One run from the file's first sector, never past its end.
        EXPECT_EQ(runs.size(), 1u);
        if (runs.size() != 1) continue;
        EXPECT_EQ(runs[0].OffsetInFile, 0u);
        EXPECT_EQ(runs[0].Sector, f.Sector);
        EXPECT_GT(runs[0].Count, 0u);
        EXPECT_LE(runs[0].Count, sectors);
        list = {{runs[0].Sector, std::max(runs[0].Count, sectors)}};
      }
      TKWRunListFileStream file(u"", 0, 0, 0, &device, false, 0, 1, list, TRunListHoles::None, Int64{item->tLength}, kBps);
      Bytes back(size_t(size) + 1);
      EXPECT_EQ(file.Read64(back.data(), Int64(back.size())), size);
      back.resize(f.Data.size());
      EXPECT_TRUE(back == f.Data) << "the carved bytes differ from the file";
      TRawFileChecker* checker = TypeOf(R, e.Type)->RawFileChecker();
      EXPECT_NE(checker, nullptr);
      if (!checker) continue;
      back.resize(size_t(size));
      TMemoryStream stream(back);
      std::u16string name = u"stale";
      EXPECT_EQ(checker->DetermineSubType(stream, &name), e.SubType);
      if (name.empty() && checker->CanTryToExtractFileName()) {
        TMemoryStream again(back);
        name = checker->ExtractFileName(again);
      }
      EXPECT_EQ(name, e.Name);
    }
  }
  return hits;
}
}  // namespace

class RawFilesScan : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
};

// Every file at its place, kind and size as its format states them, the bytes the same as the original;
// the scan counts every carved file; foremost and scalpel on the same image, with where they differ.
TEST_F(RawFilesScan, FullScanCarvesEveryFileAtItsPlace) {
  const TCarvingImage& img = CarvingImage();
  KW_REQUIRE_BUILT(img.Path);
  TScanResult r;
  FullScan(img.Path, r);
  ASSERT_TRUE(r.WholeDiskScanned());
  ASSERT_NE(r.RawFiles(), nullptr);
  const size_t expectedHits = ExpectEveryFileCarved(img, r);
  // Junk may start a file of its own now and then; every placed one is counted.
  EXPECT_GE(r.CounterFileSignatures(), Integer(expectedHits));

  // The outside check: foremost and scalpel carve the same image.
  ExpectPeersAgree(img, r);
}

// The later formats in an image of their own: photos, TIFFs and camera raws, MPEG audio, compound
// documents, ISO media, JPEG 2000, Netpbm and InDesign files, each at its place with its size, bytes, sub
// type and name. foremost and scalpel carve the same image: every one of these files they find is found
// here too.
TEST_F(RawFilesScan, FullScanCarvesTheLaterFormats) {
  const TCarvingImage& img = LaterFormatsImage();
  KW_REQUIRE_BUILT(img.Path);
  TScanResult r;
  FullScan(img.Path, r);
  ASSERT_TRUE(r.WholeDiskScanned());
  ASSERT_NE(r.RawFiles(), nullptr);
  const size_t expectedHits = ExpectEveryFileCarved(img, r);
  EXPECT_GE(r.CounterFileSignatures(), Integer(expectedHits));

  ExpectPeersAgree(img, r);
}

// Every MPEG audio file of the encoders' kinds at its place, with its size, bytes and name, among random sectors
// that start files of their own now and then; ffmpeg's stereo files among them, whose first frame is stereo and
// the rest joint stereo.
TEST_F(RawFilesScan, FullScanCarvesTheAudioOfEachEncoder) {
  const TCarvingImage& img = MP3Image();
  KW_REQUIRE_BUILT(img.Path);
  for (const TPlaced& f : img.Files)
    if (f.Data.size() >= 3 && std::memcmp(f.Data.data(), "ID3", 3) != 0 && f.Sample.Expect[0].Type == std::string("MP3 Audio"))
      ASSERT_GE(f.Data.size(), size_t(MIN_FILE_SIZE)) << f.Sample.Name << " is too short to be kept without a tag";
  const size_t acrossChunks = std::count_if(img.Files.begin(), img.Files.end(), [](const TPlaced& f) {
    return f.Sector / 1024 != (f.Sector + Cardinal((f.Data.size() - 1) / kBps)) / 1024;
  });
  EXPECT_GE(acrossChunks, 2u);
  TScanResult r;
  FullScan(img.Path, r);
  ASSERT_TRUE(r.WholeDiskScanned());
  ExpectEveryFileCarved(img, r);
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

// Every file a scan carved, a line each: its type, kind, first sector, size and runs, in the lists' order.
std::vector<std::string> CarvedFiles(TScanResult& R) {
  std::vector<std::string> out;
  if (!R.RawFiles()) return out;
  for (Integer i = 0; i < R.RawFiles()->GetChildrensCount(); ++i) {
    auto* t = dynamic_cast<TSR_RawFileType*>(R.RawFiles()->GetChildren(i));
    if (!t || !t->SignaturesList()) continue;
    TScanResultFindItem fi;
    for (void* p = ScanResultFindFirstItem(t->SignaturesList(), fi); p; p = ScanResultFindNextItem(fi)) {
      const auto& item = *static_cast<const TRawFileListItem*>(p);
      std::string line = t->Description() + " kind " + std::to_string(int(item.Kind)) + " at " +
                         std::to_string(ScanResultFindItemSector(fi)) + " size " + std::to_string(Int64{item.tLength});
      for (const TRawItemRunListRecord& run : static_cast<TSL_RawFilesListArray*>(fi.ItemsArray)->GetItemRuns(item))
        line += " " + std::to_string(run.Sector) + "+" + std::to_string(run.Count) + "@" + std::to_string(run.OffsetInFile);
      out.push_back(line);
    }
  }
  return out;
}

// The carving images behind a disk of FAT and NTFS volumes, one after another.
fs::path MixedImage() {
  const fs::path disk = scantest::ScanImage("disk"), carving = CarvingImage().Path, later = LaterFormatsImage().Path;
  if (carving.empty() || later.empty()) return {};
  const std::string parts = Quote(disk.string()) + " " + Quote(carving.string()) + " " + Quote(later.string());
  return CachedFixture(fs::path(KW_FIXTURE_DIR) / "carving", "mixed.img", "cat " + parts,
                       [&](const fs::path&, const fs::path& Out, std::string& Error) {
                         return ShellStep("cat " + parts + " > " + Quote(Out.string()), Error);
                       });
}

}  // namespace

// A sector gets the structure tests and the checkers only where its first bytes allow one of them, and
// that triage runs on the reading threads: the scan finds what the scan that puts every sector through every
// test and the whole signature tree finds, file for file and byte for byte of the saved result. On the
// carving images, a disk of FAT and NTFS volumes made by real tools, and all of them one after another;
// read through the device tree and through a file stream (several reading threads each), and through a stream
// one reading thread reads.
TEST_F(RawFilesScan, TriagedScanFindsWhatTheExhaustiveScanFinds) {
  KW_REQUIRE_BUILT(CarvingImage().Path);
  KW_REQUIRE_BUILT(LaterFormatsImage().Path);
  KW_REQUIRE_BUILT(MP3Image().Path);
  const fs::path mixed = MixedImage();
  KW_REQUIRE_BUILT(mixed);
  const kwtest::TRawImagesRegistered registered;
  const struct {
    const char* Name;
    fs::path Image;
    size_t Carved;  // files carved at the least
  } cases[] = {{"carving", CarvingImage().Path, CarvingImage().Files.size()},
               {"later formats", LaterFormatsImage().Path, LaterFormatsImage().Files.size()},
               {"MPEG audio", MP3Image().Path, MP3Image().Files.size()},
               {"FAT and NTFS disk", fs::path(scantest::ScanImage("disk")), 0},
               {"mixed", mixed, CarvingImage().Files.size() + LaterFormatsImage().Files.size()}};
  enum TWay { wDevice, wFile, wOneReader };
  const char* const wayNames[] = {" through the device tree", " through a file stream", " through one reader"};
  for (const auto& c : cases) {
    for (const TWay way : {wDevice, wFile, wOneReader}) {
      SCOPED_TRACE(std::string(c.Name) + wayNames[way]);
      const bool device = way == wDevice;
      TDrives drives;
      const int index = device ? kwtest::OpenImage(drives, TRawDiskImageReader::DeviceNameFor(c.Image.string())) : -1;
      if (device) ASSERT_GE(index, 0);
      auto scan = [&](TScanResult& R, bool Exhaustive) {
        TScanResultTestAccess::SetExhaustiveScan(R, Exhaustive);
        if (device) {
          bool cancelled = false;
          ASSERT_TRUE(R.ScanDrive(drives, drives.GetItemIdByIndex(index), true, true, nullptr, cancelled, {}, {}));
        } else if (way == wFile) {
          FullScan(c.Image, R);
        } else {
          TOneReaderFileStream stream(c.Image.string());
          R.Scan(Int64(fs::file_size(c.Image) / kBps), kBps, {1}, c.Image.filename().string(), 0xF8, false, stream,
                 true, true, nullptr, {}, {}, 0, 0xFFFFFFFF);
        }
        ASSERT_TRUE(R.WholeDiskScanned());
      };
      TScanResult triaged, exhaustive;
      scan(triaged, false);
      scan(exhaustive, true);
      const std::vector<std::string> found = CarvedFiles(triaged);
      EXPECT_EQ(found, CarvedFiles(exhaustive));
      EXPECT_GE(found.size(), c.Carved);
      for (Integer k = 0; k < SCAN_COUNTERS_COUNT; ++k)
        EXPECT_EQ(triaged.GetCounter(TScanCounter(k)), exhaustive.GetCounter(TScanCounter(k))) << "counter " << k;
      EXPECT_TRUE(SavedWithoutId(triaged) == SavedWithoutId(exhaustive));
    }
  }
}

// The reading threads each read and triage chunks of 1024 sectors: files and an MFT record that start in the
// last sector of one chunk and run into the next, which another thread read and triaged, are found where
// they lie and in the order of the device, as when every sector goes through every test.
TEST_F(RawFilesScan, FindsAcrossTheChunksOfTwoReadingThreads) {
  KW_REQUIRE_BUILT(CarvingImage().Path);
  const std::string disk = scantest::ScanImage("disk");
  constexpr Cardinal kChunk = 1024, kSectors = 6 * kChunk;
  Bytes image(size_t(kSectors) * kBps);
  std::mt19937 fill(61);
  for (Byte& b : image) b = Byte(fill() >> 13);
  // A user file's MFT record of the disk's NTFS volume, across the first boundary; its fix-ups change the
  // sector behind it in place.
  const Bytes ntfs = ReadFileAt(disk, UInt64(scantest::kNTFS.Start) * kBps, size_t(scantest::kNTFS.Sectors) * kBps);
  Cardinal records = 0;
  bool placedRecord = false;
  for (size_t at = 0; !placedRecord && at + 1024 <= ntfs.size(); at += kBps)
    if (std::memcmp(&ntfs[at], "FILE", 4) == 0 && ++records == 40) {
      std::copy_n(ntfs.begin() + std::ptrdiff_t(at), 1024, image.begin() + std::ptrdiff_t(kChunk - 1) * kBps);
      placedRecord = true;
    }
  ASSERT_TRUE(placedRecord);
  // Carved files of more than one sector at the later boundaries.
  std::vector<std::pair<std::string, Cardinal>> placed;
  Cardinal boundary = 2 * kChunk;
  for (const TPlaced& f : CarvingImage().Files) {
    if (boundary >= kSectors || f.Data.size() <= kBps || f.Data.size() > (kChunk - 2) * kBps ||
        f.Sample.Expect[0].Kind == rikBeginningOnly)
      continue;
    std::copy(f.Data.begin(), f.Data.end(), image.begin() + std::ptrdiff_t(boundary - 1) * kBps);
    placed.emplace_back(f.Sample.Expect[0].Type, boundary - 1);
    boundary += kChunk;
  }
  ASSERT_EQ(placed.size(), 4u);
  TempDir dir("kw-chunks");
  const fs::path path = dir.Path() / "chunks.img";
  WriteFile(path, image);
  const kwtest::TRawImagesRegistered registered;
  TDrives drives;
  const int index = kwtest::OpenImage(drives, TRawDiskImageReader::DeviceNameFor(path.string()));
  ASSERT_GE(index, 0);
  TScanResult triaged, exhaustive;
  for (TScanResult* r : {&triaged, &exhaustive}) {
    TScanResultTestAccess::SetExhaustiveScan(*r, r == &exhaustive);
    bool cancelled = false;
    ASSERT_TRUE(r->ScanDrive(drives, drives.GetItemIdByIndex(index), true, true, nullptr, cancelled, {}, {}));
    ASSERT_TRUE(r->WholeDiskScanned());
  }
  for (const auto& [type, sector] : placed)
    EXPECT_NE(FoundAt(triaged, type, sector), nullptr) << type << " at " << sector;
  EXPECT_EQ(triaged.CounterNTFSFileRecords(), 1);
  EXPECT_EQ(CarvedFiles(triaged), CarvedFiles(exhaustive));
  for (Integer k = 0; k < SCAN_COUNTERS_COUNT; ++k)
    EXPECT_EQ(triaged.GetCounter(TScanCounter(k)), exhaustive.GetCounter(TScanCounter(k))) << "counter " << k;
  EXPECT_TRUE(SavedWithoutId(triaged) == SavedWithoutId(exhaustive));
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
      {"MP3 Audio", {clusterOf("song.wav")}},  // ".WAV." in the MPEG audio list too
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
