// Read and write errors at points spread over a run. One transfer fails, as a
// failing disk sector would, and the transfers after it go through again. The
// run must fail cleanly: FALSE from the step that met the error (the
// fixed-cluster map or DefragFAT), the error code of the failed transfer, and
// a volume that fsck.fat -a repairs without the loss or change of any file.
// The first and the last read and write are always among the faults; the last
// ones fall in DefragFAT's closing copy of the FAT, which must fail the run too.
//
// TIDYFAT_PROOF_EXHAUSTIVE=1 fails every read and every write in turn (long:
// run the test program itself, as for the interruption suite).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/support/error_trace.h"
#include "engine/support/types.h"
#include "tests/proof/proof_volume.h"
#include "tests/support/engine_run.h"
#include "tests/support/engine_state.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using proof::ProofCase;
using testing::EngineRun;
using testing::Fault;
using testing::FaultKind;

constexpr unsigned long kFaultsPerKind = 6;

class IoError : public testing::EngineTest, public ::testing::WithParamInterface<ProofCase> {};

TEST_P(IoError, FailsCleanlyWithTheErrorAndLosesNothing) {
    const ProofCase& c = GetParam();
    testing::TempDir scratch;
    const proof::ProofStart ready = proof::StartProofCase(scratch, c);
    const EngineRun& whole = ready.whole;
    ASSERT_EQ(whole.result, TRUE) << "error " << whole.error;

    struct Planned {
        FaultKind kind;
        unsigned long at;
    };
    std::vector<Planned> faults;
    for (const unsigned long k : proof::Spread(whole.reads, kFaultsPerKind))
        faults.push_back({FaultKind::kReadError, k});
    for (const unsigned long k : proof::CutPoints(ready.pristine, whole.log, kFaultsPerKind))
        faults.push_back({FaultKind::kWriteError, k});

    for (const Planned& fault : faults) {
        const bool read = fault.kind == FaultKind::kReadError;
        const std::string what = std::string(read ? "read " : "write ") + std::to_string(fault.at) +
                                 " of " + std::to_string(read ? whole.reads : whole.writes);
        proof::WriteImage(ready.image, ready.start);
        const EngineRun run =
            testing::RunEngine(ready.image, c.method, Fault{fault.kind, fault.at});
        ASSERT_TRUE(run.opened);
        EXPECT_EQ(run.mapCreated == TRUE ? run.result : run.mapCreated, FALSE)
            << "a failing " << what << " was reported as success";
        EXPECT_EQ(run.error, read ? FTE_READ_ERR : FTE_WRITE_ERR) << "failing " << what;
        for (const testing::HostCall& call : run.calls)
            EXPECT_NE(call.text, "Volume successfully defragmented.\n") << "failing " << what;
        const std::string wrong = proof::RepairAndCompare(ready.image, ready.before);
        ASSERT_TRUE(wrong.empty()) << "failing " << what << ":\n" << wrong;
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, IoError, ::testing::ValuesIn(proof::ProofCases()),
                         proof::ProofCaseName);

}  // namespace
}  // namespace tidyfat
