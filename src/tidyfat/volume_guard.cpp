#include "tidyfat/volume_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace tidyfat::cli {
namespace {

std::string SystemError(int error) {
    return std::strerror(error);
}

// "8:1" as a device number.
std::optional<dev_t> ParseDevice(const std::string& text) {
    unsigned major = 0, minor = 0;
    char colon = 0;
    std::istringstream in(text);
    if (!(in >> major >> colon >> minor) || colon != ':') return std::nullopt;
    return makedev(major, minor);
}

std::string DeviceName(dev_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::optional<dev_t> ReadDeviceFile(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    return ParseDevice(text);
}

// The whole disk a partition belongs to; the device itself when it is none.
dev_t WholeDisk(dev_t device) {
    const std::string sys = "/sys/dev/block/" + DeviceName(device);
    struct stat info {};
    if (stat((sys + "/partition").c_str(), &info) != 0) return device;
    return ReadDeviceFile(sys + "/../dev").value_or(device);
}

// A mount table field with its octal escapes (\040 for a space) undone.
std::string Unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); i++) {
        const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) &&
            octal(i + 3)) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Where the block device `device`, or a partition of it, is mounted; nothing
// when it is not. Every line of the mount table names the device number of
// the mounted file system and its source; both are compared, since a source
// such as /dev/root names no device node.
std::optional<std::string> MountPointOf(dev_t device) {
    std::ifstream table("/proc/self/mountinfo");
    if (!table) table.open("/proc/mounts");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        std::optional<dev_t> mounted;
        std::string point, source;
        if (words.size() >= 5 && words[2].find(':') != std::string::npos) {
            // mountinfo: id parent major:minor root point options ... - type source options
            mounted = ParseDevice(words[2]);
            point = Unescape(words[4]);
            for (std::size_t i = 5; i + 2 < words.size(); i++)
                if (words[i] == "-") source = Unescape(words[i + 2]);
        } else if (words.size() >= 2) {
            source = Unescape(words[0]);  // mounts: source point type options
            point = Unescape(words[1]);
        }
        struct stat info {};
        if (!source.empty() && source[0] == '/' && stat(source.c_str(), &info) == 0 &&
            S_ISBLK(info.st_mode) && (info.st_rdev == device || WholeDisk(info.st_rdev) == device))
            return point;
        if (mounted && major(*mounted) != 0 &&
            (*mounted == device || WholeDisk(*mounted) == device))
            return point;
    }
    return std::nullopt;
}

// A loop device that serves the image file `image`, and where it is mounted.
std::optional<std::string> LoopMountOf(const struct stat& image) {
    DIR* block = opendir("/sys/block");
    if (!block) return std::nullopt;
    std::optional<std::string> found;
    while (const dirent* entry = readdir(block)) {
        const std::string name = entry->d_name;
        if (name.rfind("loop", 0) != 0) continue;
        std::ifstream backing("/sys/block/" + name + "/loop/backing_file");
        std::string path;
        struct stat info {};
        if (!std::getline(backing, path) || stat(path.c_str(), &info) != 0 ||
            info.st_dev != image.st_dev || info.st_ino != image.st_ino)
            continue;
        const std::optional<dev_t> loop = ReadDeviceFile("/sys/block/" + name + "/dev");
        if (!loop) continue;
        if (const auto point = MountPointOf(*loop)) {
            found = "/dev/" + name + ", which is mounted on " + *point;
            break;
        }
    }
    closedir(block);
    return found;
}

}  // namespace

VolumeGuard::~VolumeGuard() {
    Release();
}

void VolumeGuard::Release() {
    if (fd_ >= 0) close(fd_);  // releases the lock and the exclusive claim
    fd_ = -1;
    bytes_ = 0;
}

bool VolumeGuard::Claim(const std::string& path, bool writes, std::string* problem) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        *problem = SystemError(errno);
        return false;
    }
    const bool device = S_ISBLK(info.st_mode);
    if (!device && !S_ISREG(info.st_mode)) {
        *problem = S_ISDIR(info.st_mode) ? SystemError(EISDIR)
                                         : "neither an image file nor a block device";
        return false;
    }
    if (device) {
        if (const auto point = MountPointOf(info.st_rdev)) {
            *problem = "mounted on " + *point + "; unmount it first";
            return false;
        }
    } else if (const auto loop = LoopMountOf(info)) {
        *problem = "the image is attached to " + *loop + "; unmount it first";
        return false;
    }

    // An exclusive open of a block device fails while the kernel or another
    // program holds it: mounted, part of a RAID or LVM volume, or opened
    // exclusively by another run. An image that will be written is opened for
    // writing here too: where flock is carried out as a record lock (NFS), an
    // exclusive lock needs a descriptor open for writing.
    const int access = !device && writes ? O_RDWR : O_RDONLY;
    fd_ = open(path.c_str(), access | O_CLOEXEC | (device ? O_EXCL : 0));
    if (fd_ < 0) {
        *problem = device && errno == EBUSY
                       ? "the device is in use (mounted, or held by another program)"
                       : SystemError(errno);
        return false;
    }
    if (flock(fd_, (writes ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        *problem = errno == EWOULDBLOCK
                       ? "in use by another program (another tidyfat run?); try again when it "
                         "has finished"
                       : "cannot lock it: " + SystemError(errno);
        return false;
    }
    if (device) {
        std::uint64_t bytes = 0;
        if (ioctl(fd_, BLKGETSIZE64, &bytes) != 0) {
            *problem = "cannot tell the size of the device: " + SystemError(errno);
            return false;
        }
        bytes_ = bytes;
    } else {
        struct stat opened {};
        if (fstat(fd_, &opened) != 0) {
            *problem = SystemError(errno);
            return false;
        }
        bytes_ = static_cast<std::uint64_t>(opened.st_size);
    }
    return true;
}

bool VolumeGuard::Holds(int fd) const {
    struct stat mine {
    }, other{};
    if (fd_ < 0 || fstat(fd_, &mine) != 0 || fstat(fd, &other) != 0) return false;
    return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino &&
           mine.st_rdev == other.st_rdev;
}

}  // namespace tidyfat::cli
