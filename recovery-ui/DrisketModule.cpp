// The two exports of the recovery module. The engine units start before the module's first form and end
// after its last, so a module without forms holds nothing of the engine and unloads clean.
#include "recovery-ui/DrisketUnits.h"
#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/forms/UfmCmnMain.h"

namespace {

bool gUnitsStarted = false;

void EndUnitsWhenIdle() {
  if (!gUnitsStarted || !kw::FormsList().empty()) return;
  gUnitsStarted = false;
  kw::UnregisterDrisketUnits();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool PluginInitialize(int32_t UserData, kw::HWND MainFormHandle,
                                                                        kw::HWND ContainerHandle,
                                                                        const kw::TRect& Rect,
                                                                        kw::PPluginEntriesTable Entries) {
  try {
    if (!Entries || Entries->EntriesVersion != kw::ENTRIES_VERSION) return false;
    if (!gUnitsStarted) {
      kw::RegisterDrisketUnits();
      gUnitsStarted = true;
    }
    // The recovery editions' form is the class both exports dispatch through.
    kw::drisket::RegisterCmnMain();
    const bool Created = kw::BaseFormClass()->PluginInitialize(UserData, MainFormHandle, ContainerHandle, Rect, Entries);
    if (!Created) EndUnitsWhenIdle();
    return Created;
  } catch (...) {
    try {
      EndUnitsWhenIdle();
    } catch (...) {
    }
    return false;
  }
}

extern "C" __attribute__((visibility("default"))) void PluginFinalize(kw::HWND ContainerHandle) {
  try {
    kw::BaseFormClass()->PluginFinalize(ContainerHandle);
  } catch (...) {
  }
  try {
    EndUnitsWhenIdle();
  } catch (...) {
  }
}

// The exports keep the contract's signatures.
static_assert(std::is_same_v<decltype(&PluginInitialize), kw::TPluginInitialize>);
static_assert(std::is_same_v<decltype(&PluginFinalize), kw::TPluginFinalize>);
