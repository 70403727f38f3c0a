// The HFS descriptor through which the engine finds the HFS scan, partitions and files adapters.
#pragma once

#include "engine/session/KWEngine.h"

namespace kw {

class THFSAdapter final : public TCustomFSAdapter {
public:
  constexpr THFSAdapter() = default;
  Cardinal AdapterId() const override;
  std::string FileSystem() const override { return "HFS, HFS+"; }
  TScanAdapterClass ScanAdapterClass() const override;
  TPartitionsAdapterClass PartitionsAdapterClass() const override;
  TFilesProcessingAdapterClass FilesProcessingAdapterClass() const override;
};

// The one object of the class: its class reference.
extern const THFSAdapter HFSAdapter;

// Registers the descriptor with the engine's registry, once; the registry empties with the engine.
void RegisterKWHFSAdapter();
void UnregisterKWHFSAdapter();

}  // namespace kw
