#pragma once
// The bounded hand-over between the audio library's callback thread and a capture thread: pushes
// never wait, a full queue drops the frame and counts it, and the capture thread reports the
// drops at the first one and at every multiple of 50.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_frame.h"

namespace vestral::capture {

inline constexpr std::size_t kFrameQueueCapacity = 512;

class FrameQueue {
public:
    explicit FrameQueue(std::size_t capacity = kFrameQueueCapacity) : capacity_(capacity) {}

    // False when the queue is full.
    bool try_push(const CaptureFrame& frame);
    std::optional<CaptureFrame> pop_for(std::chrono::milliseconds wait);
    std::optional<CaptureFrame> try_pop();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<CaptureFrame> frames_;
    std::size_t capacity_;
};

// Pushes each frame in order; every one that does not fit adds one to `dropped`.
void enqueue_capture_frames(FrameQueue& queue, std::atomic<std::uint64_t>& dropped, const std::vector<CaptureFrame>& frames);

// The drop report of one session: the text to log and emit when this check must report.
class DropReporter {
public:
    std::optional<std::string> check(std::uint64_t current, std::string_view source);

private:
    std::uint64_t last_ = 0;
};

}  // namespace vestral::capture
