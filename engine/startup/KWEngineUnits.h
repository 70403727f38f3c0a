// Start-up and shut-down of every engine unit, in one fixed order. Whoever runs the engine (the recovery
// module, a test, a benchmark, a tool) calls these two around its use; nothing registers itself.
#pragma once

namespace kw {

// Registers every unit's classes, readers, checkers and adapters, lower layers first. Units count their
// registrations, so a second start-up is harmless. On a failure the units already started are shut down
// again and the exception goes on.
void RegisterEngineUnits();
// Waits for the trees still being freed in the background, then shuts the units down in the reverse order.
void UnregisterEngineUnits();

}  // namespace kw
