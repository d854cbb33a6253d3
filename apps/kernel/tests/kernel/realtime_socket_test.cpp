// The realtime WebSocket on an in-process kernel without a model: the upgrade and its refusals,
// the frames a client must not send, the protocol's own control frames and the bounds of a
// connection.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/self_signed_certificate.h"
#include "json/reader.h"
#include "kernel_client.h"
#include "kernel_fixture.h"
#include "test_support.h"
#include "websocket_client.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

std::string type_of(const RawWebSocket::Frame& frame) {
    auto v = json::parse(frame.payload);
    if (!v || v->find("type") == nullptr || v->find("type")->as_string() == nullptr) return "";
    return *v->find("type")->as_string();
}

// Text frames until the close frame (or the end); their types, then "close <code>".
std::vector<std::string> read_until_close(RawWebSocket& ws, std::vector<json::Value>* events = nullptr) {
    std::vector<std::string> out;
    for (;;) {
        RawWebSocket::Frame frame = ws.read_frame();
        if (frame.opcode == kTextFrame) {
            out.push_back(type_of(frame));
            if (events != nullptr) events->push_back(json::parse(frame.payload).value());
            continue;
        }
        if (frame.opcode == kCloseFrame) out.push_back("close " + std::to_string(frame.close_code()));
        if (frame.opcode == kCloseFrame || frame.opcode == 0) return out;
    }
}

class RealtimeSocketTest : public ::testing::Test {
protected:
    static ServerLimits small_messages() {
        ServerLimits limits;
        limits.realtime.max_message_bytes = 1024;
        return limits;
    }
    testing::RunningKernel kernel{KernelState{}, std::nullopt, std::nullopt, small_messages()};
};

TEST_F(RealtimeSocketTest, TheUpgradeIsAcceptedAndCapabilitiesComeFirst) {
    RawWebSocket ws(kernel.port());
    ASSERT_EQ(ws.status(), 101u) << ws.head();
    EXPECT_EQ(ws.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    RawWebSocket::Frame first = ws.read_frame();
    ASSERT_EQ(first.opcode, kTextFrame);
    auto caps = json::parse(first.payload).value();
    EXPECT_EQ(*caps.find("type")->as_string(), "session.capabilities");
    EXPECT_EQ(caps.find("max_message_bytes")->as_number()->u64(), 1024u);
    EXPECT_FALSE(*caps.find("capabilities")->find("supports_realtime_sessions")->as_bool());  // no model

    ASSERT_TRUE(ws.send_frame(kPingFrame, "are you there"));
    RawWebSocket::Frame pong = ws.read_frame();
    EXPECT_EQ(pong.opcode, kPongFrame);
    EXPECT_EQ(pong.payload, "are you there");

    // Without a model a start is refused, and the session still ends in order.
    ASSERT_TRUE(ws.send_text(R"({"type":"session.start","session":{"model":"tiny"}})"));
    std::vector<json::Value> events;
    EXPECT_EQ(read_until_close(ws, &events), (std::vector<std::string>{"error", "audio.input.stopped", "session.closed", "close 1000"}));
    EXPECT_EQ(*events[0].find("message")->as_string(), "No recognition engine is loaded: the kernel was started with --no-model.");
}

TEST_F(RealtimeSocketTest, TheClientsCloseIsAnswered) {
    RawWebSocket ws(kernel.port());
    ASSERT_EQ(ws.read_frame().opcode, kTextFrame);
    ASSERT_TRUE(ws.send_frame(kCloseFrame, std::string("\x03\xe8", 2)));
    RawWebSocket::Frame reply = ws.read_frame();
    EXPECT_EQ(reply.opcode, kCloseFrame);
    EXPECT_EQ(reply.close_code(), 1000u);
}

TEST_F(RealtimeSocketTest, RefusedUpgradesOpenNoSession) {
    struct Case {
        std::string name;
        UpgradeHeaders headers;
        unsigned status;
    } cases[] = {
        {"no key", {.key = std::nullopt}, 400},
        {"key too long", {.key = std::string(25, 'a')}, 400},
        {"empty key", {.key = ""}, 400},
        {"key not base64", {.key = "not a nonce, only words!"}, 400},
        {"key of 15 bytes", {.key = "dGhlIHNhbXBsZSBub25j"}, 400},
        {"old version", {.version = "8"}, 426},
        {"foreign origin", {.origin = "https://evil.example"}, 403},
        {"opaque origin of a file or sandboxed page", {.origin = "null"}, 403},
        {"foreign host", {.host = "rebound.example:80"}, 421},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        RawWebSocket ws(kernel.port(), k.headers);
        EXPECT_EQ(ws.status(), k.status) << ws.head();
        EXPECT_NE(ws.head().find("Content-Type: application/json"), std::string::npos) << ws.head();  // the kernel's error form
        EXPECT_EQ(ws.read_rest().find("session."), std::string::npos);  // no session was opened
    }
    EXPECT_EQ(send_plain(kernel.port(), {.path = "/v1/audio/realtime"}).status, 426u);
    EXPECT_EQ(send_plain(kernel.port(), {.method = "POST", .path = "/v1/audio/realtime"}).status, 405u);
}

TEST_F(RealtimeSocketTest, AnUnmaskedClientFrameFailsTheConnection) {
    RawWebSocket ws(kernel.port());
    ASSERT_EQ(ws.read_frame().opcode, kTextFrame);
    ASSERT_TRUE(ws.send_frame(kTextFrame, R"({"type":"session.close"})", false));
    EXPECT_EQ(read_until_close(ws), std::vector<std::string>{"close 1002"});
}

TEST_F(RealtimeSocketTest, AMessageAboveTheLimitIsAnsweredAndClosedAsTooBig) {
    for (std::size_t bytes : {1025u, 100'000u}) {
        SCOPED_TRACE(bytes);
        RawWebSocket ws(kernel.port());
        ASSERT_EQ(ws.read_frame().opcode, kTextFrame);
        ws.send_binary(std::string(bytes, '\0'));
        std::vector<json::Value> events;
        EXPECT_EQ(read_until_close(ws, &events),
                  (std::vector<std::string>{"error", "audio.input.stopped", "session.closed", "close 1009"}));
        EXPECT_EQ(*events[0].find("code")->as_string(), "message_too_large");
    }
    // At the limit a message is read: here a frame before any session.
    RawWebSocket ws(kernel.port());
    ASSERT_EQ(ws.read_frame().opcode, kTextFrame);
    ws.send_binary(std::string(1024, '\0'));
    RawWebSocket::Frame refused = ws.read_frame();
    EXPECT_EQ(type_of(refused), "error");
    EXPECT_NE(refused.payload.find("session_not_started"), std::string::npos) << refused.payload;
}

std::string close_payload(uint16_t code, std::string_view reason = "") {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + std::string(reason);
}

// A frame as sent: its whole first byte (FIN, reserved bits, opcode) and its payload.
struct WireFrame {
    uint8_t first_byte;
    std::string payload;
};
constexpr uint8_t kFin = 0x80;

// Bytes a client sends past the close exchange, with its own close frame or once the kernel has
// answered it, are drained before the kernel closes: a close with them unread would reset the
// connection and drop what still waits in the kernel's send buffer, the close frame among it.
// Whichever side closes first, the client reads the close frame, then an orderly end.
void expect_an_orderly_end_past_the_close_exchange(uint16_t port, UpgradeHeaders headers) {
    // Most of the kernel's replies wait in its send buffer until the client reads them.
    headers.receive_buffer_bytes = 4096;
    std::string asks;  // each refused with its unknown type quoted: some 12 KB of replies
    for (int i = 0; i < 12; ++i) asks += RawWebSocket::frame_bytes(kFin | kTextFrame, R"({"type":")" + std::string(900, 't') + R"("})");
    // Far more than the kernel takes in one read, far less than its receive buffer holds.
    const std::string past(64 * 1024, 'x');
    const std::string client_close = RawWebSocket::frame_bytes(kFin | kCloseFrame, close_payload(1000));
    const std::string session_close = RawWebSocket::frame_bytes(kFin | kTextFrame, R"({"type":"session.close"})");
    const struct {
        std::string what;
        std::string at_once;
        std::string later;  // once the kernel has answered
    } rows[] = {
        {"the client closes, bytes with its close", asks + client_close + past, ""},
        {"the client closes, bytes once it is answered", asks + client_close, past},
        {"the kernel closes, bytes with the client's answer", asks + session_close + client_close + past, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RawWebSocket ws(port, headers);
        ASSERT_EQ(type_of(ws.read_frame()), "session.capabilities");
        ASSERT_TRUE(ws.send_bytes(row.at_once));
        // Past the moment a kernel that closes at once would have closed.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(ws.send_bytes(row.later));
        const std::vector<std::string> frames = read_until_close(ws);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(), "close 1000") << frames.size() << " frames read";
        ws.end_sending();
        const int ended_by = ws.read_to_end();
        EXPECT_EQ(ended_by, 0) << std::strerror(ended_by);
    }
}

TEST_F(RealtimeSocketTest, BytesPastTheCloseExchangeDoNotResetTheConnection) {
    expect_an_orderly_end_past_the_close_exchange(kernel.port(), {});
}

// Each breach of the framing rules fails the connection with the code the standard names for
// it, before any message of it reaches the session; the kernel goes on serving.
TEST_F(RealtimeSocketTest, FramesTheStandardForbidsFailTheConnection) {
    const struct {
        const char* name;
        std::vector<WireFrame> frames;
        uint16_t code;
    } cases[] = {
        {"ping over 125 bytes", {{kFin | kPingFrame, std::string(126, 'p')}}, 1002},
        {"fragmented ping", {{kPingFrame, "p"}}, 1002},
        {"fragmented close", {{kCloseFrame, close_payload(1000)}}, 1002},
        {"pong over 125 bytes", {{kFin | kPongFrame, std::string(200, 'p')}}, 1002},
        {"RSV1 without an extension", {{kFin | 0x40 | kTextFrame, "{}"}}, 1002},
        {"RSV2", {{kFin | 0x20 | kBinaryFrame, "ab"}}, 1002},
        {"RSV3 on a ping", {{kFin | 0x10 | kPingFrame, ""}}, 1002},
        {"data opcode 3", {{kFin | 0x3, "x"}}, 1002},
        {"data opcode 7", {{kFin | 0x7, "x"}}, 1002},
        {"control opcode 0xB", {{kFin | 0xb, ""}}, 1002},
        {"control opcode 0xF", {{kFin | 0xf, ""}}, 1002},
        {"text not UTF-8", {{kFin | kTextFrame, "{\"type\":\"\xff\"}"}}, 1007},
        {"overlong UTF-8", {{kFin | kTextFrame, "\xc0\xaf"}}, 1007},
        {"UTF-16 surrogate in UTF-8", {{kFin | kTextFrame, "\xed\xa0\x80"}}, 1007},
        {"text ending inside a character", {{kFin | kTextFrame, "ab\xe2\x82"}}, 1007},
        {"character broken across fragments", {{kTextFrame, "\xe2\x82"}, {kFin, "("}}, 1007},
        {"continuation without a start", {{kFin, "{}"}}, 1002},
        {"new message inside a fragmented one", {{kTextFrame, "{"}, {kFin | kTextFrame, "}"}}, 1002},
        {"close with a 1-byte payload", {{kFin | kCloseFrame, "\x03"}}, 1002},
        {"close code 999", {{kFin | kCloseFrame, close_payload(999)}}, 1002},
        {"close code 1004", {{kFin | kCloseFrame, close_payload(1004)}}, 1002},
        {"close code 1005", {{kFin | kCloseFrame, close_payload(1005)}}, 1002},
        {"close code 1006", {{kFin | kCloseFrame, close_payload(1006)}}, 1002},
        {"close code 1015", {{kFin | kCloseFrame, close_payload(1015)}}, 1002},
        {"close code 2999", {{kFin | kCloseFrame, close_payload(2999)}}, 1002},
        {"close reason not UTF-8", {{kFin | kCloseFrame, close_payload(1000, "\xff")}}, 1002},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        RawWebSocket ws(kernel.port());
        ASSERT_EQ(type_of(ws.read_frame()), "session.capabilities");
        for (const WireFrame& frame : k.frames) ASSERT_TRUE(ws.send_raw_frame(frame.first_byte, frame.payload));
        EXPECT_EQ(read_until_close(ws), std::vector<std::string>{"close " + std::to_string(k.code)});
    }
    EXPECT_EQ(send_plain(kernel.port(), {}).status, 200u);
}

// What the standard allows: a message in fragments, a character split between two of them,
// empty fragments, control frames between them, and a close with an application's code, which
// is echoed.
TEST_F(RealtimeSocketTest, FragmentedMessagesAndAllowedControlFramesAreTaken) {
    RawWebSocket ws(kernel.port());
    ASSERT_EQ(type_of(ws.read_frame()), "session.capabilities");
    const std::vector<WireFrame> frames = {{kTextFrame, R"({"type":"no.)"}, {kFin | kPingFrame, "between"}, {0, ""},
                                           {0, "such\xe2\x82"}, {0, "\xac"}, {kFin, R"("})"}};
    for (const WireFrame& frame : frames) ASSERT_TRUE(ws.send_raw_frame(frame.first_byte, frame.payload));
    RawWebSocket::Frame pong = ws.read_frame();
    EXPECT_EQ(pong.opcode, kPongFrame);
    EXPECT_EQ(pong.payload, "between");
    RawWebSocket::Frame refused = ws.read_frame();
    ASSERT_EQ(type_of(refused), "error");
    EXPECT_NE(refused.payload.find("Unknown realtime message type 'no.such\xe2\x82\xac'."), std::string::npos) << refused.payload;

    ASSERT_TRUE(ws.send_frame(kCloseFrame, close_payload(4000, "app")));
    EXPECT_EQ(read_until_close(ws), std::vector<std::string>{"close 4000"});
}

// The limit holds for a message however it is cut: fragments that are each small add up.
TEST_F(RealtimeSocketTest, AFragmentedMessageAboveTheLimitIsClosedAsTooBig) {
    RawWebSocket ws(kernel.port());
    ASSERT_EQ(type_of(ws.read_frame()), "session.capabilities");
    ASSERT_TRUE(ws.send_raw_frame(kBinaryFrame, std::string(400, '\0')));
    for (int i = 0; i < 3; ++i) (void)ws.send_raw_frame(0, std::string(400, '\0'));
    std::vector<json::Value> events;
    EXPECT_EQ(read_until_close(ws, &events), (std::vector<std::string>{"error", "audio.input.stopped", "session.closed", "close 1009"}));
    EXPECT_EQ(*events[0].find("code")->as_string(), "message_too_large");
}

// The head of a binary frame with a 64-bit length, masked with zeros: the payload goes as it is.
std::string long_frame_head(uint64_t announced) {
    std::string head{static_cast<char>(kFin | kBinaryFrame), static_cast<char>(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((announced >> shift) & 0xff);
    return head + std::string(4, '\0');
}

// A frame head may announce any length up to 2^63 - 1 in its 64-bit form: the kernel reads no more
// of it than one byte past the limit, then answers as for any message above it.
TEST_F(RealtimeSocketTest, AFrameAnnouncingAnyLengthIsReadOnlyUpToTheLimit) {
    for (const uint64_t announced : {uint64_t{65536}, uint64_t{1} << 32, (uint64_t{1} << 63) - 1}) {
        SCOPED_TRACE(announced);
        RawWebSocket ws(kernel.port(), {.send_timeout = std::chrono::seconds(5)});
        ASSERT_EQ(type_of(ws.read_frame()), "session.capabilities");
        ASSERT_TRUE(ws.send_bytes(long_frame_head(announced) + std::string(1025, '\0')));
        std::vector<json::Value> events;
        EXPECT_EQ(read_until_close(ws, &events), (std::vector<std::string>{"error", "audio.input.stopped", "session.closed", "close 1009"}));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(*events[0].find("code")->as_string(), "message_too_large");
    }
}

// A 64-bit length must have its most significant bit clear: one that has it set fails the
// connection at its head, whatever follows, and in whichever frame of a message it comes.
TEST_F(RealtimeSocketTest, ALengthWithItsTopBitSetFailsTheConnection) {
    const std::string first_fragment = RawWebSocket::frame_bytes(kBinaryFrame, std::string(10, '\0'));
    for (const uint64_t announced : {uint64_t{1} << 63, (uint64_t{1} << 63) + 65536, ~uint64_t{0}}) {
        for (const bool continuation : {false, true}) {
            SCOPED_TRACE(::testing::Message() << announced << (continuation ? " in a continuation" : ""));
            RawWebSocket ws(kernel.port(), {.send_timeout = std::chrono::seconds(5)});
            ASSERT_EQ(type_of(ws.read_frame()), "session.capabilities");
            std::string head = long_frame_head(announced);
            if (continuation) head = first_fragment + static_cast<char>(0x80) + head.substr(1);
            ASSERT_TRUE(ws.send_bytes(head + std::string(1025, '\0')));
            EXPECT_EQ(read_until_close(ws), std::vector<std::string>{"close 1002"});
        }
    }
    EXPECT_EQ(send_plain(kernel.port(), {}).status, 200u);
}

// A client that sends frames with its upgrade request, before the answer came, has them read:
// whatever followed the request head in the kernel's read goes to the socket, whole frames and
// a frame the rest of which comes later.
TEST_F(RealtimeSocketTest, FramesSentWithTheUpgradeRequestAreRead) {
    const std::string refused = RawWebSocket::frame_bytes(kFin | kTextFrame, R"({"type":"no.such.message"})");
    const std::string close = RawWebSocket::frame_bytes(kFin | kTextFrame, R"({"type":"session.close"})");
    RawWebSocket ws(kernel.port(), {.after_request = refused + close.substr(0, 9)});
    ASSERT_EQ(ws.status(), 101u) << ws.head();
    ASSERT_EQ(type_of(ws.read_frame()), "session.capabilities");
    ASSERT_TRUE(ws.send_bytes(close.substr(9)));
    std::vector<json::Value> events;
    EXPECT_EQ(read_until_close(ws, &events), (std::vector<std::string>{"error", "audio.input.stopped", "session.closed", "close 1000"}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(*events[0].find("code")->as_string(), "unknown_message_type");
}

// Pings are answered one at a time: a client that sends them without reading the pongs is soon
// no longer read either, and what it was answered comes in order.
TEST_F(RealtimeSocketTest, APingFloodIsHeldBackByItsUnreadPongs) {
    RawWebSocket ws(kernel.port(), {.receive_buffer_bytes = 4096, .send_timeout = std::chrono::seconds(2)});
    ASSERT_EQ(type_of(ws.read_frame()), "session.capabilities");
    const std::string ping(125, 'p');
    constexpr std::size_t kFloodBytes = 64u << 20;  // far past what the sockets' buffers hold
    std::size_t sent = 0;
    while (sent < kFloodBytes && ws.send_frame(kPingFrame, ping)) sent += ping.size() + 6;
    EXPECT_LT(sent, kFloodBytes) << "the kernel read every ping while its pongs went unread";
    for (int i = 0; i < 100; ++i) {
        RawWebSocket::Frame pong = ws.read_frame();
        ASSERT_EQ(pong.opcode, kPongFrame) << i;
        EXPECT_EQ(pong.payload, ping);
    }
}

// Once the kernel has sent its close, a client is read only for what it may have had in flight:
// one that floods frames instead of answering is dropped, not read until the close times out.
TEST_F(RealtimeSocketTest, AFloodAfterTheKernelsCloseIsNotReadOn) {
    RawWebSocket ws(kernel.port(), {.send_timeout = std::chrono::seconds(2)});
    ASSERT_EQ(type_of(ws.read_frame()), "session.capabilities");
    ASSERT_TRUE(ws.send_text(R"({"type":"session.close"})"));
    ASSERT_EQ(read_until_close(ws), (std::vector<std::string>{"audio.input.stopped", "session.closed", "close 1000"}));
    const std::string frame = RawWebSocket::frame_bytes(kFin | kBinaryFrame, std::string(64 << 10, '\0'));
    constexpr std::size_t kFloodBytes = 256u << 20;  // far past what the sockets' buffers hold
    std::size_t sent = 0;
    while (sent < kFloodBytes && ws.send_bytes(frame)) sent += frame.size();
    EXPECT_LT(sent, kFloodBytes) << "the kernel read every frame sent after its close";
}

// Pongs that answer nothing need no reply, so no unread reply holds them back: between two whole
// messages a client is read for a bounded number of them, then dropped.
TEST(RealtimeSocketLimits, PongsBetweenMessagesAreBounded) {
    ServerLimits limits;
    limits.realtime.max_pongs_per_message = 16;
    testing::RunningKernel kernel{KernelState{}, std::nullopt, std::nullopt, limits};
    RawWebSocket ws(kernel.port(), {.send_timeout = std::chrono::seconds(2)});
    ASSERT_EQ(type_of(ws.read_frame()), "session.capabilities");
    for (int round = 0; round < 3; ++round) {  // up to the bound, each message starts the count anew
        for (std::size_t i = 0; i < limits.realtime.max_pongs_per_message; ++i) ASSERT_TRUE(ws.send_frame(kPongFrame, "p"));
        ASSERT_TRUE(ws.send_frame(kPingFrame, "still here"));
        ASSERT_EQ(ws.read_frame().opcode, kPongFrame) << round;
        ASSERT_TRUE(ws.send_text(R"({"type":"no.such.message"})"));
        ASSERT_EQ(type_of(ws.read_frame()), "error") << round;
    }
    const std::string pong = RawWebSocket::frame_bytes(kFin | kPongFrame, std::string(125, 'p'));
    constexpr std::size_t kFloodBytes = 256u << 20;  // far past what the sockets' buffers hold
    std::size_t sent = 0;
    while (sent < kFloodBytes && ws.send_bytes(pong)) sent += pong.size();
    EXPECT_LT(sent, kFloodBytes) << "the kernel read every pong";
}

// The idle limit comes from config.json: a client that answers pings and sends messages, or
// frames no session takes, but no audio has its session ended.
TEST(RealtimeSocketIdle, AConnectionWithoutAudioIsEndedAfterTheConfiguredLimit) {
    vestral::testing::TempDir home;
    vestral::testing::write_bytes(home / "config.json", R"({"preferences": {"realtime_idle_timeout_seconds": 2}})");
    KernelState state;
    state.home = home.path();
    testing::RunningKernel kernel(state);

    RawWebSocket fed(kernel.port());
    ASSERT_EQ(type_of(fed.read_frame()), "session.capabilities");
    // 3 s of a frame every 250 ms from the start, each refused: no session started.
    constexpr std::size_t kFrames = 12;
    for (std::size_t i = 0; i < kFrames; ++i) {
        (void)fed.send_binary(std::string(640, '\0'));  // fails once the kernel has closed
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::vector<json::Value> refused;
    const std::vector<std::string> fed_types = read_until_close(fed, &refused);
    ASSERT_GE(fed_types.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(fed_types.end() - 3, fed_types.end()),
              (std::vector<std::string>{"audio.input.stopped", "session.closed", "close 1000"}));
    EXPECT_EQ(*refused.front().find("code")->as_string(), "session_not_started");
    EXPECT_EQ(*refused[refused.size() - 3].find("code")->as_string(), "audio_idle_timeout");
    EXPECT_LT(refused.size() - 3, kFrames) << "the limit passed before the frames stopped";

    RawWebSocket quiet(kernel.port());
    ASSERT_EQ(type_of(quiet.read_frame()), "session.capabilities");
    ASSERT_TRUE(quiet.send_frame(kPingFrame, "still here"));
    EXPECT_EQ(quiet.read_frame().opcode, kPongFrame);
    ASSERT_TRUE(quiet.send_text(R"({"type":"no.such.message"})"));
    std::vector<json::Value> events;
    EXPECT_EQ(read_until_close(quiet, &events),
              (std::vector<std::string>{"error", "error", "audio.input.stopped", "session.closed", "close 1000"}));
    EXPECT_EQ(*events[1].find("code")->as_string(), "audio_idle_timeout");
    EXPECT_EQ(*events[1].find("message")->as_string(), "No audio arrived for 2 s: the realtime session was closed.");
    EXPECT_EQ(*events[3].find("reason")->as_string(), "audio_idle_timeout");
}

// A client that keeps the connection busy but brings no audio is ended at the idle limit as a
// silent one is: a message that never ends, in empty fragments that no size limit counts, or
// pings as fast as it can send them with every pong read.
TEST(RealtimeSocketIdle, ABusyClientWithoutAudioIsEndedAtTheIdleLimit) {
    vestral::testing::TempDir home;
    vestral::testing::write_bytes(home / "config.json", R"({"preferences": {"realtime_idle_timeout_seconds": 1}})");
    KernelState state;
    state.home = home.path();
    testing::RunningKernel kernel(state);
    const struct {
        std::string what;
        std::string opening;  // a text frame without its end, if any
        std::function<bool(RawWebSocket&)> send_next;
    } clients[] = {
        {"an endless fragment chain", "{", [](RawWebSocket& ws) { return ws.send_raw_frame(0, ""); }},
        {"a ping flood with its pongs read", "", [](RawWebSocket& ws) { return ws.send_frame(kPingFrame, "p"); }},
    };
    for (const auto& client : clients) {
        SCOPED_TRACE(client.what);
        RawWebSocket ws(kernel.port(), {.send_timeout = std::chrono::seconds(5)});
        ASSERT_EQ(type_of(ws.read_frame()), "session.capabilities");
        if (!client.opening.empty()) {
            ASSERT_TRUE(ws.send_raw_frame(kTextFrame, client.opening));
        }
        // Far past the limit: a client still busy then was not ended by it.
        const auto cap = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        std::atomic<bool> done = false, capped = false;
        std::thread sender([&] {
            while (!done && client.send_next(ws)) {
                if (std::chrono::steady_clock::now() > cap) {
                    capped = true;
                    return;
                }
            }
        });
        std::vector<json::Value> events;
        const std::vector<std::string> types = read_until_close(ws, &events);  // the pongs skipped
        done = true;
        sender.join();  // before the socket closes under its sends (the send timeout bounds the wait)
        ws.reset();
        EXPECT_FALSE(capped) << "the session lasted as long as the client kept it busy";
        ASSERT_EQ(types, (std::vector<std::string>{"error", "audio.input.stopped", "session.closed", "close 1000"}));
        EXPECT_EQ(*events[0].find("code")->as_string(), "audio_idle_timeout");
    }
}

// A client that sends on past the close exchange, fast or slowly, and never closes has its
// connection closed at the first of the linger's bounds.
TEST(RealtimeSocketLimits, BytesPastTheCloseExchangeAreDrainedWithinTheLingerBounds) {
    const struct {
        std::string what;
        std::chrono::milliseconds linger;
        std::size_t linger_bytes;
        std::size_t piece;
        std::chrono::milliseconds pause;
    } cases[] = {
        {"fast", std::chrono::seconds(30), 1u << 20, 64u << 10, std::chrono::milliseconds(0)},
        {"slow", std::chrono::milliseconds(300), 1u << 30, 1024, std::chrono::milliseconds(10)},
    };
    // 62 MiB in the fast case, ten seconds in the slow one: each outlasts its bound.
    constexpr std::size_t kPieces = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerLimits limits;
        limits.linger = c.linger;
        limits.linger_bytes = c.linger_bytes;
        testing::RunningKernel kernel{KernelState{}, std::nullopt, std::nullopt, limits};
        RawWebSocket ws(kernel.port());
        ASSERT_EQ(type_of(ws.read_frame()), "session.capabilities");
        ASSERT_TRUE(ws.send_frame(kCloseFrame, close_payload(1000)));
        ASSERT_EQ(read_until_close(ws), std::vector<std::string>{"close 1000"});
        const std::string piece(c.piece, 'x');
        std::size_t sent = 0;
        for (; sent < kPieces && ws.send_bytes(piece); ++sent) std::this_thread::sleep_for(c.pause);
        EXPECT_LT(sent, kPieces) << "the kernel drained the connection past its bounds";
    }
}

// Realtime sockets hold connections as requests do: past the cap an upgrade is refused while
// /health is still answered, and a socket that ends gives its connection back.
TEST(RealtimeSocketLimits, SocketsPastTheConnectionCapAreRefused) {
    ServerLimits limits;
    limits.max_connections = 6;
    limits.reserved_connections = 2;
    testing::RunningKernel kernel{KernelState{}, std::nullopt, std::nullopt, limits};
    std::vector<std::unique_ptr<RawWebSocket>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<RawWebSocket>(kernel.port()));
        ASSERT_EQ(open.back()->status(), 101u) << i;
        ASSERT_EQ(type_of(open.back()->read_frame()), "session.capabilities");
    }
    RawWebSocket refused(kernel.port());
    EXPECT_EQ(refused.status(), 503u) << refused.head();
    EXPECT_EQ(send_plain(kernel.port(), {}).status, 200u);

    ASSERT_TRUE(open.front()->send_frame(kCloseFrame, close_payload(1000)));
    EXPECT_EQ(read_until_close(*open.front()), std::vector<std::string>{"close 1000"});
    open.front().reset();
    // The kernel counts the connection free once it has seen it end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    unsigned status = 0;
    while (status != 101u && std::chrono::steady_clock::now() < deadline) {
        RawWebSocket again(kernel.port());
        status = again.status();
        if (status != 101u) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, 101u);
}

RawRequest as_operator(RawRequest request) {
    request.authorization = "Bearer vstr_adm_token";
    return request;
}

std::string reply_field(const RawReply& reply, std::string_view key) {
    auto value = json::parse(reply.body);
    const json::Value* found = value ? value->find(key) : nullptr;
    return found != nullptr && found->as_string() != nullptr ? *found->as_string() : std::string();
}

struct PairedDevice {
    std::string id;
    std::string token;
};

// Asks to pair, has the operator approve and collects the credential.
PairedDevice pair_device(uint16_t port) {
    const std::string id = reply_field(send_tls(port, {"POST", "/v1/pairing/requests"}), "request_id");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(send_tls(port, as_operator({"POST", "/v1/pairing/requests/" + id + "/approve"})).status, 200u);
    const RawReply credential = send_tls(port, {"GET", "/v1/pairing/requests/" + id + "/credential"});
    EXPECT_FALSE(reply_field(credential, "bearer_token").empty()) << credential.body;
    return {reply_field(credential, "device_id"), reply_field(credential, "bearer_token")};
}

class RealtimeSocketServerMode : public ::testing::Test {
protected:
    void SetUp() override {
        auto cert = make_self_signed_certificate({"localhost", "127.0.0.1"});
        ASSERT_TRUE(cert) << cert.error();
        KernelState state;
        state.options.tls = TlsOptions{{"localhost", "127.0.0.1"}, "ADMIN_VAR"};
        kernel.emplace(state, std::string("vstr_adm_token"), TlsIdentity{cert->certificate_pem, cert->private_key_pem});
    }
    std::optional<testing::RunningKernel> kernel;
};

// In server mode the socket runs over TLS and the upgrade needs the administrator token.
TEST_F(RealtimeSocketServerMode, TheUpgradeNeedsTheTokenAndRunsOverTls) {
    RawWebSocket refused(kernel->port(), {.tls = true});
    EXPECT_EQ(refused.status(), 401u) << refused.head();

    RawWebSocket ws(kernel->port(), {.authorization = "Bearer vstr_adm_token", .tls = true});
    ASSERT_EQ(ws.status(), 101u) << ws.head();
    EXPECT_EQ(type_of(ws.read_frame()), "session.capabilities");
    ASSERT_TRUE(ws.send_text(R"({"type":"session.close"})"));
    EXPECT_EQ(read_until_close(ws), (std::vector<std::string>{"audio.input.stopped", "session.closed", "close 1000"}));
}

// Over TLS too, frames that came with the request are read: the kernel decrypted them with it.
TEST_F(RealtimeSocketServerMode, FramesSentWithTheUpgradeRequestAreReadOverTls) {
    const std::string close = RawWebSocket::frame_bytes(kFin | kTextFrame, R"({"type":"session.close"})");
    RawWebSocket ws(kernel->port(), {.authorization = "Bearer vstr_adm_token", .tls = true, .after_request = close});
    ASSERT_EQ(ws.status(), 101u) << ws.head();
    EXPECT_EQ(read_until_close(ws), (std::vector<std::string>{"session.capabilities", "audio.input.stopped", "session.closed", "close 1000"}));
}

// Over TLS the kernel's close_notify goes before its end of the connection, and the client's bytes
// past the close exchange are drained as over plain TCP.
TEST_F(RealtimeSocketServerMode, BytesPastTheCloseExchangeDoNotResetTheConnectionOverTls) {
    expect_an_orderly_end_past_the_close_exchange(kernel->port(), {.authorization = "Bearer vstr_adm_token", .tls = true});
}

// A paired device's socket ends with its pairing: a message sent after the operator's removal
// meets a policy-violation close and nothing else, and the token opens no new socket.
TEST_F(RealtimeSocketServerMode, ARemovedDeviceIsServedNoFurther) {
    const PairedDevice device = pair_device(kernel->port());
    ASSERT_FALSE(device.token.empty());
    const UpgradeHeaders paired{.authorization = "Bearer " + device.token, .tls = true};
    RawWebSocket kept(kernel->port(), paired);
    ASSERT_EQ(kept.status(), 101u) << kept.head();
    EXPECT_EQ(type_of(kept.read_frame()), "session.capabilities");
    ASSERT_TRUE(kept.send_text(R"({"type":"no.such.message"})"));
    EXPECT_EQ(type_of(kept.read_frame()), "error");  // still served

    ASSERT_EQ(send_tls(kernel->port(), as_operator({"DELETE", "/v1/pairing/credentials/" + device.id})).status, 200u);
    ASSERT_TRUE(kept.send_text(R"({"type":"no.such.message"})"));
    EXPECT_EQ(read_until_close(kept), (std::vector<std::string>{"close 1008"}));
    RawWebSocket again(kernel->port(), paired);
    EXPECT_EQ(again.status(), 401u) << again.head();
}

// A quiet paired device's socket closes as soon as the device is removed, not at its next message.
TEST_F(RealtimeSocketServerMode, RemovalClosesAQuietDevicesSocketAtOnce) {
    const PairedDevice device = pair_device(kernel->port());
    RawWebSocket quiet(kernel->port(), {.authorization = "Bearer " + device.token, .tls = true});
    ASSERT_EQ(quiet.status(), 101u) << quiet.head();
    EXPECT_EQ(type_of(quiet.read_frame()), "session.capabilities");
    ASSERT_EQ(send_tls(kernel->port(), as_operator({"DELETE", "/v1/pairing/credentials/" + device.id})).status, 200u);
    RawWebSocket::Frame closed = quiet.read_frame(std::chrono::seconds(10));
    EXPECT_EQ(closed.opcode, kCloseFrame);
    EXPECT_EQ(closed.close_code(), 1008u);
}

// A paired device that names another device's session id starts a session of its own: its
// events are numbered from the bottom, as they would be under an id never used.
TEST_F(RealtimeSocketServerMode, AnotherDevicesSessionIdIsNotResumed) {
    const std::string start =
        R"({"type":"session.start","session":{"model":"tiny","session_id":"shared","language":"en","partial_results":true,"word_timestamps":false,"diarize":false}})";
    // The seq of the first event that answers the start: it fails, as no model is loaded.
    auto first_answer_seq = [&](const PairedDevice& device) -> uint64_t {
        RawWebSocket ws(kernel->port(), {.authorization = "Bearer " + device.token, .tls = true});
        EXPECT_EQ(ws.status(), 101u) << ws.head();
        EXPECT_EQ(type_of(ws.read_frame()), "session.capabilities");
        EXPECT_TRUE(ws.send_text(start));
        std::vector<json::Value> events;
        read_until_close(ws, &events);
        const json::Value* seq = events.empty() ? nullptr : events.front().find("seq");
        return seq != nullptr && seq->as_number() != nullptr ? seq->as_number()->u64() : 0;
    };
    const PairedDevice owner = pair_device(kernel->port());
    const PairedDevice other = pair_device(kernel->port());
    const uint64_t fresh = first_answer_seq(owner);
    ASSERT_GT(fresh, 0u);
    EXPECT_EQ(first_answer_seq(other), fresh);
    EXPECT_GT(first_answer_seq(owner), fresh);  // the owner's own id is resumed
}

}  // namespace
}  // namespace vestral::kernel
