#pragma once
// The client's frames as the realtime socket reads them, for what the WebSocket layer leaves
// unchecked: a 64-bit payload length with its most significant bit set, which the WebSocket
// standard forbids.
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace vestral::kernel {

class ClientFrameHeads {
public:
    // Each read's bytes, in order. A forbidden length reaches the WebSocket layer as a zero in
    // the 64-bit form, which it fails as a protocol error (1002), as it fails any length not
    // written in its shortest form.
    boost::system::error_code read(std::span<char> bytes);

private:
    std::size_t head_at_ = 0;    // bytes of the current frame head seen
    std::size_t head_size_ = 2;  // known once its second byte is
    std::size_t length_bytes_ = 0;
    uint64_t length_ = 0;
    uint64_t payload_left_ = 0;
    bool forbidden_ = false;
};

}  // namespace vestral::kernel
