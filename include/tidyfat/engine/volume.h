#pragma once
// Opening and closing a volume, the write barriers and the dry-run route. A volume is known to a
// host only by its handle.
#include <cstdint>

#include "tidyfat/engine/types.h"

namespace tidyfat {

// The engine's record of an open volume; a host only passes it on.
struct RDWRHandleStruct;
using RDWRHandle = RDWRHandleStruct*;

// Opens a drive ("C:") or an image file for reading and writing. TRUE, or FALSE
// with *handle null.
[[nodiscard]] int InitReadWriteSectors(const char* driveorfile, RDWRHandle* handle);
// The same for reading only.
[[nodiscard]] int InitReadSectors(const char* driveorfile, RDWRHandle* handle);
// Opens the image file or block device `file` for reading and writing, for a
// volume that starts at byte `offset` of it and spans `sectors` sectors (not 0):
// a partition of a whole-disk image. Sector n lies at byte offset + n * 512, the
// sector size is read at offset + 11; writes that would reach past the last
// sector fail (FTE_WRITE_ERR) and write nothing. TRUE, or FALSE with *handle null.
[[nodiscard]] int InitReadWriteSectorsAt(const char* file, std::uint64_t offset, SECTOR sectors,
                                         RDWRHandle* handle);
// The same for reading only.
[[nodiscard]] int InitReadSectorsAt(const char* file, std::uint64_t offset, SECTOR sectors,
                                    RDWRHandle* handle);
// Releases everything kept for the volume (its maps, reference tables, entry
// list, cursors and virtual files; its caches and the FAT held in memory),
// closes the image, releases the record and sets *handle to null. A null
// *handle is ignored. Writes nothing.
void CloseReadWriteSectors(RDWRHandle* handle);

// TRUE for exactly a letter A-Z (either case) followed by ':': the name of a
// drive rather than of a file.
[[nodiscard]] int HasAllFloppyForm(const char* drive);
// The descriptor of the open image file or block device, -1 for a drive.
[[nodiscard]] int GetVolumeFileDescriptor(RDWRHandle handle);

// A write barrier: returns 0 once every sector written through the handle has
// reached the medium (fdatasync for image files and block devices; nothing for
// routes that keep their writes in memory, nor when nothing was written since
// the last barrier), -1 (FTE_WRITE_ERR, with the system's errno) on failure.
// Writes before it never land after writes that follow it.
[[nodiscard]] int SyncSectors(RDWRHandle handle);
// Turns the barriers of SyncSectors off (false) or on again (true, as from the
// open on). Without them the system may put a run's writes on the medium in
// any order: a run stopped or killed still leaves a consistent volume, a power
// cut or a system crash during it may not.
void SetWriteBarriers(RDWRHandle handle, bool on);
// Returns 0 once every sector written through the handle has reached the
// medium, also with the barriers off; -1 as SyncSectors.
[[nodiscard]] int FlushSectors(RDWRHandle handle);

// Lays a dry-run overlay over the routes of `handle`, which should be open for
// reading only: from now on every write lands in memory and every read sees
// those writes first, so that a whole run shows what it would change while the
// volume stays untouched. Writes reaching past `sectors` fail (FTE_WRITE_ERR),
// as the routes of a partition fail them. Closing the volume releases the
// overlay. TRUE, or FALSE (FTE_MEM_INSUFFICIENT) with the routes unchanged.
[[nodiscard]] int InstallDryRunRoute(RDWRHandle handle, SECTOR sectors);
// Sectors the run wrote with other contents than the volume holds: the sectors
// a real run would have changed. 0 when `handle` has no dry-run overlay.
[[nodiscard]] std::uint64_t DryRunChangedSectors(RDWRHandle handle);

}  // namespace tidyfat
