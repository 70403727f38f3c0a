// The two exports of the tools module.
#include <dlfcn.h>

#include <chrono>

#include "parttools/UfmMain.h"
#include "parttools/UfrMbrPages.h"

extern "C" __attribute__((visibility("default"))) bool PluginInitialize(int32_t UserData, kw::HWND MainFormHandle,
                                                                        kw::HWND ContainerHandle,
                                                                        const kw::TRect& Rect,
                                                                        kw::PPluginEntriesTable Entries) {
  try {
    if (!Entries || Entries->EntriesVersion != kw::ENTRIES_VERSION) return false;
    kw::morrowcap::RegisterMorrowcapMain();
    return kw::BaseFormClass()->PluginInitialize(UserData, MainFormHandle, ContainerHandle, Rect, Entries);
  } catch (...) {
    return false;
  }
}

extern "C" __attribute__((visibility("default"))) void PluginFinalize(kw::HWND ContainerHandle) {
  try {
    kw::BaseFormClass()->PluginFinalize(ContainerHandle);
    if (!kw::FormsList().empty()) return;
    // The last window is gone: a boot-record worker left behind must leave before the host unloads
    // this module; one stuck in the library keeps the module loaded instead of running in freed code.
    if (!kw::morrowcap::TUfrMbrWrite::OutwaitWorkers(std::chrono::seconds(5))) {
      Dl_info Self{};
      if (dladdr(reinterpret_cast<void*>(&PluginFinalize), &Self) && Self.dli_fname)
        dlopen(Self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
  } catch (...) {
  }
}

static_assert(std::is_same_v<decltype(&PluginInitialize), kw::TPluginInitialize>);
static_assert(std::is_same_v<decltype(&PluginFinalize), kw::TPluginFinalize>);
