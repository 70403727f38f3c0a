// Netpbm images (PBM, PGM and PPM, plain and raw), carved by reading the header and checking every
// sample until the image is complete.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/carving/KWRawRecovery.h"

namespace kw {

// Reads one image byte by byte, as blocks arrive.
class TPMParser {
public:
  // False when the block produced an error or the image was already complete or in error; stops at the
  // byte that completes the image.
  bool ProcessData(const Byte* Data, Integer Count);

  bool Complete() const { return FState == stComplete || FState == stTrailing; }
  bool Failed() const { return FState == 8; }
  // The size the header gives a raw image; 0 until known and for plain images.
  Int64 FileSize() const { return FFileSize; }
  Int64 BytesProcessed() const { return FBytesProcessed; }

private:
  enum : Byte { stMagic = 0, stNumber = 1, stByteSample = 2, stWordHigh = 3, stWordLow = 4, stSeparator = 5,
                stComment = 6, stComplete = 7, stError = 8,
                stTrailing = 9 };  // a plain image's last sample was read; whitespace to the line's end is its own
  enum : Byte { fdWidth = 1, fdHeight = 2, fdMaxValue = 3, fdSamples = 4 };

  // Handles one byte at Offset (the stream offset of the byte); false on an error.
  bool Step(Byte B, Int64 Offset);
  bool EndNumber(Byte B, Int64 Offset);
  bool Sample(Cardinal Value);

  Int64 FFileSize = 0;
  Int64 FBytesProcessed = 0;
  Byte FFormat = 6;  // 0..5 for "P1".."P6"; 6 not known yet
  Byte FState = stMagic;
  Byte FMagicBytes = 0;
  bool FSeparatorSeen = false;
  std::string FToken;
  Byte FField = fdWidth;
  Cardinal FWidth = 0, FHeight = 0, FMaxValue = 0;
  Int64 FExpected = 0;
  Int64 FSamples = 0;
  Cardinal FWordSample = 0;
};

// PPM images; the PGM and PBM checkers differ only in their signatures and names. Each accepts any of
// the six formats once its signature matched.
class TPPMImagesChecker : public TRawFileChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }
  TPPMImagesChecker();
  ~TPPMImagesChecker() override;

  Integer GetSignaturesCount() override { return 2; }
  TRawFileSignature GetSignature(Integer Index) override;
  std::string Category() override { return CatName_Pictures; }
  std::string Description() override { return "Portable Pixel Map (PPM) images"; }
  std::string ExtList() override { return ".PPM."; }
  std::string CommonExt() override { return ".ppm"; }
  void Prepare() override;
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override;
  [[nodiscard]] bool Finalize(TRawItem& Item) override;

protected:
  TPPMImagesChecker(const char* Magic0, const char* Magic1);

private:
  bool DropFile(TRawItem& Item);
  void StartRunList(Cardinal Sector);

  Byte FMagic[2][2];
  std::unique_ptr<TPMParser> FParser;
  Int64 FLastSector = -1;
  std::vector<TRawItemRunListRecord> FRunList;
  std::vector<TRawItemRunListRecord> FReportedRunList;
};

class TPGMImagesChecker : public TPPMImagesChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }
  TPGMImagesChecker() : TPPMImagesChecker("P2", "P5") {}
  std::string Description() override { return "Portable Gray Map (PGM) images"; }
  std::string ExtList() override { return ".PGM."; }
  std::string CommonExt() override { return ".pgm"; }
};

class TPBMImagesChecker : public TPPMImagesChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }
  TPBMImagesChecker() : TPPMImagesChecker("P1", "P4") {}
  std::string Description() override { return "Portable Bitmap (PBM) images"; }
  std::string ExtList() override { return ".PBM."; }
  std::string CommonExt() override { return ".pbm"; }
};

// Start-up: registers the PPM, PGM and PBM checkers in that order.
void RegisterRPPM();

}  // namespace kw
