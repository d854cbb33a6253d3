#pragma once
// The one value a submitting lane passes to the engine's owner thread outside the request
// channel: the execution-scope slot active when it submitted. Only the newest value waits;
// every value lost on the way (replaced, put after closing, waiting at closing) is reported once.
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "common/poisonable_mutex.h"

namespace vestral::serve_batch {

class ServeBatchLeaseHandoff {
public:
    using Value = std::pair<uint64_t, uint64_t>;

    // `report_loss` runs under the handoff's lock; none when the engine has no shared record.
    explicit ServeBatchLeaseHandoff(std::function<void()> report_loss = {}) : report_loss_(std::move(report_loss)) {}

    void put(Value value);
    std::optional<Value> take();
    void close();

private:
    void lost();

    PoisonableMutex mutex_;
    std::optional<Value> value_;
    bool closed_ = false;
    std::function<void()> report_loss_;
};

}  // namespace vestral::serve_batch
