// The MPEG audio checker: MP1, MP2 and MP3 files have no signature at a sector start, so the checker
// sees every sector and follows its files frame by frame across sectors.
#pragma once

#include <list>
#include <span>
#include <vector>

#include "engine/carving/KWRawRecovery.h"
#include "platform/KWVectorLevel.h"

namespace kw {

inline constexpr Integer MAX_FILES_COUNT_TO_PARSE = 1;
inline constexpr Integer MAX_FILE_DROP_COUNT = 10000;
inline constexpr Int64 MIN_FILE_SIZE = 500000;
inline constexpr Integer ID3_HDR_SIZE = 10;
// What two frames of one stream share: all but protection, bitrate, padding, private bit, mode extension
// and the copyright and original bits (encoders write the first, informative frame with other values).
inline constexpr Cardinal MP3_StaticSignatureMask = 0xC30CFEFF;

enum TPutSectorResult : Byte { psrOk, psrEOF, psrNo };
enum TBitRateKind : Byte { btkMPEG1_Layer1, btkMPEG1_Layer2, btkMPEG1_Layer3, btkMPEG2_Layer1, btkMPEG2_Layer23 };

namespace mpegaudio {
// H: the four header bytes read little-endian.
bool IsFrameHeader(Cardinal H);
// Bytes of the frame that H starts; 0 when H is no frame header.
Cardinal FrameLength(Cardinal H);
// Whether the Layer III frame of header H is an encoder's information frame (Xing, Info or VBRI), whose
// Readable bytes after the header lie at Body: it holds no samples, and encoders may give it another channel
// mode than the audio frames that follow.
bool IsInformationFrame(Cardinal H, const Byte* Body, size_t Readable);
// The searches of each vector level built, the plain ones first; those built for the widest level not above Level;
// those chosen for this processor. Search: whether a sector of S bytes starts an ID3 tag, holds a frame header in
// its first S - 3 bytes or a closing tag's first two letters ("TA") in its first S - 2 (only then may the checker
// start a file there, or a file it follows find a frame or its end there). Mark: Search over a run of sectors, the
// checker's triage. First: the first place of the sector that holds a frame header whole, -1 for none.
struct TSyncSearchLevel {
  TVectorLevel Level;
  bool (*Search)(const Byte* P, Cardinal S);
  TCheckerSectorTriage Mark;
  Integer (*First)(const Byte* P, Cardinal S);
};
std::span<const TSyncSearchLevel> SyncSearchesBuilt();
const TSyncSearchLevel& SyncSearchFor(TVectorLevel Level);
const TSyncSearchLevel& ChosenSyncSearch();
}  // namespace mpegaudio

class TMP3Checker : public TRawFileChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }

  Integer GetSignaturesCount() override { return 2; }
  TRawFileSignature GetSignature(Integer Index) override;
  std::string Category() override { return CatName_MediaFiles; }
  std::string Description() override { return "MP3 Audio"; }
  std::string ExtList() override { return ".MP3.WAV.MP1.MP2."; }
  std::string CommonExt() override { return ".mp3"; }
  bool WantAllSectors() override { return true; }
  TCheckerSectorTriage SectorTriage() override { return mpegaudio::ChosenSyncSearch().Mark; }
  Cardinal FollowSectors(Cardinal Sector, const Byte* Data, Cardinal Count, size_t Readable, Cardinal BytesPerSector,
                         TCheckerOutData& Out) override;
  bool CanTryToExtractFileName() override { return true; }
  // The name from the ID3 tag's original file name or title.
  std::u16string ExtractFileName(TStream64& Stream) override;
  void Prepare() override {}
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override;
  [[nodiscard]] bool Finalize(TRawItem& Item) override;

  // Files in progress.
  Integer Count() const { return FCount; }

private:
  struct TFile {
    Cardinal FrameOffset = 0;  // next frame header, from the start of the next sector to examine
    Cardinal SectorsToFrame = 0;
    Cardinal FrameSign = 0;    // header of the first audio frame; 0 until one is seen
    bool InformationFrame = false;  // the first frame was an encoder's information frame
    Cardinal PendingFrame = 0;
    Integer PendingFrameBCnt = 0;
    Integer DropCounter = 0;
    Integer FirstFrameOffset = 0;
    Int64 FileSize = 0;
    bool FromID3Tag = false;
    std::vector<TRawItemRunListRecord> RunList;
  };
  using TFiles = std::list<TFile>;

  // R: the bytes readable from P on, the sector's S and what lies behind it.
  TPutSectorResult PutSector(TFile& F, Cardinal Sector, const Byte* P, Cardinal S, size_t R);
  TPutSectorResult WalkFrames(TFile& F, const Byte* P, Cardinal S, size_t R);
  static bool SameFile(TFile& F, Cardinal H, const Byte* Body, size_t Readable);
  static void AddSector(TFile& F, Cardinal Sector, Cardinal S, Int64 Size);
  [[nodiscard]] bool StartFile(TFile& F, Cardinal Sector, const Byte* P, Cardinal S, size_t R);
  // The files followed, taken through one sector that starts no ID3 tag; true when the sector is theirs.
  bool FollowFiles(Cardinal Sector, const Byte* P, Cardinal S, size_t R, TCheckerOutData& OutData);
  [[nodiscard]] bool FinishFile(TFiles::iterator It, TRawItem& Item);
  void ReleaseBufMem() { FReleaseBuffers.clear(); }

  TFiles FFiles;  // most recently successful first
  // Files dropped, kept with their run lists' storage for the next ones: random data starts a file in one sector of
  // some twenty, and a list node and a run list allocated for each added up. A new file is the first of them.
  TFiles FSpare;
  // The first spare file, made afresh but for its run list's storage.
  TFile& NewFile();
  Integer (*FFirstHeader)(const Byte*, Cardinal) = mpegaudio::ChosenSyncSearch().First;
  Integer FCount = 0;
  std::vector<std::vector<TRawItemRunListRecord>> FReleaseBuffers;
};

// Start-up: registers the checker (after the RAR checker). The registry frees it at its own shut-down.
void RegisterRMP3();

}  // namespace kw
