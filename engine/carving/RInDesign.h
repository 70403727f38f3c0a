// Adobe InDesign documents, libraries and books: a database of 4096-byte pages, each ending with a
// checksum, after a master page that states the page count, optionally followed by an object stream.
#pragma once

#include <memory>

#include "engine/carving/KWRawRecovery.h"

namespace kw {

inline constexpr Cardinal IN_DESIGN_FILE_BLOCK_SIZE = 4096;

struct TInDesignCluster {
  Byte Data[4092];
  Word CheckSum1;  // sum of the data bytes modulo 65521
  Word CheckSum2;
};
static_assert(sizeof(TInDesignCluster) == IN_DESIGN_FILE_BLOCK_SIZE);

// The 16 bytes that open an object stream.
extern const Byte InDesignObjectStreamGUID[16];

// A page whose data bytes add up, modulo 65521, to its first checksum.
bool IsInDesignClusterValid(const Byte* Cluster);

class TAdobeInDesignDocument : public TRawFileChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }

  Integer GetSignaturesCount() override { return 1; }
  TRawFileSignature GetSignature(Integer Index) override;
  std::string Category() override { return CatName_Documents; }
  std::string Description() override { return "Adobe InDesign Document"; }
  std::string ExtList() override { return ".INDD.INDT."; }
  std::string CommonExt() override { return ".indd"; }
  void Prepare() override;
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override;
  [[nodiscard]] bool Finalize(TRawItem& Item) override;

protected:
  // The eight bytes of the master page that name the kind.
  virtual const char* KindSignature() const { return "DOCUMENT"; }

private:
  void StartAtMasterPage(const TCheckerInData& InData, TCheckerOutData& OutData);
  void WalkPages(const TCheckerInData& InData, TCheckerOutData& OutData);
  void DropFile(TRawItem& Item);
  Cardinal SkipAfterPage() const;
  Cardinal PageOrSector() const;

  bool FParsingFile = false;
  std::unique_ptr<TInDesignCluster> FBuffer;
  Integer FBytesInBuffer = 0;
  Cardinal FSkipSectors = 0;
  Cardinal FCurFileStartSector = 0;
  Cardinal FCurFileBodySizeTotal = 0;
  Cardinal FCurFileBodySize = 0;
  Cardinal FCurFileTailSize = 0;
  Cardinal FBytesPerSector = 512;
  TRawItemRunListRecord FTempRL{};
  Byte FSignature[24]{};
};

class TAdobeInDesignLibrary : public TAdobeInDesignDocument {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }
  std::string Description() override { return "Adobe InDesign Library"; }
  std::string ExtList() override { return ".INDL."; }
  std::string CommonExt() override { return ".indl"; }

protected:
  const char* KindSignature() const override { return "LIBRARY4"; }
};

class TAdobeInDesignBook : public TAdobeInDesignDocument {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }
  std::string Description() override { return "Adobe InDesign Book"; }
  std::string ExtList() override { return ".INDB."; }
  std::string CommonExt() override { return ".indb"; }

protected:
  const char* KindSignature() const override { return "BOOKBOOK"; }
};

// Start-up: registers the document, library and book checkers in that order.
void RegisterRInDesign();

}  // namespace kw
