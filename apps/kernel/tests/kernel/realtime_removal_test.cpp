// A paired device's realtime session when the operator removes the device while a decode runs
// for it: the decode is canceled, nothing more of the session reaches the client, and the
// socket closes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pairing_book.h"
#include "scripted_live_engine.h"
#include "served_socket.h"
#include "websocket_client.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

TEST(RealtimeDeviceRemoval, TheRunningDecodeIsCanceledAndNothingOfItIsSent) {
    const auto book = std::make_shared<PairingBook>("certificate fingerprint");
    const std::uint64_t now = unix_now();
    const auto request = book->request("phone", "127.0.0.1", now);
    ASSERT_TRUE(request);
    ASSERT_TRUE(book->approve(*request, now));
    const PairingBook::CredentialAnswer device = book->collect(*request, now);
    ASSERT_EQ(device.state, PairingBook::Credential::Issued);

    ScriptedEngine engine;
    ServedSocket served(engine, [&](RealtimeSocketContext& context) {
        context.device = device.device_id;
        context.pairing = book;
        context.still_admitted = [book, token = device.token] { return book->client_device(token, unix_now()).has_value(); };
    });
    // A decode that was never let go would keep the socket's work pool from ending.
    struct OpenAtEnd {
        DecodeGate& gate;
        ~OpenAtEnd() { gate.open(); }
    } open_at_end{*engine.gate};
    RawWebSocket ws(served.port(), {.send_timeout = std::chrono::seconds(2)});
    ASSERT_TRUE(live_session_started(ws, "removed"));

    // Audio until a decode runs and is held: only a cancel lets it go, and it then answers as a
    // decode that ended as the removal landed would.
    engine.gate->shut();
    const std::string frame(640, '\x10');
    for (int i = 0; i < 500 && !engine.gate->held(std::chrono::seconds(0)); ++i) ASSERT_TRUE(ws.send_binary(frame));
    ASSERT_TRUE(engine.gate->held(std::chrono::seconds(10)));
    ASSERT_TRUE(book->remove_device(device.device_id));

    // What was sent before the decode began may still be read; then the close, and nothing else.
    std::vector<std::string> after;
    for (RawWebSocket::Frame next; next.opcode != kCloseFrame;) {
        next = ws.read_frame(std::chrono::seconds(10));
        ASSERT_NE(next.opcode, 0) << "the socket did not close";
        if (next.opcode == kCloseFrame) {
            EXPECT_EQ(next.close_code(), 1008u);
        }
        if (next.opcode == kTextFrame) after.push_back(event_type(next));
    }
    for (const std::string& type : after) {
        EXPECT_EQ(type.find("transcript."), std::string::npos) << type;
        EXPECT_NE(type, "error");
    }
}

}  // namespace
}  // namespace vestral::kernel
