#pragma once
// Volumes for the defragmentation tests: a small volume whose files lie at the
// very clusters a test names (each cluster stamped with its own pattern), opened
// with the fixed-cluster map built and a recording host installed; and the
// host's drive-map marks and progress reports in a form tests can compare.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/defrag/fixed_cluster_map.h"
#include "engine/defrag/host_interface.h"
#include "engine/fat/fat_access.h"
#include "engine/support/engine_alloc.h"
#include "engine/vfs/virtual_file.h"
#include "tests/support/counting_route.h"
#include "tests/support/directory_layout.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"
#include "tests/support/recording_host.h"
#include "tests/support/volume_check.h"

namespace tidyfat::testing {

// One DrawMoreOnDriveMap (or, with n 1, DrawOnDriveMap) call.
struct Mark {
    CLUSTER cluster;
    std::int16_t symbol;
    CLUSTER n;
    bool operator==(const Mark&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Mark& mark) {
    static const char* const kNames[] = {"?",     "WRITING", "READING", "USED",
                                         "FREED", "5",       "6",       "OPTIMIZED"};
    const char* name = mark.symbol >= 0 && mark.symbol <= 7 ? kNames[mark.symbol] : "?";
    return out << "{" << mark.cluster << " " << name << " " << mark.n << "}";
}

inline constexpr std::int16_t W = DRIVEMAP_WRITING;
inline constexpr std::int16_t R = DRIVEMAP_READING;
inline constexpr std::int16_t U = DRIVEMAP_USED;
inline constexpr std::int16_t F = DRIVEMAP_FREED;
inline constexpr std::int16_t O = DRIVEMAP_OPTIMIZED;

// The marks of one move as every method draws it: source and destination
// before, then the source freed and the destination with `after`.
inline std::vector<Mark> MoveMarks(CLUSTER from, CLUSTER to, CLUSTER n, std::int16_t after = O) {
    return {{from, R, n}, {to, W, n}, {from, F, n}, {to, after, n}};
}

inline std::vector<Mark> Concat(std::initializer_list<std::vector<Mark>> parts) {
    std::vector<Mark> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Clusters first ... first + n - 1.
inline std::vector<CLUSTER> Clusters(CLUSTER first, CLUSTER n) {
    std::vector<CLUSTER> run;
    for (CLUSTER c = first; c < first + n; c++) run.push_back(c);
    return run;
}

inline std::vector<CLUSTER> Join(std::initializer_list<std::vector<CLUSTER>> parts) {
    std::vector<CLUSTER> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

enum class Fault { kRead, kWrite, kAllocation };

class DefragTest : public EngineTest {
  protected:
    void TearDown() override {
        host_.reset();
        ResetEngineState();
        volume_.reset();
        EngineTest::TearDown();
    }

    // A fresh volume of `clusters` data clusters of one sector (clusters 2 to
    // clusters + 1); FAT12 and FAT16 keep a fixed root directory.
    void Make(std::uint32_t clusters = 40, int fatType = FAT12) {
        VolumeGeometry geometry = DefaultGeometry(fatType);
        geometry.sectorsPerCluster = 1;
        builder_ = std::make_unique<ImageBuilder>(WithClusterCount(geometry, clusters));
        layout_ = std::make_unique<DirectoryLayout>(*builder_);
        paths_ = {{0, "/"}};
        expected_.clear();
    }

    ImageBuilder& Builder() { return *builder_; }
    DirectoryLayout& Layout() { return *layout_; }

    // A file on exactly these clusters, in chain order, each stamped; its first cluster.
    CLUSTER File(const std::string& name, const std::vector<CLUSTER>& clusters,
                 std::uint8_t attributes = ATTR_ARCHIVE, CLUSTER parent = 0) {
        const CLUSTER first = layout_->AddFileAt(parent, name, clusters, attributes);
        std::vector<std::uint8_t>& expected = expected_[paths_.at(parent) + name];
        const auto seed = static_cast<unsigned>(expected_.size());
        for (unsigned i = 0; i < clusters.size(); i++) {
            const std::vector<std::uint8_t> stamp = ClusterPattern(*builder_, seed, i);
            builder_->WriteCluster(clusters[i], stamp);
            expected.insert(expected.end(), stamp.begin(), stamp.end());
        }
        return first;
    }
    // A directory on exactly these clusters; its first cluster.
    CLUSTER Dir(const std::string& name, const std::vector<CLUSTER>& clusters,
                std::uint8_t attributes = ATTR_DIRECTORY, CLUSTER parent = 0) {
        const CLUSTER first = layout_->AddDirectoryAt(parent, name, clusters, attributes);
        paths_[first] = paths_.at(parent) + name + "/";
        return first;
    }
    void Bad(const std::vector<CLUSTER>& clusters) {
        for (const CLUSTER c : clusters) builder_->MarkBad(c);
    }

    // Writes the volume as laid out and opens it, in a fresh engine state (an
    // earlier one is closed first); builds the fixed-cluster map (unless told
    // not to) and then installs the recording host.
    void Open(bool fixedMap = true) {
        host_.reset();
        ResetEngineState();
        volume_.reset();
        volume_ = std::make_unique<TestVolume>(*builder_);
        if (fixedMap) {
            ASSERT_EQ(CreateFixedClusterMap(Handle()), TRUE);
        }
        host_ = std::make_unique<RecordingHost>(Handle());
    }

    // Runs `run` on the volume opened afresh with the k-th read, write or
    // allocation of the run failing, for k from 1 to as many as a run without
    // fault makes, in at most about `samples` steps; `verify(k, result)` after
    // each run. Returns the number of runs with a fault. `fixedMap` as for Open.
    template <class Run, class Verify>
    unsigned ReplayFaults(Fault fault, Run run, Verify verify, bool fixedMap = true,
                          unsigned samples = 60) {
        Open(fixedMap);
        const unsigned long total = CountOps(fault, run);
        const unsigned long stride = total / samples + 1;
        unsigned runs = 0;
        for (unsigned long k = 1; k <= total; k += stride) {
            Open(fixedMap);
            int result = 0;
            if (fault == Fault::kAllocation) {
                SetAllocationFaultCountdown(k);
                result = run();
                SetAllocationFaultCountdown(0);
            } else {
                CountingRoute route(Handle());
                if (fault == Fault::kRead)
                    route.FailReadAt(k);
                else
                    route.FailWriteAt(k);
                result = run();
            }
            SCOPED_TRACE(::testing::Message() << "fault at " << k << " of " << total);
            verify(k, result);
            runs++;
        }
        return runs;
    }

    RDWRHandle Handle() const { return volume_->Handle(); }
    RecordingHost& Host() { return *host_; }
    CLUSTER Labels() const { return builder_->LabelsInFat(); }

    VolumeCheck Check() const { return CheckVolume(*builder_, volume_->Path()); }
    // The image file of the open volume.
    const std::string& VolumePath() const { return volume_->Path(); }
    // What every file held when it was laid out, by path.
    const std::map<std::string, std::vector<std::uint8_t>>& Expected() const { return expected_; }

    // The volume is sound and every file holds what it held at the start.
    void ExpectIntact(const VolumeCheck& check, bool lostAllowed = false) const {
        EXPECT_EQ(check.damage, std::vector<std::string>{});
        if (!lostAllowed) {
            EXPECT_EQ(check.lost, std::vector<CLUSTER>{});
        }
        EXPECT_TRUE(check.Contents() == expected_) << "file contents changed";
    }

    std::vector<Mark> Marks() const {
        std::vector<Mark> marks;
        for (const HostCall& call : host_->CallsOf(HostCall::kDrawMoreOnDriveMap))
            marks.push_back({call.cluster, call.symbol, call.n});
        return marks;
    }
    std::vector<Mark> SingleMarks() const {
        std::vector<Mark> marks;
        for (const HostCall& call : host_->CallsOf(HostCall::kDrawOnDriveMap))
            marks.push_back({call.cluster, call.symbol, 1});
        return marks;
    }
    // IndicatePercentageDone calls as (cluster, totalclusters).
    std::vector<std::pair<CLUSTER, CLUSTER>> Progress() const {
        std::vector<std::pair<CLUSTER, CLUSTER>> reports;
        for (const HostCall& call : host_->CallsOf(HostCall::kPercentage))
            reports.emplace_back(call.cluster, call.n);
        return reports;
    }

    static int UsedVirtualFiles() {
        int used = 0;
        for (int i = 0; i < VIRTUAL_FILE_SLOTS; i++) used += GetVirtualFileSlot(i)->used ? 1 : 0;
        return used;
    }

  private:
    template <class Run>
    unsigned long CountOps(Fault fault, Run run) {
        if (fault == Fault::kAllocation) {
            const unsigned long before = GetAllocationCount();
            (void)run();
            return GetAllocationCount() - before;
        }
        CountingRoute route(Handle());
        (void)run();
        return fault == Fault::kRead ? route.Reads() : route.Writes();
    }

    std::unique_ptr<ImageBuilder> builder_;
    std::unique_ptr<DirectoryLayout> layout_;
    std::unique_ptr<TestVolume> volume_;
    std::unique_ptr<RecordingHost> host_;
    std::map<CLUSTER, std::string> paths_;
    std::map<std::string, std::vector<std::uint8_t>> expected_;
};

}  // namespace tidyfat::testing
