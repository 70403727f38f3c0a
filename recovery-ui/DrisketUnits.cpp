/*
 * Brings the viewer formats up on top of the engine units, and takes the engine down again if they
 * throw.
 */
#include "recovery-ui/DrisketUnits.h"

#include "engine/startup/KWEngineUnits.h"
#include "recovery-ui/viewer/ViewerFormats.h"

namespace kw {

void RegisterDrisketUnits() {
  RegisterEngineUnits();
  try {
    RegisterViewerFormats();
  } catch (...) {
    UnregisterEngineUnits();
    throw;
  }
}

void UnregisterDrisketUnits() {
  UnregisterTextFormats();
  UnregisterEngineUnits();
}

}  // namespace kw
