#pragma once
// The DOS disk services behind the drive routes, and the wrappers the routes call.
//
// The services sit behind one small interface so that a platform without DOS
// can answer them its own way. The default answers "not available": the
// free-space queries report no drive, so a drive name fails to open. Tests
// install a layer that serves drives from images.

#include <cstddef>
#include <cstdint>

namespace tidyfat {

#pragma pack(push, 1)
// Packet of the packet-form absolute read/write (interrupts 25h/26h, CX = 0xFFFF).
struct DCB {
    std::uint32_t sector;
    std::uint16_t number;
    std::uint32_t buffer;  // real-mode far address: offset word, then segment word
};
// Packet of the extended absolute read/write (interrupt 21h, AX = 7305h).
struct DISKIO {
    std::uint32_t diStartSector;
    std::uint16_t diSectors;
    std::uint32_t diBuffer;  // real-mode far address
};
// Record of the extended free-space query (interrupt 21h, AX = 7303h).
struct xdfree {
    std::uint16_t size;
    std::uint16_t version;
    std::uint32_t SectorsPerCluster;
    std::uint32_t BytesPerSector;
    std::uint32_t AvailableClusters;
    std::uint32_t TotalClusters;
    std::uint32_t AvailablePhysicalSectors;
    std::uint32_t TotalPhysicalSectors;
    std::uint32_t AvailUnits;
    std::uint32_t TotalUnits;
    std::uint8_t Reserved[8];
};
#pragma pack(pop)
static_assert(sizeof(DCB) == 10 && sizeof(DISKIO) == 10 && sizeof(xdfree) == 44);
static_assert(offsetof(DCB, number) == 4 && offsetof(DCB, buffer) == 6);
static_assert(offsetof(DISKIO, diSectors) == 4 && offsetof(DISKIO, diBuffer) == 6);
static_assert(offsetof(xdfree, BytesPerSector) == 8 && offsetof(xdfree, Reserved) == 36);

// Registers returned by the free-space query (interrupt 21h, AH = 36h).
struct dfree {
    std::uint16_t df_avail;  // BX: free clusters
    std::uint16_t df_total;  // DX: total clusters
    std::uint16_t df_bsec;   // CX: bytes per sector
    std::uint16_t df_sclus;  // AX: sectors per cluster, 0xFFFF for an invalid drive
};

// The platform's disk services. Each transfer answers true for success (carry
// clear). On a flat platform a far address cannot carry the buffer, so the
// buffer travels beside the packet.
class DosDiskServices {
  public:
    virtual ~DosDiskServices() = default;
    // Interrupts 25h/26h: drive 0 = A:, full 32-bit start sector.
    virtual bool AbsoluteRead(int drive, int nsects, std::uint32_t sector, void* buffer);
    virtual bool AbsoluteWrite(int drive, int nsects, std::uint32_t sector, void* buffer);
    // Interrupts 25h/26h in packet form: drive 0 = A:.
    virtual bool PacketRead(int drive, const DCB& packet, void* buffer);
    virtual bool PacketWrite(int drive, const DCB& packet, void* buffer);
    // Interrupt 21h function 7305h: drive 1 = A:, 0 = default; bit 0 of area set for a write.
    virtual bool ExtendedReadWrite(int drive, unsigned area, const DISKIO& packet, void* buffer);
    // Interrupt 21h function 7303h on a root path such as "C:\"; false when the DOS
    // does not support the query (carry set or AL = 0).
    virtual bool ExtendedFreeSpace(const char* rootpath, xdfree& record);
    // Interrupt 21h function 36h: drive 1 = A:.
    virtual void FreeSpace(int drive, dfree& record);
};

// Installs the services the drive routes use; null brings back the default.
void InstallDosDiskServices(DosDiskServices* services);

// Classic absolute read and write, 0 or -1.
[[nodiscard]] int absread(int disk, int nsects, std::uint32_t sector, void* buffer);
[[nodiscard]] int abswrite(int disk, int nsects, std::uint32_t sector, void* buffer);
// Classic absolute read with a 16-bit start sector; offered, not used by the engine.
[[nodiscard]] int disk_read(int disk, long sector, void* buffer, int nsecs);
// Packet-form absolute read and write, 0 or -1.
[[nodiscard]] int disk_read_ext(int disk, long sector, void* buffer, int nsecs);
[[nodiscard]] int disk_write_ext(int disk, long sector, void* buffer, int nsecs);
// Extended absolute read/write, 0 or -1. drive 1 = A:.
[[nodiscard]] int ExtendedAbsReadWrite(int drive, int nsects, unsigned long lsect, void* buffer,
                                       unsigned area);
// Sector size from the extended free-space query; 0 when the DOS does not offer it.
[[nodiscard]] unsigned GetFAT32SectorSize(int drivenum);
// The free-space query of drive `drive` (1 = A:).
void getdfree(int drive, dfree* record);

}  // namespace tidyfat
