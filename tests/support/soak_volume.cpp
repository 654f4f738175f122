/*
 * Turns a seed into a FAT image whose clusters lie in a chosen kind of disorder, with a record of
 * the files and directories put on it. SoakProfileFor derives the volume's type, size and mix from
 * the seed alone. BuildSoakVolume hands that profile to a Generator, which formats the image,
 * makes the tree, writes files and then fragments, tops up or fills the volume. Each stage needs
 * the earlier ones: cluster size and count come first, then budget_, then dirs_. mtools commands
 * change the image while result_ follows along, and a failed command throws, so no half-built
 * volume is returned.
 */
#include "tests/support/soak_volume.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tests/support/fat_image_decoder.h"
#include "tests/support/mtools_image.h"
#include "tests/support/scratch_files.h"

namespace tidyfat::testing {
namespace {

// The switch has no default, so a compiler can warn when a new kind lacks a name; the "?" serves a
// value outside the enumerators.
const char* KindName(SoakKind kind) {
    switch (kind) {
        case SoakKind::kUsersVolume:
            return "users-volume";
        case SoakKind::kSmallFat12:
            return "small-fat12";
        case SoakKind::kBadClusters:
            return "bad-clusters";
        case SoakKind::kManyClusters:
            return "many-clusters";
        case SoakKind::kNearlyFull:
            return "nearly-full";
        case SoakKind::kPacked:
            return "packed";
        case SoakKind::kLargeClusters:
            return "large-clusters";
        case SoakKind::kGrownDirs:
            return "grown-dirs";
    }
    return "?";
}

// A seeded stream of choices. Each draw advances engine_, so adding, dropping or reordering a draw
// changes everything chosen after it for the same seed.
class Random {
  public:
    explicit Random(unsigned seed) : engine_(seed) {}
    unsigned Between(unsigned low, unsigned high) {  // both ends included
        // The span is computed in 64 bits so that the full 32-bit range does not wrap to a modulus
        // of zero. Needs low <= high; Between(1, 100) gives 1 plus a remainder of 0 to 99.
        return low + static_cast<unsigned>(engine_() % (std::uint64_t{high} - low + 1));
    }
    bool Chance(unsigned percent) { return Between(1, 100) <= percent; }
    template <typename T>
    const T& Pick(const std::vector<T>& from) {
        // The vector must not be empty. The result refers into it, so it is good only as long as
        // the vector lives and does not reallocate.
        return from[Between(0, static_cast<unsigned>(from.size() - 1))];
    }
    std::vector<std::uint8_t> Bytes(std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        // One draw yields four bytes, lowest first; the inner bound drops the surplus of the last
        // word, so 5 bytes cost two draws.
        for (std::size_t i = 0; i < size; i += 4) {
            const std::uint32_t word = static_cast<std::uint32_t>(engine_());
            for (std::size_t k = 0; k < 4 && i + k < size; k++)
                bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
        }
        return bytes;
    }

  private:
    std::mt19937 engine_;
};

// The image size that gives about `clusters` clusters, with room for the FATs.
unsigned KibFor(int fatType, unsigned clusters, unsigned spc) {
    // Bytes of one FAT: fatType bits per cluster plus some slack. For FAT16 with 5000 clusters of
    // 2 sectors that is 11024 bytes, and the whole comes to 5120000 + 22048 + 32768 bytes, or 5053
    // KiB.
    const std::uint64_t fatBytes =
        std::uint64_t{clusters} * static_cast<unsigned>(fatType) / 8 + 1024;
    const std::uint64_t data = std::uint64_t{clusters} * spc * 512;
    return static_cast<unsigned>((data + 2 * fatBytes + 32 * 1024) / 1024);
}

// Turns a failed command into an exception that carries the command's own output, which ends the
// build.
void Check(const CommandResult& result, const std::string& what) {
    if (result.exitStatus != 0) throw std::runtime_error(what + " failed: " + result.output);
}

// mtools calls the image given with -i drive "::", so "/A/B" becomes "::/A/B" and the root, kept
// here as "", becomes "::/".
std::string DosPath(const std::string& path) {
    return "::" + (path.empty() ? std::string("/") : path);
}

// Sets a 32-bit field of the FAT32 FSInfo sector; no-op on FAT12/16.
void SetFsInfoField(const std::string& image, unsigned offset, std::uint32_t value) {
    const auto boot = ReadFileBytes(image, 0, 512);
    // Bytes 22 and 23 hold the 16-bit FAT size, which is zero only on FAT32; a boot sector read
    // short is passed over as well.
    if (boot.size() < 512 || boot[22] != 0 || boot[23] != 0) return;
    const std::uint64_t fsinfo = boot[48] | (boot[49] << 8);
    const std::vector<std::uint8_t> bytes{
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    // Sector 0 would be the boot sector itself, so a zero FSInfo number is refused rather than
    // written to.
    if (fsinfo == 0 || !WriteFileBytes(image, fsinfo * 512 + offset, bytes))
        throw std::runtime_error("cannot write the FSInfo sector of " + image);
}

// The FAT32 next-free hint (0xFFFFFFFF: none). mtools allocates from it.
void SetNextFreeHint(const std::string& image, std::uint32_t hint) {
    SetFsInfoField(image, 492, hint);
}

// A file that Plan has already charged to used_ but that is neither in the image nor in result_
// until Write takes it.
struct PlannedFile {
    std::string dir;  // "" for the root, "/A/B" otherwise
    std::string name;
    std::vector<std::uint8_t> contents;
};

// Builds one volume and keeps result_ in step with the image: Write and Delete change both
// together, and each directory made is recorded too. Good for a single Build, which moves result_
// out.
class Generator {
  public:
    Generator(const std::string& image, const SoakProfile& profile)
        : image_(image), p_(profile), random_(profile.seed * 2654435761u + 17) {
        result_.profile = profile;
    }

    SoakVolume Build() {
        MakeFileSystem();
        // Must be set before any size is worked out, since the planning methods divide by it.
        clusterBytes_ = 512 * p_.spc;
        const DecodedVolume fresh = DecodeImage(image_, false);
        // Labels 0 and 1 stand for no cluster, hence the 2 taken off.
        dataClusters_ = fresh.labelCount - 2;
        // Sizes average about two thirds of the share, and the rounds after the
        // first add about a third to what it wrote.
        budget_ = std::min<std::uint64_t>(
            std::uint64_t{dataClusters_} * clusterBytes_ * p_.fillPercent / 90, 64u << 20);
        // Since mtools allocates from the hint, about half of these volumes begin their data a
        // third of the way in, with free space below it.
        if (p_.middleHint && random_.Chance(50)) SetNextFreeHint(image_, fresh.labelCount / 3);
        MakeTree();

        // First round: files everywhere, and one at every level of the deep branch.
        std::vector<PlannedFile> first;
        for (std::size_t level = 0; level < deepBranch_.size(); level++)
            first.push_back(Plan(deepBranch_[level], SizeInClusters(1, 3)));
        // Files of the deep branch count towards p_.files, so this loop adds only what is still
        // lacking, possibly nothing.
        while (first.size() < p_.files) {
            // Packed volumes spread files evenly, so no directory outgrows its cluster.
            const std::string& dir = p_.packed ? dirs_[first.size() % dirs_.size()] : FileDir();
            first.push_back(Plan(dir, FileSize()));
        }
        Write(first);
        // Has to come before Fragment, which spares the files listed in fixed_; they keep their
        // clusters while their neighbours are deleted and rewritten.
        if (p_.hiddenSystem) MarkHiddenAndSystem();

        // A packed volume gets the first round alone: nothing is deleted, so no holes arise
        // between its files.
        if (!p_.packed) {
            Fragment();
            Fragment();
            if (p_.kind == SoakKind::kGrownDirs) GrowDirectories();
        }
        if (p_.nearlyFull) FillUp();
        if (!p_.nearlyFull && !p_.packed) TopUp();
        // Decoded anew because the free count and the hint have to describe the finished volume;
        // mtools writes after this point could alter both fields.
        const DecodedVolume done = DecodeImage(image_, false);
        if (p_.middleHint) SetNextFreeHint(image_, done.labelCount / 2);
        // mkfs.fat counts bad clusters as free in FSInfo; some volumes say "unknown".
        SetFsInfoField(image_, 488, random_.Chance(20) ? 0xFFFFFFFF : done.FreeClusters());
        return std::move(result_);
    }

  private:
    void MakeFileSystem() {
        // Declared at method scope so that it outlives MakeFatImage, whose options may name
        // something BadBlocksOption put there.
        TempDir scratch;
        char volumeId[16];
        std::snprintf(volumeId, sizeof volumeId, "%08X", 0x50A10000u + p_.seed);
        std::string options = std::string("-i ") + volumeId;
        // The remainder keeps the label to 10 characters at most, within the 11 that a FAT label
        // can hold.
        if (p_.label) options += " -n SOAKVOL" + std::to_string(p_.seed % 1000);
        options += BadBlocksOption(scratch, p_.badBlocks);
        MakeFatImage(image_, p_.fatType, p_.kib, p_.spc, options);
    }

    void MakeTree() {
        // The root is always dirs_[0]; callers that must avoid it draw from index 1 upwards.
        dirs_.push_back("");
        // Parents come before their children here, and mmd makes the directories in argument
        // order, so each parent exists when its child is made.
        std::vector<std::string> order;
        std::string deep;
        for (unsigned level = 1; level <= p_.depth; level++) {
            deep += level % 3 == 0 ? "/Deep level " + std::to_string(level)
                                   : "/L" + std::to_string(level);
            deepBranch_.push_back(deep);
            order.push_back(deep);
        }
        std::vector<std::string> parents{""};
        // The deep branch is made in full even when depth exceeds dirs; then this loop adds
        // nothing and others_ stays empty. The number i keeps sibling names apart.
        for (unsigned i = 0; order.size() < p_.dirs; i++) {
            // This reference points into parents and may dangle after the push_back below, so it
            // is used only before that.
            const std::string& parent = random_.Pick(parents);
            const std::string name = random_.Chance(50) ? "DIR" + std::to_string(i)
                                                        : "Directory number " + std::to_string(i);
            order.push_back(parent + "/" + name);
            // A path with up to four slashes may become a parent, so directories off the deep
            // branch are at most five levels down.
            if (std::count(order.back().begin(), order.back().end(), '/') < 5)
                parents.push_back(order.back());
            others_.push_back(order.back());
        }
        std::string args;
        for (const std::string& dir : order) {
            args += " " + ShellQuote(DosPath(dir));
            dirs_.push_back(dir);
            result_.directories.insert(dir);
        }
        if (!order.empty()) Check(Mtools("mmd", image_, args), "mmd");
    }

    std::size_t SizeInClusters(unsigned low, unsigned high) {
        const std::size_t clusters = random_.Between(low, high);
        // Takes off less than one cluster, so the file still needs exactly `clusters` of them: 3
        // clusters of 1024 bytes give 2049 to 3072 bytes. A low of 0 would let the subtraction
        // wrap.
        return clusters * clusterBytes_ - random_.Between(0, clusterBytes_ - 1);
    }

    // Sizes around the volume's share per file: half of them small, a third
    // about the share, the rest up to four times it; some empty.
    std::size_t FileSize() {
        if (random_.Chance(4)) return 0;
        // With a budget of 5000 clusters and 100 files the share is 50: half the files take 1 to
        // 12 clusters, 35 percent 12 to 50, the rest 50 to 200.
        const unsigned share = static_cast<unsigned>(
            std::clamp<std::uint64_t>(budget_ / clusterBytes_ / std::max(1u, p_.files), 2, 4000));
        const unsigned roll = random_.Between(1, 100);
        if (roll <= 50) return SizeInClusters(1, std::max(1u, share / 4));
        if (roll <= 85) return SizeInClusters(std::max(1u, share / 4), share);
        return SizeInClusters(share, 4 * share);
    }

    PlannedFile Plan(const std::string& dir, std::size_t size) {
        const unsigned n = nextName_++;
        // Short of the fill-up, keep a few percent of the volume free, so mcopy never runs out.
        const std::uint64_t clusters = (size + clusterBytes_ - 1) / clusterBytes_;
        // The cap is fillPercent + 2 held between 90 and 97: 40 gives 90, 94 gives 96. Past it a
        // file is cut to one cluster at most, instead of being dropped, so the number of files
        // still holds.
        const unsigned cap = std::min(97u, std::max(90u, p_.fillPercent + 2));
        if (!filling_ && used_ + clusters + 2 > std::uint64_t{dataClusters_} * cap / 100)
            size = std::min<std::size_t>(size, clusterBytes_);
        // Counted again from `size`, which may just have been cut. Directory clusters are not
        // included, which is why used_ is only approximate.
        used_ += (size + clusterBytes_ - 1) / clusterBytes_;
        std::string name;
        // Packed volumes use short names only: each takes a single directory entry, as the limit
        // on files in SoakProfileFor assumes, whereas a long name takes several.
        if (p_.packed || random_.Chance(40))
            name = "F" + std::to_string(n) + ".DAT";
        else
            name = (random_.Chance(50) ? "file number " : "a longer name for the soak file ") +
                   std::to_string(n) + (random_.Chance(50) ? ".bin" : " data.txt");
        return {dir, name, random_.Bytes(size)};
    }

    // Writes the files with one mcopy per directory (and per few hundred files,
    // since a shell command has a length limit), modification times spread over
    // the years so that times are worth comparing.
    void Write(const std::vector<PlannedFile>& files) {
        // Holds pointers into `files`, so that vector must stay unchanged until the last batch is
        // written.
        std::map<std::string, std::vector<const PlannedFile*>> byDir;
        for (const PlannedFile& file : files) byDir[file.dir].push_back(&file);
        for (const auto& [dir, inDir] : byDir) {
            for (std::size_t at = 0; at < inDir.size(); at += 300) {
                TempDir stage;
                std::string names;
                for (std::size_t i = at; i < std::min(inDir.size(), at + 300); i++) {
                    const PlannedFile* file = inDir[i];
                    const std::string host = stage.FilePath(file->name);
                    {
                        // The inner block closes the stream before utimensat runs; a later flush
                        // would set the modification time back to now.
                        std::ofstream out(host, std::ios::binary);
                        out.write(reinterpret_cast<const char*>(file->contents.data()),
                                  static_cast<std::streamsize>(file->contents.size()));
                    }
                    const timespec when{
                        static_cast<time_t>(random_.Between(820454400u, 1735689600u)), 0};
                    const timespec times[2] = {when, when};
                    utimensat(AT_FDCWD, host.c_str(), times, 0);
                    names += " " + ShellQuote(file->name);
                    // Recorded ahead of the mcopy; if that fails, Check throws and the record is
                    // never handed out. A root file has an empty dir, so its key is "/name".
                    result_.files[file->dir + "/" + file->name] = file->contents;
                }
                // Changing into the stage directory keeps the names short, and -m carries over the
                // times set above. The target ends in a slash so that it is taken as a directory;
                // the root's "::/" has one already.
                Check(RunCommand("cd " + ShellQuote(stage.Path()) +
                                 " && MTOOLS_SKIP_CHECK=1 mcopy -i " + ShellQuote(image_) + " -m" +
                                 names + " " + ShellQuote(DosPath(dir) + (dir.empty() ? "" : "/"))),
                      "mcopy");
            }
        }
    }

    // Where a new file goes: any directory, but the fixed root of FAT12/16 only
    // while it has room.
    const std::string& FileDir() {
        // rootFiles_ counts how often the root was chosen and is not lowered by deletions, so on
        // FAT12/16 the root is picked here at most 60 times in all.
        const std::string& dir = random_.Pick(dirs_);
        if (!dir.empty() || p_.fatType == 32 || rootFiles_ < 60) {
            rootFiles_ += dir.empty();
            return dir;
        }
        // Needs at least one directory besides the root, which any profile with a depth of 1 or
        // more provides.
        return dirs_[random_.Between(1, static_cast<unsigned>(dirs_.size() - 1))];
    }

    // Each path must be a key of result_.files, because the lookup with [] would otherwise insert
    // an empty file. The size is read before the erase, and the min keeps used_ from wrapping
    // below zero. No paths means no mdel call.
    void Delete(const std::vector<std::string>& paths) {
        for (std::size_t at = 0; at < paths.size(); at += 200) {
            std::string args;
            for (std::size_t i = at; i < std::min(paths.size(), at + 200); i++) {
                args += " " + ShellQuote(DosPath(paths[i]));
                used_ -= std::min<std::uint64_t>(
                    used_, (result_.files[paths[i]].size() + clusterBytes_ - 1) / clusterBytes_);
                result_.files.erase(paths[i]);
            }
            Check(Mtools("mdel", image_, args), "mdel");
        }
    }

    void MarkHiddenAndSystem() {
        std::vector<std::string> candidates;
        // Empty files are left out: they own no clusters, so marking them would pin nothing.
        for (const auto& [path, contents] : result_.files)
            if (!contents.empty()) candidates.push_back(path);
        std::string hidden, system;
        // The first pick becomes a system file, the next two hidden ones. A file may be picked
        // more than once, and fixed_ then holds it once.
        for (int i = 0; i < 3 && !candidates.empty(); i++) {
            const std::string path = random_.Pick(candidates);
            (i == 0 ? system : hidden) += " " + ShellQuote(DosPath(path));
            fixed_.insert(path);
        }
        if (!hidden.empty()) Check(Mtools("mattrib", image_, "+h" + hidden), "mattrib");
        if (!system.empty()) Check(Mtools("mattrib", image_, "+s" + system), "mattrib");
        // Only directories off the deep branch can be hidden. Files inside the chosen one do not
        // enter fixed_ and may still be deleted later.
        if (!others_.empty()) {
            const std::string dir = random_.Pick(others_);
            Check(Mtools("mattrib", image_, "+h " + ShellQuote(DosPath(dir))), "mattrib");
        }
    }

    std::vector<std::string> Movable() const {
        std::vector<std::string> paths;
        for (const auto& [path, contents] : result_.files)
            if (!fixed_.count(path)) paths.push_back(path);
        return paths;
    }

    // Deletes about a third, writes larger files into the holes, rewrites some.
    void Fragment() {
        std::vector<std::string> gone;
        for (const std::string& path : Movable())
            if (random_.Chance(35)) gone.push_back(path);
        Delete(gone);
        // Clearing the hint makes mtools look from the start of the volume, so the new files go
        // into the holes just made. At one and a half times the usual size, many do not fit a
        // single hole and split.
        SetNextFreeHint(image_, 0xFFFFFFFF);
        std::vector<PlannedFile> second;
        for (std::size_t i = 0; i < gone.size(); i++)
            second.push_back(Plan(FileDir(), FileSize() * 3 / 2));
        Write(second);

        std::vector<std::string> rewritten;
        for (const std::string& path : Movable())
            if (random_.Chance(10)) rewritten.push_back(path);
        Delete(rewritten);
        SetNextFreeHint(image_, 0xFFFFFFFF);
        std::vector<PlannedFile> again;
        // The file returns under its old path with new contents: "/A/F7.DAT" splits into dir "/A"
        // and name "F7.DAT", which replaces the name Plan made up. The added byte keeps it from
        // being empty.
        for (const std::string& path : rewritten) {
            const std::size_t slash = path.rfind('/');
            PlannedFile file = Plan(path.substr(0, slash), FileSize() + 1);
            file.name = path.substr(slash + 1);
            again.push_back(std::move(file));
        }
        Write(again);
    }

    // Two or three directories take hundreds of entries in turns with other
    // writes, so their clusters spread over the volume.
    void GrowDirectories() {
        std::vector<std::string> grown;
        for (int i = 0; i < 3; i++)
            grown.push_back(dirs_[random_.Between(1, static_cast<unsigned>(dirs_.size() - 1))]);
        // Each turn puts files behind the directories' present clusters, so the next cluster a
        // directory needs lies further off; the deletions open holes for the next turn to use.
        for (int turn = 0; turn < 4; turn++) {
            std::vector<PlannedFile> batch;
            for (const std::string& dir : grown)
                for (unsigned k = random_.Between(40, 100); k > 0; k--)
                    batch.push_back(Plan(dir, SizeInClusters(1, 2)));
            Write(batch);
            std::vector<std::string> gone;
            for (const std::string& path : Movable())
                if (random_.Chance(8)) gone.push_back(path);
            Delete(gone);
            SetNextFreeHint(image_, 0xFFFFFFFF);
        }
    }

    // Fills the volume until only a few clusters stay free.
    // Writes more files into the holes until about fillPercent of the volume is used.
    void TopUp() {
        // The image is asked rather than used_, as the estimate leaves out directory clusters.
        // With 10000 clusters, 7000 of them free and fillPercent 40, keep is 6000 and room 984.
        const std::uint64_t free = DecodeImage(image_, false).FreeClusters();
        const std::uint64_t keep = std::uint64_t{dataClusters_} * (100 - p_.fillPercent) / 100;
        if (free <= keep + 16) return;
        std::uint64_t room = free - keep - 16;
        std::vector<PlannedFile> batch;
        while (room > 0 && batch.size() < 4 * p_.files) {
            const std::size_t size = std::min<std::uint64_t>(FileSize(), room * clusterBytes_);
            // The extra cluster allows for directory growth and makes even an empty file use up
            // room, so the loop moves towards its end.
            const std::uint64_t clusters = (size + clusterBytes_ - 1) / clusterBytes_ + 1;
            room = room > clusters ? room - clusters : 0;
            batch.push_back(Plan(FileDir(), size));
        }
        Write(batch);
    }

    void FillUp() {
        // Lifts the cap in Plan, which would otherwise cut the files to one cluster as the volume
        // nears full.
        filling_ = true;
        const std::string fill = "/FILL";
        Check(Mtools("mmd", image_, ShellQuote(DosPath(fill))), "mmd");
        result_.directories.insert(fill);
        // Either too little room for the engine's tables, or a little more than
        // they take (about eleven bytes per cluster), so that moves reach the
        // highest free clusters right below them.
        const unsigned tables =
            static_cast<unsigned>(std::uint64_t{dataClusters_ + 2} * 11 / (clusterBytes_ - 4) + 20);
        // With 66000 clusters of 512 bytes, tables is 1449; a quarter of the volumes then aim at 2
        // to 334 free clusters, the others at 1593 to 5796.
        const unsigned target = random_.Chance(25)
                                    ? random_.Between(2, 4 + dataClusters_ / 200)
                                    : tables + random_.Between(tables / 10, 3 * tables);
        const unsigned largest =
            std::max(8u, static_cast<unsigned>(budget_ / clusterBytes_ / std::max(1u, p_.files)));
        // Directory growth is only estimated, so the free count is read again before each pass;
        // the loop stops early once it is within 2 of the target.
        for (int pass = 0; pass < 4; pass++) {
            const DecodedVolume now = DecodeImage(image_, false);
            const std::uint32_t free = now.FreeClusters();
            if (free <= target + 2) break;
            std::uint64_t room = free - target - 2;
            std::vector<PlannedFile> batch;
            while (room > 0) {
                const unsigned clusters = static_cast<unsigned>(
                    std::min<std::uint64_t>(room, random_.Between(1, largest)));
                batch.push_back(Plan(fill, std::size_t{clusters} * clusterBytes_ -
                                               random_.Between(0, clusterBytes_ - 1)));
                // Draws from the same counter as Plan, so names in the fill directory stay
                // distinct.
                batch.back().name = "FILL" + std::to_string(nextName_++) + ".DAT";
                room -= clusters;
                // The fill directory grows by a cluster for every clusterBytes/32 entries.
                if (batch.size() % (clusterBytes_ / 32) == 0) room = room > 0 ? room - 1 : 0;
            }
            Write(batch);
        }
    }

    std::string image_;
    SoakProfile p_;
    Random random_;
    SoakVolume result_;
    std::uint32_t clusterBytes_ = 512;
    std::uint32_t dataClusters_ = 0;
    // Bytes of file data the first round aims at; FileSize divides it among p_.files.
    std::uint64_t budget_ = 0;
    std::uint64_t used_ = 0;  // clusters the files written take, about
    bool filling_ = false;
    unsigned nextName_ = 0;
    unsigned rootFiles_ = 0;
    std::vector<std::string> dirs_;        // "" for the root
    std::vector<std::string> deepBranch_;  // the deep branch, from the top
    std::vector<std::string> others_;      // directories off the deep branch
    std::set<std::string> fixed_;          // files marked hidden or system
};

}  // namespace

std::string SoakProfile::Describe() const {
    std::ostringstream text;
    text << KindName(kind) << ": FAT" << fatType << ", " << kib << " KiB, " << 512 * spc
         << "-byte clusters, " << files << " files, " << dirs << " dirs, depth " << depth << ", "
         << fillPercent << "% filled";
    if (!badBlocks.empty()) text << ", " << badBlocks.size() << " bad blocks";
    if (label) text << ", label";
    if (hiddenSystem) text << ", hidden/system";
    if (nearlyFull) text << ", nearly full";
    if (packed) text << ", packed";
    if (middleHint) text << ", hint mid-volume";
    return text.str();
}

SoakProfile SoakProfileFor(unsigned seed) {
    Random random(seed * 40503u + 7);
    SoakProfile p;
    p.seed = seed;
    // Consecutive seeds walk through the kinds in turn, so a run of kSoakKinds seeds meets each
    // once.
    p.kind = static_cast<SoakKind>(seed % kSoakKinds);
    const unsigned turn = seed / kSoakKinds;  // rotates the FAT type of the mixed kinds
    // The lambda returns a copy, since `choices` is gone once it ends. A value listed twice is
    // twice as likely.
    auto pickSpc = [&](std::vector<unsigned> choices) { return random.Pick(choices); };
    unsigned clusters = 0;
    // Drawn for every kind before the switch, which may then override them.
    p.label = random.Chance(60);
    p.fillPercent = random.Between(25, 85);
    p.hiddenSystem = random.Chance(80);
    switch (p.kind) {
        case SoakKind::kUsersVolume:
            // Sets kib directly, so clusters stays 0 and KibFor is not used for this kind.
            p.fatType = 32, p.kib = 40960, p.spc = 1;
            p.files = random.Between(600, 660), p.dirs = 35, p.depth = 20;
            p.label = p.hiddenSystem = true;
            p.fillPercent = random.Between(70, 95);
            break;
        case SoakKind::kSmallFat12:
            p.fatType = 12, p.spc = pickSpc({1, 2, 4, 8, 16, 32, 64});
            // The cluster ranges stay clear of the limits that decide the FAT type: FAT12 ends
            // below 4085 clusters and FAT32 starts at 65525, hence at most 3900 here, at least
            // 4400 for FAT16 and 66000 for FAT32.
            clusters = random.Between(400, 3900);
            p.files = random.Between(60, 200), p.depth = random.Between(15, 18);
            p.dirs = p.depth + random.Between(3, 8);
            p.hiddenSystem = true;
            break;
        case SoakKind::kBadClusters:
            p.fatType = 16, p.spc = pickSpc({1, 2, 4, 8, 16});
            clusters = random.Between(4400, 40000);
            p.files = random.Between(100, 300), p.dirs = random.Between(8, 20),
            p.depth = random.Between(5, 15);
            break;
        case SoakKind::kManyClusters:
            p.fatType = 32, p.spc = pickSpc({1, 1, 2, 2, 4, 8, 16, 32, 64});
            // The lower ceiling holds down the image size: 90000 clusters of 64 sectors are
            // already about 2.7 GiB.
            clusters = random.Between(80000, p.spc >= 16 ? 90000 : 140000);
            p.files = random.Between(200, 500), p.dirs = random.Between(10, 30),
            p.depth = random.Between(15, 20);
            p.middleHint = true;
            break;
        case SoakKind::kNearlyFull:
        case SoakKind::kPacked:
            p.fatType = turn % 3 == 0 ? 12 : turn % 3 == 1 ? 16 : 32;
            p.spc = p.fatType == 32 ? 1 : pickSpc({1, 2, 4});
            clusters = p.fatType == 12   ? random.Between(600, 3000)
                       : p.fatType == 16 ? random.Between(4400, 12000)
                                         : random.Between(66000, 70000);
            p.files = random.Between(50, 200), p.dirs = random.Between(3, 12),
            p.depth = random.Between(2, 8);
            p.nearlyFull = p.kind == SoakKind::kNearlyFull;
            p.packed = p.kind == SoakKind::kPacked;
            break;
        case SoakKind::kLargeClusters:
            p.fatType = turn % 2 == 0 ? 12 : 16, p.spc = pickSpc({32, 64});
            clusters = p.fatType == 12 ? random.Between(300, 3000) : random.Between(4400, 6000);
            p.files = random.Between(40, 150), p.dirs = random.Between(4, 16),
            p.depth = random.Between(3, 16);
            break;
        case SoakKind::kGrownDirs:
            p.fatType = turn % 2 == 0 ? 16 : 32, p.spc = pickSpc({1, 2, 4});
            clusters = p.fatType == 16 ? random.Between(5000, 30000) : random.Between(66000, 90000);
            p.files = random.Between(80, 250), p.dirs = random.Between(5, 15),
            p.depth = random.Between(3, 17);
            break;
    }
    if (p.kib == 0) p.kib = KibFor(p.fatType, clusters, p.spc);
    // Packed volumes keep each directory within the clusters mmd gave it.
    if (p.packed) p.files = std::min(p.files, (p.dirs + 1) * (512 * p.spc / 32 - 2) / 2);
    const bool bad = p.kind == SoakKind::kBadClusters ||
                     (p.kind == SoakKind::kManyClusters && random.Chance(40)) ||
                     (p.kind == SoakKind::kSmallFat12 && random.Chance(30));
    // Blocks are numbered in KiB. Leaving out the first quarter keeps them away from the boot
    // sector and the FATs at the front of the image.
    if (bad)
        for (unsigned i = random.Between(3, 12); i > 0; i--)
            p.badBlocks.push_back(random.Between(p.kib / 4, p.kib - 2));
    // unique drops only neighbouring duplicates, so the sort has to come first.
    std::sort(p.badBlocks.begin(), p.badBlocks.end());
    p.badBlocks.erase(std::unique(p.badBlocks.begin(), p.badBlocks.end()), p.badBlocks.end());
    return p;
}

SoakVolume BuildSoakVolume(const std::string& image, const SoakProfile& profile) {
    return Generator(image, profile).Build();
}

}  // namespace tidyfat::testing
