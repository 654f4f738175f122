#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "engine/support/bit_field.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/volume/dirty_mark.h"
#include "engine/volume/dos_disk.h"
#include "engine/volume/fat_memory.h"
#include "engine/volume/rdwr_handle.h"
#include "engine/volume/sector_cache.h"
#include "engine/volume/volume_release.h"
#include "engine/volume/volume_window.h"
#include "engine/volume/write_guard.h"

namespace tidyfat {
namespace {

off_t ByteOffset(SECTOR lsect) {
    return static_cast<off_t>(lsect) * BYTES_PER_SECTOR;
}

std::size_t ByteCount(std::int16_t nsects) {
    // Counted in full width: a transfer of 128 sectors must not wrap to 0 bytes.
    return static_cast<std::size_t>(static_cast<std::uint16_t>(nsects)) * BYTES_PER_SECTOR;
}

// Image route. What lies past the end of the file is no data: the part of
// the buffer a short read leaves is zero-filled and the read fails as one past
// the volume, so no byte the buffer held before is ever taken for data.
int ReadFromImageFile(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer) {
    FTE_ASSERT(buffer != nullptr && nsects != 0);
    auto* into = static_cast<char*>(buffer);
    std::size_t done = 0;
    const std::size_t wanted = ByteCount(nsects);
    while (done < wanted) {
        const ssize_t got =
            pread(handle, into + done, wanted - done, ByteOffset(lsect) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return TracedErrno(FTE_READ_ERR, errno, -1);
        if (got == 0) {
            std::memset(into + done, 0, wanted - done);
            return TracedError(FTE_READ_ERR, -1);
        }
        done += static_cast<std::size_t>(got);
    }
    return 0;
}

// The system's errno stays with the error (ENOSPC, EIO, EROFS, ...); a write
// that makes no progress without one has no cause to tell.
int WriteToImageFile(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer,
                     unsigned /*area*/) {
    FTE_ASSERT(buffer != nullptr && nsects != 0);
    const auto* from = static_cast<const char*>(buffer);
    std::size_t done = 0;
    const std::size_t wanted = ByteCount(nsects);
    while (done < wanted) {
        const ssize_t put = pwrite(handle, from + done, wanted - done,
                                   ByteOffset(lsect) + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return TracedErrno(FTE_WRITE_ERR, errno, -1);
        if (put == 0) return TracedError(FTE_WRITE_ERR, -1);
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

// Image files and block devices, with or without a window: returns once what
// was written through the descriptor has reached the medium.
int SyncVolumeFile(std::int16_t handle) {
    while (fdatasync(handle) != 0) {
        if (errno == EINTR) continue;
        // A file the system cannot synchronise keeps no writes back to order.
        if (errno == EINVAL) return 0;
        return TracedErrno(FTE_WRITE_ERR, errno, -1);
    }
    return 0;
}

// Classic route, second attempt: the packet form.
int ReadFromRealDisk16(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer) {
    FTE_ASSERT(buffer != nullptr && nsects != 0);
    if (disk_read_ext(handle, static_cast<long>(lsect), buffer, nsects) == -1)
        return TracedError(FTE_READ_ERR, -1);
    return 0;
}

int WriteToRealDisk16(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer,
                      unsigned /*area*/) {
    FTE_ASSERT(buffer != nullptr && nsects != 0);
    if (disk_write_ext(handle, static_cast<long>(lsect), buffer, nsects) == -1)
        return TracedError(FTE_WRITE_ERR, -1);
    return 0;
}

// Classic route: the absolute transfer first, the packet form when it fails.
int ReadFromRealDisk12(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer) {
    FTE_ASSERT(buffer != nullptr && nsects != 0);
    if (absread(handle, nsects, lsect, buffer) == 0) return 0;
    if (ReadFromRealDisk16(handle, nsects, lsect, buffer) == 0) return 0;
    return TracedError(FTE_READ_ERR, -1);
}

int WriteToRealDisk12(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer,
                      unsigned area) {
    FTE_ASSERT(buffer != nullptr && nsects != 0);
    if (abswrite(handle, nsects, lsect, buffer) == 0) return 0;
    if (WriteToRealDisk16(handle, nsects, lsect, buffer, area) == 0) return 0;
    return TracedError(FTE_WRITE_ERR, -1);
}

// Extended route: failures are told by the result alone.
int ReadFromRealDisk32(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer) {
    FTE_ASSERT(buffer != nullptr && nsects != 0);
    return ExtendedAbsReadWrite(handle + 1, nsects, lsect, buffer, 0);
}

int WriteToRealDisk32(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer,
                      unsigned area) {
    FTE_ASSERT(buffer != nullptr && nsects != 0);
    FTE_ASSERT(area != 0);
    return ExtendedAbsReadWrite(handle + 1, nsects, lsect, buffer, area);
}

void ReleaseRecord(RDWRHandle* handle) {
    PlainFree(*handle);
    *handle = nullptr;
}

// Opens the file holding a volume that starts at byte `offset` of it, keeps the
// descriptor in the record and reads the sector size word at offset + 11.
int OpenVolumeFile(const char* path, int modus, std::uint64_t offset, RDWRHandle record) {
    const int fd = open(path, modus | O_CLOEXEC);
    if (fd < 0) return TracedErrno(FTE_READ_ERR, errno, FALSE);
    if (fd > INT16_MAX) {
        // The handle field is 16 bits wide; a descriptor beyond it cannot be kept.
        close(fd);
        return TracedError(FTE_READ_ERR, FALSE);
    }
    record->handle = static_cast<std::int16_t>(fd);
    record->IsImageFile = 1;
    record->SyncFunc = SyncVolumeFile;

    unsigned char word[2] = {0, 0};
    ssize_t got;
    do {
        got = pread(fd, word, sizeof word, static_cast<off_t>(offset + 11));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        const int cause = errno;
        close(fd);
        return TracedErrno(FTE_READ_ERR, cause, FALSE);
    }
    // A short read is no failure here: the value it leaves fails the size check.
    record->BytesPerSector = static_cast<std::uint16_t>(word[0] | (word[1] << 8));
    return TRUE;
}

// Opens the image file: the volume is the whole file.
int OpenImageFile(const char* path, int modus, RDWRHandle record) {
    record->ReadFunc = ReadFromImageFile;
    record->WriteFunc = WriteToImageFile;
    return OpenVolumeFile(path, modus, 0, record);
}

// Chooses the extended route when the DOS answers its free-space query, else the classic one.
int OpenDrive(const char* name, RDWRHandle record) {
    const int drive = std::toupper(static_cast<unsigned char>(name[0])) - 'A';
    record->handle = static_cast<std::int16_t>(drive);
    if (const unsigned size = GetFAT32SectorSize(drive); size != 0) {
        record->ReadFunc = ReadFromRealDisk32;
        record->WriteFunc = WriteToRealDisk32;
        record->BytesPerSector = static_cast<std::uint16_t>(size);
        return TRUE;
    }
    record->ReadFunc = ReadFromRealDisk12;
    record->WriteFunc = WriteToRealDisk12;
    dfree space{};
    getdfree(drive + 1, &space);
    if (space.df_sclus == 0xFFFF) return TracedError(FTE_READ_ERR, FALSE);
    record->BytesPerSector = space.df_bsec;
    return TRUE;
}

int PrivateInitReadWriteSectors(const char* driveorfile, int modus, RDWRHandle* handle) {
    FTE_ASSERT(driveorfile != nullptr && handle != nullptr);
    FTE_ASSERT(modus == O_RDWR || modus == O_RDONLY);

    *handle = static_cast<RDWRHandle>(PlainAlloc(sizeof(RDWRHandleStruct)));
    if (!*handle) return Traced(FALSE);
    std::memset(static_cast<void*>(*handle), 0, sizeof(RDWRHandleStruct));
    RDWRHandle record = *handle;
    record->Identity = NewVolumeIdentity();

    EmptyReadCache();

    const bool image = !HasAllFloppyForm(driveorfile);
    const int opened =
        image ? OpenImageFile(driveorfile, modus, record) : OpenDrive(driveorfile, record);
    if (!opened) {
        ReleaseRecord(handle);
        return Traced(FALSE);
    }
    if (record->BytesPerSector != BYTES_PER_SECTOR) {
        if (record->IsImageFile) close(record->handle);
        ReleaseRecord(handle);
        return TracedError(FTE_INVALID_BYTESPERSECTOR, FALSE);
    }
    return TRUE;
}

// Opens the file for a volume that starts at byte `offset` and spans `sectors`
// sectors, and reads the sector size word at offset + 11.
int OpenImageWindow(const char* path, int modus, std::uint64_t offset, SECTOR sectors,
                    RDWRHandle record) {
    record->ReadFunc = ReadFromVolumeWindow;
    record->WriteFunc = WriteToVolumeWindow;
    // Every byte of the window must be addressable as a file offset.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) - std::uint64_t{sectors} * BYTES_PER_SECTOR)
        return TracedError(FTE_READ_ERR, FALSE);
    if (!OpenVolumeFile(path, modus, offset, record)) return Traced(FALSE);
    SetVolumeWindow(record->handle, offset, sectors);
    return TRUE;
}

int PrivateInitReadWriteSectorsAt(const char* file, int modus, std::uint64_t offset, SECTOR sectors,
                                  RDWRHandle* handle) {
    FTE_ASSERT(file != nullptr && handle != nullptr);
    FTE_ASSERT(modus == O_RDWR || modus == O_RDONLY);
    FTE_ASSERT(sectors != 0);

    *handle = static_cast<RDWRHandle>(PlainAlloc(sizeof(RDWRHandleStruct)));
    if (!*handle) return Traced(FALSE);
    std::memset(static_cast<void*>(*handle), 0, sizeof(RDWRHandleStruct));
    RDWRHandle record = *handle;
    record->Identity = NewVolumeIdentity();

    EmptyReadCache();

    if (!OpenImageWindow(file, modus, offset, sectors, record)) {
        ReleaseRecord(handle);
        return Traced(FALSE);
    }
    if (record->BytesPerSector != BYTES_PER_SECTOR) {
        close(record->handle);
        ReleaseRecord(handle);
        return TracedError(FTE_INVALID_BYTESPERSECTOR, FALSE);
    }
    return TRUE;
}

}  // namespace

void EmptyReadCache() {
    EmptySectorCache();
    ForgetAllHeldFats();
}

int InitReadWriteSectorsAt(const char* file, std::uint64_t offset, SECTOR sectors,
                           RDWRHandle* handle) {
    if (!PrivateInitReadWriteSectorsAt(file, O_RDWR, offset, sectors, handle)) return Traced(FALSE);
    (*handle)->ReadWriteMode = RW_READWRITE;
    return TRUE;
}

int InitReadSectorsAt(const char* file, std::uint64_t offset, SECTOR sectors, RDWRHandle* handle) {
    if (!PrivateInitReadWriteSectorsAt(file, O_RDONLY, offset, sectors, handle))
        return Traced(FALSE);
    (*handle)->ReadWriteMode = RW_READONLY;
    return TRUE;
}

void InstallSectorOverlay(RDWRHandle handle, ReadRoutine read, WriteRoutine write) {
    FTE_ASSERT(handle != nullptr && read != nullptr && write != nullptr);
    // What the volume reads like may change with the routes.
    EmptyReadCache();
    handle->ReadFunc = read;
    handle->WriteFunc = write;
    // Writes kept in memory reach no medium: there is nothing to wait for.
    handle->SyncFunc = nullptr;
    handle->ReadWriteMode = RW_READWRITE;
}

int InitReadWriteSectors(const char* driveorfile, RDWRHandle* handle) {
    if (!PrivateInitReadWriteSectors(driveorfile, O_RDWR, handle)) return Traced(FALSE);
    (*handle)->ReadWriteMode = RW_READWRITE;
    return TRUE;
}

int InitReadSectors(const char* driveorfile, RDWRHandle* handle) {
    if (!PrivateInitReadWriteSectors(driveorfile, O_RDONLY, handle)) return Traced(FALSE);
    (*handle)->ReadWriteMode = RW_READONLY;
    return TRUE;
}

void CloseReadWriteSectors(RDWRHandle* handle) {
    FTE_ASSERT(handle != nullptr);
    if (!*handle) return;
    ReleaseVolumeState(*handle);
    EmptyReadCache();
    if ((*handle)->IsImageFile) close((*handle)->handle);
    ForgetDirtyMark(*handle);
    DestroyBitfield((*handle)->FatChangeField);
    FreeFreeRunSummaries((*handle)->FreeRuns);
    ReleaseHeldFat(*handle);
    ReleaseRecord(handle);
}

int GetReadWriteModus(RDWRHandle handle) {
    return handle->ReadWriteMode;
}

int IsWorkingOnImageFile(RDWRHandle handle) {
    return handle->IsImageFile;
}

int GetVolumeFileDescriptor(RDWRHandle handle) {
    return handle->IsImageFile ? handle->handle : -1;
}

int ReadSectors(RDWRHandle handle, int nsects, SECTOR lsect, void* buffer) {
    FTE_ASSERT(buffer != nullptr);
    // A sector the write-through cache holds is what the volume holds.
    if (nsects == 1 && ReadSectorFromCache(handle, lsect, buffer)) return 0;
    return handle->ReadFunc(handle->handle, static_cast<std::int16_t>(nsects), lsect, buffer);
}

int WriteSectors(RDWRHandle handle, int nsects, SECTOR lsect, void* buffer, unsigned area) {
    FTE_ASSERT(buffer != nullptr);
    FTE_ASSERT(nsects != 0);
    const auto count = static_cast<std::int16_t>(nsects);
    if (handle->ReadWriteMode != RW_READWRITE) return TracedError(FTE_WRITE_ON_READONLY, -1);
    // A run's first write marks the volume dirty first (volume/dirty_mark).
    if (!MarkBeforeWrite(handle, lsect, static_cast<std::uint16_t>(count), buffer))
        return Traced(-1);
    if (count > 0) GuardSectorWrite(handle, lsect, static_cast<std::uint32_t>(count), area);
    handle->WrittenSinceSync = TRUE;
    const int result = handle->WriteFunc(handle->handle, count, lsect, buffer, area);
    // The copies held in memory follow what reached the volume, the route's own
    // count of sectors (a 16-bit quantity).
    const auto sectors = static_cast<std::uint32_t>(static_cast<std::uint16_t>(count));
    MirrorSectorWrite(handle, lsect, sectors, buffer, result == 0);
    MirrorFatWrite(handle, lsect, sectors, buffer, result == 0);
    return result;
}

int SyncSectors(RDWRHandle handle) {
    if (handle->BarriersOff) return 0;
    return FlushSectors(handle);
}

void SetWriteBarriers(RDWRHandle handle, bool on) {
    handle->BarriersOff = on ? FALSE : TRUE;
}

int FlushSectors(RDWRHandle handle) {
    // A barrier with no write since the last one has nothing to order.
    if (!handle->WrittenSinceSync) return 0;
    if (handle->SyncFunc != nullptr && handle->SyncFunc(handle->handle) == -1) return Traced(-1);
    handle->WrittenSinceSync = FALSE;
    return 0;
}

char* ReadSectorsAddress(RDWRHandle handle, SECTOR position) {
    return CachedSectorAddress(handle, position);
}

}  // namespace tidyfat
