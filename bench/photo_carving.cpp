// Photo carving speed on an image of random bytes holding camera-sized JPEGs (some split in two runs with
// junk between) and TIFFs, beside foremost (jpg: it has no TIFF type), scalpel (jpg, tif) and a plain
// sequential read of the same image: MB/s, files found and files whose carved bytes equal an original.
// Usage: bench_photo_carving [image MiB (1024)] [JPEGs (2000)] [TIFFs (200)] [fixture folder]
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench/BenchPeers.h"
#include "bench/BenchRounds.h"
#include "engine/carving/RCanonCRW.h"
#include "engine/carving/RJPG.h"
#include "engine/carving/RTIFFFiles.h"
#include "engine/foundation/KWStreams64.h"
#include "tests/common/CarverPeers.h"
#include "tests/common/Fixture.h"

namespace fs = std::filesystem;
using namespace kw;

namespace {

// Makes the originals (8 JPEG variants of about 400 KB, 2 TIFFs) and the image; the placements are chosen
// by a seeded generator, so the image is the same for the same arguments.
const char* const kMakeScript = R"SH(set -e
out="$1"; mib="$2"; jpegs="$3"; tiffs="$4"; dir="$5"
mkdir -p "$dir"
for i in 0 1 2 3 4 5 6 7; do
  convert -size 1200x900 -seed $((i+1)) plasma:fractal PPM:"$dir/p$i.ppm"
  cjpeg -quality $((80+i)) $( [ $((i%2)) = 1 ] && echo -progressive ) "$dir/p$i.ppm" > "$dir/o$i.jpg"
  exiftool -q -overwrite_original -Make=Canon "-Model=Canon EOS 5D" "$dir/o$i.jpg"
done
convert -size 200x150 -seed 20 plasma:fractal -compress none TIFF:"$dir/t0.tif"
convert -size 160x120 -seed 21 plasma:fractal -compress lzw TIFF:"$dir/t1.tif"
/usr/bin/python3 - "$out" "$mib" "$jpegs" "$tiffs" "$dir" <<'PY'
import os, random, sys
out, mib, jpegs, tiffs, d = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rnd = random.Random(7)
files = [open(os.path.join(d, 'o%d.jpg' % i), 'rb').read() for i in range(8)]
tifs = [open(os.path.join(d, 't%d.tif' % i), 'rb').read() for i in range(2)]
size = mib << 20
with open(out, 'wb') as f:
    f.write(os.urandom(size))
    pos = 64 * 512
    for n in range(jpegs + tiffs):
        data = tifs[n % 2] if n % 11 == 10 and n // 11 < tiffs else files[n % 8]
        split = data is not None and data[:2] == b'\xff\xd8' and n % 10 == 3
        gap = 64 * 512 if split else 0
        need = (len(data) + gap + 511) // 512 * 512 + 8 * 512
        if pos + need > size: break
        f.seek(pos)
        if split:
            cut = (len(data) // 2) // 512 * 512
            f.write(data[:cut]); f.seek(pos + cut + gap); f.write(data[cut:])
        else:
            f.write(data)
        pos += need + rnd.randrange(0, 16) * 512
PY
)SH";

// Seconds spans only the identifying and finalizing loops of CarveOnce; Found and Exact are worked
// out after the clock has stopped. Exact counts carved files, not distinct originals, so it can
// far exceed the ten originals the script makes.
struct TOurs {
  double Seconds = 0;
  long Found = 0, Exact = 0;
};

// Holds whole file contents rather than names, so that telling whether a carved file is exact
// takes one lookup of its bytes. The extension test leaves out the .ppm sources, which the script
// keeps in the same folder.
std::set<std::string> Originals(const fs::path& Dir) {
  std::set<std::string> R;
  for (const auto& E : fs::directory_iterator(Dir))
    if (E.path().extension() == ".jpg" || E.path().extension() == ".tif") {
      std::ifstream In(E.path(), std::ios::binary);
      R.insert(std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>()));
    }
  return R;
}

// Walks the image sector by sector through the identifier, keeps each result, then rebuilds the
// files from the mapping and looks them up in Originals. Rebuilding waits until the clock has
// stopped, so that gathering and comparing contents does not count as carving time.
TOurs CarveOnce(const std::string& Img, const std::set<std::string>& Originals) {
  RegisterKWRawRecovery();
  RegisterRCanonCRW();
  RegisterRTIFFFiles();
  RegisterRJPG();
  TFileStream64 Device(Img, fmOpenRead);
  const Int64 Size = Device.GetSize();
  const int Fd = ::open(Img.c_str(), O_RDONLY | O_CLOEXEC);
  const Byte* Map = static_cast<const Byte*>(::mmap(nullptr, size_t(Size), PROT_READ, MAP_PRIVATE, Fd, 0));
  TRawFileIdentifier Identifier;
  for (const char* D : {"JPEG images", "Digital photos (EXIF JPEG)", "TIFF Images"})
    Identifier.AddChecker(FindCheckerByDescription(D), nullptr);
  Identifier.Prepare();
  // The division drops a tail shorter than one sector; 1024 MiB gives 2097152 sectors.
  const Cardinal Sectors = Cardinal(Size / 512);
  std::vector<TIdentifiedFileType> Files;
  std::vector<std::vector<TRawItemRunListRecord>> Runs;
  // F is filled again by the next call, so the file and its runs are copied at once. Files and
  // Runs grow together and share an index, which the check after the timing relies on; a negative
  // run count becomes an empty list.
  const auto Keep = [&](const TIdentifiedFileType& F) {
    Files.push_back(F);
    Runs.emplace_back(F.Item.RunList, F.Item.RunList + std::max(0, F.Item.RunsCount));
  };
  const auto T0 = kwbench::Clock::now();
  TIdentifiedFileType F;
  for (Cardinal S = 0; S < Sectors; ++S) {
    // The window is 129 sectors (66048 bytes) and shrinks near the end to stay inside the mapping:
    // the last sector gets 512 bytes. S is widened before the multiplication, since a 32-bit byte
    // offset would wrap at 4 GiB.
    const Int64 Length = std::min<Int64>(129 * 512, Size - Int64(S) * 512);
    // S moves on by one sector even after a hit, so sectors inside a found file are offered too.
    // The Finalize loop then drains what is left, one file per call until it returns false.
    if (Identifier.IdentifyFileType(S, Map + Int64(S) * 512, Integer(Length), Sectors, 512, &Device, F)) Keep(F);
  }
  while (Identifier.Finalize(F)) Keep(F);
  TOurs R;
  R.Seconds = kwbench::SecondsSince(T0);
  R.Found = long(Files.size());
  for (size_t I = 0; I < Files.size(); ++I) {
    // These entries stay in Found but can never add to Exact.
    if (Files[I].Item.Kind == rikBeginningOnly) continue;
    std::string Bytes;
    // An empty run list is taken as one unbroken piece from Beginning, its size rounded up to
    // sectors: 1000 bytes give (1000 + 511) / 512 = 2.
    if (Runs[I].empty()) Runs[I].push_back({0, Files[I].Item.Beginning, Cardinal((Files[I].Item.FileSize + 511) / 512)});
    for (const TRawItemRunListRecord& Run : Runs[I])
      Bytes.append(reinterpret_cast<const char*>(Map) + Int64(Run.Sector) * 512,
                   size_t(std::min<Int64>(Int64(Run.Count) * 512, Size - Int64(Run.Sector) * 512)));
    // Runs are whole sectors, so the slack behind the file's end has to go before the lookup: 1024
    // gathered bytes of a 1000-byte file are cut to 1000. The min keeps resize from padding with
    // zeros when the runs hold less than FileSize.
    Bytes.resize(std::min<size_t>(Bytes.size(), size_t(Files[I].Item.FileSize)));
    R.Exact += Originals.count(Bytes);
  }
  ::munmap(const_cast<Byte*>(Map), size_t(Size));
  ::close(Fd);
  return R;
}

}  // namespace

int main(int argc, char** argv) {
  const long Mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const long Jpegs = argc > 2 ? std::atol(argv[2]) : 2000;
  const long Tiffs = argc > 3 ? std::atol(argv[3]) : 200;
  // The default is found from the program's own path: /build/bench/bench_photo_carving gives
  // /build/fixtures.
  const fs::path Cache =
      argc > 4 ? fs::path(argv[4]) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "fixtures";
  fs::create_directories(Cache);
  // The arguments are part of the recipe, ending it with "1024/2000/200" by default, so that
  // images of different sizes or file counts do not share one recipe.
  const std::string Recipe = std::string(kMakeScript) + std::to_string(Mib) + "/" + std::to_string(Jpegs) + "/" +
                             std::to_string(Tiffs);
  std::string Error;
  const fs::path Img = kwtest::CachedFixture(
      Cache, "photo-bench.img", Recipe,
      [&](const fs::path& Work, const fs::path& Out, std::string& Why) {
        const fs::path Script = Work / "make.sh";
        std::ofstream(Script) << kMakeScript;
        Why = "could not build the image (convert, cjpeg, exiftool and python3 are needed)";
        // The order must match $1 to $5 in the script. The originals go to the cache folder and
        // not to Work, because they are read again after the fixture is built.
        return kwtest::Shell("bash " + kwtest::Quote(Script.string()) + " " + kwtest::Quote(Out.string()) + " " +
                             std::to_string(Mib) + " " + std::to_string(Jpegs) + " " + std::to_string(Tiffs) + " " +
                             kwtest::Quote((Cache / "photo-originals").string())) == 0;
      },
      &Error);
  if (Img.empty()) {
    std::fprintf(stderr, "%s\n", Error.c_str());
    return 1;
  }
  const std::set<std::string> Sources = Originals(Cache / "photo-originals");
  kwbench::RunCommand({"cat", Img.string()});  // the page cache warm for both sides
  const TOurs Ours = CarveOnce(Img.string(), Sources);
  const double MB = double(fs::file_size(Img)) / 1e6;
  std::printf("image %s (%.0f MB)\n", Img.c_str(), MB);
  std::printf("ours:     %.3f s, %.0f MB/s, %ld files, %ld byte-exact\n", Ours.Seconds, MB / Ours.Seconds, Ours.Found,
              Ours.Exact);
  // Floor is a time in seconds. With a read of 0.5 s and carving in 1 s the ratio is 0.50; 1.00
  // would mean carving at the speed of reading.
  const double Floor = kwbench::SequentialRead(Img);
  std::printf("sequential read: %.3f s, %.0f MB/s; ratio read / ours: %.2f\n", Floor, MB / Floor, Floor / Ours.Seconds);
  if (!kwbench::HaveTool("foremost") || !kwbench::HaveTool("scalpel")) {
    std::printf("foremost and scalpel are needed for the comparison\n");
    return 1;
  }
  const fs::path Work = Cache / "photo-bench-peers";
  // Callables, so that neither tool starts before the loop below has started its clock.
  const std::vector<std::pair<const char*, std::function<std::vector<kwtest::TCarvedFile>()>>> Peers = {
      {"foremost", [&] { return kwtest::RunForemost(Img, Work / "foremost", "jpg", false); }},
      {"scalpel", [&] { return kwtest::RunScalpel(Img, Work / "scalpel", {"jpg", "tif", "tifbe"}, false); }}};
  for (const auto& [Name, Run] : Peers) {
    const auto T0 = kwbench::Clock::now();
    const std::vector<kwtest::TCarvedFile> Carved = Run();
    const double Seconds = kwbench::SecondsSince(T0);
    long Exact = 0;
    // Reading the carved files back comes after Seconds is taken, as in CarveOnce, and they are
    // held against the same set of originals.
    for (const auto& F : Carved) Exact += Sources.count(kwtest::ReadAll(F.Path));
    std::printf("%-9s %.3f s, %.0f MB/s, %zu files, %ld byte-exact; ratio %s / ours: %.2f\n", Name, Seconds,
                MB / Seconds, Carved.size(), Exact, Name, Seconds / Ours.Seconds);
  }
  fs::remove_all(Work);
  return 0;
}
