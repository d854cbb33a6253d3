#pragma once
// The engine-activity gate: transcriptions and captures hold shared leases while they use the
// running kernel; a kernel switch holds the gate exclusively, and shared takers wait for it.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace vestral::engine_activity {

struct EngineActivityCore {
    std::mutex mutex;
    uint64_t active = 0;
    bool exclusive = false;
    std::condition_variable released;  // the exclusive lease ended
    std::condition_variable idle;      // no shared lease is held any more
};

// The managed state: a handle to the core, which every lease shares.
struct EngineActivityRegistry {
    std::shared_ptr<EngineActivityCore> core = std::make_shared<EngineActivityCore>();
};

class EngineActivityLease {
public:
    explicit EngineActivityLease(std::shared_ptr<EngineActivityCore> core) : core_(std::move(core)) {}
    EngineActivityLease(EngineActivityLease&&) = default;
    EngineActivityLease& operator=(EngineActivityLease&&) = delete;
    ~EngineActivityLease();

private:
    std::shared_ptr<EngineActivityCore> core_;
};

class ExclusiveEngineActivityLease {
public:
    explicit ExclusiveEngineActivityLease(std::shared_ptr<EngineActivityCore> core) : core_(std::move(core)) {}
    ExclusiveEngineActivityLease(ExclusiveEngineActivityLease&&) = default;
    ExclusiveEngineActivityLease& operator=(ExclusiveEngineActivityLease&&) = delete;
    ~ExclusiveEngineActivityLease();

private:
    std::shared_ptr<EngineActivityCore> core_;
};

// Blocks while a switch holds the gate.
EngineActivityLease begin_engine_activity(EngineActivityRegistry& registry);
// None while any shared lease or another exclusive lease is held.
std::optional<ExclusiveEngineActivityLease> try_begin_exclusive_engine_activity(EngineActivityRegistry& registry);
// Blocks the calling task until no shared lease is held, then takes the gate. The condition is
// checked under the state lock the releases take, so a release just before the wait is never missed.
ExclusiveEngineActivityLease wait_exclusive_engine_activity(EngineActivityRegistry& registry);

}  // namespace vestral::engine_activity
