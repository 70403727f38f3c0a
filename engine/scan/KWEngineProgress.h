// Operation codes of the engine's progress callback (TEngineProgress): what a long operation reports.
#pragma once

#include "engine/foundation/KWTypes.h"

namespace kw {

// Gives every kind of long engine work a number, so that one callback can serve them all. A
// reporter such as TStepProgress passes one of these codes to TEngineProgress as the first
// argument, followed by the total, the position, a text and the abort flag, and the code tells the
// receiver which work those values belong to. The values run from 1 to 73 without gaps or repeats,
// so 0 matches no code. They are plain Integer constants: the compiler does not notice two codes
// that share a number.
inline constexpr Integer EP_PRT_FROM_FAT_FOLDERS = 1;
inline constexpr Integer EP_PRT_FROM_FAT_BOOTR = 2;
inline constexpr Integer EP_PRT_FAT_MERGE = 3;
inline constexpr Integer EP_PRT_FAT_SIGNATURES_CLUSTERS_COMPARE = 4;
inline constexpr Integer EP_PRT_FROM_NTFS_BOOTR = 5;
inline constexpr Integer EP_PRT_FROM_NTFS_MFT = 6;
inline constexpr Integer EP_PRT_FROM_NTFS_FILES_INDX = 7;
inline constexpr Integer EP_PRT_FROM_NTFS_LOG_FILES = 8;
inline constexpr Integer EP_PRT_FROM_NTFS_FILES = 9;
inline constexpr Integer EP_PRT_NTFS_MERGE = 10;
inline constexpr Integer EP_PRT_SEARCHING_COMBINATION = 11;
// The file-building codes are not grouped by file system. The NTFS ones are 12, 13 and 22 to 27,
// and the FAT ones, 14 to 21, lie between them, so a range test cannot pick out the NTFS steps.
inline constexpr Integer EP_FILES_NTFS_READING_FILES = 12;
inline constexpr Integer EP_FILES_NTFS_SEARCHING_CROSSLINKS = 13;
inline constexpr Integer EP_FILES_FAT_READING_DISK_FAT = 14;
inline constexpr Integer EP_FILES_FAT_READING_FOLDERS = 15;
inline constexpr Integer EP_FILES_FAT_BUILDING_TREE = 16;
inline constexpr Integer EP_FILES_FAT_CHECKING_DISK_FATS = 17;
inline constexpr Integer EP_FILES_FAT_PROCESSING_RAW_FILES = 18;
inline constexpr Integer EP_FILES_FAT_BUILDING_FILES = 19;
inline constexpr Integer EP_FILES_FAT_SORTING_FILES = 20;
inline constexpr Integer EP_FILES_FAT_SEARCHING_NAMES = 21;
inline constexpr Integer EP_FILES_NTFS_SEARCHING_SELFNUMBERS = 22;
inline constexpr Integer EP_FILES_NTFS_PROCESSING_EXT_RECORDS = 23;
inline constexpr Integer EP_FILES_NTFS_PROCESSING_DATASTREAMS = 24;
inline constexpr Integer EP_FILES_NTFS_BUILDING_FILES_TREE = 25;
inline constexpr Integer EP_FILES_NTFS_PROCESSING_RAW_FILES = 26;
inline constexpr Integer EP_FILES_NTFS_SORTING_FILES = 27;
inline constexpr Integer EP_DISK_SCAN = 28;
inline constexpr Integer EP_SAVING_STATE = 29;
inline constexpr Integer EP_LOADING_STATE = 30;
inline constexpr Integer EP_KW_SENDING_DRIVES_LIST_REPORT = 31;
inline constexpr Integer EP_KW_SENDING_SCAN_RESULT_REPORT = 32;
inline constexpr Integer EP_KW_SENDING_PARTITIONS_REPORT = 33;
inline constexpr Integer EP_KW_SENDING_FILES_REPORT = 34;
inline constexpr Integer EP_FILES_CHECKING_MAX_PATH = 35;
inline constexpr Integer EP_KW_PREPARING_TOSAVE_LIST = 36;
inline constexpr Integer EP_KW_SAVING_FILE_STREAM = 37;
inline constexpr Integer EP_KW_FTP_CONNECTING = 38;
inline constexpr Integer EP_KW_FTP_CONNECT = 39;
inline constexpr Integer EP_KW_CREATE_FOLDER = 40;
inline constexpr Integer EP_KW_TOTAL_SAVING_PROGREESS = 41;
inline constexpr Integer EP_KW_SERVER_PREPARING_FOR_SAVING = 42;
inline constexpr Integer EP_KW_DRIVES_ENUM = 43;
inline constexpr Integer EP_KW_WAITING_FOR_DATA_FROM_SERVER = 44;
inline constexpr Integer EP_DISK_SCAN_DATA_SORT = 45;
// Stands apart from the other FAT partition codes, which are 1 to 4. A test such as "at most 11"
// for partition search would miss this one and the HFS codes 52 to 58.
inline constexpr Integer EP_PRT_FROM_FAT_FILES = 46;
inline constexpr Integer EP_QUICK_SCAN_NTFS_FILES = 47;
inline constexpr Integer EP_QUICK_SCAN_FREE_SPACE = 48;
inline constexpr Integer EP_QUICK_SCAN_FAT_FOLDERS = 49;
inline constexpr Integer EP_SCAN_LOST_VOLUMES = 50;
inline constexpr Integer EP_DISK_CREATING_IMAGE = 51;
inline constexpr Integer EP_PRT_HFS_FROM_MDB = 52;
inline constexpr Integer EP_PRT_HFS_FROM_JOURNAL = 53;
inline constexpr Integer EP_PRT_HFS_FROM_BTREE = 54;
inline constexpr Integer EP_PRT_HFS_FROM_RAW_FILES = 55;
inline constexpr Integer EP_PRT_HFS_WEIGHT_FROM_FILES = 56;
inline constexpr Integer EP_PRT_HFS_FIND_HFS_WRAPPERS = 57;
inline constexpr Integer EP_PRT_HFS_FIND_PRT_RECORDS = 58;
// The HFS file-building steps are the one such group without a break, 59 to 69.
inline constexpr Integer EP_FILES_HFS_READING_EXT_RECORDS = 59;
inline constexpr Integer EP_FILES_HFS_CLEANUP_EXT_RECORDS = 60;
inline constexpr Integer EP_FILES_HFS_READING_CAT_RECORDS = 61;
inline constexpr Integer EP_FILES_HFS_CLEANUP_CAT_RECORDS = 62;
inline constexpr Integer EP_FILES_HFS_ATTACHING_EXT_RECORDS = 63;
inline constexpr Integer EP_FILES_HFS_PROCESSING_THREAD_RECORDS = 64;
inline constexpr Integer EP_FILES_HFS_CHECKING_RUNLISTS = 65;
inline constexpr Integer EP_FILES_HFS_BUILDING_TREE = 66;
inline constexpr Integer EP_FILES_HFS_SEARCHING_CROSSLINKS = 67;
inline constexpr Integer EP_FILES_HFS_PROCESSING_RAW_FILES = 68;
inline constexpr Integer EP_FILES_HFS_SORTING_FILES = 69;
// The other quick-scan codes are 47 to 49, so this one has to be tested for separately.
inline constexpr Integer EP_QUICK_SCAN_HFS_FILES = 70;
inline constexpr Integer EP_RAID_SCAN = 71;
inline constexpr Integer EP_RAID_SCAN_BEGINNINGS = 72;
// The highest code in use. A table indexed directly by code needs 74 entries, with entry 0 unused,
// and has to grow with the next code.
inline constexpr Integer EP_RAID_SEARCHING_CONFIGURATIONS = 73;

}  // namespace kw
