/*
 * Swaps a handle's read, write and sync routines for counting ones that pass transfers on to the
 * saved originals unless a planned failure stops them. These are plain functions with no object of
 * their own, so they share one file-level state that the constructor fills and the destructor
 * clears. Transfers are counted and logged before a failure is decided. While a power loss is
 * armed, writes also join a pending list that a successful barrier empties.
 */
#include "tests/support/counting_route.h"

#include <random>

#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"

namespace tidyfat::testing {
namespace {

// A write since the last barrier, with the bytes it replaced.
struct PendingWrite {
    std::int16_t handle;
    std::int16_t nsects;
    SECTOR lsect;
    unsigned area;
    std::vector<char> before;
    std::vector<char> after;
};

struct RouteState {
    CountingRoute* active = nullptr;
    ReadRoutine read = nullptr;
    WriteRoutine write = nullptr;
    SyncRoutine sync = nullptr;
    unsigned long reads = 0;
    unsigned long writes = 0;
    unsigned long failReadAt = 0;
    unsigned long failWriteAt = 0;
    unsigned long powerCutAt = 0;
    unsigned long powerLossAfter = 0;
    unsigned lossSeed = 0;
    bool powerOff = false;  // a cut or loss happened: nothing reaches the medium any more
    std::vector<PendingWrite> pending;
    std::vector<unsigned long> barriers;
    std::vector<Transfer> log;
};

RouteState state;

// Hits once and then stays off: 3 gives false, false, true and rests at 0. Testing for 0 first
// keeps an unarmed counter from wrapping round.
bool CountdownHits(unsigned long& countdown) {
    return countdown != 0 && --countdown == 0;
}

int CountingRead(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer) {
    state.reads++;
    state.log.push_back({false, nsects, lsect, 0});
    if (CountdownHits(state.failReadAt)) return TracedError(FTE_READ_ERR, -1);
    return state.read(handle, nsects, lsect, buffer);
}

// The cast keeps a count above 32767 from being sign-extended: -32768 as int16_t stands for 32768
// sectors.
std::size_t Bytes(std::int16_t nsects) {
    return std::size_t{static_cast<std::uint16_t>(nsects)} * BYTES_PER_SECTOR;
}

// The writes since the last barrier are taken back, then a seeded subset of
// them is written again in their order.
void LosePendingWrites() {
    // Newest first, so that where writes overlap the oldest saved bytes go back last: if A became
    // B and then C, undoing gives B, then A.
    for (auto w = state.pending.rbegin(); w != state.pending.rend(); ++w)
        (void)state.write(w->handle, w->nsects, w->lsect, w->before.data(), w->area);
    std::mt19937 choice(state.lossSeed);
    for (PendingWrite& w : state.pending)
        if (choice() & 1) (void)state.write(w.handle, w.nsects, w.lsect, w.after.data(), w.area);
    state.pending.clear();
}

int CountingWrite(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer,
                  unsigned area) {
    state.writes++;
    state.log.push_back({true, nsects, lsect, area});
    if (state.powerOff) return TracedError(FTE_WRITE_ERR, -1);
    if (state.powerCutAt != 0) {
        if (state.powerCutAt == 1) {
            state.powerOff = true;
            return TracedError(FTE_WRITE_ERR, -1);
        }
        state.powerCutAt--;
    }
    if (CountdownHits(state.failWriteAt)) return TracedError(FTE_WRITE_ERR, -1);
    if (state.powerLossAfter == 0) return state.write(handle, nsects, lsect, buffer, area);

    PendingWrite w{handle, nsects, lsect, area, {}, {}};
    // Saved before the write goes out, and through the original routine, so this extra read is
    // neither counted nor hit by a planned read failure.
    w.before.resize(Bytes(nsects));
    // A sector past the end of the image reads as zeros.
    (void)state.read(handle, nsects, lsect, w.before.data());
    const auto* bytes = static_cast<const char*>(buffer);
    w.after.assign(bytes, bytes + Bytes(nsects));
    const int result = state.write(handle, nsects, lsect, buffer, area);
    state.pending.push_back(std::move(w));
    if (--state.powerLossAfter == 0) {
        LosePendingWrites();
        state.powerOff = true;
    }
    // The write that sets off the loss still reports its own result, even if it was lost; the next
    // write or barrier fails.
    return result;
}

int CountingSync(std::int16_t handle) {
    if (state.powerOff) return TracedError(FTE_WRITE_ERR, -1);
    if (state.sync != nullptr && state.sync(handle) == -1) return -1;
    // The running total includes failed writes: three writes, a barrier, two writes and a barrier
    // give 3 and 5.
    state.barriers.push_back(state.writes);
    state.pending.clear();
    return 0;
}

}  // namespace

CountingRoute::CountingRoute(RDWRHandle handle) : handle_(handle) {
    FTE_ASSERT(state.active == nullptr);
    state = RouteState{};
    state.active = this;
    state.read = handle->ReadFunc;
    state.write = handle->WriteFunc;
    state.sync = handle->SyncFunc;
    handle->ReadFunc = CountingRead;
    handle->WriteFunc = CountingWrite;
    handle->SyncFunc = CountingSync;
    // Sectors read before the route came must be read again through it.
    EmptyReadCache();
}

CountingRoute::~CountingRoute() {
    // The originals live in state, so they go back before it is cleared; the handle must still
    // exist.
    handle_->ReadFunc = state.read;
    handle_->WriteFunc = state.write;
    handle_->SyncFunc = state.sync;
    state = RouteState{};
}

unsigned long CountingRoute::Reads() const {
    return state.reads;
}
unsigned long CountingRoute::Writes() const {
    return state.writes;
}
const std::vector<Transfer>& CountingRoute::Log() const {
    return state.log;
}

// Armed failures, pending writes and powerOff are left as they are.
void CountingRoute::ResetCounts() {
    state.reads = 0;
    state.writes = 0;
    state.log.clear();
    state.barriers.clear();
}

void CountingRoute::FailReadAt(unsigned long k) {
    state.failReadAt = k;
}
void CountingRoute::FailWriteAt(unsigned long k) {
    state.failWriteAt = k;
}
void CountingRoute::CutPowerAtWrite(unsigned long k) {
    state.powerCutAt = k;
}
void CountingRoute::LosePowerAfterWrite(unsigned long k, unsigned seed) {
    state.powerLossAfter = k;
    state.lossSeed = seed;
    // Writes made before arming count as landed, barrier or not.
    state.pending.clear();
}

unsigned long CountingRoute::Syncs() const {
    return state.barriers.size();
}
const std::vector<unsigned long>& CountingRoute::Barriers() const {
    return state.barriers;
}

}  // namespace tidyfat::testing
