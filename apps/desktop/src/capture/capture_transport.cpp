/*
 * Lets one thread wait for a hand-off's outcome while another may cancel it. The waiter registers
 * a promise under the mutex and then waits on its future with the mutex free, which is what lets
 * fail_pending_handoff get in.
 */
#include "capture/capture_transport.h"

#include <atomic>
#include <utility>

namespace vestral::capture {

namespace {

std::atomic<std::uint64_t> next_handoff_number{1};

}  // namespace

std::optional<std::string> handoff_id_error(const std::string& previous, const std::string& next) {
    if (previous.empty() || next.empty()) return "Apple Speech request ids must not be empty.";
    if (previous == next) return "Apple Speech handoff requires a new request id.";
    return std::nullopt;
}

HandoffOutcome CaptureTransport::await_handoff(const std::string& previous, const std::string& next,
                                               std::chrono::milliseconds limit) {
    if (auto refused = handoff_id_error(previous, next)) return std::unexpected(std::move(*refused));
    // The number tells this registration from a later one with the same `next` id.
    const std::uint64_t number = next_handoff_number.fetch_add(1);
    auto completion = std::make_shared<std::promise<HandoffOutcome>>();
    std::future<HandoffOutcome> outcome = completion->get_future();
    {
        std::lock_guard lock(mutex_);
        if (!route_ || *route_ != previous) return std::unexpected(std::string("Apple Speech route changed before the handoff began."));
        if (pending_) return std::unexpected(std::string("An Apple Speech handoff is already pending."));
        pending_ = Pending{next, number, std::move(completion)};
    }
    if (outcome.wait_for(limit) == std::future_status::ready) {
        try {
            // A promise destroyed without a value makes get() throw future_error, which becomes an
            // ordinary refusal here.
            return outcome.get();
        } catch (const std::future_error&) {
            return std::unexpected(std::string("Apple Speech handoff worker stopped unexpectedly."));
        }
    }
    std::lock_guard lock(mutex_);
    // After the time-out the entry may already be gone or belong to a newer hand-off, so only our
    // own number is cleared.
    if (pending_ && pending_->number == number) pending_.reset();
    return std::unexpected(std::string("Apple Speech handoff timed out."));
}

bool CaptureTransport::fail_pending_handoff(const std::string& next) {
    std::optional<Pending> taken;
    {
        std::lock_guard lock(mutex_);
        if (!pending_ || pending_->next != next) return false;
        // Taking the entry out under the lock means a second cancel finds nothing, so set_value
        // runs once; a second call on the same promise would throw.
        taken = std::exchange(pending_, std::nullopt);
    }
    taken->completion->set_value(std::unexpected(std::string("Apple Speech handoff was cancelled.")));
    return true;
}

}  // namespace vestral::capture
