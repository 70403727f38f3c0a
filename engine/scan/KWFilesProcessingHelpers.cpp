// What the tree builders share: the merged walk over carving hits, the mapping of carved runs onto a
// volume, run-list edits, the raw-files index and the compare functions.
#include "engine/scan/KWFilesProcessing.h"

namespace kw {}  // namespace kw
