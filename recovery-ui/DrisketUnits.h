// Start-up and shut-down of the recovery module's units: the engine's own start-up, then the viewer
// formats. The module runs them around the life of its forms; nothing registers itself.
#pragma once

namespace kw {

// Starts the engine's units and registers the viewer formats. On a failure what was already started is
// shut down again and the exception goes on.
void RegisterDrisketUnits();
// Shuts the units down in the reverse order; the engine's shut-down waits for the background tree freeing.
void UnregisterDrisketUnits();

}  // namespace kw
