// Boot-code templates, the boot record read from a drive, the image compiled from them and its write,
// and the listing of a drive's partition-table entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "partaccess/PartitionSignatures.h"
#include "partaccess/SectorDrive.h"

namespace kw::tessivar {

using ::TPartitionsList;

// Loads a template file: whole sectors only, at least one. False with a message.
[[nodiscard]] bool LoadBootTemplate(const std::string& sPath, std::string& sMessage);
uint32_t BootTemplateSize();

// Reads template-size bytes from the start of the drive.
[[nodiscard]] bool ReadBootRecordFrom(ISectorDrive& oDrive, std::string& sMessage);
// Template code with the drive's disk signature and either the drive's table (type 1) or the table of
// the last search (type 2). Needs the boot record read first; false for any other type, and with a
// reason in pWhy when a found partition lies past what an MBR addresses.
bool CompileBootImage(int32_t iType, std::string* pWhy = nullptr);
// Takes the data of an undo file of the drive's first sectors as the image.
[[nodiscard]] bool LoadBackupImage(const std::string& sPath, std::string& sMessage);
const std::vector<uint8_t>& BootImage();

// Writes the image at sector 0 of the drive, only when a verified undo file of the same drive holds
// exactly the sectors the write replaces and the drive still holds what was saved.
[[nodiscard]] bool WriteBootImage(ISectorDrive& oDrive, int32_t iDriveId, std::string& sMessage);

// Lists the entries of the drive's partition tables. Logical partitions are given with their absolute
// first sector; the walk stops at a table sector already read.
bool ListPartitions(ISectorDrive& oDrive, TPartitionsList& oList);
const std::vector<TPartitionRawInfo>& FoundPartitionsList();

// Forgets template, boot record and image (tests).
void ResetBootRecordState();

}  // namespace kw::tessivar
