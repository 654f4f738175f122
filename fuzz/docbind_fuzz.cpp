// Fuzz target: arbitrary bytes as Docbind's list file, built into a help file
// in a scratch directory that holds a few text files. When the build succeeds,
// the help file must be well formed: a count, slots that describe texts inside
// the file, and the checksum of everything before it.
//
// Inputs that hold a '/' are skipped: every name in the list then resolves
// inside the scratch directory, so the fuzzer never reads the machine's files.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "docbind/help_builder.h"
#include "engine/support/le_bytes.h"

namespace {

using tidyfat::ReadLE16;
using tidyfat::ReadLE32;

constexpr const char* kListFile = "list.lst";
constexpr const char* kHelpFile = "help.hlp";

void WriteFile(const char* name, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(name, "wb");
    if (file == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    if (std::fclose(file) != 0) std::abort();
}

void WriteText(const char* name, const char* text) {
    WriteFile(name, reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
}

std::vector<std::uint8_t> ReadWholeFile(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The checksum rule, written out here on its own so that it checks the builder's.
std::uint16_t ExpectedChecksum(const std::vector<std::uint8_t>& bytes, std::size_t end) {
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < end; i++) {
        auto v = static_cast<std::uint16_t>((sum ^ bytes[i]) << 8);
        for (int bit = 0; bit < 8; bit++)
            v = static_cast<std::uint16_t>((v & 0x8000) ? (v << 1) ^ 0x1021 : v << 1);
        sum = v;
    }
    return sum == 0 ? 1 : sum;
}

void Check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

void CheckHelpFile() {
    const std::vector<std::uint8_t> help = ReadWholeFile(kHelpFile);
    if (help.empty()) return;  // a list without entries
    Check(help.size() >= 4, "a help file shorter than a count and a checksum");
    const std::size_t body = help.size() - 2;
    const std::size_t count = ReadLE16(help.data());
    Check(count >= 1 && 2 + 12 * count <= body, "the index table does not fit the help file");
    for (std::size_t slot = 0; slot < count; slot++) {
        const std::uint8_t* at = help.data() + 2 + 12 * slot;
        const std::uint32_t start = ReadLE32(at), end = ReadLE32(at + 4), length = ReadLE32(at + 8);
        if (start == 0 && end == 0 && length == 0) continue;  // a slot no entry names
        Check(start >= 2 + 12 * count && start <= end && end <= body,
              "a slot points outside the texts");
        Check(end - start == length, "a slot's length differs from its text");
    }
    Check(ReadLE16(help.data() + body) == ExpectedChecksum(help, body), "wrong checksum");
}

std::string scratchDirectory;

// Removes the scratch directory when the fuzzer ends normally.
void RemoveScratch() {
    for (const char* name : {"a.txt", "b.txt", "c.txt", "intro.txt", kListFile, kHelpFile})
        std::remove((scratchDirectory + "/" + name).c_str());
    rmdir(scratchDirectory.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Docbind talks on standard output; the fuzzer reports on standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    const char* tmp = std::getenv("TMPDIR");
    std::string scratch = std::string(tmp != nullptr ? tmp : "/tmp") + "/docbind-fuzz-XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr || chdir(scratch.c_str()) != 0) std::abort();
    scratchDirectory = scratch;
    std::atexit(RemoveScratch);
    WriteText("a.txt", "Hello");
    WriteText("b.txt", "");
    WriteText("c.txt", "Goodbye");
    WriteText("intro.txt", "Introduction\r\nline two\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (std::memchr(data, '/', size) != nullptr) return 0;
    WriteFile(kListFile, data, size);
    if (tidyfat::docbind::ProcessListFile(kListFile, kHelpFile) == 0) CheckHelpFile();
    return 0;
}
