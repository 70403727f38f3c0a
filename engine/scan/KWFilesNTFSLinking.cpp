// Linking the NTFS records into folders: parents by record number, lost-parent folders, cycles, and the
// "Unknown Files" folder.
#include "engine/scan/KWFilesNTFSProcessor.h"

namespace kw {}  // namespace kw
