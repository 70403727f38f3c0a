// The MPEG audio checker: MP1, MP2 and MP3 files have no signature at a sector start, so the checker
// sees every sector and follows its files frame by frame across sectors.
#pragma once

#include <list>
#include <vector>

#include "engine/carving/KWRawRecovery.h"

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
    Cardinal FrameSign = 0;    // header of the first frame; 0 until one is seen
    Cardinal PendingFrame = 0;
    Integer PendingFrameBCnt = 0;
    Integer DropCounter = 0;
    Integer FirstFrameOffset = 0;
    Int64 FileSize = 0;
    bool FromID3Tag = false;
    std::vector<TRawItemRunListRecord> RunList;
  };
  using TFiles = std::list<TFile>;

  TPutSectorResult PutSector(TFile& F, Cardinal Sector, const Byte* P, Cardinal S);
  TPutSectorResult WalkFrames(TFile& F, const Byte* P, Cardinal S);
  static void AddSector(TFile& F, Cardinal Sector, Cardinal S, Int64 Size);
  [[nodiscard]] bool StartFile(TFile& F, Cardinal Sector, const Byte* P, Cardinal S);
  [[nodiscard]] bool FinishFile(TFiles::iterator It, TRawItem& Item);
  void ReleaseBufMem() { FReleaseBuffers.clear(); }

  TFiles FFiles;  // most recently successful first
  Integer FCount = 0;
  std::vector<std::vector<TRawItemRunListRecord>> FReleaseBuffers;
};

// Start-up: registers the checker (after the RAR checker). The registry frees it at its own shut-down.
void RegisterRMP3();

}  // namespace kw
