#pragma once
// The per-session object of a running capture: its frame channel and, under its own lock, the
// current speech-service request id and at most one pending hand-off to a new one. Nothing on
// this platform completes a hand-off, so a registered one ends by cancellation or time-out.
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/frame_delivery.h"

namespace vestral::capture {

inline constexpr std::chrono::milliseconds kHandoffLimit{5000};

using HandoffOutcome = std::expected<std::uint64_t, std::string>;

class CaptureTransport {
public:
    CaptureTransport(std::shared_ptr<FrameOutlet> outlet, std::optional<std::string> route)
        : outlet_(std::move(outlet)), route_(std::move(route)) {}

    FrameOutlet& outlet() const { return *outlet_; }

    // Registers a hand-off from `previous` to `next` and waits up to `limit` for its outcome.
    HandoffOutcome await_handoff(const std::string& previous, const std::string& next,
                                 std::chrono::milliseconds limit = kHandoffLimit);
    // Cancels the pending hand-off to `next`; false when none such is pending.
    bool fail_pending_handoff(const std::string& next);

private:
    struct Pending {
        std::string next;
        std::uint64_t number = 0;
        std::shared_ptr<std::promise<HandoffOutcome>> completion;
    };

    std::shared_ptr<FrameOutlet> outlet_;
    std::mutex mutex_;
    std::optional<std::string> route_;
    std::optional<Pending> pending_;
};

// The id checks both hand-off commands make, in their order.
std::optional<std::string> handoff_id_error(const std::string& previous, const std::string& next);

}  // namespace vestral::capture
