/*
 * Turns DOS-style disk calls into calls on one replaceable services object. The wrappers fill in
 * the request packets, pass the drive number through as given and turn a true or false answer into
 * 0 or -1. All of them go through one shared pointer, so installing other services redirects every
 * later call for all drives.
 */
#include "engine/volume/dos_disk.h"

#include "engine/support/engine_assert.h"

namespace tidyfat {
namespace {

DosDiskServices defaultServices;
DosDiskServices* services = &defaultServices;

}  // namespace

bool DosDiskServices::AbsoluteRead(int, int, std::uint32_t, void*) {
    return false;
}
bool DosDiskServices::AbsoluteWrite(int, int, std::uint32_t, void*) {
    return false;
}
bool DosDiskServices::PacketRead(int, const DCB&, void*) {
    return false;
}
bool DosDiskServices::PacketWrite(int, const DCB&, void*) {
    return false;
}
bool DosDiskServices::ExtendedReadWrite(int, unsigned, const DISKIO&, void*) {
    return false;
}
bool DosDiskServices::ExtendedFreeSpace(const char*, xdfree&) {
    return false;
}
// The other fields keep what the caller had in them, so df_sclus must be tested before they are
// used.
void DosDiskServices::FreeSpace(int, dfree& record) {
    record.df_sclus = 0xFFFF;
}

void InstallDosDiskServices(DosDiskServices* replacement) {
    // Only the pointer is kept, so the replacement must outlive its use here. The pointer is never
    // null, which lets the wrappers call through it unchecked.
    services = replacement ? replacement : &defaultServices;
}

int absread(int disk, int nsects, std::uint32_t sector, void* buffer) {
    return services->AbsoluteRead(disk, nsects, sector, buffer) ? 0 : -1;
}

int abswrite(int disk, int nsects, std::uint32_t sector, void* buffer) {
    return services->AbsoluteWrite(disk, nsects, sector, buffer) ? 0 : -1;
}

int disk_read(int disk, long sector, void* buffer, int nsecs) {
    // The classic form carries the start sector in DX: 16 bits.
    return absread(disk, nsecs, static_cast<std::uint16_t>(sector), buffer);
}

int disk_read_ext(int disk, long sector, void* buffer, int nsecs) {
    const DCB packet{static_cast<std::uint32_t>(sector), static_cast<std::uint16_t>(nsecs), 0};
    return services->PacketRead(disk, packet, buffer) ? 0 : -1;
}

int disk_write_ext(int disk, long sector, void* buffer, int nsecs) {
    const DCB packet{static_cast<std::uint32_t>(sector), static_cast<std::uint16_t>(nsecs), 0};
    return services->PacketWrite(disk, packet, buffer) ? 0 : -1;
}

int ExtendedAbsReadWrite(int drive, int nsects, unsigned long lsect, void* buffer, unsigned area) {
    FTE_ASSERT(nsects != 0);
    FTE_ASSERT(buffer != nullptr);
    const DISKIO packet{static_cast<std::uint32_t>(lsect), static_cast<std::uint16_t>(nsects), 0};
    // Drive C: is 3 here but 2 in the absolute and packet calls, so a caller switching between
    // them must adjust the number.
    return services->ExtendedReadWrite(drive, area, packet, buffer) ? 0 : -1;
}

unsigned GetFAT32SectorSize(int drivenum) {
    char rootpath[] = "?:\\";
    // Counts from 0 for A:, so 2 gives "C:\", whereas getdfree takes 3 for the same drive.
    rootpath[0] = static_cast<char>('A' + drivenum);
    xdfree record{};
    record.version = 0;
    if (!services->ExtendedFreeSpace(rootpath, record)) return 0;
    return static_cast<std::uint16_t>(record.BytesPerSector);
}

void getdfree(int drive, dfree* record) {
    services->FreeSpace(drive, *record);
}

}  // namespace tidyfat
