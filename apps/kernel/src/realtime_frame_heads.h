#pragma once
// The client's frames as the realtime socket reads them, for what the WebSocket layer leaves
// unchecked: a 64-bit payload length with its most significant bit set, which the WebSocket
// standard forbids, how many pongs come between two whole messages, and how much a client sends
// once the kernel has sent its close.
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace vestral::kernel {

class ClientFrameHeads {
public:
    // `after_close`: the bytes read once the kernel closes, what was in flight then among them.
    // `pongs`: those read since the last frame that ended a message.
    ClientFrameHeads(std::size_t after_close, std::size_t pongs) : after_close_(after_close), pongs_left_(pongs), pongs_(pongs) {}

    // Each read's bytes, in order. A forbidden length reaches the WebSocket layer as a zero in
    // the 64-bit form, which it fails as a protocol error (1002), as it fails any length not
    // written in its shortest form. A read past the bytes allowed after the close, or one with
    // the head of a pong past those allowed, fails.
    boost::system::error_code read(std::span<char> bytes);
    // The kernel sends its close: the bytes read from now on are counted.
    void kernel_closes() { closing_ = true; }

private:
    std::size_t after_close_;
    std::size_t pongs_left_;
    std::size_t pongs_;
    bool closing_ = false;
    std::size_t head_at_ = 0;    // bytes of the current frame head seen
    std::size_t head_size_ = 2;  // known once its second byte is
    std::size_t length_bytes_ = 0;
    uint64_t length_ = 0;
    uint64_t payload_left_ = 0;
    bool forbidden_ = false;
};

}  // namespace vestral::kernel
