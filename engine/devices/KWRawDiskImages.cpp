#include "engine/devices/KWRawDiskImages.h"

#include <filesystem>

#include "engine/devices/KWMediumReads.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

namespace {
constexpr size_t RAW_READ_BLOCK = size_t(1) << 20;
std::string RawPrefix() { return std::string(VirtualDiskImagesPrefix) + TRawDiskImageReader::ReaderClassId() + "\\"; }
}  // namespace

const TDiskImageReaderClass TRawDiskImageReader::Class = {
    "TRawDiskImageReader", &TRawDiskImageReader::ReaderClassId, &TRawDiskImageReader::ReadFilesList,
    [](const std::vector<std::string>& Files, bool Ignore) -> std::unique_ptr<TAbstractDiskImageReader> {
      return std::make_unique<TRawDiskImageReader>(Files, Ignore);
    }};

std::string TRawDiskImageReader::DeviceNameFor(const std::string& Path) { return RawPrefix() + Path; }

bool TRawDiskImageReader::ReadFilesList(const std::string& FileName, std::vector<std::string>& Files,
                                        std::string& Reason) {
  Files.clear();
  const std::string prefix = RawPrefix();
  if (FileName.compare(0, prefix.size(), prefix) != 0) {
    Reason = "Not a raw disk image name";
    return false;
  }
  Files.push_back(FileName.substr(prefix.size()));
  return true;
}

TRawDiskImageReader::TRawDiskImageReader(const std::vector<std::string>& Files, bool) {
  if (Files.empty()) throw EDiskImageOpenError("No files to open.");
  // A dump is a regular file or a block device; anything else at the path is refused without blocking.
  std::string err;
  if (!FFile.Open(Files[0], err)) throw EDiskImageOpenError("Cannot open file " + Files[0] + ": " + err);
  const uint64_t size = FFile.SizeInBytes();
  FDiskFriendlyName = std::filesystem::path(Files[0]).filename().string();
  FDiskHeads = 16;
  FDiskSectorsPerTrack = 61;
  FDiskBytesPerSector = 512;
  FDiskSectorsCount = static_cast<Int64>(size / 512);
  FSectorsCount = size / 512;
  FStartSector = 0;
  const std::string key = Files[0] + std::to_string(size);
  const Cardinal crc = CRC32(key.data(), static_cast<Integer>(key.size()));
  FDiskImageGUID = TGUID{};
  FDiskImageGUID.D1 = crc;
}

bool TRawDiskImageReader::ReadSectors(void* Buffer, TSector Sector, Cardinal Count) {
  // Compared in sectors: the byte offset of a sector number from outside could pass 64 bits.
  if (Sector > FFile.SizeInBytes() / 512) {
    SetError("Cannot find sector", Sector);
    return false;
  }
  const uint64_t offset = Sector * 512;
  // A dump may lie on a failing disk, or be a failing disk's own node.
  const TMediumReadNotes* notes = CurrentMediumReadNotes();
  const TMediumReadResult r =
      ReadMedium(FFile, Buffer, size_t(Count) * 512, offset, RAW_READ_BLOCK, notes ? notes->Cancel : nullptr);
  NoteMediumRead(FFile, r);
  if (r.Ok) return true;
  SetError("File read error", r.Failed ? r.FailedAt / 512 : r.Unanswered.front().First / 512);
  return false;
}

void RegisterKWRawDiskImages() { RegisterDiskImageReader(&TRawDiskImageReader::Class); }

void UnregisterKWRawDiskImages() { UnregisterDiskImageReader(&TRawDiskImageReader::Class); }

}  // namespace kw
