#include "tests/support/counting_route.h"

#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"

namespace tidyfat::testing {
namespace {

struct RouteState {
    CountingRoute* active = nullptr;
    ReadRoutine read = nullptr;
    WriteRoutine write = nullptr;
    unsigned long reads = 0;
    unsigned long writes = 0;
    unsigned long failReadAt = 0;
    unsigned long failWriteAt = 0;
    unsigned long powerCutAt = 0;
    std::vector<Transfer> log;
};

RouteState state;

bool CountdownHits(unsigned long& countdown) {
    return countdown != 0 && --countdown == 0;
}

int CountingRead(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer) {
    state.reads++;
    state.log.push_back({false, nsects, lsect, 0});
    if (CountdownHits(state.failReadAt)) return TracedError(FTE_READ_ERR, -1);
    return state.read(handle, nsects, lsect, buffer);
}

int CountingWrite(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer,
                  unsigned area) {
    state.writes++;
    state.log.push_back({true, nsects, lsect, area});
    if (state.powerCutAt != 0) {
        if (state.powerCutAt == 1) return TracedError(FTE_WRITE_ERR, -1);
        state.powerCutAt--;
    }
    if (CountdownHits(state.failWriteAt)) return TracedError(FTE_WRITE_ERR, -1);
    return state.write(handle, nsects, lsect, buffer, area);
}

}  // namespace

CountingRoute::CountingRoute(RDWRHandle handle) : handle_(handle) {
    FTE_ASSERT(state.active == nullptr);
    state = RouteState{};
    state.active = this;
    state.read = handle->ReadFunc;
    state.write = handle->WriteFunc;
    handle->ReadFunc = CountingRead;
    handle->WriteFunc = CountingWrite;
    // Sectors read before the route came must be read again through it.
    EmptyReadCache();
}

CountingRoute::~CountingRoute() {
    handle_->ReadFunc = state.read;
    handle_->WriteFunc = state.write;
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

void CountingRoute::ResetCounts() {
    state.reads = 0;
    state.writes = 0;
    state.log.clear();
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

}  // namespace tidyfat::testing
