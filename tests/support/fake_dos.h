#pragma once
// DOS disk services that serve drives from in-memory images, installed for the
// life of the object, so that the drive routes run for real in tests.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/volume/dos_disk.h"

namespace tidyfat::testing {

struct FakeDrive {
    std::vector<std::uint8_t> image;  // sector n at byte n * 512
    std::uint16_t bytesPerSector = 512;
    bool absoluteFails = false;  // interrupts 25h/26h, classic form
    bool packetFails = false;    // interrupts 25h/26h, packet form
    bool extendedFails = false;  // interrupt 21h function 7305h
};

struct ServiceCall {
    enum Kind { kAbsolute, kPacket, kExtended } kind;
    bool write;
    int drive;  // as the service received it
    std::uint32_t sector;
    int nsects;
    unsigned area;  // extended calls only
};

class FakeDos : public DosDiskServices {
  public:
    // `extendedQuery`: the DOS answers the extended free-space query (7303h).
    explicit FakeDos(bool extendedQuery);
    ~FakeDos() override;
    FakeDos(const FakeDos&) = delete;
    FakeDos& operator=(const FakeDos&) = delete;

    // Drive 0 = A:.
    FakeDrive& AddDrive(int drive, std::vector<std::uint8_t> image);
    FakeDrive& Drive(int drive) { return drives_.at(drive); }
    const std::vector<ServiceCall>& Calls() const { return calls_; }
    // The root path the last extended free-space query was asked for.
    const std::string& LastQueriedPath() const { return lastQueriedPath_; }

    bool AbsoluteRead(int drive, int nsects, std::uint32_t sector, void* buffer) override;
    bool AbsoluteWrite(int drive, int nsects, std::uint32_t sector, void* buffer) override;
    bool PacketRead(int drive, const DCB& packet, void* buffer) override;
    bool PacketWrite(int drive, const DCB& packet, void* buffer) override;
    bool ExtendedReadWrite(int drive, unsigned area, const DISKIO& packet, void* buffer) override;
    bool ExtendedFreeSpace(const char* rootpath, xdfree& record) override;
    void FreeSpace(int drive, dfree& record) override;

  private:
    bool Transfer(int drive, bool write, std::uint32_t sector, int nsects, void* buffer);

    bool extendedQuery_;
    std::map<int, FakeDrive> drives_;
    std::vector<ServiceCall> calls_;
    std::string lastQueriedPath_;
};

}  // namespace tidyfat::testing
