// Where the capture events go: only the main page captures, and the events carry device names,
// recording paths and error details that the overlays' pages are not to see.
#include <gtest/gtest.h>

#include "../dispatch/fake_window_shell.h"
#include "capture/capture_events.h"

namespace vestral::capture {
namespace {

using Emitted = testing::FakeWindowShell::Emitted;

TEST(CaptureEvents, ReachTheMainWindowOnly) {
    for (std::string_view base : {kMicrophoneEvents, kSystemAudioEvents}) {
        SCOPED_TRACE(base);
        testing::FakeWindowShell shell;
        const CaptureEvents events(shell, base);
        events.diagnostic("Recording saved: /home/u/Documents/Vestral Recordings/mic-1.wav");
        events.error(CaptureError{"no_device", "No input device.", "Headset gone"});
        events.stopped("Stopped by user");
        const std::string b(base);
        const std::vector<Emitted> expected{
            {"main", b + "/diagnostic",
             R"({"message":"Recording saved: /home/u/Documents/Vestral Recordings/mic-1.wav"})"},
            {"main", b + "/error", R"({"code":"no_device","message":"No input device.","diagnostic":"Headset gone"})"},
            {"main", b + "/stopped", R"({"reason":"Stopped by user"})"},
        };
        EXPECT_EQ(shell.emitted, expected);
    }
}

}  // namespace
}  // namespace vestral::capture
