// Files of the later carving formats written by real tools, cached by their recipe: shared by the
// carving tests of each format and the full-scan carving test.
#pragma once

#include <string>
#include <vector>

#include "engine/carving/OleDoc.h"
#include "engine/carving/RISOMedia.h"
#include "tests/carving/CarvingTestSupport.h"

namespace kwtest {

// MPEG audio streams from lame and ffmpeg.
struct TStreamCase {
  const char* Name;
  std::string Command;
  std::string Head;      // what the file starts with, so that the case tests what it names
  std::u16string Named;  // the name its tag gives
};

inline std::string SoxTone(int Rate, int Channels, int Seconds) {
  return "sox -n -r " + std::to_string(Rate) + " -c " + std::to_string(Channels) + " in.wav synth " +
         std::to_string(Seconds) + " sine 440 sine 660 && ";
}

inline const std::vector<TStreamCase>& StreamCases() {
  static const std::vector<TStreamCase> Cases = {
      // MPEG 1 Layer III at 128 kbit/s with only a version 1 tag: long enough to be kept without an ID3
      // start.
      {"cbr-id3v1.mp3", SoxTone(44100, 2, 40) + "lame --quiet -b 128 --id3v1-only --tt Tone in.wav \"$OUT\"", "\xFF\xFB", u""},
      {"cbr-both.mp3", SoxTone(44100, 2, 12) + "lame --quiet -b 128 --tt 'Both tags' in.wav \"$OUT\"", "ID3", u"Both tags.mp3"},
      {"vbr-id3v2.mp3",
       SoxTone(44100, 2, 15) + "lame --quiet -V 2 --id3v2-only --tt 'A title' --tv TOFN=song.wav in.wav \"$OUT\"", "ID3",
       u"song.mp3"},
      // MPEG 2 and MPEG 2.5 Layer III: 72 bytes of frame per bit per sample.
      {"mpeg2-22k.mp3", SoxTone(22050, 1, 20) + "lame --quiet -b 64 --id3v2-only --tt 'Low rate' in.wav \"$OUT\"", "ID3",
       u"Low rate.mp3"},
      {"mpeg2-16k.mp3", SoxTone(16000, 1, 20) + "lame --quiet -b 32 --id3v2-only --tt Sixteen in.wav \"$OUT\"", "ID3",
       u"Sixteen.mp3"},
      {"mpeg25-8k.mp3", SoxTone(8000, 1, 30) + "lame --quiet -b 32 --id3v2-only --tt Eight in.wav \"$OUT\"", "ID3",
       u"Eight.mp3"},
      {"mpeg25-11k.mp3", SoxTone(11025, 1, 30) + "lame --quiet -b 24 --id3v2-only --tt Eleven in.wav \"$OUT\"", "ID3",
       u"Eleven.mp3"},
      {"mpeg25-12k.mp3", SoxTone(12000, 2, 30) + "lame --quiet -V 6 --id3v2-only --tt Twelve in.wav \"$OUT\"", "ID3",
       u"Twelve.mp3"},
      // Layer II without any tag.
      {"layer2.mp2",
       "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=30 -ac 2 -c:a mp2 -b:a 192k -f mp2 -y \"$OUT\"",
       "\xFF\xFD", u""},
      // A version 2.4 tag with a UTF-8 title.
      {"utf8.mp3",
       "ffmpeg -v error -f lavfi -i sine=duration=8 -c:a libmp3lame -b:a 64k -metadata 'title=\xC3\x86r\xC3\xB8sk\xC3\xB8"
       "bing \xE2\x82\xAC' -id3v2_version 4 -f mp3 -y \"$OUT\"",
       "ID3\x04", u"\u00C6r\u00F8sk\u00F8bing \u20AC.mp3"},
  };
  return Cases;
}

// MPEG audio files as users have them, from lame itself and from ffmpeg's lame encoder: mono and stereo,
// constant and variable rate, with a version 2 tag and without one (those long enough to be kept untagged).
// ffmpeg writes a stereo file's information frame (Xing or Info) as stereo and its audio frames as joint stereo.
inline const std::vector<TStreamCase>& EncoderCases() {
  const std::string Ffmpeg = "ffmpeg -v error -i in.wav -c:a libmp3lame ";
  static const std::vector<TStreamCase> Cases = {
      {"lame-mono-cbr.mp3", SoxTone(44100, 1, 40) + "lame --quiet -b 128 -m m in.wav \"$OUT\"", "\xFF\xFB", u""},
      {"lame-stereo-cbr.mp3", SoxTone(44100, 2, 40) + "lame --quiet -b 128 in.wav \"$OUT\"", "\xFF\xFB", u""},
      {"lame-stereo-vbr-id3.mp3", SoxTone(44100, 2, 20) + "lame --quiet -V 2 --id3v2-only --tt 'Lame VBR' in.wav \"$OUT\"",
       "ID3", u"Lame VBR.mp3"},
      {"ffmpeg-mono-vbr.mp3", SoxTone(44100, 1, 150) + Ffmpeg + "-q:a 2 -id3v2_version 0 -f mp3 -y \"$OUT\"", "\xFF\xFB",
       u""},
      {"ffmpeg-stereo-cbr.mp3", SoxTone(44100, 2, 40) + Ffmpeg + "-b:a 128k -id3v2_version 0 -f mp3 -y \"$OUT\"",
       "\xFF\xFB", u""},
      {"ffmpeg-stereo-cbr-id3.mp3",
       SoxTone(44100, 2, 20) + Ffmpeg + "-b:a 128k -metadata title=Stereo -f mp3 -y \"$OUT\"", "ID3", u"Stereo.mp3"},
      {"ffmpeg-stereo-vbr.mp3", SoxTone(44100, 2, 80) + Ffmpeg + "-q:a 2 -id3v2_version 0 -f mp3 -y \"$OUT\"",
       "\xFF\xFB", u""},
      {"ffmpeg-stereo-vbr-id3.mp3",
       SoxTone(44100, 2, 20) + Ffmpeg + "-q:a 2 -metadata title=Variable -f mp3 -y \"$OUT\"", "ID3", u"Variable.mp3"},
      {"ffmpeg-mpeg2-stereo-id3.mp3",
       SoxTone(22050, 2, 20) + Ffmpeg + "-b:a 64k -metadata title=Low -f mp3 -y \"$OUT\"", "ID3", u"Low.mp3"},
  };
  return Cases;
}

// Compound documents from LibreOffice and wixl, with the sub type their root entry gives.
struct TDocCase {
  const char* Name;
  const char* Tool;
  std::string Command;
  kw::Integer SubType;
};

inline const std::vector<TDocCase>& DocCases() {
  const std::string Office = "soffice -env:UserInstallation=file://$PWD/lo --headless --convert-to ";
  const std::string Text = "printf 'Carved words\\n' > t.txt && ";
  const std::string Table = "printf 'a,b\\n1,2\\n' > t.csv && ";
  const std::string Slides =
      "printf '%s' '<?xml version=\"1.0\"?><office:document "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" office:version=\"1.2\" "
      "office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:body><office:presentation>"
      "<draw:page draw:name=\"p1\"/></office:presentation></office:body></office:document>' > s.fodp && ";
  const std::string Installer =
      "printf '%s' '<?xml version=\"1.0\"?><Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\"><Product Id=\"*\" "
      "Name=\"Carved\" Language=\"1033\" Version=\"1.0.0\" Manufacturer=\"Nobody\" "
      "UpgradeCode=\"12345678-1234-1234-1234-123456789012\"><Package InstallerVersion=\"200\" Compressed=\"yes\"/>"
      "<Media Id=\"1\" Cabinet=\"a.cab\" EmbedCab=\"yes\"/><Directory Id=\"TARGETDIR\" Name=\"SourceDir\">"
      "<Directory Id=\"ProgramFilesFolder\"><Directory Id=\"D\" Name=\"Carved\"><Component Id=\"C\" "
      "Guid=\"12345678-1234-1234-1234-123456789013\"><File Id=\"F\" Source=\"t.txt\"/></Component></Directory>"
      "</Directory></Directory><Feature Id=\"Main\" Level=\"1\"><ComponentRef Id=\"C\"/></Feature></Product></Wix>' "
      "> p.wxs && ";
  static const std::vector<TDocCase> Cases = {
      {"words.doc", "soffice", Text + Office + "'doc:MS Word 97' t.txt >log 2>&1 && mv t.doc \"$OUT\"", kw::odftMSWord_Doc},
      {"words.dot", "soffice", Text + Office + "'dot:MS Word 97 Vorlage' t.txt >log 2>&1 && mv t.dot \"$OUT\"",
       kw::odftMSWord_Dot},
      {"table.xls", "soffice", Table + Office + "'xls:MS Excel 97' t.csv >log 2>&1 && mv t.xls \"$OUT\"", kw::odftMSExcel_Xls},
      // LibreOffice writes the interface header, not the template record, right after the first BOF.
      {"table.xlt", "soffice", Table + Office + "'xlt:MS Excel 97 Vorlage/Template' t.csv >log 2>&1 && mv t.xlt \"$OUT\"",
       kw::odftMSExcel_Xls},
      {"slides.ppt", "soffice", Slides + Office + "ppt s.fodp >log 2>&1 && mv s.ppt \"$OUT\"", kw::odftMSPowerPoint_Ppt},
      {"setup.msi", "wixl", Text + Installer + "wixl -o \"$OUT\" p.wxs", kw::odftInstallShield_Msi},
  };
  return Cases;
}

// ISO media, JPEG 2000 and Netpbm files from ffmpeg, OpenJPEG, netpbm and ImageMagick.
struct TMediaToolFile {
  const char* Name;
  std::vector<const char*> Tools;
  std::string Command;
  std::string Head;         // what the file must start with, so that the case tests what it names
  const char* Description;  // the checker that carves it; empty: none does
  kw::Integer SubType;          // ISO media files: the sub type, -1 for none
  std::u16string FileName;  // ISO media files: the name from the tags
};

inline const std::vector<TMediaToolFile>& MediaToolFiles() {
  const std::string TestVideo = "ffmpeg -v error -f lavfi -i testsrc=duration=1:size=64x48:rate=5 ";
  const std::string Tone = "ffmpeg -v error -f lavfi -i sine=duration=1 -c:a aac ";
  const std::string Mobile = TestVideo + "-f lavfi -i sine=duration=1:sample_rate=8000 -c:v h263 -s 176x144 -c:a aac -ar 8000 -ac 1 ";
  const std::string Gradient = "convert -size 40x30 gradient:red-blue -depth 8 ";
  const auto Box = [](const char* Type) { return std::string(Type, 4); };
  static const std::vector<TMediaToolFile> Files = {
      {"tagged.mp4", {"ffmpeg"},
       TestVideo + "-metadata artist='The Artist' -metadata title='Song Title' -metadata album=Album -y \"$OUT\"",
       Box("\0\0\0\x20") + "ftypisom", "ISO Media Files", kw::ftypMP4, u"The Artist - Song Title.mp4"},
      // The movie box before the media data.
      {"faststart.mp4", {"ffmpeg"},
       TestVideo + "-movflags faststart -metadata album=Holiday -metadata title=Beach -y \"$OUT\"",
       Box("\0\0\0\x20") + "ftypisom", "ISO Media Files", kw::ftypMP4, u"Holiday - Beach.mp4"},
      {"movie.mov", {"ffmpeg"}, TestVideo + "-c:v mpeg4 -y \"$OUT\"", Box("\0\0\0\x14") + "ftypqt  ", "ISO Media Files",
       kw::ftypQT, u""},
      {"clip.3gp", {"ffmpeg"}, Mobile + "-y \"$OUT\"", Box("\0\0\0\x1c") + "ftyp3gp4", "ISO Media Files", kw::ftyp3GPP, u""},
      {"clip.3g2", {"ffmpeg"}, Mobile + "-y \"$OUT\"", Box("\0\0\0\x1c") + "ftyp3g2a", "ISO Media Files", kw::ftyp3GPP2, u""},
      {"song.m4a", {"ffmpeg"}, Tone + "-metadata artist='Ärtist' -metadata title='Tïtle: Ünïcode' -y \"$OUT\"",
       Box("\0\0\0\x1c") + "ftypM4A ", "ISO Media Files", kw::ftypM4A, u"Ärtist - Tïtle_ Ünïcode.m4a"},
      // An audio book by its media kind, named by its album alone.
      {"story.m4b", {"ffmpeg"}, Tone + "-metadata album=Story -metadata media_type=2 -f ipod -y \"$OUT\"",
       Box("\0\0\0\x1c") + "ftypM4A ", "ISO Media Files", kw::ftypM4B, u"Story.m4b"},
      {"picture.jp2", {"convert", "opj_compress"}, Gradient + "in.ppm && opj_compress -i in.ppm -o \"$OUT\".jp2 -n 3 "
       "> log && mv \"$OUT\".jp2 \"$OUT\"", Box("\0\0\0\x0c") + "jP  ", "ISO Media Files", kw::ftypJPEG2000, u""},
      {"picture.j2k", {"convert", "opj_compress"}, Gradient + "in.ppm && opj_compress -i in.ppm -o \"$OUT\".j2k -n 3 "
       "> log && mv \"$OUT\".j2k \"$OUT\"", "\xFF\x4F\xFF\x51", "JPEG 2000 Images (J2K)", -1, u""},
      // Many tile-parts, each with its own header.
      {"tiles.j2k", {"convert", "opj_compress"}, "convert -size 300x200 gradient:red-blue -depth 8 in.ppm && "
       "opj_compress -i in.ppm -o \"$OUT\".j2k -t 64,64 -n 3 -SOP -EPH > log && mv \"$OUT\".j2k \"$OUT\"",
       "\xFF\x4F\xFF\x51", "JPEG 2000 Images (J2K)", -1, u""},
      // Netpbm: plain and raw, 8 and 16 bits, from netpbm and from ImageMagick.
      {"plain.pbm", {"pbmmake"}, "pbmmake -g 37 11 -plain > \"$OUT\"", "P1\n", "Portable Bitmap (PBM) images", -1, u""},
      {"spaced.pbm", {"convert"}, "convert -size 20x10 pattern:checkerboard -compress none \"PBM:$OUT\"", "P1\n",
       "Portable Bitmap (PBM) images", -1, u""},
      {"raw.pbm", {"pbmmake"}, "pbmmake -g 37 11 > \"$OUT\"", "P4\n", "Portable Bitmap (PBM) images", -1, u""},
      {"plain.pgm", {"pgmramp", "pnmtoplainpnm"}, "pgmramp -lr 40 30 | pnmtoplainpnm > \"$OUT\"", "P2\n",
       "Portable Gray Map (PGM) images", -1, u""},
      {"raw.pgm", {"pgmramp"}, "pgmramp -lr 40 30 > \"$OUT\"", "P5\n", "Portable Gray Map (PGM) images", -1, u""},
      {"deep.pgm", {"pgmramp"}, "pgmramp -lr -maxval 65535 40 30 > \"$OUT\"", "P5\n40 30\n65535\n",
       "Portable Gray Map (PGM) images", -1, u""},
      {"plain.ppm", {"convert"}, Gradient + "-compress none \"PPM:$OUT\"", "P3\n", "Portable Pixel Map (PPM) images", -1, u""},
      {"raw.ppm", {"ppmmake"}, "ppmmake red 40 30 > \"$OUT\"", "P6\n", "Portable Pixel Map (PPM) images", -1, u""},
      {"deep.ppm", {"convert"}, "convert -size 40x30 gradient:red-blue \"PPM:$OUT\"", "P6\n40 30\n65535\n",
       "Portable Pixel Map (PPM) images", -1, u""},
      // The arbitrary map is no format of these checkers.
      {"map.pam", {"pgmramp", "pamtopam"}, "pgmramp -lr 40 30 | pamtopam > \"$OUT\"", "P7\n", "", -1, u""},
  };
  return Files;
}

// Files whose format states where they end, written by real tools: PNG and GIF streams, ZIP archives of several
// makings (a comment, ZIP64 records, sizes behind the data, office documents), PDF documents with more
// than one %%EOF line, a PostScript document, Photoshop images of several modes, RTF documents, and gzip and
// bzip2 files.
struct TEndedFile {
  const char* Name;
  std::vector<const char*> Tools;
  std::string Command;      // writes "$OUT"
  std::string Head;         // what the file must start with
  const char* Description;  // the checker that carves it
  // Sizes near the start state the end: a copy cut behind them is carved to the whole size all the same.
  bool Stated = false;
};

inline const std::vector<TEndedFile>& EndedFiles() {
  // A Python script given as a here-document, run with "$OUT" and the rest of its command line.
  const auto Python = [](const std::string& Script, const std::string& Run = "python3 m.py \"$OUT\"") {
    return "cat > m.py <<'PY' && " + Run + "\n" + Script + "PY\n";
  };
  const std::string Chunk =
      "import random, struct, sys, zlib\n"
      "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n";
  const std::string Zip = "import sys, zipfile\n";
  const std::string Lines = "''.join('line %d of the text\\n' % i for i in range(4000))";
  const std::string Ghostscript = "printf '%%!PS\\n/Helvetica findfont 12 scalefont setfont 72 72 moveto (Carved) show "
                                  "showpage 72 72 moveto (Again) show showpage\\n' > in.ps && gs -q -dBATCH -dNOPAUSE "
                                  "-dSAFER ";
  const std::string Psd = std::string("8BPS\0\1", 6);
  const char* const Photoshop = "Adobe Photoshop Images";
  // 200,000 random bytes in noise.bin, then Then.
  const auto Noise = [&](const std::string& Then) {
    return Python("import random, sys\nr = random.Random(7)\n"
                  "open('noise.bin', 'wb').write(bytes(r.getrandbits(8) for _ in range(200000)))\n",
                  "python3 m.py && " + Then);
  };
  static const std::vector<TEndedFile> Files = {
      // Larger than the look-ahead, so that its chunks are read from the device.
      {"plasma.png", {"convert"}, "convert -size 260x200 -seed 9 plasma:fractal \"PNG:$OUT\"", "\x89PNG", "PNG images"},
      // Small IDAT chunks after a text chunk, as zlib and the chunk layout make them.
      {"chunks.png", {"python3"},
       Python(Chunk + "r = random.Random(5)\nw, h = 120, 90\n"
                      "raw = b''.join(b'\\0' + bytes(r.getrandbits(8) for _ in range(w * 3)) for _ in range(h))\n"
                      "data = zlib.compress(raw, 9)\n"
                      "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))\n"
                      "png += chunk(b'tEXt', b'Comment\\0carved')\n"
                      "png += b''.join(chunk(b'IDAT', data[i:i + 1000]) for i in range(0, len(data), 1000))\n"
                      "open(sys.argv[1], 'wb').write(png + chunk(b'IEND', b''))\n"),
       "\x89PNG", "PNG images"},
      // Frames with their own colour tables behind the looping and delay extensions.
      {"frames.gif", {"convert"},
       "convert -delay 20 -size 90x60 gradient:red-blue plasma:fractal -seed 4 -loop 0 \"GIF:$OUT\"", "GIF89a",
       "GIF images"},
      {"comment.zip", {"python3"},
       Python(Zip + "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                    "    z.writestr('notes.txt', " + Lines + ")\n"
                    "    z.writestr('b/data.bin', bytes(range(256)) * 40, compress_type=zipfile.ZIP_STORED)\n"
                    "    z.comment = b'a comment behind the end record'\n"),
       "PK\x03\x04", "ZIP Archives"},
      // ZIP64 sizes in the local header and ZIP64 end records (the file-count limit lowered so that a small
      // archive gets them).
      {"zip64.zip", {"python3"},
       Python(Zip + "zipfile.ZIP_FILECOUNT_LIMIT = 0\n"
                    "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                    "    with z.open('big.txt', 'w', force_zip64=True) as f: f.write(" + Lines + ".encode())\n"
                    "    z.writestr('small.txt', 'small')\n"),
       "PK\x03\x04", "ZIP Archives"},
      // Written to a pipe: every entry's sizes follow its data.
      {"streamed.zip", {"python3"},
       Python(Zip + "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                    "    z.writestr('a.txt', " + Lines + ")\n    z.writestr('b.txt', 'second')\n",
              "python3 m.py | cat > \"$OUT\""),
       "PK\x03\x04", "ZIP Archives"},
      {"words.docx", {"python3"},
       Python(Zip + "parts = {\n"
                    " '[Content_Types].xml': '<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/"
                    "package/2006/content-types\"><Default Extension=\"rels\" ContentType=\"application/"
                    "vnd.openxmlformats-package.relationships+xml\"/><Override PartName=\"/word/document.xml\" "
                    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
                    "</Types>',\n"
                    " '_rels/.rels': '<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/"
                    "package/2006/relationships\"><Relationship Id=\"r1\" Type=\"http://schemas.openxmlformats.org/"
                    "officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>',\n"
                    " 'word/document.xml': '<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                    "wordprocessingml/2006/main\"><w:body>' + ''.join('<w:p><w:r><w:t>Carved paragraph %d</w:t></w:r>"
                    "</w:p>' % i for i in range(500)) + '</w:body></w:document>'}\n"
                    "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                    "    for name, text in parts.items(): z.writestr(name, text)\n"),
       "PK\x03\x04", "ZIP Archives"},
      // The stored mimetype first, as OpenDocument wants it.
      {"text.odt", {"python3"},
       Python(Zip + "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                    "    z.writestr('mimetype', 'application/vnd.oasis.opendocument.text', compress_type=zipfile.ZIP_STORED)\n"
                    "    z.writestr('content.xml', '<?xml version=\"1.0\"?><office:document-content xmlns:office=\""
                    "urn:oasis:names:tc:opendocument:xmlns:office:1.0\" xmlns:text=\"urn:oasis:names:tc:opendocument:"
                    "xmlns:text:1.0\"><office:body><office:text>' + ''.join('<text:p>Carved line %d</text:p>' % i "
                    "for i in range(500)) + '</office:text></office:body></office:document-content>')\n"
                    "    z.writestr('META-INF/manifest.xml', '<?xml version=\"1.0\"?><manifest:manifest xmlns:manifest=\""
                    "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\"><manifest:file-entry manifest:full-path=\"/\" "
                    "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/></manifest:manifest>')\n"),
       "PK\x03\x04", "ZIP Archives"},
      // Ghostscript's document with an incremental update appended: a second body, cross-reference section,
      // trailer and %%EOF.
      {"update.pdf", {"gs", "python3"},
       Ghostscript + "-sDEVICE=pdfwrite -dCompatibilityLevel=1.4 -sOutputFile=base.pdf in.ps && " +
           Python("import re, sys\npdf = open('base.pdf', 'rb').read()\n"
                  "prev = int(re.findall(rb'startxref\\s+(\\d+)', pdf)[-1])\n"
                  "size = int(re.findall(rb'/Size\\s+(\\d+)', pdf)[-1])\n"
                  "root = re.findall(rb'/Root\\s+(\\d+\\s+\\d+\\s+R)', pdf)[-1]\n"
                  "at = len(pdf)\nbody = b'%d 0 obj\\n<< /Title (Carved update) >>\\nendobj\\n' % size\n"
                  "tail = b'xref\\n%d 1\\n%010d 00000 n \\ntrailer\\n<< /Size %d /Root %s /Info %d 0 R /Prev %d >>\\n' % "
                  "(size, at, size + 1, root, size, prev)\n"
                  "tail += b'startxref\\n%d\\n%%%%EOF\\n' % (at + len(body))\n"
                  "open(sys.argv[1], 'wb').write(pdf + body + tail)\n"),
       "%PDF-1.4", "Adobe Acrobat Documents"},
      // Linearised: a first-page section with its own %%EOF near the start.
      {"linear.pdf", {"gs"}, Ghostscript + "-sDEVICE=pdfwrite -dFastWebView=true -sOutputFile=\"$OUT\" in.ps > /dev/null", "%PDF-1.",
       "Adobe Acrobat Documents"},
      // PostScript ends at its %%EOF line too; Ghostscript writes one for an embedded resource as well.
      {"pages.ps", {"gs"}, Ghostscript + "-sDEVICE=ps2write -sOutputFile=\"$OUT\" in.ps",
       "%!PS-Adobe-3.0", "Adobe PostScript Documents"},
      // Photoshop images: raw and RLE-compressed image data, ImageMagick's layer section in each.
      // Larger than the look-ahead: the image data's compression is read from the device.
      {"raw.psd", {"convert"}, "convert -size 200x150 -seed 3 plasma:fractal -depth 8 -compress None \"PSD:$OUT\"", Psd,
       Photoshop, true},
      {"layers.psd", {"convert"},
       "convert -size 120x90 gradient:red-blue -seed 2 plasma:fractal -depth 8 -compress RLE \"PSD:$OUT\"", Psd, Photoshop,
       true},
      {"grey16.psd", {"convert"},
       "convert -size 90x60 gradient:white-black -colorspace Gray -depth 16 -compress RLE \"PSD:$OUT\"", Psd, Photoshop,
       true},
      // One bit a pixel, rows of an odd width rounded up to whole bytes.
      {"bitmap.psd", {"convert"},
       "convert -size 93x61 pattern:checkerboard -type bilevel -depth 1 -compress None \"PSD:$OUT\"", Psd, Photoshop, true},
      // A colour table in the colour mode section.
      {"indexed.psd", {"convert"},
       "convert -size 80x50 -seed 3 plasma:fractal -colors 16 -type Palette -depth 8 -compress None \"PSD:$OUT\"", Psd,
       Photoshop, true},
      {"cmyk.psd", {"convert"},
       "convert -size 80x50 gradient:red-blue -colorspace CMYK -alpha set -channel A -evaluate set 50% +channel "
       "-depth 8 -compress RLE \"PSD:$OUT\"",
       Psd, Photoshop, true},
      // Nested groups, escaped braces and backslashes, and \bin runs whose bytes hold braces, backslashes and
      // zeros; a line end behind the closing brace.
      {"bin.rtf", {"python3"},
       Python("import random, sys\nr = random.Random(3)\n"
              "def run(n): return b'{\\\\*\\\\blipuid x}{\\\\bin%d ' % n + bytes(r.choice(b'{}\\\\\\0ab') for _ in range(n)) + b'}'\n"
              "head = b'{\\\\rtf1\\\\ansi\\\\deff0{\\\\fonttbl{\\\\f0\\\\froman Times;}{\\\\f1 Courier;}}"
              "{\\\\colortbl;\\\\red255\\\\green0\\\\blue0;}\\\\binfsxn1\\r\\n'\n"
              "body = b''.join(b'{\\\\pard\\\\f%d Line %d with \\\\{braces\\\\} and a back\\\\\\\\slash\\\\par}\\r\\n'"
              " % (i % 2, i) + (run(i * 7 % 300) if i % 50 == 0 else b'') for i in range(1500))\n"
              "open(sys.argv[1], 'wb').write(head + body + b'{\\\\pict\\\\bin5 }}}{{}' + b'}\\r\\n')\n"),
       "{\\rtf1\\ansi", "RTF Documents"},
      // LibreOffice's document with a picture stored as hexadecimal text, no line end behind the closing brace.
      {"writer.rtf", {"soffice", "convert"},
       "convert -size 100x75 -seed 7 plasma:fractal p.png && " +
           Python("import base64, sys\npng = base64.b64encode(open('p.png', 'rb').read()).decode()\n"
                  "ns = ' '.join('xmlns:%s=\"urn:oasis:names:tc:opendocument:xmlns:%s\"' % p for p in (('office', "
                  "'office:1.0'), ('text', 'text:1.0'), ('draw', 'drawing:1.0'), ('svg', 'svg-compatible:1.0')))\n"
                  "open('w.fodt', 'w').write('<?xml version=\"1.0\"?><office:document ' + ns + ' office:version=\"1.2\" "
                  "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:body><office:text><text:p>Carved "
                  "{words}<draw:frame draw:name=\"p\" svg:width=\"4cm\" svg:height=\"3cm\" text:anchor-type=\"as-char\">"
                  "<draw:image><office:binary-data>' + png + '</office:binary-data></draw:image></draw:frame></text:p>' + "
                  "''.join('<text:p>Line %d of the {text} and a back\\\\slash</text:p>' % i for i in range(300)) + "
                  "'</office:text></office:body></office:document>')\n",
                  "python3 m.py && soffice -env:UserInstallation=file://$PWD/lo --headless --convert-to rtf w.fodt >log "
                  "2>&1 && mv w.rtf \"$OUT\""),
       "{\\rtf1\\ansi", "RTF Documents"},
      // gzip and bzip2 streams end where their decompressors say. Small ones, text and noise past the
      // look-ahead (noise makes stored deflate blocks), bzip2 blocks of several sizes, and files of several
      // members or streams one after the other, as cat and parallel compressors make them.
      {"tiny.gz", {"gzip"}, "printf 'a short line of text\\n' | gzip -n > \"$OUT\"", std::string("\x1F\x8B\x08\0", 4),
       "GZIP Archives"},
      {"named.gz", {"gzip"}, "seq 1 60000 | sed 's/$/ carved/' > words.txt && gzip -9 -c words.txt > \"$OUT\"",
       "\x1F\x8B\x08\x08", "GZIP Archives"},
      {"noise.gz", {"gzip", "python3"}, Noise("gzip -1 -n -c < noise.bin > \"$OUT\""), "\x1F\x8B\x08", "GZIP Archives"},
      {"members.gz", {"gzip"},
       "printf 'first member\\n' | gzip -n > a.gz && seq 1 30000 | gzip -n > b.gz && cat a.gz b.gz a.gz > \"$OUT\"",
       "\x1F\x8B\x08", "GZIP Archives"},
      {"tiny.bz2", {"bzip2"}, "printf 'a short line\\n' | bzip2 > \"$OUT\"", "BZh9", "BZIP2 Archives"},
      {"blocks.bz2", {"bzip2"}, "seq 1 200000 | bzip2 -1 > \"$OUT\"", "BZh1", "BZIP2 Archives"},
      {"noise.bz2", {"bzip2", "python3"}, Noise("bzip2 -1 -c < noise.bin > \"$OUT\""), "BZh1", "BZIP2 Archives"},
      {"streams.bz2", {"bzip2"},
       "printf 'first stream\\n' | bzip2 > a.bz2 && seq 1 20000 | bzip2 -5 > b.bz2 && cat a.bz2 b.bz2 a.bz2 > \"$OUT\"",
       "BZh9", "BZIP2 Archives"},
  };
  return Files;
}

}  // namespace kwtest
