// The realtime socket's view of the client's frame heads, over reads cut at every size: frames of
// each length form pass as they came, a 64-bit length with its top bit set reaches the WebSocket
// layer as zero, pongs between whole messages are bounded, and past the kernel's close
// only the allowed bytes are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "realtime_frame_heads.h"
#include "websocket_client.h"

namespace vestral::kernel {
namespace {

using testing::RawWebSocket;

constexpr uint8_t kFinBinary = 0x82;

// The client's bytes read in pieces of `piece` bytes: what the WebSocket layer is given.
std::string read_in_pieces(std::string bytes, std::size_t piece) {
    ClientFrameHeads heads(0, 1);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        EXPECT_FALSE(heads.read(std::span(bytes.data() + at, n)));
    }
    return bytes;
}

// A masked binary frame head with a 64-bit length, its mask of zeros.
std::string long_head(uint64_t length) {
    std::string head{static_cast<char>(kFinBinary), static_cast<char>(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xff);
    return head + std::string(4, '\0');
}

TEST(ClientFrameHeads, OnlyAForbiddenLengthIsChangedHoweverTheReadsAreCut) {
    // Payloads, unmasked, that look like a forbidden head: a reader that lost its place would
    // change them. Each length form, masked and not, and a control frame.
    const std::string decoy = long_head(~uint64_t{0});
    const std::string allowed = RawWebSocket::frame_bytes(kFinBinary, decoy, false) +
                                RawWebSocket::frame_bytes(kFinBinary, decoy + std::string(200, '\xff'), false) +
                                RawWebSocket::frame_bytes(kFinBinary, "") + long_head(65536) + std::string(65536, '\xff') +
                                RawWebSocket::frame_bytes(0x89, "ping");
    const std::string forbidden = long_head(uint64_t{1} << 63 | 5);
    const std::string after = RawWebSocket::frame_bytes(kFinBinary, decoy, false);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{13}, std::size_t{4096}}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(read_in_pieces(allowed, piece), allowed);
        EXPECT_EQ(read_in_pieces(allowed + forbidden + after, piece), allowed + long_head(0) + after);
    }
}

// Only a frame that ends a message starts the count anew: a fragment that leaves it open does
// not, and pings, which have their answers to hold them back, are not counted.
TEST(ClientFrameHeads, PongsBetweenWholeMessagesAreBounded) {
    const std::string pong = RawWebSocket::frame_bytes(0x8a, "p");
    const std::string pings = RawWebSocket::frame_bytes(0x89, std::string(125, 'p')) + RawWebSocket::frame_bytes(0x89, "");
    const std::string whole = RawWebSocket::frame_bytes(kFinBinary, pong + pong);  // pong heads as payload
    const std::string open_fragment = RawWebSocket::frame_bytes(0x02, "");
    const struct {
        std::string what;
        std::string bytes;
        bool refused;
    } cases[] = {
        {"at the bound", pong + pings + pong + pong + pings, false},
        {"past the bound", pong + pong + pings + pong + pong, true},
        {"a message between", pong + pong + pong + whole + pong + pong + pong, false},
        {"an open fragment between", pong + pong + pong + open_fragment + pong, true},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
            SCOPED_TRACE(c.what + " in pieces of " + std::to_string(piece));
            ClientFrameHeads heads(0, 3);
            std::string bytes = c.bytes;
            bool refused = false;
            for (std::size_t at = 0; at < bytes.size() && !refused; at += piece) {
                refused = static_cast<bool>(heads.read(std::span(bytes.data() + at, std::min(piece, bytes.size() - at))));
            }
            EXPECT_EQ(refused, c.refused);
        }
    }
}

TEST(ClientFrameHeads, PastTheKernelsCloseOnlyTheAllowedBytesAreRead) {
    ClientFrameHeads heads(100, 1);
    std::string bytes(1000, '\0');
    EXPECT_FALSE(heads.read(std::span(bytes)));  // before the close: not counted
    heads.kernel_closes();
    EXPECT_FALSE(heads.read(std::span(bytes.data(), 60)));
    EXPECT_FALSE(heads.read(std::span(bytes.data(), 40)));
    EXPECT_TRUE(heads.read(std::span(bytes.data(), 1)));
}

}  // namespace
}  // namespace vestral::kernel
