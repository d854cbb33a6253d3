/*
 * Packs one capture frame into a byte message and offers it to the outlet. A shed message only
 * raises the drop count; a failed offer is passed on as the error.
 */
#include "capture/frame_delivery.h"

namespace vestral::capture {

std::vector<std::uint8_t> capture_frame_message(const CaptureFrame& frame) {
    std::vector<std::uint8_t> bytes(kFrameBytes);
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        const auto value = static_cast<std::uint16_t>(frame[i]);
        // Low byte first: the sample -2 becomes 0xfffe and goes out as fe, ff.
        bytes[2 * i] = static_cast<std::uint8_t>(value & 0xff);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return bytes;
}

std::expected<void, std::string> send_capture_frame(FrameOutlet& outlet, const CaptureFrame& frame, std::atomic<std::uint64_t>& dropped) {
    auto offered = outlet.offer(capture_frame_message(frame), kMaxUnreadFrames);
    if (!offered) return std::unexpected(std::move(offered.error()));
    if (*offered == FrameOutlet::Offer::Shed) dropped.fetch_add(1, std::memory_order_relaxed);
    return {};
}

}  // namespace vestral::capture
