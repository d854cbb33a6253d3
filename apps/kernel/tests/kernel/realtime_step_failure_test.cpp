// A realtime message whose handling throws: the client is told in an error event that its session
// is over, and the session ends in order before the socket closes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/reader.h"
#include "scripted_live_engine.h"
#include "served_socket.h"
#include "websocket_client.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

TEST(RealtimeStepFailure, AThrowEndsTheSessionWithAnErrorBeforeTheClose) {
    struct Case {
        const char* name;
        bool start_throws;
        bool finals_throw;
    } cases[] = {
        {"the start throws", true, false},
        {"the closing's final decode throws", false, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedEngine engine;
        engine.start_throws = k.start_throws;
        engine.finals_throw = k.finals_throw;
        ServedSocket served(engine);
        RawWebSocket ws(served.port(), {.send_timeout = std::chrono::seconds(2)});
        if (k.start_throws) {
            ASSERT_EQ(event_type(ws.read_frame()), "session.capabilities");
            ASSERT_TRUE(ws.send_text(kLiveConfigure));
            ASSERT_TRUE(ws.send_text(live_session_start("tiny", "thrown")));
        } else {
            ASSERT_TRUE(live_session_started(ws, "thrown"));
            for (int i = 0; i < 50; ++i) ASSERT_TRUE(ws.send_binary(std::string(640, '\x10')));
            ASSERT_TRUE(ws.send_text(R"({"type":"session.close"})"));
        }
        // The partials of the audio, then how the session ended.
        std::vector<std::string> ending;
        std::string error_code;
        for (RawWebSocket::Frame frame = ws.read_frame(std::chrono::seconds(10));; frame = ws.read_frame(std::chrono::seconds(10))) {
            if (frame.opcode == kCloseFrame) {
                ending.push_back("close " + std::to_string(frame.close_code()));
                break;
            }
            if (frame.opcode != kTextFrame) break;
            const std::string type = event_type(frame);
            if (type == "transcript.partial") continue;
            ending.push_back(type);
            if (type == "error") {
                const json::Value event = json::parse(frame.payload).value();
                error_code = text_at(event, "code");
                EXPECT_FALSE(*event.find("recoverable")->as_bool());
            }
        }
        EXPECT_EQ(ending, (std::vector<std::string>{"error", "audio.input.stopped", "session.closed", "close 1011"}));
        EXPECT_EQ(error_code, "internal_error");
        EXPECT_TRUE(engine.hold.expired());
        ASSERT_TRUE(ws.send_frame(kCloseFrame, std::string("\x03\xf3", 2)));
        EXPECT_TRUE(served.ended(std::chrono::seconds(10)));
    }
}

}  // namespace
}  // namespace vestral::kernel
