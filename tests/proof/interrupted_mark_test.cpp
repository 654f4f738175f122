// A run cut short is visible: from the run's first write on, until its last,
// the volume carries the dirty mark, so a power cut at any write but the
// first (before which nothing has landed) leaves a volume that fsck.fat -n
// reports as not cleanly unmounted. After a run uncut, the mark is gone and
// the boot sector is as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/proof/proof_volume.h"
#include "tests/support/engine_run.h"
#include "tests/support/engine_state.h"
#include "tests/support/mtools_image.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using proof::ProofCase;
using testing::Fault;
using testing::FaultKind;

constexpr const char* kDirty = "Dirty bit is set";

class InterruptedMark : public testing::EngineTest,
                        public ::testing::WithParamInterface<ProofCase> {};

TEST_P(InterruptedMark, EveryCutAfterTheFirstWriteLeavesTheMark) {
    testing::TempDir scratch;
    const proof::ProofStart ready = proof::StartProofCase(scratch, GetParam());
    ASSERT_EQ(ready.whole.result, TRUE);
    const testing::CommandResult uncut = testing::FsckCheck(ready.image);
    EXPECT_EQ(uncut.output.find(kDirty), std::string::npos) << uncut.output;
    EXPECT_TRUE(testing::ReadFileBytes(ready.image, 0, 512) ==
                std::vector<std::uint8_t>(ready.start.begin(), ready.start.begin() + 512));

    for (const unsigned long n : proof::Spread(ready.whole.writes, 8)) {
        proof::WriteImage(ready.image, ready.start);
        const testing::EngineRun cut =
            testing::RunEngine(ready.image, GetParam().method, Fault{FaultKind::kPowerCut, n});
        ASSERT_TRUE(cut.opened);
        const testing::CommandResult fsck = testing::FsckCheck(ready.image);
        if (n == 1) {
            EXPECT_TRUE(proof::ReadImage(ready.image) == ready.start) << "nothing has landed";
            continue;
        }
        EXPECT_NE(fsck.output.find(kDirty), std::string::npos)
            << "power cut at write " << n << " of " << ready.whole.writes << ":\n"
            << fsck.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, InterruptedMark,
                         ::testing::Values(ProofCase{12, false, 1}, ProofCase{16, false, 2},
                                           ProofCase{32, false, 3}, ProofCase{12, true, 6}),
                         proof::ProofCaseName);

}  // namespace
}  // namespace tidyfat
