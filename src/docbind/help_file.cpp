#include "docbind/help_file.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include "docbind/file_stream.h"
#include "docbind/list_file.h"

namespace tidyfat::docbind {
namespace {

constexpr long kSlotSize = 12;
constexpr long kIndexStart = 2;
constexpr long long kMaxOffset = std::numeric_limits<std::uint32_t>::max();

int WriteBytes(std::FILE* file, const std::uint8_t* bytes, std::size_t size) {
    return std::fwrite(bytes, 1, size, file) == size ? 0 : 1;
}

// Records the current position of the help file in one field of slot `number`; the
// position must fit the 32-bit field.
int RecordPosition(std::FILE* help, long number, IndexField field) {
    const long position = std::ftell(help);
    if (position < 0 || position > kMaxOffset) return 1;
    return WriteIndexField(help, number, static_cast<std::uint32_t>(position), field);
}

// Copies exactly `length` bytes; the text must still hold them all.
int CopyBytes(std::FILE* from, std::FILE* to, long length) {
    std::array<std::uint8_t, 4096> buffer{};
    while (length > 0) {
        const auto want =
            static_cast<std::size_t>(std::min(length, static_cast<long>(buffer.size())));
        if (std::fread(buffer.data(), 1, want, from) != want) return 1;
        if (WriteBytes(to, buffer.data(), want) != 0) return 1;
        length -= static_cast<long>(want);
    }
    return 0;
}

}  // namespace

int WriteIndexHeader(std::FILE* help, long count) {
    if (count < 0 || count > kMaxEntries) return 1;
    if (std::fseek(help, 0, SEEK_SET) != 0) return 1;
    const std::array<std::uint8_t, 2> count_bytes{static_cast<std::uint8_t>(count),
                                                  static_cast<std::uint8_t>(count >> 8)};
    if (WriteBytes(help, count_bytes.data(), count_bytes.size()) != 0) return 1;
    const std::array<std::uint8_t, kSlotSize> empty_slot{};
    for (long slot = 0; slot < count; slot++)
        if (WriteBytes(help, empty_slot.data(), empty_slot.size()) != 0) return 1;
    return 0;
}

int WriteIndexField(std::FILE* help, long number, std::uint32_t value, IndexField field) {
    // Slots past the last addressable one would lie beyond the 16-bit offsets of the index.
    if (number < 0 || number >= kMaxEntries) return 1;
    const long back = std::ftell(help);
    if (back < 0) return 1;
    const long offset = kIndexStart + kSlotSize * number + 4 * static_cast<long>(field);
    if (std::fseek(help, offset, SEEK_SET) != 0) return 1;
    const std::array<std::uint8_t, 4> bytes{
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    if (WriteBytes(help, bytes.data(), bytes.size()) != 0) return 1;
    return std::fseek(help, back, SEEK_SET) != 0 ? 1 : 0;
}

int AddTextFile(const char* filename, std::FILE* help, long number) {
    std::printf("Adding text file: %s\n", filename);
    FileHandle text = OpenForReading(filename);
    if (!text) {
        std::printf("Cannot open file %s\n", filename);
        return 1;
    }
    if (std::fseek(text.get(), 0, SEEK_END) != 0) return 1;
    const long length = std::ftell(text.get());
    if (length < 0 || std::fseek(text.get(), 0, SEEK_SET) != 0) return 1;
    // The end offset of the text must still fit its 32-bit slot field.
    const long start = std::ftell(help);
    if (start < 0 || static_cast<long long>(length) > kMaxOffset - start) return 1;
    // Exactly the measured length is copied, so a text that grows while it is read (the
    // help file itself, say) cannot make the copy run on.
    if (CopyBytes(text.get(), help, length) != 0) return 1;
    text.reset();
    return WriteIndexField(help, number, static_cast<std::uint32_t>(length), IndexField::kLength);
}

int AddTextFiles(std::FILE* list, std::FILE* help, long count) {
    std::rewind(list);
    ListLine line{};
    while (ReadListLine(list, line)) {
        TrimLine(line.data());
        if (line[0] == '\0') continue;
        const char* filename = nullptr;
        long number = 0;
        if (ParseEntry(line.data(), &filename, &number) != 0) return 1;
        // A slot outside the table would overwrite the texts or lie beyond the file.
        if (number < 0 || number >= count) return 1;
        if (RecordPosition(help, number, IndexField::kStart) != 0) return 1;
        if (AddTextFile(filename, help, number) != 0) return 1;
        if (RecordPosition(help, number, IndexField::kEnd) != 0) return 1;
    }
    return std::ferror(list) ? 1 : 0;
}

}  // namespace tidyfat::docbind
