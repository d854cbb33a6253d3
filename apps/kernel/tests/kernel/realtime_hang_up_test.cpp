// A realtime client that goes away while a decode runs for it: the decode is canceled and the
// connection's service ends, letting go of the model, whether its reader was waiting for the next
// message or still held one the decode kept it from handing over.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scripted_live_engine.h"
#include "served_socket.h"
#include "websocket_client.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

enum class Held { FinalDecode, FrameDecodeWithFrameBehind };
enum class Leaves { Fin, Reset, CloseFrame };

struct HangUpCase {
    const char* name;
    Held held;
    Leaves leaves;
};

class RealtimeHangUp : public ::testing::TestWithParam<HangUpCase> {};

TEST_P(RealtimeHangUp, TheRunningDecodeIsCanceledAndTheSessionLetGo) {
    const HangUpCase& c = GetParam();
    ScriptedEngine engine;
    ServedSocket served(engine);
    // A decode that was never let go would keep the socket's work pool from ending.
    struct OpenAtEnd {
        DecodeGate& gate;
        ~OpenAtEnd() { gate.open(); }
    } open_at_end{*engine.gate};
    RawWebSocket ws(served.port(), {.send_timeout = std::chrono::seconds(2)});
    ASSERT_TRUE(live_session_started(ws, "hung-up"));
    const std::string frame(640, '\x10');

    if (c.held == Held::FinalDecode) {
        // Audio decoded freely, then a message the session refuses: once its error is read, every
        // frame before it was taken, and the closing's final decode is the only one to hold.
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(ws.send_binary(frame));
        ASSERT_TRUE(ws.send_text("{}"));
        for (std::string type; type != "error";) {
            type = event_type(ws.read_frame(std::chrono::seconds(10)));
            ASSERT_FALSE(type.empty()) << "the refusal did not come";
        }
        engine.gate->shut();
        ASSERT_TRUE(ws.send_text(R"({"type":"session.close"})"));
    } else {
        engine.gate->shut();
        for (int i = 0; i < 500 && !engine.gate->held(std::chrono::seconds(0)); ++i) ASSERT_TRUE(ws.send_binary(frame));
    }
    ASSERT_TRUE(engine.gate->held(std::chrono::seconds(10)));
    if (c.held == Held::FrameDecodeWithFrameBehind) {
        ASSERT_TRUE(ws.send_binary(frame));
    }

    switch (c.leaves) {
        case Leaves::Fin: ws.hang_up(); break;
        case Leaves::Reset: ws.reset(); break;
        case Leaves::CloseFrame: ASSERT_TRUE(ws.send_frame(kCloseFrame, std::string("\x03\xe8", 2))); break;
    }
    // The gate stays shut: only the cancel lets the decode go.
    EXPECT_TRUE(served.ended(std::chrono::seconds(10))) << "the decode ran on for a client that left";
    EXPECT_TRUE(engine.hold.expired());
}

INSTANTIATE_TEST_SUITE_P(Cases, RealtimeHangUp,
                         ::testing::Values(HangUpCase{"final_fin", Held::FinalDecode, Leaves::Fin},
                                           HangUpCase{"final_reset", Held::FinalDecode, Leaves::Reset},
                                           HangUpCase{"final_close_frame", Held::FinalDecode, Leaves::CloseFrame},
                                           HangUpCase{"frame_fin", Held::FrameDecodeWithFrameBehind, Leaves::Fin},
                                           HangUpCase{"frame_reset", Held::FrameDecodeWithFrameBehind, Leaves::Reset}),
                         [](const ::testing::TestParamInfo<HangUpCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vestral::kernel
