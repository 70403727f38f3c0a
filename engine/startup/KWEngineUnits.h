// Start-up and shut-down of every engine unit, in one fixed order. Whoever runs the engine (the recovery
// module, a test, a benchmark, a tool) calls these two around its use; nothing registers itself.
#pragma once

#include "engine/carving/KWRawRecovery.h"
#include "engine/session/KWEngine.h"

namespace kw {

// Registers every unit's classes, readers, checkers and adapters, lower layers first. Units count their
// registrations, so a second start-up is harmless. On a failure the units already started are shut down
// again and the exception goes on.
void RegisterEngineUnits();
// Waits for the trees still being freed in the background, then shuts the units down in the reverse order.
void UnregisterEngineUnits();

// What a recovery of an edition (the module ids 1, 8, 9 and 12) scans with, once the units are started: every
// carving checker but MP3, or the photo checkers for the photo edition; the HFS adapter but for the lost
// partitions and photo editions. The window and the benchmarks take the same lists from here.
TRawFilesCheckersArray EditionCheckers(int ModuleId);
TFSAdaptersList EditionAdapters(int ModuleId);

}  // namespace kw
