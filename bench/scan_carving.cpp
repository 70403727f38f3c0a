// A full scan carving with every checker, beside foremost (all its types) and scalpel (a configuration of the
// same families), both searching sector starts only (-q, -q 512), on the same image, and beside a plain
// sequential read of it: a large image of random junk holding a few thousand files made by real tools at
// random sector-aligned places, read from the page cache. Each side runs as a whole process (ours is this
// program again) and is timed from start to exit. Prints MB/s, and for every side the placed files found at
// their places and those of them given back byte for byte (ours from what the scan found, the peers' carved
// files by their MD5 against the placed file's); a missing peer fails the run.
// No tool here writes InDesign, RAF, MRW or X3F files: their checkers run, with no such file placed.
//   bench_scan_carving [image size in MiB, default 2048] [files, default 3000] [scratch folder, default /tmp]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench/BenchPeers.h"
#include "bench/BenchRounds.h"
#include "engine/scan/KWScanRawFiles.h"
#include "engine/scan/KWScanResult.h"
#include "engine/startup/KWEngineUnits.h"
#include "tests/common/CarverPeers.h"

using namespace kw;
using namespace kwbench;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBps = 512;

// A sample format: how a tool writes it and the carving type that reports it at its start.
struct TSampleKind {
  const char* Name;
  const char* Tool;
  const char* Command;  // writes the file named by $OUT
  const char* Type;
};

const TSampleKind kKinds[] = {
    {"s.gif", "convert", "convert -size 200x150 gradient:red-blue \"GIF:$OUT\"", "GIF images"},
    {"s.png", "convert", "convert -size 200x150 plasma:fractal -seed 3 \"PNG:$OUT\"", "PNG images"},
    {"s.bmp", "convert", "convert -size 160x120 gradient:red-blue \"BMP3:$OUT\"", "BMP images"},
    {"s.psd", "convert", "convert -size 120x90 gradient:red-blue \"PSD:$OUT\"", "Adobe Photoshop Images"},
    {"s.pdf", "gs",
     "printf '%%!PS\\n/Helvetica findfont 12 scalefont setfont 72 72 moveto (Carved) show showpage\\n' > in.ps && "
     "gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sOutputFile=\"$OUT\" in.ps",
     "Adobe Acrobat Documents"},
    {"s.zip", "zip", "seq 1 20000 > a.txt && zip -q -X \"$OUT\" a.txt", "ZIP Archives"},
    {"s.gz", "gzip", "seq 1 30000 | gzip -n > \"$OUT\"", "GZIP Archives"},
    {"s.bz2", "bzip2", "seq 1 30000 | bzip2 > \"$OUT\"", "BZIP2 Archives"},
    {"s.cab", "gcab", "seq 1 3000 > b.txt && gcab -c -z \"$OUT\" b.txt", "MS CAB Archives"},
    {"s.wav", "sox", "sox -n -r 22050 -c 1 \"$OUT\" synth 1 sine 440", "WAVE Files"},
    {"s.aiff", "sox", "sox -n -r 22050 -c 1 \"$OUT\" synth 1 sine 440", "AIFF Sounds"},
    {"s.avi", "ffmpeg", "ffmpeg -v error -f lavfi -i testsrc=duration=1:size=64x48:rate=5 -fflags +bitexact -y \"$OUT\"",
     "AVI Files"},
    {"s.wmv", "ffmpeg",
     "ffmpeg -v error -f lavfi -i testsrc=duration=1:size=64x48:rate=5 -c:v wmv2 -fflags +bitexact -y \"$OUT\"",
     "Windows Media Video"},
    {"s.swf", "ffmpeg",
     "ffmpeg -v error -f lavfi -i testsrc=duration=1:size=64x48:rate=5 -c:v flv1 -fflags +bitexact -f swf -y \"$OUT\"",
     "Macromedia Flash Files"},
    // MPEG audio, compound documents, ISO media and JPEG 2000, Netpbm.
    {"s.mp3", "lame",
     "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=4 -ac 2 -ar 44100 -y in.wav && "
     "lame --quiet -b 128 --tt 'Bench tone' --ta 'Bench' in.wav \"$OUT\"",
     "MP3 Audio"},
    {"s8k.mp3", "lame",
     "ffmpeg -v error -f lavfi -i sine=frequency=300:duration=4 -ac 1 -ar 8000 -y in8.wav && "
     "lame --quiet -b 16 --id3v2-only --tt 'Low rate' in8.wav \"$OUT\"",
     "MP3 Audio"},
    {"s.doc", "soffice",
     "printf 'Carved words\\n' > t.txt && soffice -env:UserInstallation=file://$PWD/lo --headless --convert-to "
     "'doc:MS Word 97' t.txt >log 2>&1 && mv t.doc \"$OUT\"",
     "Compound Storage files"},
    {"s.xls", "soffice",
     "printf 'a,b\\n1,2\\n' > t.csv && soffice -env:UserInstallation=file://$PWD/lo --headless --convert-to "
     "'xls:MS Excel 97' t.csv >log 2>&1 && mv t.xls \"$OUT\"",
     "Compound Storage files"},
    {"s.mp4", "ffmpeg",
     "ffmpeg -v error -f lavfi -i testsrc=duration=1:size=64x48:rate=5 -c:v mpeg4 -metadata artist=Bench "
     "-metadata title=Clip -fflags +bitexact -y \"$OUT\"",
     "ISO Media Files"},
    {"s.mov", "ffmpeg",
     "ffmpeg -v error -f lavfi -i testsrc=duration=1:size=64x48:rate=5 -c:v mpeg4 -movflags faststart "
     "-fflags +bitexact -f mov -y \"$OUT\"",
     "ISO Media Files"},
    {"s.m4a", "ffmpeg",
     "ffmpeg -v error -f lavfi -i sine=duration=2 -c:a aac -metadata title=Tone -fflags +bitexact -f ipod -y \"$OUT\"",
     "ISO Media Files"},
    {"s.jp2", "opj_compress",
     "convert -size 120x90 gradient:red-blue -depth 8 in.ppm && opj_compress -i in.ppm -o o.jp2 >log && "
     "mv o.jp2 \"$OUT\"",
     "ISO Media Files"},
    {"s.pbm", "pbmmake", "pbmmake -gray 200 150 > \"$OUT\"", "Portable Bitmap (PBM) images"},
    {"s.pgm", "pgmramp", "pgmramp -lr 160 120 > \"$OUT\"", "Portable Gray Map (PGM) images"},
    {"s.ppm", "ppmmake", "ppmmake rgb:80/40/20 120 90 > \"$OUT\"", "Portable Pixel Map (PPM) images"},
    {"s.jpg", "convert", "convert -size 320x240 plasma:fractal -seed 5 \"JPEG:$OUT\"", "JPEG images"},
    {"s.tif", "convert", "convert -size 120x90 gradient:red-blue -compress lzw \"TIFF:$OUT\"", "TIFF Images"},
    {"plain.pgm", "pgmramp", "pgmramp -diag 60 40 | pnmtoplainpnm > \"$OUT\"", "Portable Gray Map (PGM) images"},
};
// The scalpel rules of the same families.
const std::vector<std::string> kScalpelTypes = {"jpg", "png", "gif", "tif", "tifbe", "pdf", "zip", "rar", "mp3", "doc"};

std::vector<uint8_t> ReadAll(const fs::path& P) {
  std::ifstream in(P, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TPlaced {
  uint64_t Sector;
  size_t Kind;
};

// The image and its layout, made once per size and file count and reused afterwards.
std::vector<TPlaced> MakeImage(const fs::path& Image, uint64_t Size, size_t Files,
                               const std::vector<std::vector<uint8_t>>& Samples) {
  const fs::path layoutPath = Image.string() + ".layout";
  std::vector<TPlaced> layout;
  if (fs::exists(Image) && fs::exists(layoutPath) && fs::file_size(Image) == Size) {
    std::ifstream in(layoutPath);
    for (TPlaced p; in >> p.Sector >> p.Kind;) layout.push_back(p);
    if (layout.size() == Files) return layout;
    layout.clear();
  }
  std::mt19937_64 gen(2048);
  const uint64_t sectors = Size / kBps;
  std::set<uint64_t> starts;
  while (starts.size() < Files) starts.insert(gen() % (sectors - 2048));
  uint64_t free = 0;
  for (uint64_t s : starts) {
    const size_t kind = gen() % Samples.size();
    if (s < free) continue;  // would overlap the file before
    layout.push_back({s, kind});
    free = s + (Samples[kind].size() + kBps - 1) / kBps + 1;
  }
  const int fd = open(Image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror("create image");
    exit(1);
  }
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t done = 0; done < Size; done += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      const uint64_t v = gen();
      std::memcpy(&chunk[i], &v, 8);
    }
    if (pwrite(fd, chunk.data(), std::min<uint64_t>(chunk.size(), Size - done), off_t(done)) < 0) perror("write");
  }
  for (const TPlaced& p : layout) {
    const auto& data = Samples[p.Kind];
    if (pwrite(fd, data.data(), data.size(), off_t(p.Sector * kBps)) < 0) perror("write");
  }
  close(fd);
  std::ofstream out(layoutPath);
  for (const TPlaced& p : layout) out << p.Sector << " " << p.Kind << "\n";
  return layout;
}

void Warm(const fs::path& Image) {
  const int fd = open(Image.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(1 << 20);
  while (fd >= 0 && read(fd, buf.data(), buf.size()) > 0) {
  }
  if (fd >= 0) close(fd);
}

// Our full scan: its time, and the placed files found by the type of their format at their sector.
// Whether a found item gives back the placed file byte for byte: a run-list item through its runs alone, an
// item with a size from its first sector on; an item without a size never does.
bool ExactAtPlace(int Fd, const TSL_RawFilesListArray& Array, const TRawFileListItem& Item,
                  const std::vector<uint8_t>& Sample) {
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // first sector, sectors
  if (Item.Kind == rikRunListAndLength) {
    for (const TRawItemRunListRecord& r : Array.GetItemRuns(Item)) runs.push_back({r.Sector, r.Count});
  } else if (Item.Kind == rikBeginningAndLength) {
    runs.push_back({Item.tSector, (uint64_t(std::max<Int64>(Item.tLength, 0)) + kBps - 1) / kBps});
  } else {
    return false;
  }
  if (Item.fLength != Int64(Sample.size())) return false;
  std::vector<uint8_t> got;
  for (const auto& [sector, count] : runs) {
    const size_t at = got.size();
    got.resize(at + count * kBps);
    if (pread(Fd, got.data() + at, count * kBps, off_t(sector * kBps)) != ssize_t(count * kBps)) return false;
    if (got.size() >= Sample.size()) break;
  }
  return got.size() >= Sample.size() && std::equal(Sample.begin(), Sample.end(), got.begin());
}

// Our full scan: its time, the placed files found by the type of their format at their sector, and those of
// them whose found item gives the file back byte for byte.
double OurScan(const fs::path& Image, const std::vector<TPlaced>& Layout,
               const std::vector<std::vector<uint8_t>>& Samples, std::set<uint64_t>& Found, std::set<uint64_t>& Exact,
               Integer& Carved) {
  TFileStream64 stream(Image.string(), fmOpenRead);
  TScanResult r;
  const auto t = Clock::now();
  r.Scan(stream.GetSize() / Int64(kBps), kBps, {1}, "bench", 0xF8, false, stream, true, true, nullptr, {}, {}, 0,
         0xFFFFFFFF);
  const double s = SecondsSince(t);
  std::map<std::string, TSR_RawFileType*> types;
  for (Integer i = 0; r.RawFiles() && i < r.RawFiles()->GetChildrensCount(); ++i)
    if (auto* type = dynamic_cast<TSR_RawFileType*>(r.RawFiles()->GetChildren(i))) types[type->Description()] = type;
  Found.clear();
  Exact.clear();
  const int fd = open(Image.c_str(), O_RDONLY | O_CLOEXEC);
  for (const TPlaced& p : Layout) {
    const auto it = types.find(kKinds[p.Kind].Type);
    if (it == types.end() || !it->second->SignaturesList()) continue;
    TScanResultFindItem fi;
    if (!ScanResultFindFirstItemFromSector(it->second->SignaturesList(), p.Sector, fi) ||
        ScanResultFindItemSector(fi) != p.Sector)
      continue;
    Found.insert(p.Sector);
    // Of the items at this sector, one that gives the file back.
    for (void* item = fi.ItemsArray ? fi.ItemsArray->GetItems(fi.ItemIndex) : nullptr;
         item && ScanResultFindItemSector(fi) == p.Sector; item = ScanResultFindNextItem(fi)) {
      const auto* array = dynamic_cast<const TSL_RawFilesListArray*>(fi.ItemsArray);
      if (fd >= 0 && array && ExactAtPlace(fd, *array, *static_cast<const TRawFileListItem*>(item), Samples[p.Kind])) {
        Exact.insert(p.Sector);
        break;
      }
    }
  }
  if (fd >= 0) close(fd);
  Carved = r.CounterFileSignatures();
  return s;
}

std::string MD5(const void* Data, size_t Size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(Data, Size, md, &n, EVP_md5(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), n);
}

// What one side found of the placed files: those at their places, and those given back byte for byte.
struct TFound {
  std::set<uint64_t> AtPlace, Exact;
  size_t Carved = 0;  // files it carved in all
};

// A peer carver on the same image as a process of its own: its time from start to exit (-1 when it failed or
// carved nothing), then, untimed, its carved files held against the placed ones by their start and MD5.
double Peer(const std::vector<std::string>& Argv, const std::filesystem::path& Out, const std::regex& AuditLine,
            const std::vector<TPlaced>& Layout, const std::vector<std::string>& SampleMD5,
            const std::vector<std::vector<uint8_t>>& Samples, TFound& Found) {
  const TRun run = RunCommand(Argv);
  const std::vector<kwtest::TCarvedFile> carved = kwtest::carver_detail::FromAudit(Out, AuditLine, false);
  Found = {};
  Found.Carved = carved.size();
  std::map<uint64_t, std::vector<const kwtest::TCarvedFile*>> byStart;
  for (const auto& f : carved)
    if (f.Offset % kBps == 0) byStart[f.Offset / kBps].push_back(&f);
  for (const TPlaced& p : Layout) {
    const auto it = byStart.find(p.Sector);
    if (it == byStart.end()) continue;
    Found.AtPlace.insert(p.Sector);
    for (const kwtest::TCarvedFile* f : it->second) {
      std::error_code ec;
      if (f->Path.empty() || fs::file_size(f->Path, ec) != Samples[p.Kind].size()) continue;
      const std::vector<uint8_t> bytes = ReadAll(f->Path);
      if (MD5(bytes.data(), bytes.size()) == SampleMD5[p.Kind]) {
        Found.Exact.insert(p.Sector);
        break;
      }
    }
  }
  return run.Ok() && !carved.empty() ? run.Seconds : -1;
}

// The sample files, made by their tools once into Dir; empty when one cannot be made.
std::vector<std::vector<uint8_t>> Samples(const fs::path& Dir) {
  fs::create_directories(Dir);
  std::vector<std::vector<uint8_t>> samples;
  for (const TSampleKind& k : kKinds) {
    const fs::path out = Dir / k.Name;
    if (!fs::exists(out)) {
      if (!HaveTool(k.Tool)) {
        std::fprintf(stderr, "%s is not installed\n", k.Tool);
        return {};
      }
      const TRun made =
          RunCommand({"sh", "-c", std::string("OUT=") + out.string() + " && " + k.Command}, false, Dir.string());
      if (made.Status != 0 || !fs::exists(out)) {
        std::fprintf(stderr, "cannot make %s\n", k.Name);
        return {};
      }
    }
    samples.push_back(ReadAll(out));
  }
  return samples;
}

// Our side as the child process: the engine started, the scan, the placed files found and given back,
// written as "carved=N" and the lines "found: sectors" and "exact: sectors".
int ScanOnce(const fs::path& Image, const fs::path& SampleDir) {
  const std::vector<std::vector<uint8_t>> samples = Samples(SampleDir);
  std::vector<TPlaced> layout;
  std::ifstream in(Image.string() + ".layout");
  for (TPlaced p; in >> p.Sector >> p.Kind;)
    if (p.Kind < samples.size()) layout.push_back(p);
  if (samples.empty() || layout.empty()) return 1;
  RegisterEngineUnits();
  std::set<uint64_t> found, exact;
  Integer carved = 0;
  const double seconds = OurScan(Image, layout, samples, found, exact, carved);
  std::printf("carved=%d scan=%.6f\nfound:", carved, seconds);
  for (uint64_t s : found) std::printf(" %llu", (unsigned long long)s);
  std::printf("\nexact:");
  for (uint64_t s : exact) std::printf(" %llu", (unsigned long long)s);
  std::printf("\n");
  UnregisterEngineUnits();
  return 0;
}

// The sectors of a "Key: s s s" line of the child's report.
std::set<uint64_t> ReportSectors(const std::string& Report, const std::string& Key) {
  std::set<uint64_t> sectors;
  const size_t at = Report.find("\n" + Key + ":");
  if (at == std::string::npos) return sectors;
  std::istringstream line(Report.substr(at + Key.size() + 2, Report.find('\n', at + 1) - at - Key.size() - 2));
  for (uint64_t s; line >> s;) sectors.insert(s);
  return sectors;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--scan") return ScanOnce(argv[2], argv[3]);
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3000;
  const fs::path folder = argc > 3 ? fs::path(argv[3]) : fs::path("/tmp");
  const uint64_t size = mib << 20;

  const fs::path sampleDir = folder / "kw-carve-samples";
  const std::vector<std::vector<uint8_t>> samples = Samples(sampleDir);
  if (samples.empty()) return 1;
  std::vector<std::string> sampleMD5;
  for (const auto& sample : samples) sampleMD5.push_back(MD5(sample.data(), sample.size()));
  // The samples' sizes name the image too: other samples make another image.
  uint64_t mix = samples.size();
  for (const auto& sample : samples) mix = mix * 1000003u + sample.size();
  char tag[20];
  std::snprintf(tag, sizeof tag, "%08llx", (unsigned long long)(mix & 0xFFFFFFFFu));
  const fs::path image =
      folder / ("kw-carve-bench-" + std::to_string(mib) + "m-" + std::to_string(files) + "-" + tag + ".img");
  const std::vector<TPlaced> layout = MakeImage(image, size, files, samples);

  Warm(image);
  std::printf("full scan carving with every checker: %llu MiB image, %zu files of %zu formats at random places; "
              "every side a whole process, timed from start to exit\n",
              (unsigned long long)mib, layout.size(), samples.size());
  // A missing peer is a failure: no figure stands in for it.
  if (!HaveTool("foremost") || !HaveTool("scalpel")) {
    std::fprintf(stderr, "the peer carvers foremost and scalpel must both be installed: no comparison is made\n");
    return 1;
  }
  const fs::path work = folder / "kw-carve-peers";
  fs::create_directories(work);
  const fs::path scalpelConf = work / "scalpel.conf";
  {
    std::ofstream c(scalpelConf);
    for (const std::string& e : kScalpelTypes) c << kwtest::ScalpelRule(e) << "\n";
  }
  // Their audit files: "12:<TAB>00000128.jpg <TAB> 17 KB <TAB> 65536" and "00000000.jpg 65536 NO 17930 img".
  const std::regex foremostLine(R"(^\d+:\t(\S+)\s*\t[^\t]*\t\s*(\d+))");
  const std::regex scalpelLine(R"(^(\d+\.\w+)\s+(\d+)\s+(?:YES|NO)\s+\d+)");
  std::map<std::string, TFound> found;
  TRun last;
  std::vector<TSide> others = {
      {"foremost -q",
       [&] {
         fs::remove_all(work / "foremost");
         return Peer({"foremost", "-q", "-Q", "-t", "all", "-i", image.string(), "-o", (work / "foremost").string()},
                     work / "foremost", foremostLine, layout, sampleMD5, samples, found["foremost"]);
       }},
      {"scalpel -q 512",
       [&] {
         fs::remove_all(work / "scalpel");
         return Peer({"scalpel", "-q", "512", "-c", scalpelConf.string(), "-o", (work / "scalpel").string(),
                      image.string()},
                     work / "scalpel", scalpelLine, layout, sampleMD5, samples, found["scalpel"]);
       }},
      {"sequential read", [&] { return SequentialRead(image); }}};
  others[0].Goal = others[1].Goal = "above 1, faster than the carver";
  others[2].Goal = "near 1, the floor of any scan";
  const bool ran = CompareSides(
      3, "our full scan (whole process)",
      [&] {
        last = RunSelf({"--scan", image.string(), sampleDir.string()});
        if (!last.Ok()) return -1.0;
        TFound& ours = found["ours"];
        ours.AtPlace = ReportSectors(last.Out, "found");
        ours.Exact = ReportSectors(last.Out, "exact");
        ours.Carved = size_t(ReportValue(last.Out, "carved"));
        return last.Seconds;
      },
      others, double(size) / 1e6, "MB/s");
  fs::remove_all(work);
  if (last.Ok()) std::printf("  our scan inside its process: %.3f s\n", ReportValue(last.Out, "scan"));
  std::printf("  placed files found at their places (byte-exact) of %zu:", layout.size());
  size_t beyondOurs = 0;
  for (const char* side : {"ours", "foremost", "scalpel"}) {
    const TFound& f = found[side];
    std::printf("%s %s %zu (%zu; %zu carved in all)", std::string(side) == "ours" ? "" : ",", side, f.AtPlace.size(),
                f.Exact.size(), f.Carved);
    if (std::string(side) != "ours")
      for (uint64_t s : f.AtPlace) beyondOurs += !found["ours"].AtPlace.count(s);
  }
  std::printf("\n  by format, placed / ours at place (byte-exact) / foremost (byte-exact) / scalpel (byte-exact):");
  for (size_t k = 0; k < samples.size(); ++k) {
    size_t placed = 0;
    std::map<std::string, std::pair<size_t, size_t>> n;
    for (const TPlaced& p : layout)
      if (p.Kind == k) {
        ++placed;
        for (const char* side : {"ours", "foremost", "scalpel"}) {
          n[side].first += found[side].AtPlace.count(p.Sector);
          n[side].second += found[side].Exact.count(p.Sector);
        }
      }
    std::printf("%s %s %zu/%zu (%zu)/%zu (%zu)/%zu (%zu)", k % 4 ? "," : "\n   ", kKinds[k].Name, placed,
                n["ours"].first, n["ours"].second, n["foremost"].first, n["foremost"].second, n["scalpel"].first,
                n["scalpel"].second);
  }
  std::printf("\n  target: faster than both carvers (ratios > 1), near the sequential read, finding every file they"
              " find of these formats (placed files they found beyond ours: %zu)\n",
              beyondOurs);
  return ran ? 0 : 1;
}
