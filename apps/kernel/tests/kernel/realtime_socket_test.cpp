// The realtime WebSocket on an in-process kernel without a model: the upgrade and its refusals,
// the frames a client must not send, and the protocol's own control frames.
#include <gtest/gtest.h>

#include <chrono>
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
        {"old version", {.version = "8"}, 426},
        {"foreign origin", {.origin = "https://evil.example"}, 403},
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

// The idle limit comes from config.json: a client that answers pings and sends messages, or
// frames no session takes, but no audio has its session ended.
TEST(RealtimeSocketIdle, AConnectionWithoutAudioIsEndedAfterTheConfiguredLimit) {
    vestral::testing::TempDir home;
    vestral::testing::write_bytes(home / "config.json", R"({"preferences": {"realtime_idle_timeout_seconds": 1}})");
    KernelState state;
    state.home = home.path();
    testing::RunningKernel kernel(state);

    RawWebSocket fed(kernel.port());
    ASSERT_EQ(type_of(fed.read_frame()), "session.capabilities");
    for (int i = 0; i < 8; ++i) {  // 2 s of a frame every 250 ms, each refused: no session started
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        (void)fed.send_binary(std::string(640, '\0'));  // fails once the kernel has closed
    }
    std::vector<json::Value> refused;
    const std::vector<std::string> fed_types = read_until_close(fed, &refused);
    ASSERT_GE(fed_types.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(fed_types.end() - 3, fed_types.end()),
              (std::vector<std::string>{"audio.input.stopped", "session.closed", "close 1000"}));
    EXPECT_EQ(*refused.front().find("code")->as_string(), "session_not_started");
    EXPECT_EQ(*refused[refused.size() - 3].find("code")->as_string(), "audio_idle_timeout");
    EXPECT_LT(refused.size() - 3, 8u) << "the limit passed before the frames stopped";

    RawWebSocket quiet(kernel.port());
    ASSERT_EQ(type_of(quiet.read_frame()), "session.capabilities");
    ASSERT_TRUE(quiet.send_frame(kPingFrame, "still here"));
    EXPECT_EQ(quiet.read_frame().opcode, kPongFrame);
    ASSERT_TRUE(quiet.send_text(R"({"type":"no.such.message"})"));
    std::vector<json::Value> events;
    EXPECT_EQ(read_until_close(quiet, &events),
              (std::vector<std::string>{"error", "error", "audio.input.stopped", "session.closed", "close 1000"}));
    EXPECT_EQ(*events[1].find("code")->as_string(), "audio_idle_timeout");
    EXPECT_EQ(*events[1].find("message")->as_string(), "No audio arrived for 1 s: the realtime session was closed.");
    EXPECT_EQ(*events[3].find("reason")->as_string(), "audio_idle_timeout");
}

// In server mode the socket runs over TLS and the upgrade needs the administrator token.
TEST(RealtimeSocketServerMode, TheUpgradeNeedsTheTokenAndRunsOverTls) {
    auto cert = make_self_signed_certificate({"localhost", "127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error();
    KernelState state;
    state.options.tls = TlsOptions{{"localhost", "127.0.0.1"}, "ADMIN_VAR"};
    testing::RunningKernel kernel(state, std::string("vstr_adm_token"), TlsIdentity{cert->certificate_pem, cert->private_key_pem});
    RawWebSocket refused(kernel.port(), {.tls = true});
    EXPECT_EQ(refused.status(), 401u) << refused.head();

    RawWebSocket ws(kernel.port(), {.authorization = "Bearer vstr_adm_token", .tls = true});
    ASSERT_EQ(ws.status(), 101u) << ws.head();
    EXPECT_EQ(type_of(ws.read_frame()), "session.capabilities");
    ASSERT_TRUE(ws.send_text(R"({"type":"session.close"})"));
    EXPECT_EQ(read_until_close(ws), (std::vector<std::string>{"audio.input.stopped", "session.closed", "close 1000"}));
}

// A paired device's socket ends with its pairing: the operator's removal closes it at the next
// message, with a policy-violation close and nothing else.
TEST(RealtimeSocketServerMode, ARemovedDeviceIsServedNoFurther) {
    auto cert = make_self_signed_certificate({"localhost", "127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error();
    KernelState state;
    state.options.tls = TlsOptions{{"localhost", "127.0.0.1"}, "ADMIN_VAR"};
    testing::RunningKernel kernel(state, std::string("vstr_adm_token"), TlsIdentity{cert->certificate_pem, cert->private_key_pem});
    auto as_operator = [](RawRequest request) {
        request.authorization = "Bearer vstr_adm_token";
        return request;
    };
    auto text_at = [](const RawReply& reply, std::string_view key) {
        auto value = json::parse(reply.body);
        const json::Value* found = value ? value->find(key) : nullptr;
        return found != nullptr && found->as_string() != nullptr ? *found->as_string() : std::string();
    };
    const std::string id = text_at(send_tls(kernel.port(), {"POST", "/v1/pairing/requests"}), "request_id");
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(send_tls(kernel.port(), as_operator({"POST", "/v1/pairing/requests/" + id + "/approve"})).status, 200u);
    const RawReply credential = send_tls(kernel.port(), {"GET", "/v1/pairing/requests/" + id + "/credential"});
    const std::string token = text_at(credential, "bearer_token");
    const std::string device = text_at(credential, "device_id");
    ASSERT_FALSE(token.empty()) << credential.body;

    const UpgradeHeaders paired{.authorization = "Bearer " + token, .tls = true};
    RawWebSocket kept(kernel.port(), paired);
    ASSERT_EQ(kept.status(), 101u) << kept.head();
    EXPECT_EQ(type_of(kept.read_frame()), "session.capabilities");
    ASSERT_TRUE(kept.send_text(R"({"type":"no.such.message"})"));
    EXPECT_EQ(type_of(kept.read_frame()), "error");  // still served

    ASSERT_EQ(send_tls(kernel.port(), as_operator({"DELETE", "/v1/pairing/credentials/" + device})).status, 200u);
    ASSERT_TRUE(kept.send_text(R"({"type":"no.such.message"})"));
    EXPECT_EQ(read_until_close(kept), (std::vector<std::string>{"close 1008"}));
    RawWebSocket again(kernel.port(), paired);
    EXPECT_EQ(again.status(), 401u) << again.head();
}

}  // namespace
}  // namespace vestral::kernel
