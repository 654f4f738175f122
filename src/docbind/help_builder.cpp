#include "docbind/help_builder.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "docbind/file_stream.h"
#include "docbind/help_checksum.h"
#include "docbind/help_file.h"
#include "docbind/list_file.h"

namespace tidyfat::docbind {
namespace {

// Reopens the finished help file and appends the checksum, low byte first.
int AppendChecksum(const char* helpfile, std::uint16_t checksum) {
    FileHandle help = OpenForAppending(helpfile);
    if (!help) return 1;
    const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(checksum),
                                            static_cast<std::uint8_t>(checksum >> 8)};
    if (std::fseek(help.get(), 0, SEEK_END) != 0) return 1;
    if (std::fwrite(bytes.data(), 1, bytes.size(), help.get()) != bytes.size()) return 1;
    return CloseFile(help);
}

}  // namespace

int ProcessListFile(const char* listfile, const char* helpfile) {
    FileHandle list = OpenForReading(listfile);
    if (!list) {
        std::printf("Listfile cannot be opened.");
        return 1;
    }
    FileHandle help = OpenForWriting(helpfile);
    if (!help) {
        std::printf("Unable to open destination help file.");
        return 1;
    }

    // A list without entries leaves an empty help file: no count, no checksum.
    const long count = CountEntries(list.get());
    if (count == 0) return 0;

    // Lists beyond what the 16-bit slot offsets address are refused before anything
    // is written; a failure later leaves the help file as far as it was written.
    const bool built = count > 0 && count <= kMaxEntries &&
                       WriteIndexHeader(help.get(), count) == 0 &&
                       AddTextFiles(list.get(), help.get(), count) == 0;
    list.reset();
    if (!built || CloseFile(help) != 0) {
        std::printf("Error processing listfile.\n");
        return 1;
    }

    const std::uint16_t checksum = ComputeFileChecksum(helpfile);
    std::printf("Checksum = %X\n", static_cast<unsigned int>(checksum));
    if (AppendChecksum(helpfile, checksum) != 0) {
        std::printf("Unable to open destination help file.");
        return 1;
    }
    return 0;
}

}  // namespace tidyfat::docbind
