/*
 * Hands frames from one thread to another through a mutex-guarded deque, and turns the running
 * drop count into occasional report texts. A full queue refuses the new frame and keeps the older
 * ones in their order.
 */
#include "capture/frame_queue.h"

#include <fmt/format.h>

namespace vestral::capture {

bool FrameQueue::try_push(const CaptureFrame& frame) {
    {
        std::lock_guard lock(mutex_);
        if (frames_.size() >= capacity_) return false;
        frames_.push_back(frame);
    }
    // Notified after the lock is released, so the woken consumer does not run into a mutex still
    // held here.
    ready_.notify_one();
    return true;
}

std::optional<CaptureFrame> FrameQueue::pop_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, wait, [this] { return !frames_.empty(); })) return std::nullopt;
    CaptureFrame frame = frames_.front();
    frames_.pop_front();
    return frame;
}

std::optional<CaptureFrame> FrameQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return std::nullopt;
    CaptureFrame frame = frames_.front();
    frames_.pop_front();
    return frame;
}

void enqueue_capture_frames(FrameQueue& queue, std::atomic<std::uint64_t>& dropped, const std::vector<CaptureFrame>& frames) {
    for (const CaptureFrame& frame : frames) {
        if (!queue.try_push(frame)) dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

std::optional<std::string> DropReporter::check(std::uint64_t current, std::string_view source) {
    if (current <= last_) return std::nullopt;
    // Compares steps of 50: going from 49 to 53 reports (0 < 1), from 53 to 99 does not (1 < 1).
    const bool report = last_ == 0 || last_ / 50 < current / 50;
    last_ = current;
    if (!report) return std::nullopt;
    return fmt::format("{}: frame queue full; dropped {} frame(s) so far this session (consumer stalled or fell behind).", source,
                       current);
}

}  // namespace vestral::capture
