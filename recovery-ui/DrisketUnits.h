// Start-up and shut-down of the recovery module's engine units, in one fixed order. The module runs them
// around the life of its forms; nothing registers itself.
#pragma once

namespace kw {

// Registers every unit's classes, readers, checkers and adapters. On a failure the units already started
// are shut down again and the exception goes on.
void RegisterDrisketUnits();
// Shuts the units down in the reverse order, after the background tree freeing has ended.
void UnregisterDrisketUnits();

}  // namespace kw
