// Audio sent faster than the session decodes it: the socket is read one message ahead of the
// conversation, so what the kernel holds of a client's audio stays bounded and the client's
// sends stall instead.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scripted_live_engine.h"
#include "served_socket.h"
#include "websocket_client.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

TEST(RealtimeBackpressure, AudioFasterThanItsDecodesStallsTheClientNotTheKernelsMemory) {
    ScriptedEngine engine;
    ServedSocket served(engine);
    RawWebSocket ws(served.port(), {.send_timeout = std::chrono::seconds(2)});
    ASSERT_EQ(ws.status(), 101u) << ws.head();
    ASSERT_TRUE(live_session_started(ws, "flooded"));

    // The first decode waits: the kernel takes one more message, then no bytes past what the
    // sockets' buffers hold.
    engine.gate->shut();
    const std::string frame(640, '\x10');
    constexpr std::size_t kFloodBytes = 64u << 20;
    std::size_t sent = 0;
    while (sent < kFloodBytes && ws.send_binary(frame)) sent += frame.size() + 8;
    EXPECT_LT(sent, kFloodBytes) << "the kernel read audio while it decoded none";

    // Once the decodes go on, the frames it took are decoded, none of them refused.
    engine.gate->open();
    for (std::string type; type != "transcript.partial";) {
        RawWebSocket::Frame event = ws.read_frame();
        type = event_type(event);
        ASSERT_NE(type, "") << "no transcript came";
        ASSERT_NE(type, "error") << event.payload;
    }
    ws.reset();
}

}  // namespace
}  // namespace vestral::kernel
