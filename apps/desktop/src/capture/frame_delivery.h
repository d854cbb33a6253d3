#pragma once
// One frame to the front end: its 320 samples as 640 little-endian bytes, one binary channel
// message each, no header. A page that falls this far behind sheds frames instead of letting
// them pile up in the shell.
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include <vector>

#include "capture/capture_frame.h"

namespace vestral::capture {

inline constexpr std::size_t kMaxUnreadFrames = 512;

// Where a capture's frames go: the start command's channel to the page.
class FrameOutlet {
public:
    enum class Offer { Sent, Shed };
    virtual ~FrameOutlet() = default;
    // Sends the message unless `max_queued` messages still wait for the page (then sheds it);
    // fails with the channel's error when the page is gone.
    virtual std::expected<Offer, std::string> offer(const std::vector<std::uint8_t>& message, std::size_t max_queued) = 0;
};

std::vector<std::uint8_t> capture_frame_message(const CaptureFrame& frame);

// A shed frame adds one to `dropped`; the error is the channel's when the page is gone.
std::expected<void, std::string> send_capture_frame(FrameOutlet& outlet, const CaptureFrame& frame, std::atomic<std::uint64_t>& dropped);

}  // namespace vestral::capture
