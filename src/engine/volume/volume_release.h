#pragma once
// What belongs to one open volume: an identity that no other handle of the
// process ever gets, and the release, at close, of everything the layers above
// keep for the volume (maps, reference tables, lists, virtual files, cursors).

#include <cstdint>

#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// The order in which the state of a closing volume is released: what lives in
// virtual files goes before the virtual files themselves.
enum class ReleaseStage { kTables, kFiles };

// Releases what one module keeps for `handle`; called while the handle is still
// open (its routes still read).
using VolumeRelease = void (*)(RDWRHandle handle);

// Adds `release` to what CloseReadWriteSectors calls; meant for the
// initialisation of a module's file-local state. Always true.
bool RegisterVolumeRelease(ReleaseStage stage, VolumeRelease release);
// Calls every registered release for `handle`, stage by stage; a null handle
// is ignored.
void ReleaseVolumeState(RDWRHandle handle);

// A new identity for a handle being opened: never 0 and never given twice.
[[nodiscard]] std::uint64_t NewVolumeIdentity();
// The identity of `handle`; 0 for a null handle.
[[nodiscard]] std::uint64_t VolumeIdentity(RDWRHandle handle);

}  // namespace tidyfat
