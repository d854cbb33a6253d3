// From a seeded Zipformer transducer checkpoint folder to a transcript over HTTP, with the real
// kernel executable and curl: import, make default, restart on the default's pack, transcribe, in
// requests and in a live session.
#include <algorithm>
#include <string>

#include "live_events.h"
#include "scripted_checkpoint.h"
#include "websocket_client.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

class ZipformerEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    ZipformerEndToEnd()
        : ScriptedCheckpointEndToEnd(family_checkpoint_script("xasr_zipformer")) {}
};

TEST_F(ZipformerEndToEnd, TheClipTranscribesToTheReferenceText) {
    ASSERT_FALSE(expected("clip.wav").empty());
    Http plain = transcribe("clip.wav", "json");
    ASSERT_EQ(plain.status, 200u) << plain.body;
    EXPECT_EQ(text_at(plain.json(), "text"), expected("clip.wav")) << plain.body;
    Http verbose = transcribe("clip.wav", "verbose_json", {"-F", "timestamp_granularities[]=word"});
    ASSERT_EQ(verbose.status, 200u) << verbose.body;
    EXPECT_EQ(text_at(verbose.json(), "text"), expected("clip.wav"));
}

// Streamed over the realtime WebSocket at the pace of speech, the clip gives partials on the way
// and ends in the request's text (its f32 samples lie on the PCM16 grid, so the session hears
// exactly what the request did).
TEST_F(ZipformerEndToEnd, ALiveSessionOfTheClipEndsInTheReferenceText) {
    const std::string pcm = pcm16_of_float_wav(folder() / "clip.wav");
    ASSERT_FALSE(pcm.empty());
    RawWebSocket ws(port());
    ASSERT_EQ(ws.status(), 101u) << ws.head();
    ASSERT_TRUE(ws.send_text(kLiveConfigure) && ws.send_text(live_session_start(model(), "zipformer-live")));
    ASSERT_TRUE(send_paced_and_close(ws, pcm));
    const LiveEvents events = read_live_events(ws);
    const std::vector<std::string> types = events.types();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "session.closed");
    EXPECT_NE(std::ranges::find(types, "transcript.partial"), types.end());
    EXPECT_EQ(events.final_text(), expected("clip.wav"));
}

}  // namespace
}  // namespace vestral::kernel
