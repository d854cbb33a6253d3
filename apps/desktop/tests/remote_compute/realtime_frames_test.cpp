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
    // One assembler serves the whole list because it carries an unfinished message from frame to
    // frame. With a fresh one per frame, the continuation "lo" would have no "hel" to join.
    RealtimeMessages messages;
    std::vector<std::string> out;
    for (const RealtimeFrame& frame : frames) {
        auto event = messages.add(frame);
        // A failure is the last entry: frames after it are not read, so a row expects nothing
        // behind its "failed:" text.
        if (!event) {
            out.push_back("failed: " + event.error().text);
            break;
        }
        // None means the frame gave the session nothing to act on, such as the first fragment of a
        // text or a binary message. Skipping it is why "hel" and "lo" yield the single entry "text
        // 0 hello".
        if (event->kind == RealtimeServerEvent::Kind::None) continue;
        // Every kind other than Text and Ping is printed as "close", so a kind added to the enum
        // needs its own branch here.
        const char* kind = event->kind == RealtimeServerEvent::Kind::Text ? "text" : event->kind == RealtimeServerEvent::Kind::Ping ? "ping" : "close";
        out.push_back(std::string(kind) + " " + std::to_string(event->code) + " " + event->text);
    }
    return out;
}

TEST(RealtimeFrames, MessagesPingsAndClosesOfTheServer) {
    using namespace std::string_literals;
    // A close payload starts with its code, high byte first: 03 E8 is 1000 and 0F A0 is 4000. In
    // the split character, neither fragment is UTF-8 alone, so the check has to run on the joined
    // message. Literals such as "\x03\xE8" "bye" are cut in two because the hex escape would
    // otherwise take in the "b".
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

// The session's reading of the bytes after the upgrade: each frame's opcode and payload size,
// then the refusal that ends it with its close code, or "incomplete" while bytes are missing.
std::vector<std::string> reading_of(std::string bytes) {
    RealtimeMessages messages;
    std::vector<std::string> out;
    auto refused = [&](const RealtimeRefusal& refusal) {
        out.push_back(std::to_string(refusal.close_code) + " " + refusal.text);
        return out;
    };
    for (;;) {
        // Each call takes one frame off the front of `bytes`, which is this function's own copy.
        // The loop depends on that to advance.
        auto frame = take_realtime_frame(bytes);
        if (!frame) return refused(frame.error());
        // Two levels of result: an error refuses the stream, while an empty optional only says
        // that more bytes are needed.
        if (!*frame) {
            out.push_back("incomplete");
            return out;
        }
        // Recorded before the payload is moved away on the next line. A frame that the assembler
        // refuses therefore still shows, as in "0 1" followed by "1002 unexpected frame", while
        // one refused by its header leaves only the refusal.
        out.push_back(std::to_string((*frame)->opcode) + " " + std::to_string((*frame)->payload.size()));
        if (auto event = messages.add(std::move(**frame)); !event) return refused(event.error());
    }
}

TEST(RealtimeFrames, ControlFramesAreShortAndWholeOrAProtocolError) {
    using namespace std::string_literals;
    const std::string longer = "1002 a server control frame was longer than 125 bytes";
    const std::string fragmented = "1002 a server control frame was fragmented";
    // In a header, 0x89 is the final bit plus opcode 9, and a second byte of 0x7e or 0x7f
    // announces a 16-bit or 64-bit length. The long control frames carry no full payload, or not
    // even the length, so the refusal can't wait for those bytes. The oversized frame likewise
    // only declares 0x1000001 bytes, one past 16 MiB. The `s` suffix keeps the zero bytes, where a
    // plain literal would end at the first.
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> reading;
    } cases[] = {
        {"ping of 125 bytes", "\x89\x7d" + std::string(125, 'p'), {"9 125", "incomplete"}},
        {"ping of 126 bytes, refused from its header", "\x89\x7e\x00\x7e"s, {longer}},
        {"pong with a 64-bit length", "\x8a\x7f"s, {longer}},
        {"close of 126 bytes", "\x88\x7e\x00\x7e\x03\xe8"s + std::string(124, 'r'), {longer}},
        {"fragmented ping", "\x09\x00"s, {fragmented}},
        {"fragmented close within a message", "\x01\x01" "a\x08\x02\x03\xe8"s, {"1 1", fragmented}},
        {"data frames are not held to it", "\x01\x7e\x00\xc8"s + std::string(200, 'a') + "\x80\x00"s, {"1 200", "0 0", "incomplete"}},
        {"continuation without a message", "\x80\x01x"s, {"0 1", "1002 unexpected frame"}},
        {"a masked frame", "\x81\x81\x01\x02\x03\x04" "i"s, {"1002 a server frame was masked"}},
        {"a reserved bit set", "\xc1\x01" "a"s, {"1002 a server frame set reserved bits"}},
        {"a message begun inside another", "\x01\x01" "a\x81\x01" "b"s, {"1 1", "1 1", "1002 a server message began before the last one ended"}},
        {"text that is not UTF-8", "\x81\x01\xff"s, {"1 1", "1007 a server text message was not UTF-8"}},
        {"frame over the size limit", "\x82\x7f\x00\x00\x00\x00\x01\x00\x00\x01"s, {"1009 a server frame exceeded the size limit"}},
        {"a 64-bit length with its top bit set", "\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00"s, {"1002 a server frame's 64-bit length set its top bit"}},
    };
    for (const Case& c : cases) EXPECT_EQ(reading_of(c.bytes), c.reading) << c.name;
}

}  // namespace
}  // namespace vestral::remote_compute
