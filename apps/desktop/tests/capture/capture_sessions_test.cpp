// The microphone and system-audio sessions over a fake audio host: events, stop reasons, frame
// delivery, the recording and the failures of the device side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include "capture/frame_delivery.h"
#include "capture/microphone_capture.h"
#include "capture/system_audio_capture.h"
#include "capture_harness.h"
#include "platform/fake/fake_audio_host.h"
#include "test_support.h"

namespace vestral::capture {
namespace {

using platform::FakeAudioHost;
using platform::InputSampleType;
using testing::EventLog;
using testing::FrameSink;
using namespace std::chrono_literals;

// Written out in full, so an event renamed in the capture code makes the waits below time out
// instead of following the change.
constexpr std::string_view kMicDiagnostic = "vestral://microphone-audio/diagnostic";
constexpr std::string_view kMicError = "vestral://microphone-audio/error";
constexpr std::string_view kMicStopped = "vestral://microphone-audio/stopped";
constexpr std::string_view kSysDiagnostic = "vestral://system-audio/diagnostic";
constexpr std::string_view kSysError = "vestral://system-audio/error";
constexpr std::string_view kSysStopped = "vestral://system-audio/stopped";

// The exact payload text to compare with. Nothing is escaped here, so the message must hold no
// character that JSON escapes.
std::string diagnostic(std::string_view message) { return R"({"message":")" + std::string(message) + R"("})"; }
std::string stopped(std::string_view reason) { return R"({"reason":")" + std::string(reason) + R"("})"; }

// The bytes after the header of the file a "Recording saved" note names.
std::vector<std::uint8_t> saved_sample_bytes(const std::string& note) {
    // The prefix ends in the closing quote and brace, two characters that stand after the path in
    // a real note. With its 31 characters and a note of 51, the path starts at 29 and is 51 - 31 =
    // 20 long.
    const std::string prefix = diagnostic("Recording saved: ");
    const std::string path = note.substr(prefix.size() - 2, note.size() - prefix.size());
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // A missing or too short file gives no bytes, so the comparison in the test fails instead of
    // the iterators running past the end.
    return bytes.size() < 44 ? std::vector<std::uint8_t>{} : std::vector(bytes.begin() + 44, bytes.end());
}

// A fake host with two unlike devices, and both capture states over it. Headset is stereo float at
// 48000 Hz and has to be mixed and resampled; Built-in, the default, is already mono 16-bit at
// 16000 Hz. Tests change the default device as `devices[1]`, so the order matters.
struct Fixture {
    Fixture() {
        host->devices = {{{"Headset", "headset-key"}, {2, 48000, InputSampleType::F32, "F32"}},
                         {{"Built-in", "builtin-key"}, {1, 16000, InputSampleType::I16, "I16"}}};
        host->default_name = "Built-in";
    }
    // Reads `sink` at each call, so a test that puts in a new sink has the next start use it.
    std::shared_ptr<FrameOutlet> channel() { return sink; }

    // The states end (and join their threads) before what the threads use.
    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    testing::TempDir recordings;
    engine_activity::EngineActivityRegistry activity;
    EventLog shell;
    std::shared_ptr<FrameSink> sink = std::make_shared<FrameSink>();
    // The directory lookups capture `this`, so the fixture has to stay where it was built.
    MicrophoneAudioCaptureState mic{host, [this] { return recordings.path(); }};
    SystemAudioCaptureState sys{host, [this] { return recordings.path(); }};

    // The label decides whether a recording is kept: without one, a stop leaves no "Recording
    // saved" note. The capture has no speech request id; the hand-off test calls the start
    // function itself to give one.
    std::expected<void, std::string> start_mic(std::optional<std::string> device = std::nullopt,
                                               std::optional<std::string> label = std::nullopt) {
        return microphone_audio_start(mic, activity, shell, channel(), label, device, std::nullopt);
    }
};

// The id is matched with the device name after trimming spaces and tabs. An unknown, empty or
// absent id falls back to the default device.
TEST(MicrophoneSession, SelectsTheDeviceAndNamesItsFormat) {
    struct Case {
        std::optional<std::string> device_id;
        std::string named;
    };
    const Case cases[] = {
        {"  Headset\t", "Capturing microphone 'Headset' (F32, 48000 Hz, 2 channel(s))."},
        {"Unknown", "Capturing microphone 'Built-in' (I16, 16000 Hz, 1 channel(s))."},
        {std::nullopt, "Capturing microphone 'Built-in' (I16, 16000 Hz, 1 channel(s))."},
        {"", "Capturing microphone 'Built-in' (I16, 16000 Hz, 1 channel(s))."},
    };
    for (const Case& c : cases) {
        Fixture f;
        ASSERT_TRUE(f.start_mic(c.device_id)) << c.named;
        // The refusal must leave the running capture alone and send no event: the checks below
        // still find a single diagnostic.
        EXPECT_EQ(f.start_mic().error(), "Microphone capture is already running.");
        microphone_audio_stop(f.mic, f.shell);
        EXPECT_EQ(f.shell.payloads(kMicDiagnostic), std::vector<std::string>{diagnostic(c.named)});
        // Two events for one stop: the capture thread reports its own end, and the stop command
        // adds another. A capture that ends by itself gives one.
        EXPECT_EQ(f.shell.payloads(kMicStopped), (std::vector<std::string>{stopped("Stopped by user"), stopped("Stopped by user")}));
    }
}

// At 320 samples a frame, 740 samples make two full frames and 100 samples over. The stop has to
// pad those with 220 zeros, giving 960 samples in three messages of 640 bytes.
TEST(MicrophoneSession, StopDeliversQueuedFramesPadsTheLastAndSavesTheRecording) {
    Fixture f;
    ASSERT_TRUE(f.start_mic(std::nullopt, std::string("Team sync #3")));
    std::vector<std::int16_t> samples(740);
    // A ramp from -9000 to 18343 that fits 16 bits without wrapping. No value repeats, so a lost,
    // doubled or swapped frame shows up in the comparison.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 37 - 9000);
    f.host->feed(std::span<const std::int16_t>(samples));
    microphone_audio_stop(f.mic, f.shell);
    // Read without waiting: the stop returns only after the queued frames and the padded one are
    // delivered and the recording is written.
    const auto messages = f.sink->messages();
    ASSERT_EQ(messages.size(), 3u);
    for (const auto& m : messages) EXPECT_EQ(m.size(), 640u);
    auto want = samples;
    want.resize(960, 0);
    EXPECT_EQ(testing::message_samples(messages), want);
    const auto notes = f.shell.payloads(kMicDiagnostic);
    ASSERT_EQ(notes.size(), 2u);
    // Each character unfit for a file name becomes one dash: the space and the # of "Team sync #3"
    // give the two dashes before the 3, and the last dash separates what follows the label.
    EXPECT_TRUE(notes[1].starts_with(R"({"message":"Recording saved: )" + f.recordings.path().string() + "/Team-sync--3-")) << notes[1];
    std::vector<std::uint8_t> want_bytes;
    for (const auto& m : messages) want_bytes.insert(want_bytes.end(), m.begin(), m.end());
    // The file holds the same 1920 bytes as the page got, padding included.
    EXPECT_EQ(saved_sample_bytes(notes[1]), want_bytes);
    EXPECT_FALSE(f.host->input_open());
}

// Runs of one value each, in order.
std::vector<std::int16_t> runs(std::initializer_list<std::pair<std::int16_t, std::size_t>> parts) {
    // For example, {{8192, 300}, {0, 500}} gives 300 samples of 8192 followed by 500 zeros.
    std::vector<std::int16_t> out;
    for (const auto& [value, count] : parts) out.insert(out.end(), count, value);
    return out;
}

std::vector<std::int16_t> padded_to_frames(std::vector<std::int16_t> samples) {
    // Rounds up to whole frames, as the stop does: at 320 samples a frame, 1000 samples become
    // 1280, while 960 stay 960 and an empty list stays empty.
    samples.resize((samples.size() + kFrameSamples - 1) / kFrameSamples * kFrameSamples, 0);
    return samples;
}

// The longest silence put in for one gap, in samples at the capture rate and not at the device's.
constexpr std::size_t kMaxFill = std::size_t{kCaptureRate} * kMaxGapFillSeconds;

// Audio the device lost stands as silence of its length (at most the bound) between the
// samples around it, at the device's rate and after resampling alike.
TEST(MicrophoneSession, LostAudioIsSilenceOfItsLength) {
    // One thing the device does: it delivers `frames` at a constant level, or loses that many. The
    // count is in the device's own frames, one sample for each channel.
    struct Step {
        float level;  // of full scale; none when `frames` were lost
        std::size_t frames;
        bool lost = false;
    };
    struct Case {
        std::string device;
        std::vector<Step> steps;
        std::vector<std::int16_t> want;
    };
    // Headset counts shrink by three on the way from 48000 to 16000 Hz: 4800 frames become 1600
    // samples and a gap of 9600 becomes 3200. The last two rows exceed the bound at either rate; 3
    // * kMaxFill + 30 lost frames would be kMaxFill + 10 samples, and ten of them must be cut.
    const Case cases[] = {
        {"Built-in", {{0.25f, 300}, {0, 500, true}, {-0.5f, 200}}, runs({{8192, 300}, {0, 500}, {-16384, 200}})},
        {"Headset", {{0.25f, 4800}, {0, 9600, true}, {-0.5f, 4800}}, runs({{8192, 1600}, {0, 3200}, {-16384, 1600}})},
        {"Built-in", {{0.25f, 320}, {0, kMaxFill + 999, true}, {0.25f, 320}}, runs({{8192, 320}, {0, kMaxFill}, {8192, 320}})},
        {"Headset", {{0.25f, 960}, {0, 3 * kMaxFill + 30, true}, {0.25f, 960}}, runs({{8192, 320}, {0, kMaxFill}, {8192, 320}})},
    };
    for (const Case& c : cases) {
        // The second step is the gap in each case, so its length names the case.
        SCOPED_TRACE(c.device + " " + std::to_string(c.steps[1].frames));
        Fixture f;
        ASSERT_TRUE(f.start_mic(c.device));
        const std::uint16_t channels = c.device == "Headset" ? 2 : 1;
        for (const Step& step : c.steps) {
            if (step.lost) {
                f.host->feed_gap(step.frames);
            } else if (channels == 2) {
                // Both channels carry the same level, so mixing them to mono leaves it unchanged
                // and the expected values need no mixing rule.
                const std::vector<float> samples(step.frames * channels, step.level);
                f.host->feed(std::span<const float>(samples));
            } else {
                // Rounding gives the values in the table: 0.25 * 32767 = 8191.75 becomes 8192, and
                // -0.5 * 32767 = -16383.5 goes away from zero to -16384.
                const std::vector<std::int16_t> samples(step.frames, static_cast<std::int16_t>(std::lround(step.level * 32767.0f)));
                f.host->feed(std::span<const std::int16_t>(samples));
            }
        }
        microphone_audio_stop(f.mic, f.shell);
        // An exact comparison, so silence that is one sample too long, or put in the wrong place,
        // fails.
        EXPECT_EQ(testing::message_samples(f.sink->messages()), padded_to_frames(c.want));
    }
}

// The label asks for a recording but no sample arrives. The failed save is a diagnostic note, the
// last one, after the note that names the device.
TEST(MicrophoneSession, NothingCapturedReportsTheFailedSave) {
    Fixture f;
    ASSERT_TRUE(f.start_mic(std::nullopt, std::string("x")));
    microphone_audio_stop(f.mic, f.shell);
    EXPECT_EQ(f.shell.payloads(kMicDiagnostic).back(), diagnostic("Could not save recording: no audio was captured"));
}

TEST(MicrophoneSession, StreamErrorEndsWithBackendFailureAndNoRecording) {
    Fixture f;
    ASSERT_TRUE(f.start_mic(std::nullopt, std::string("x")));
    std::vector<std::int16_t> samples(320, 5);
    f.host->feed(std::span<const std::int16_t>(samples));
    f.host->fail_stream("Entity killed");
    // The failure is handled on the capture's thread, so the test has to wait. "Stopped" is its
    // last event; once it is there, the error and the frames can be read without more waiting.
    ASSERT_TRUE(f.shell.wait_for(kMicStopped));
    EXPECT_EQ(f.shell.payloads(kMicError),
              std::vector<std::string>{R"({"code":"capture_backend_failed","message":"Microphone input stream failed.","diagnostic":"Entity killed"})"});
    EXPECT_EQ(f.shell.payloads(kMicStopped), std::vector<std::string>{stopped("Capture backend failed")});
    EXPECT_EQ(f.sink->messages().size(), 1u);  // frames before the failure still arrive
    // The label asked for a recording and a frame had arrived, yet a capture that fails leaves no
    // file.
    EXPECT_TRUE(std::filesystem::is_empty(f.recordings.path()));
    // The session clears itself right after its last event: then a stop has nothing to do and a
    // new start runs.
    for (int i = 0; i < 400 && f.mic.slot->transport(); ++i) std::this_thread::sleep_for(5ms);
    // With no session left, the stop sends nothing, and the count below stays at 1.
    microphone_audio_stop(f.mic, f.shell);
    EXPECT_EQ(f.shell.payloads(kMicStopped).size(), 1u);
    EXPECT_TRUE(f.start_mic());
    microphone_audio_stop(f.mic, f.shell);
}

// A device that goes away as its stream starts: its own error, not a start time-out.
TEST(MicrophoneSession, StreamErrorAsItStartsIsTheStreamFailure) {
    Fixture f;
    f.host->play_error = "Entity killed";
    const auto started = f.start_mic();
    // The start may answer before or after the stream error reaches it, so both answers are
    // accepted. If it fails, it must carry the stream's error, and the events below are the same
    // either way.
    if (!started) {
        EXPECT_EQ(started.error(), "Microphone input stream failed. (Entity killed)");
    }
    ASSERT_TRUE(f.shell.wait_for(kMicStopped));
    EXPECT_EQ(f.shell.payloads(kMicError),
              std::vector<std::string>{R"({"code":"capture_backend_failed","message":"Microphone input stream failed.","diagnostic":"Entity killed"})"});
    EXPECT_EQ(f.shell.payloads(kMicStopped), std::vector<std::string>{stopped("Capture backend failed")});
}

TEST(MicrophoneSession, FailedStartsAnswerWithMessageAndDiagnostic) {
    // `error` is the beginning of the start's answer, the message with its diagnostic in brackets;
    // `code` appears only in the event.
    struct Case {
        std::function<void(FakeAudioHost&)> setup;
        std::string error;
        std::string code;
    };
    const Case cases[] = {
        {[](FakeAudioHost& h) { h.default_name.reset(); }, "No microphone was found.", "no_device"},
        {[](FakeAudioHost& h) { h.devices[1].config.channels = 0; }, "Microphone input device reported zero channels. (device=Built-in)",
         "format_unsupported"},
        {[](FakeAudioHost& h) { h.devices[1].config = {1, 16000, InputSampleType::Other, "I24"}; },
         "Microphone input sample format is unsupported. (I24)", "format_unsupported"},
        {[](FakeAudioHost& h) { h.build_error = "busy"; }, "Could not build the microphone i16 input stream. (busy)", "start_failed"},
    };
    for (const Case& c : cases) {
        Fixture f;
        // Changes the host before the start, while no capture thread uses it yet. The rows that
        // edit `devices[1]` work because that is the default device and the start names none.
        c.setup(*f.host);
        auto started = f.start_mic();
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().starts_with(c.error)) << started.error();
        // The start's answer does not promise that the events are out, so the test waits for the
        // last one before it counts the errors.
        ASSERT_TRUE(f.shell.wait_for(kMicStopped));
        const auto errors = f.shell.payloads(kMicError);
        ASSERT_EQ(errors.size(), 1u);
        // The closing quote is part of the comparison, so a longer code that merely begins the
        // same way does not pass.
        EXPECT_TRUE(errors[0].starts_with(R"({"code":")" + c.code + "\"")) << errors[0];
        EXPECT_EQ(f.shell.payloads(kMicStopped), std::vector<std::string>{stopped("Capture backend failed")});
    }
}

// A device that does not open in time: the start answers within its limit and the late thread
// reports start_failed by itself.
TEST(MicrophoneSession, StartTimeOutDoesNotWaitForABlockedDevice) {
    Fixture f;
    f.host->hold_build = true;
    f.mic.start_timeout = 300ms;
    const auto began = std::chrono::steady_clock::now();
    auto started = f.start_mic();
    // The build is let go only further down, so a start that waited for the device would not get
    // here at all. Five seconds against a limit of 300 ms leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(started.error(), "Microphone capture did not start before timeout (timed out waiting on channel).");
    // The late thread now gets its device, but the start has already given up. It must report one
    // error, close the input and leave no session in the way of the next start.
    f.host->release_build();
    ASSERT_TRUE(f.shell.wait_for(kMicStopped));
    const auto errors = f.shell.payloads(kMicError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(R"({"code":"start_failed")")) << errors[0];
    EXPECT_FALSE(f.host->input_open());
    EXPECT_TRUE(f.start_mic());
    microphone_audio_stop(f.mic, f.shell);
}

// Two starts at once, both past the first check: the one that finds the other's session refuses and
// ends its own capture instead of waiting on it.
TEST(MicrophoneSession, TwoStartsAtOnceGiveOneCaptureAndOneRefusal) {
    Fixture f;
    f.host->hold_build = true;
    auto first = std::async(std::launch::async, [&] { return f.start_mic(); });
    auto second = std::async(std::launch::async, [&] { return f.start_mic(); });
    // Both starts must be held in the device build before either goes on. Otherwise one could
    // finish first, and the other would be refused by the early check, which is not the case
    // tested here.
    ASSERT_TRUE(f.host->wait_held_builds(2));
    f.host->release_build();
    // Bounded waits turn a deadlock into a failure. Leaving the test normally would not do, as a
    // future from std::async waits for its task when it is destroyed.
    const bool ended = first.wait_for(10s) == std::future_status::ready && second.wait_for(10s) == std::future_status::ready;
    if (!ended) {
        ADD_FAILURE() << "a start waits for ever on its own capture thread";
        std::_Exit(1);  // the waiting start holds the capture's lock: nothing else could end it
    }
    std::vector<std::expected<void, std::string>> results{first.get(), second.get()};
    const auto refused = std::ranges::count_if(results, [](const auto& r) { return !r; });
    // Which of the two wins is left open; only the number of refusals and their text are fixed.
    ASSERT_EQ(refused, 1);
    for (const auto& r : results) {
        if (!r) {
            EXPECT_EQ(r.error(), "Microphone capture is already running.");
        }
    }
    microphone_audio_stop(f.mic, f.shell);
    // The refused start must not have taken or damaged the slot: after one stop, a new capture can
    // begin.
    EXPECT_TRUE(f.start_mic());
    microphone_audio_stop(f.mic, f.shell);
}

// A page that stops reading: frames are shed and counted at the first, the 50th and the 100th.
TEST(MicrophoneSession, StalledPageShedsFramesAndReportsThem) {
    Fixture f;
    f.sink->stalled = true;
    ASSERT_TRUE(f.start_mic());
    std::vector<std::int16_t> frame(320, 9);
    // The sink accepts the first kMaxUnreadFrames frames and sheds the other 100, enough to reach
    // the reports at the first, the 50th and the 100th.
    for (std::size_t i = 0; i < kMaxUnreadFrames + 100; ++i) {
        f.host->feed(std::span<const std::int16_t>(frame));
        // Short pauses let the capture's threads run between bursts of 64 frames.
        if (i % 64 == 0) std::this_thread::sleep_for(5ms);
    }
    // The first diagnostic names the device, so the second is the first report of dropped frames.
    ASSERT_TRUE(f.shell.wait_for(kMicDiagnostic, 2));
    microphone_audio_stop(f.mic, f.shell);
    // Nothing was read and nothing is added past the limit, not even by the stop.
    EXPECT_EQ(f.sink->messages().size(), kMaxUnreadFrames);
    const auto notes = f.shell.payloads(kMicDiagnostic);
    ASSERT_GE(notes.size(), 2u);
    EXPECT_TRUE(notes[1].find("frame queue full; dropped ") != std::string::npos) << notes[1];
}

TEST(MicrophoneSession, PageGoneEndsTheCapture) {
    Fixture f;
    ASSERT_TRUE(f.start_mic());
    // Closing alone ends nothing. The capture notices when it offers its next frame, and the
    // reason given here becomes the error's diagnostic.
    f.sink->close("the page that created the channel has disconnected");
    std::vector<std::int16_t> frame(320, 9);
    // A whole frame is needed: fewer than 320 samples would be held back until more came or the
    // capture stopped.
    f.host->feed(std::span<const std::int16_t>(frame));
    ASSERT_TRUE(f.shell.wait_for(kMicStopped));
    EXPECT_EQ(f.shell.payloads(kMicError),
              std::vector<std::string>{R"({"code":"capture_backend_failed","message":"Could not route microphone audio frame.",)"
                                       R"("diagnostic":"the page that created the channel has disconnected"})"});
    // The device has to be closed before the "stopped" event goes out, as this check does not
    // wait.
    EXPECT_FALSE(f.host->input_open());
}

// A capture that ends between its "started" answer and the start's registration: the start reports
// the failure and stores no session, so the next start runs.
TEST(MicrophoneSession, CaptureEndingAsItStartsLeavesNoSession) {
    Fixture f;
    f.sink->close("the page that created the channel has disconnected");
    // The hook runs inside the start, after the capture thread's answer and before the session is
    // stored. It feeds one frame to the closed page and holds the start there until the capture
    // has ended.
    f.mic.after_answer = [&] {
        std::vector<std::int16_t> frame(320, 9);
        f.host->feed(std::span<const std::int16_t>(frame));
        ASSERT_TRUE(f.shell.wait_for(kMicStopped));
    };
    auto started = f.start_mic();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Could not route microphone audio frame. (the page that created the channel has disconnected)");
    // The next start would run the hook again. The closed sink cannot be reopened either, so a new
    // one takes its place.
    f.mic.after_answer = nullptr;
    f.sink = std::make_shared<FrameSink>();
    EXPECT_TRUE(f.start_mic());
    microphone_audio_stop(f.mic, f.shell);
}

// The exit ends the captures while a start is still storing its session: that capture ends as
// the others do, its recording saved and its device closed, and no capture starts after it. Its
// stopped event goes out before the start answers, so the start must not answer as started.
TEST(MicrophoneSession, CapturesEndedWhileAStartIsUnderWayEndItsCaptureToo) {
    Fixture f;
    f.mic.after_answer = [&] {
        std::vector<std::int16_t> frame(320, 9);
        f.host->feed(std::span<const std::int16_t>(frame));
        // One frame has to arrive first, or there would be nothing to record and the note would
        // report a failed save.
        ASSERT_TRUE(f.sink->wait_for(1));
        // Ends both slots while the start has not yet stored its session. The ended state must
        // stay in the slot, so that the start finds it when it comes to store.
        for (CaptureSlot* slot : {f.mic.slot.get(), f.sys.slot.get()}) end_capture_session(*slot);
    };
    const auto ended = f.start_mic(std::nullopt, std::string("ended at exit"));
    ASSERT_FALSE(ended) << "a capture that had ended was answered as started";
    EXPECT_EQ(ended.error(), kCapturesEndedText);
    // Only the capture's own event: no stop command was given, so there is no second one.
    EXPECT_EQ(f.shell.payloads(kMicStopped), std::vector<std::string>{stopped("Stopped by user")});
    f.mic.after_answer = nullptr;
    EXPECT_FALSE(f.host->input_open());
    // An empty slot shows that the refused start left no session behind.
    EXPECT_FALSE(f.mic.slot->take().has_value());
    const auto notes = f.shell.payloads(kMicDiagnostic);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_TRUE(notes[1].starts_with(R"({"message":"Recording saved: )")) << notes[1];

    // Both starts run before the loop looks at either answer. The system-audio slot refuses too,
    // as it was ended along with the other.
    for (auto started : {f.start_mic(), system_audio_start(f.sys, f.activity, f.shell, f.channel(), std::nullopt, std::nullopt)}) {
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), kCapturesEndedText);
    }
    // Opens the microphone's slot alone; the system-audio slot of this fixture stays ended.
    reopen_capture_slot(*f.mic.slot);
    EXPECT_TRUE(f.start_mic());
    microphone_audio_stop(f.mic, f.shell);
}

TEST(MicrophoneSession, DevicesAreListedOnceWithTheDefaultMarked) {
    Fixture f;
    // A second device with the same name but another key. Devices are chosen by name, so it could
    // not be told apart and must not be listed again; the name also serves as the id.
    f.host->devices.push_back({{"Headset", "other-key"}, {1, 16000, InputSampleType::I16, "I16"}});
    auto listed = microphone_list_devices(f.mic);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<MicrophoneDevice>{{"Headset", "Headset", false}, {"Built-in", "Built-in", true}}));
    f.host->enumerate_error = "connection refused";
    EXPECT_EQ(microphone_list_devices(f.mic).error(), "Could not enumerate input devices: connection refused");
    EXPECT_EQ(json::to_text(microphone_permission_status()),
              R"({"supported":true,"platform":"linux","granted":true,"canRequest":false,"promptDispatched":false,)"
              R"("message":"Microphone permission is managed by the operating system."})");
}

TEST(SystemAudioSession, StopPadsTheLastFrameAndEmitsBothStops) {
    Fixture f;
    ASSERT_TRUE(system_audio_start(f.sys, f.activity, f.shell, f.channel(), std::string("meeting"), std::nullopt));
    EXPECT_EQ(system_audio_start(f.sys, f.activity, f.shell, f.channel(), std::nullopt, std::nullopt).error(),
              "System-audio capture is already running.");
    // 740 bytes are one frame of 640 and 100 bytes over, which the stop pads with 540 zeros. The
    // discontinuity comes without a count of lost samples, so it gives a note but no silence.
    std::vector<std::uint8_t> bytes(640 + 100, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 3);
    f.host->play_loopback(bytes, {.discontinuity = true});
    // Without this wait the stop could come before the capture's thread has read the loopback, and
    // there would be no frames to compare.
    ASSERT_TRUE(f.sink->wait_for(1));
    system_audio_stop(f.sys, f.shell);
    const auto messages = f.sink->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], std::vector(bytes.begin(), bytes.begin() + 640));
    auto last = std::vector(bytes.begin() + 640, bytes.end());
    last.resize(640, 0);
    EXPECT_EQ(messages[1], last);
    const auto notes = f.shell.payloads(kSysDiagnostic);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], diagnostic("Starting system-audio capture."));
    EXPECT_EQ(notes[1], diagnostic("Render endpoint reported an audio buffer discontinuity; continuing capture."));
    EXPECT_TRUE(notes[2].starts_with(R"({"message":"Recording saved: )")) << notes[2];
    std::vector<std::uint8_t> want_bytes(messages[0]);
    want_bytes.insert(want_bytes.end(), last.begin(), last.end());
    EXPECT_EQ(saved_sample_bytes(notes[2]), want_bytes);
    // The capture reports its own end first, with a reason other than the microphone's, and then
    // the stop command adds its event.
    EXPECT_EQ(f.shell.payloads(kSysStopped), (std::vector<std::string>{stopped("Capture stopped"), stopped("Stopped by user")}));
}

// Samples the loopback lost right before a read stand as silence (at most the bound) before
// its bytes.
TEST(SystemAudioSession, LostAudioIsSilenceOfItsLength) {
    auto level_bytes = [](std::size_t samples, std::int16_t level) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < samples; ++i) {
            // Low byte first. Going through the unsigned type keeps the bit pattern of negative
            // levels: -300 is 0xFED4 and gives D4, then FE.
            bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(level) & 0xff));
            bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(level) >> 8));
        }
        return bytes;
    };
    struct Case {
        std::uint64_t lost;
        std::vector<std::int16_t> want;
    };
    const Case cases[] = {
        {500, runs({{300, 100}, {0, 500}, {-300, 60}})},
        {kMaxFill + 77, runs({{300, 100}, {0, kMaxFill}, {-300, 60}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lost);
        Fixture f;
        ASSERT_TRUE(system_audio_start(f.sys, f.activity, f.shell, f.channel(), std::nullopt, std::nullopt));
        f.host->play_loopback(level_bytes(100, 300));
        f.host->play_loopback(level_bytes(60, -300), {.discontinuity = true, .lost_samples = c.lost});
        // Waits only for the whole frames: 100 + 500 + 60 = 660 samples are two frames and 20
        // samples over. The third frame exists only once the stop has padded it, so waiting for it
        // here would time out.
        ASSERT_TRUE(f.sink->wait_for(c.want.size() / kFrameSamples));
        system_audio_stop(f.sys, f.shell);
        EXPECT_EQ(testing::message_samples(f.sink->messages()), padded_to_frames(c.want));
        const auto notes = f.shell.payloads(kSysDiagnostic);
        const std::string gap_note = diagnostic("Render endpoint reported an audio buffer discontinuity; continuing capture.");
        // Only the read flagged with the discontinuity gives a note, and just one, however much
        // was lost.
        EXPECT_EQ(std::count(notes.begin(), notes.end(), gap_note), 1);
    }
}

TEST(SystemAudioSession, FailuresArriveAsEvents) {
    struct Case {
        std::function<void(FakeAudioHost&)> setup;
        std::string error;
    };
    const Case cases[] = {
        {[](FakeAudioHost& h) { h.loopback_failure = platform::LoopbackFailure{platform::LoopbackFailure::Stage::NoOutput, "no sink"}; },
         R"({"code":"no_default_render_endpoint","message":"No default render endpoint is available","diagnostic":"no sink"})"},
        {[](FakeAudioHost& h) { h.break_loopback("Entity killed"); },
         R"({"code":"capture_backend_failed","message":"Could not read PulseAudio monitor buffer","diagnostic":"Entity killed"})"},
    };
    for (const Case& c : cases) {
        Fixture f;
        c.setup(*f.host);
        // Unlike the microphone's, this start answers with success even when the device side
        // fails; the failure comes later, as events only.
        EXPECT_TRUE(system_audio_start(f.sys, f.activity, f.shell, f.channel(), std::string("x"), std::nullopt));
        ASSERT_TRUE(f.shell.wait_for(kSysStopped));
        EXPECT_EQ(f.shell.payloads(kSysError), std::vector<std::string>{c.error});
        EXPECT_EQ(f.shell.payloads(kSysStopped), std::vector<std::string>{stopped("Capture backend failed")});
        // The label asked for a recording, but a failed capture leaves none.
        EXPECT_TRUE(std::filesystem::is_empty(f.recordings.path()));
    }
}

// A start waiting for a kernel switch holds nothing the exit's end of the captures takes: the end
// does not wait for the switch, and the start then refuses instead of beginning a capture.
TEST(SystemAudioSession, StartWaitingForAKernelSwitchDoesNotHoldTheEndOfTheCaptures) {
    Fixture f;
    // Holding the exclusive lease stands in for a kernel switch and keeps the start waiting until
    // the reset below.
    std::optional<engine_activity::ExclusiveEngineActivityLease> switching = engine_activity::try_begin_exclusive_engine_activity(f.activity);
    ASSERT_TRUE(switching);
    std::promise<bool> ended_meanwhile;
    std::future<void> ending;
    f.sys.before_switch_wait = [&] {
        // The end runs on a thread of its own, so a lock held by the waiting start shows as a
        // time-out and not as a deadlock inside the hook. The future lives outside the hook
        // because its destructor would wait for the task.
        ending = std::async(std::launch::async, [&] { end_capture_session(*f.sys.slot); });
        ended_meanwhile.set_value(ending.wait_for(10s) == std::future_status::ready);
    };
    auto started = std::async(std::launch::async, [&] {
        return system_audio_start(f.sys, f.activity, f.shell, f.channel(), std::string("x"), std::nullopt);
    });
    EXPECT_TRUE(ended_meanwhile.get_future().get()) << "the end of the captures waited for a kernel switch";
    // Lets the start go on. It has to look at the slot again after the wait, as the captures ended
    // in the meantime.
    switching.reset();
    const auto answer = started.get();
    ending.get();
    f.sys.before_switch_wait = nullptr;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kCapturesEndedText);
    EXPECT_FALSE(f.sys.slot->take().has_value());
    // Not even the "Starting system-audio capture." note is out, so the refusal came before any
    // capture began.
    EXPECT_TRUE(f.shell.payloads(kSysDiagnostic).empty());
}

TEST(SystemAudioPump, NearSilenceNoteAfterTwoHundredFiftyFrames) {
    std::vector<std::string> notes;
    std::size_t routed = 0;
    SystemAudioPump pump([&](const CaptureFrame&) -> std::expected<void, std::string> { ++routed; return {}; },
                         [&](std::string_view n) { notes.emplace_back(n); });
    auto frames_of = [](std::size_t n, std::int16_t level) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < n * kFrameSamples; ++i) {
            // The sign changes with each sample, so both +level and -level are tested against the
            // limit.
            const auto v = static_cast<std::uint16_t>(i % 2 ? level : -level);
            bytes.push_back(static_cast<std::uint8_t>(v & 0xff));
            bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        return bytes;
    };
    // One frame short of 250, at 64, the loudest level that still counts as near silence. The
    // single frame after it completes the run and brings the note.
    ASSERT_TRUE(pump.pump(frames_of(249, 64)));
    EXPECT_TRUE(notes.empty());
    ASSERT_TRUE(pump.pump(frames_of(1, 0)));
    EXPECT_EQ(notes, std::vector<std::string>{std::string(kNoRenderStreamNote)});
    // The note does not repeat while the silence lasts, though 300 more frames would be enough for
    // another.
    ASSERT_TRUE(pump.pump(frames_of(300, 3)));
    EXPECT_EQ(notes.size(), 1u);
    ASSERT_TRUE(pump.pump(frames_of(1, 65)));  // re-arms
    ASSERT_TRUE(pump.pump(frames_of(250, 0)));
    EXPECT_EQ(notes.size(), 2u);
    // 249 + 1 + 300 + 1 + 250 = 801: near-silent frames are routed like the others.
    EXPECT_EQ(routed, 801u);
    CaptureFrame loud{};
    // The one 16-bit value whose magnitude does not fit 16 bits. A check that negated it in that
    // type could get a negative number and take the loudest sample for silence.
    loud[5] = -32768;
    EXPECT_FALSE(is_near_silent_frame(loud));
    loud[5] = -64;
    EXPECT_TRUE(is_near_silent_frame(loud));
}

TEST(CaptureHandoff, RefusalsCancellationAndTimeOut) {
    Fixture f;
    // The microphone checks the ids before it looks for a capture. System audio looks for the
    // capture first, so there the same empty id is answered with "No system-audio capture is
    // running."
    EXPECT_EQ(microphone_audio_handoff_apple_speech_request(f.mic, "a", "").error(), "Apple Speech request ids must not be empty.");
    EXPECT_EQ(microphone_audio_handoff_apple_speech_request(f.mic, "a", "a").error(), "Apple Speech handoff requires a new request id.");
    EXPECT_EQ(microphone_audio_handoff_apple_speech_request(f.mic, "a", "b").error(), "No microphone capture is running.");
    EXPECT_EQ(system_audio_handoff_apple_speech_request(f.sys, "a", "").error(), "No system-audio capture is running.");
    EXPECT_FALSE(microphone_audio_cancel_apple_speech_handoff(f.mic, "b"));
    EXPECT_FALSE(system_audio_cancel_apple_speech_handoff(f.sys, "b"));

    // Started without a request id: every hand-off finds the route changed.
    ASSERT_TRUE(system_audio_start(f.sys, f.activity, f.shell, f.channel(), std::nullopt, std::nullopt));
    EXPECT_EQ(system_audio_handoff_apple_speech_request(f.sys, "a", "b").error(), "Apple Speech route changed before the handoff began.");
    // Equal ids are refused before the route is compared, or this would give the same answer as
    // the call above.
    EXPECT_EQ(system_audio_handoff_apple_speech_request(f.sys, "a", "a").error(), "Apple Speech handoff requires a new request id.");
    system_audio_stop(f.sys, f.shell);

    ASSERT_TRUE(microphone_audio_start(f.mic, f.activity, f.shell, f.channel(), std::nullopt, std::nullopt, std::string("r1")));
    // The hand-off blocks its caller until it is completed, cancelled or timed out, so it waits on
    // another thread while this one cancels it. Its first id has to match the "r1" the capture was
    // started with.
    auto waiting = std::async(std::launch::async, [&] { return microphone_audio_handoff_apple_speech_request(f.mic, "r1", "r2"); });
    // Until the hand-off is registered, a cancel finds nothing; retry until it lands.
    bool cancelled = false;
    for (const auto cap = std::chrono::steady_clock::now() + 1min; !cancelled && std::chrono::steady_clock::now() < cap;) {
        cancelled = microphone_audio_cancel_apple_speech_handoff(f.mic, "r2");
        if (!cancelled) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(waiting.get().error(), "Apple Speech handoff was cancelled.");
    // The cancel removed the pending hand-off, so a second one finds nothing.
    EXPECT_FALSE(microphone_audio_cancel_apple_speech_handoff(f.mic, "r2"));
    microphone_audio_stop(f.mic, f.shell);

    // A transport by itself, with no capture thread behind it.
    CaptureTransport transport(f.channel(), std::string("r1"));
    // Nothing completes a hand-off here: it times out, and leaves none pending.
    EXPECT_EQ(transport.await_handoff("r1", "r2", 50ms).error(), "Apple Speech handoff timed out.");
    // While one is pending a second is refused. The first's thread may start late: a probe that
    // found none pending held the slot only for a moment, and a first that came then starts again.
    const std::string refused = "An Apple Speech handoff is already pending.";
    std::future<HandoffOutcome> first;
    std::string second;
    for (const auto cap = std::chrono::steady_clock::now() + 1min; second != refused && std::chrono::steady_clock::now() < cap;) {
        // A ready future here means that the first hand-off met a probe in the slot and was
        // refused, so it is started again. Replacing a ready future does not block.
        if (!first.valid() || first.wait_for(0ms) == std::future_status::ready) {
            first = std::async(std::launch::async, [&] { return transport.await_handoff("r1", "r2", 1min); });
        }
        // With no time to wait, the probe returns at once: "timed out" if the slot was free, or
        // the refusal if the first one holds it.
        second = transport.await_handoff("r1", "r3", 0ms).error();
        if (second != refused) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(second, refused);
    // The id has to be that of the pending hand-off, "r2" and not the probe's "r3". Without this
    // cancel, the last line would wait out the first one's minute and get a time-out.
    EXPECT_TRUE(transport.fail_pending_handoff("r2"));
    EXPECT_EQ(first.get().error(), "Apple Speech handoff was cancelled.");
}

}  // namespace
}  // namespace vestral::capture
