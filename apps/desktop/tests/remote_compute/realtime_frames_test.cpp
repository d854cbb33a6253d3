// The paired server's realtime frames as the session reads them: the events their messages make
// and the failures that end the session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote_compute/realtime_frames.h"

namespace vestral::remote_compute {
namespace {

// The session's reading of `frames`: each event as kind, code and text, or the failure.
std::vector<std::string> events_of(const std::vector<RealtimeFrame>& frames) {
    RealtimeMessages messages;
    std::vector<std::string> out;
    for (const RealtimeFrame& frame : frames) {
        auto event = messages.add(frame);
        if (!event) {
            out.push_back("failed: " + event.error());
            break;
        }
        if (event->kind == RealtimeServerEvent::Kind::None) continue;
        const char* kind = event->kind == RealtimeServerEvent::Kind::Text ? "text" : event->kind == RealtimeServerEvent::Kind::Ping ? "ping" : "close";
        out.push_back(std::string(kind) + " " + std::to_string(event->code) + " " + event->text);
    }
    return out;
}

TEST(RealtimeFrames, MessagesPingsAndClosesOfTheServer) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::vector<RealtimeFrame> frames;
        std::vector<std::string> events;
    } cases[] = {
        {"text", {{true, 0x1, "hello"}}, {"text 0 hello"}},
        {"text in two fragments", {{false, 0x1, "hel"}, {true, 0x0, "lo"}}, {"text 0 hello"}},
        {"a character split between fragments", {{false, 0x1, "\xE4\xBD"}, {true, 0x0, "\xA0"}}, {"text 0 \xE4\xBD\xA0"}},
        {"text that is not UTF-8", {{true, 0x1, "a\xE1" "b"}}, {"failed: a server text message was not UTF-8"}},
        {"binary is not relayed", {{true, 0x2, "\xFF\xFE"}, {true, 0x1, "x"}}, {"text 0 x"}},
        {"ping", {{true, 0x9, "are you there"}}, {"ping 0 are you there"}},
        {"close with a reason", {{true, 0x8, "\x03\xE8" "bye"}}, {"close 1000 bye"}},
        {"close without a code", {{true, 0x8, ""}}, {"close 1000 remote_closed"}},
        {"close reason that is not UTF-8", {{true, 0x8, "\x0F\xA0\xFF"s}}, {"close 4000 \xEF\xBF\xBD"}},
        {"continuation without a message", {{true, 0x0, "x"}}, {"failed: unexpected frame"}},
    };
    for (const Case& c : cases) EXPECT_EQ(events_of(c.frames), c.events) << c.name;
}

}  // namespace
}  // namespace vestral::remote_compute
