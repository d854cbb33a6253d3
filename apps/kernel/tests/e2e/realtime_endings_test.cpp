// Every way a realtime connection can end lets go of its live session once: the model is no
// longer counted as in use and the default can be switched again. The client is scripted byte
// for byte: it floods audio frames without reading and then ends the connection its own way.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "curl_exchange.h"
#include "json/reader.h"
#include "kernel_process.h"
#include "live_events.h"
#include "test_support.h"
#include "tiny_whisper.h"
#include "websocket_client.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;
namespace fs = std::filesystem;

constexpr std::size_t kFrameBytes = 640;  // 20 ms of 16 kHz PCM16
constexpr int kFloodFrames = 300;

class RealtimeEndings : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
        ASSERT_TRUE(found.has_value());
        pcm = wav_pcm16(*found / "samples" / "s5_joined_10s.wav");
        ASSERT_GE(pcm.size(), kFloodFrames * kFrameBytes);
        imported = import_as_default(*found, home.path());
        kernel = serve_kernel({"--model-pack", imported.pack}, home.path().string());
    }
    void TearDown() override { stop(kernel.child); }

    std::uint64_t active_sessions() {
        const json::Value health = curl(kernel.port, {}, "/health").json();
        const json::Value* count = health.find("native_active_count");
        return count != nullptr && count->as_number() != nullptr ? count->as_number()->u64() : ~0ull;
    }

    // The session has started and taken audio: the connection holds the model.
    void start_session(RawWebSocket& ws, const std::string& id) {
        ASSERT_EQ(ws.status(), 101u) << ws.head();
        ASSERT_TRUE(ws.send_text(kLiveConfigure) && ws.send_text(live_session_start(imported.model, id)));
        for (;;) {
            RawWebSocket::Frame frame = ws.read_frame();
            ASSERT_EQ(frame.opcode, kTextFrame) << "the session did not start";
            if (text_at(json::parse(frame.payload).value(), "type") == "audio.input.started") break;
        }
        EXPECT_GE(active_sessions(), 1u);
    }

    // 300 frames of speech in one burst, none of the replies read.
    void flood(RawWebSocket& ws, int frames = kFloodFrames) {
        for (int i = 0; i < frames; ++i) {
            if (!ws.send_binary(std::string_view(pcm).substr(static_cast<std::size_t>(i) * kFrameBytes, kFrameBytes))) return;
        }
    }

    // Nothing holds the model once the kernel has seen the connection end.
    void expect_released(const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (active_sessions() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(active_sessions(), 0u) << what;
        Http switched = post_json(kernel.port, "/v1/models/default", R"({"id":")" + imported.model + R"("})");
        EXPECT_EQ(switched.status, 200u) << what << ": " << switched.body;
    }

    vestral::testing::TempDir home;
    ImportedModel imported;
    std::string pcm;
    ServingKernel kernel;
};

TEST_F(RealtimeEndings, EachEndOfTheConnectionReleasesTheSession) {
    struct Ending {
        const char* what;
        int frames;  // sent in a burst before the end
        std::function<void(RawWebSocket&)> end;
    };
    const Ending endings[] = {
        // The client keeps its side open after the closing handshake.
        {"a close frame after the flood", kFloodFrames,
         [](RawWebSocket& ws) {
             ASSERT_TRUE(ws.send_frame(kCloseFrame, std::string("\x03\xe8", 2)));
             while (ws.read_frame().opcode != 0) {
             }
         }},
        {"a TCP close after the flood", kFloodFrames, [](RawWebSocket& ws) { ws.hang_up(); }},
        {"a TCP reset after the flood", kFloodFrames, [](RawWebSocket& ws) { ws.reset(); }},
        {"a TCP reset while the first steps run", 20, [](RawWebSocket& ws) { ws.reset(); }},
        {"a frame the WebSocket layer refuses (read error)", kFloodFrames,
         [](RawWebSocket& ws) {
             (void)ws.send_frame(kBinaryFrame, std::string(kFrameBytes, '\0'), false);
             (void)ws.read_rest();  // to the kernel's close
             ws.hang_up();
         }},
    };
    int n = 0;
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.what);
        RawWebSocket ws(kernel.port);
        start_session(ws, "ending-" + std::to_string(++n));
        flood(ws, ending.frames);
        ending.end(ws);
        expect_released(ending.what);
    }
}

// A client that floods and hangs up, twenty times over: no session is left behind.
TEST_F(RealtimeEndings, FloodingAndDroppingTwentyTimesLeavesNoSession) {
    for (int i = 0; i < 20; ++i) {
        RawWebSocket ws(kernel.port);
        start_session(ws, "flood-" + std::to_string(i));
        flood(ws);
        if (i % 2 == 0) {
            ws.hang_up();
        } else {
            ws.reset();
        }
    }
    expect_released("after twenty floods");
}

// A client that sends and never reads stalls the kernel's replies: once none could be written for
// the idle limit, the connection is dropped and its session with it.
TEST_F(RealtimeEndings, AClientThatTakesNoRepliesIsDropped) {
    vestral::testing::write_bytes(home / "config.json", R"({"preferences": {"realtime_idle_timeout_seconds": 2}})");
    RawWebSocket ws(kernel.port, {.receive_buffer_bytes = 4096});
    start_session(ws, "stalled");
    // Frames too short to be audio, each answered with an error event the client leaves unread.
    for (int i = 0; i < 15'000; ++i) {
        if (!ws.send_binary(std::string(1, '\0'))) break;
    }
    expect_released("a client that reads nothing");
}

// Shutting down with a flooded session open ends it and the process in order.
TEST_F(RealtimeEndings, ShutdownEndsAFloodedSession) {
    RawWebSocket ws(kernel.port);
    start_session(ws, "shutdown");
    flood(ws);
    ASSERT_EQ(::kill(kernel.child.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(kernel.child.pid), 0);
    ::close(kernel.child.out);
    kernel.child.pid = -1;
}

}  // namespace
}  // namespace vestral::kernel
