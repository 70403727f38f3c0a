// The NTFS tree builder: selecting partitions, reading and numbering the records, extension records, data
// streams and the static tree.
#include "engine/scan/KWFilesNTFSProcessor.h"

namespace kw {

void TNTFSProcessor::Clear() {}

}  // namespace kw
