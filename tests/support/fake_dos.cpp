/*
 * Plays the DOS disk services over in-memory images, one for each drive added. The constructor
 * installs the object as the active services and the destructor uninstalls it. Read and write
 * services log the call, apply the drive's failure switch and hand the copying to one shared
 * routine, while the free-space queries answer from the drive's settings.
 */
#include "tests/support/fake_dos.h"

#include <cstring>

namespace tidyfat::testing {

FakeDos::FakeDos(bool extendedQuery) : extendedQuery_(extendedQuery) {
    InstallDosDiskServices(this);
}

FakeDos::~FakeDos() {
    InstallDosDiskServices(nullptr);
}

FakeDrive& FakeDos::AddDrive(int drive, std::vector<std::uint8_t> image) {
    // Adding a drive again replaces its image but keeps its failure switches. The returned
    // reference stays valid as more drives are added, because std::map does not move its elements.
    FakeDrive& added = drives_[drive];
    added.image = std::move(image);
    return added;
}

bool FakeDos::Transfer(int drive, bool write, std::uint32_t sector, int nsects, void* buffer) {
    auto found = drives_.find(drive);
    if (found == drives_.end()) return false;
    std::vector<std::uint8_t>& image = found->second.image;
    const std::size_t offset = static_cast<std::size_t>(sector) * 512;
    const std::size_t bytes = static_cast<std::size_t>(nsects) * 512;
    // A request must fit completely or nothing is copied: with a 1024-byte image, two sectors from
    // sector 1 need 1536 bytes and are refused.
    if (offset + bytes > image.size()) return false;
    if (write)
        std::memcpy(image.data() + offset, buffer, bytes);
    else
        std::memcpy(buffer, image.data() + offset, bytes);
    return true;
}

bool FakeDos::AbsoluteRead(int drive, int nsects, std::uint32_t sector, void* buffer) {
    // Logging comes before the checks, so refused calls show up in Calls() too.
    calls_.push_back({ServiceCall::kAbsolute, false, drive, sector, nsects, 0});
    auto found = drives_.find(drive);
    if (found != drives_.end() && found->second.absoluteFails) return false;
    return Transfer(drive, false, sector, nsects, buffer);
}

bool FakeDos::AbsoluteWrite(int drive, int nsects, std::uint32_t sector, void* buffer) {
    calls_.push_back({ServiceCall::kAbsolute, true, drive, sector, nsects, 0});
    auto found = drives_.find(drive);
    if (found != drives_.end() && found->second.absoluteFails) return false;
    return Transfer(drive, true, sector, nsects, buffer);
}

bool FakeDos::PacketRead(int drive, const DCB& packet, void* buffer) {
    calls_.push_back({ServiceCall::kPacket, false, drive, packet.sector, packet.number, 0});
    auto found = drives_.find(drive);
    if (found != drives_.end() && found->second.packetFails) return false;
    return Transfer(drive, false, packet.sector, packet.number, buffer);
}

bool FakeDos::PacketWrite(int drive, const DCB& packet, void* buffer) {
    calls_.push_back({ServiceCall::kPacket, true, drive, packet.sector, packet.number, 0});
    auto found = drives_.find(drive);
    if (found != drives_.end() && found->second.packetFails) return false;
    return Transfer(drive, true, packet.sector, packet.number, buffer);
}

bool FakeDos::ExtendedReadWrite(int drive, unsigned area, const DISKIO& packet, void* buffer) {
    // Bit 0 of the area word selects writing; the log keeps the whole word.
    const bool write = (area & 1) != 0;
    calls_.push_back(
        {ServiceCall::kExtended, write, drive, packet.diStartSector, packet.diSectors, area});
    // The extended service numbers drives from 1 = A:.
    auto found = drives_.find(drive - 1);
    if (found != drives_.end() && found->second.extendedFails) return false;
    return Transfer(drive - 1, write, packet.diStartSector, packet.diSectors, buffer);
}

bool FakeDos::ExtendedFreeSpace(const char* rootpath, xdfree& record) {
    // The path is recorded even when the query is then refused.
    lastQueriedPath_ = rootpath;
    if (!extendedQuery_ || record.version != 0) return false;
    // The map counts from 0 = A:, so "C:\\" looks up drive 2.
    auto found = drives_.find(rootpath[0] - 'A');
    if (found == drives_.end()) return false;
    record.size = sizeof(xdfree);
    record.BytesPerSector = found->second.bytesPerSector;
    return true;
}

void FakeDos::FreeSpace(int drive, dfree& record) {
    // Drive numbers count from 1 here, so 3 finds the drive stored under 2.
    auto found = drives_.find(drive - 1);
    if (found == drives_.end()) {
        // This value in the sectors-per-cluster field is how the caller learns that the query
        // failed.
        record.df_sclus = 0xFFFF;
        return;
    }
    record.df_sclus = 1;
    record.df_bsec = found->second.bytesPerSector;
}

}  // namespace tidyfat::testing
