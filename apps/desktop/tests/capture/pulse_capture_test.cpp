// The captures against a private PulseAudio server that each test starts: a null sink whose
// monitor is the system audio and a pipe source fed through a FIFO as the microphone.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "capture/microphone_capture.h"
#include "capture/recordings.h"
#include "capture/system_audio_capture.h"
#include "capture_harness.h"
#include "platform/linux/audio_pulse.h"
#include "test_support.h"

// POSIX leaves this declaration to the program. posix_spawnp gets it below, so the server inherits
// the variables set for the test.
extern char** environ;

namespace vestral::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EventLog;
using testing::FrameSink;

// Returns the raw status of std::system, so compare it with 0 and nothing else. The command goes
// through a shell, which is what makes the redirections in the callers work.
int run(const std::string& command) { return std::system(command.c_str()); }

// The tests that write 48 kHz stereo int16 samples into the FIFO depend on this layout: 4 bytes
// per frame, left sample first.
constexpr std::string_view kFifoMicFormat = "format=s16le rate=48000 channels=2";

// pulseaudio -n with only our modules, in its own runtime folder; stopped with the test. The
// microphone's format is given as the pipe source's arguments.
class PulseServer {
public:
    // The environment is changed in the initializer list, before the server is spawned, because
    // the server, pactl, paplay and the client library in this process must agree on the same
    // socket.
    explicit PulseServer(std::string_view mic_format)
        : fifo_(dir_.path() / "mic.fifo"),
          env_runtime_("XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()),
          env_home_("HOME", (dir_.path() / "home").string()),
          env_server_("PULSE_SERVER", "unix:" + (dir_.path() / "runtime" / "pulse" / "native").string()) {
        fs::create_directories(dir_.path() / "runtime");
        // Sets mode 0700, as the XDG base directory specification asks of a runtime folder.
        fs::permissions(dir_.path() / "runtime", fs::perms::owner_all);
        fs::create_directories(dir_.path() / "home");
        // The temporary stream is destroyed at the end of this statement, so the script is flushed
        // and closed before the server reads it.
        std::ofstream(dir_.path() / "test.pa") << fmt::format(
            "load-module module-native-protocol-unix auth-anonymous=1\n"
            "load-module module-null-sink sink_name=speakers rate=48000 channels=2\n"
            "load-module module-pipe-source source_name=mic file={} {} "
            "source_properties=device.description=FifoMic\n"
            "set-default-sink speakers\nset-default-source mic\n",
            fifo_.string(), mic_format);
        const std::string script = (dir_.path() / "test.pa").string();
        const std::string log = (dir_.path() / "pulse.log").string();
        // Without daemonizing, the server stays a direct child and pid_ is the process that later
        // gets the signals. The negative idle time keeps it from exiting while no client is
        // connected.
        std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=file:" + log, "-F", script};
        // These pointers lead into the strings of args, so args must stay unchanged until the
        // spawn. The null at the end is how posix_spawnp finds the end of the list.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The pid is unspecified after a failed spawn, so it is set back to -1, which the wait
        // loop and the destructor test for.
        if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // Polls for about ten seconds, plus the time pactl takes. Running out of tries is no error
        // here: the tests assert ready() themselves and so fail with a clear message.
        for (int i = 0; i < 100 && pid_ > 0 && !ready(); ++i) std::this_thread::sleep_for(100ms);
    }
    ~PulseServer() {
        // A frozen server would not act on SIGTERM until continued, and waitpid would hang, so
        // SIGCONT goes first. Waiting also ensures the server has ended before dir_ and the
        // environment members are destroyed. The guard keeps -1 away from kill, where it means
        // every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // A full pactl round trip shows that the server answers requests, which the mere presence of
    // its socket would not.
    bool ready() const { return run("pactl info >/dev/null 2>&1") == 0; }
    const fs::path& fifo() const { return fifo_; }
    const fs::path& dir() const { return dir_.path(); }
    // Static because pactl finds the server through the environment. A callback that runs without
    // access to the fixture can therefore call it too.
    static bool unload(const std::string& module) { return run("pactl unload-module " + module + " >/dev/null 2>&1") == 0; }
    // Its socket still accepts connections, but nothing answers them.
    void freeze() const { ::kill(pid_, SIGSTOP); }

private:
    // Declared first because the paths of the members below are built from it, and destroyed last
    // for the same reason.
    testing::TempDir dir_;
    fs::path fifo_;
    testing::ScopedEnv env_runtime_, env_home_, env_server_;
    pid_t pid_ = -1;
};

// The member order matters: the server and its environment exist before the audio host is made,
// and they outlive the host and both capture states.
struct PulseFixture {
    explicit PulseFixture(std::string_view mic_format = kFifoMicFormat, platform::PulseStreamReadyHook stream_ready = {})
        : server(mic_format), host(platform::make_pulse_audio_host(std::move(stream_ready))) {}

    PulseServer server;
    std::shared_ptr<platform::AudioHost> host;
    // The fixture does not create this folder, so a test that records nothing may find it missing.
    fs::path recordings = server.dir() / "Documents" / "Vestral Recordings";
    // The states end (and join their threads) before what the threads use.
    engine_activity::EngineActivityRegistry activity;
    EventLog shell;
    std::shared_ptr<FrameSink> sink = std::make_shared<FrameSink>();
    // Both states hold a lambda that captures this, so the fixture has to stay where it was built
    // and must not be copied or moved.
    MicrophoneAudioCaptureState mic{host, [this] { return recordings; }};
    SystemAudioCaptureState sys{host, [this] { return recordings; }};
    std::shared_ptr<FrameOutlet> channel() { return sink; }
};

// The error_code overloads turn a missing folder into an empty list instead of an exception.
// Entries are not filtered by extension, so an empty result means that nothing at all was left
// behind.
std::vector<fs::path> wav_files(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

// The FIFO's write end, opened while the server reads it.
int open_fifo(const fs::path& fifo) {
    // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of hanging the
    // test. The flag is then cleared, so that writes wait while the pipe is full rather than
    // failing with EAGAIN.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::fcntl(fd, F_SETFL, 0);
    return fd;
}

// A pipe may take less than was offered, so the loop advances by what was written. An error ends
// it silently; the callers notice through the samples that fail to arrive.
void write_all(int fd, const void* data, std::size_t bytes) {
    const auto* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        if (n <= 0) return;
        p += n;
        bytes -= static_cast<std::size_t>(n);
    }
}

constexpr std::string_view kMicStoppedEvent = "vestral://microphone-audio/stopped";
constexpr std::string_view kSysStoppedEvent = "vestral://system-audio/stopped";

// 48 kHz stereo through the FIFO arrives as 640-byte messages equal to the reference conversion.
TEST(PulseCapture, MicrophoneFifoMatchesTheReferenceAndIsRecorded) {
    PulseFixture f;
    ASSERT_TRUE(f.server.ready()) << "the private PulseAudio server did not start";
    const int fifo = open_fifo(f.server.fifo());
    ASSERT_GE(fifo, 0);
    // The capture starts before the first write, because the comparison below expects the input
    // from its very first sample.
    ASSERT_TRUE(microphone_audio_start(f.mic, f.activity, f.shell, f.channel(), std::string("fifo test"), std::nullopt, std::nullopt));

    // Half a second: 24000 stereo frames, or 96000 bytes. At 16 kHz that leaves 24000 / 3 = 8000
    // samples, which is 25 messages of 320.
    const std::size_t frames = 48000 / 2;
    std::vector<std::int16_t> input(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        // The two channels carry different waves, so using one channel alone would not match the
        // reference. The modulo terms make neighbouring samples differ, which exposes a wrong
        // choice among three. The peak, about 12400, stays well inside int16.
        input[2 * i] = static_cast<std::int16_t>(12000 * std::sin(i * 0.013) + 97 * (i % 5));
        input[2 * i + 1] = static_cast<std::int16_t>(-9000 * std::cos(i * 0.031) + 3 * (i % 7));
    }
    const std::string raw = (f.server.dir() / "input.raw").string();
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * 2));
    write_all(fifo, input.data(), input.size() * 2);
    const std::size_t expected_samples = frames / 3;
    EXPECT_TRUE(f.sink->wait_for(expected_samples / kFrameSamples));
    microphone_audio_stop(f.mic, f.shell);
    ::close(fifo);

    const auto messages = f.sink->messages();
    for (const auto& m : messages) ASSERT_EQ(m.size(), 640u);
    const std::string out = (f.server.dir() / "reference.raw").string();
    // The reference is computed from the same bytes that went into the FIFO. A non-zero exit of
    // the script fails the test before its output is read.
    ASSERT_EQ(run(fmt::format("OMP_NUM_THREADS=1 /usr/bin/python3 {}/resample_reference.py {} 48000 2 {}", VESTRAL_TEST_SOURCE_DIR, raw, out)), 0);
    const std::string ref_bytes = testing::read_bytes(out);
    std::vector<std::int16_t> reference(ref_bytes.size() / 2);
    std::memcpy(reference.data(), ref_bytes.data(), reference.size() * 2);
    ASSERT_EQ(reference.size(), expected_samples);
    auto got = testing::message_samples(messages);
    // The capture may deliver more than the input produced, so extra samples are allowed and the
    // first 8000 are compared.
    ASSERT_GE(got.size(), expected_samples);
    EXPECT_EQ(std::vector(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(expected_samples)), reference);

    const auto notes = f.shell.payloads("vestral://microphone-audio/diagnostic");
    // Two diagnostics are expected, but the text of the first alone is fixed. It shows the format
    // as the server reported it.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], R"({"message":"Capturing microphone 'FifoMic' (I16, 48000 Hz, 2 channel(s))."})");
    // A user's stop of the microphone gives this event twice with the same reason, whereas the
    // backend failure tested below gives it once.
    EXPECT_EQ(f.shell.payloads(kMicStoppedEvent), (std::vector<std::string>{R"({"reason":"Stopped by user"})", R"({"reason":"Stopped by user"})"}));
    const auto saved = wav_files(f.recordings);
    ASSERT_EQ(saved.size(), 1u);
    // The title "fifo test" reaches the file name with its space turned into a hyphen.
    EXPECT_TRUE(saved[0].filename().string().starts_with("fifo-test-"));
    // A 44-byte WAV header plus two bytes per sample: the recording holds as many samples as the
    // sink received.
    EXPECT_EQ(fs::file_size(saved[0]), 44 + got.size() * 2);
}

// Sources of any channel count and of low and high rates capture; each channel holds one
// level, so every sample is their mean.
TEST(PulseCapture, MicrophoneFormatsFromMonoToEightChannels) {
    struct Case {
        const char* format;
        std::uint32_t rate;
        std::vector<float> levels;  // one per channel, of full scale
        std::int16_t want;
    };
    // The second case shows the order of rounding. Its levels become 0, 3277, 6553, 9830, 13107,
    // 16384, 19660 and 22937, whose sum 91748 divided by 8 is 11468.5, rounded to 11469. The mean
    // of the unrounded levels, 0.35 of full scale, would give 11468.
    const Case cases[] = {
        {"float32le", 8000, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, 14745},
        {"s16le", 44100, {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f}, 11469},
        {"s16le", 192000, {0.25f}, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} Hz {} channel(s)", c.format, c.rate, c.levels.size()));
        // The sample format is an argument of the source module, so each case gets its own server.
        PulseFixture f(fmt::format("format={} rate={} channels={}", c.format, c.rate, c.levels.size()));
        ASSERT_TRUE(f.server.ready()) << "the private PulseAudio server did not start";
        const int fifo = open_fifo(f.server.fifo());
        ASSERT_GE(fifo, 0);
        auto started = microphone_audio_start(f.mic, f.activity, f.shell, f.channel(), std::nullopt, std::nullopt, std::nullopt);
        ASSERT_TRUE(started) << started.error();

        const std::size_t frames = c.rate / 5;  // 200 ms: 10 capture frames
        const bool f32 = std::string_view(c.format) == "float32le";
        std::vector<float> f32_input;
        std::vector<std::int16_t> i16_input;
        for (std::size_t i = 0; i < frames; ++i) {
            for (float level : c.levels) {
                f32_input.push_back(level);
                i16_input.push_back(static_cast<std::int16_t>(std::lround(level * 32767.0f)));
            }
        }
        if (f32) {
            write_all(fifo, f32_input.data(), f32_input.size() * sizeof(float));
        } else {
            write_all(fifo, i16_input.data(), i16_input.size() * 2);
        }
        // One frame fewer than was written, since the resampler and cutter may hold back the tail
        // until the stop.
        const bool arrived = f.sink->wait_for(9);
        microphone_audio_stop(f.mic, f.shell);
        ::close(fifo);
        ASSERT_TRUE(arrived);
        const auto got = testing::message_samples(f.sink->messages());
        ASSERT_GE(got.size(), 9 * kFrameSamples);
        // Interpolating between equal neighbours gives the same value, so all 9 * 320 = 2880
        // samples must match exactly, even at 44.1 kHz with its fractional step.
        EXPECT_EQ(std::count(got.begin(), got.begin() + 9 * kFrameSamples, c.want), static_cast<std::ptrdiff_t>(9 * kFrameSamples));
    }
}

TEST(PulseCapture, MicrophoneSourceUnloadedMidCaptureFails) {
    PulseFixture f;
    ASSERT_TRUE(f.server.ready()) << "the private PulseAudio server did not start";
    ASSERT_TRUE(microphone_audio_start(f.mic, f.activity, f.shell, f.channel(), std::string("x"), std::nullopt, std::nullopt));
    // No audio has been written so far, so the capture has to notice the loss of its source from
    // the stream's state, not from data that stops coming.
    ASSERT_TRUE(f.server.unload("module-pipe-source"));
    ASSERT_TRUE(f.shell.wait_for(kMicStoppedEvent));
    const auto errors = f.shell.payloads("vestral://microphone-audio/error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(R"({"code":"capture_backend_failed","message":"Microphone input stream failed.")")) << errors[0];
    EXPECT_EQ(f.shell.payloads(kMicStoppedEvent), std::vector<std::string>{R"({"reason":"Capture backend failed"})"});
    // A title was given, yet a capture that failed without audio leaves no recording.
    EXPECT_TRUE(wav_files(f.recordings).empty());

    // Now only the monitor is left: there is no microphone (once the ended session has cleared).
    for (int i = 0; i < 400 && f.mic.slot->transport(); ++i) std::this_thread::sleep_for(5ms);
    // A missing microphone is returned as the error of the start itself, unlike a missing sink,
    // which is reported later through events.
    auto again = microphone_audio_start(f.mic, f.activity, f.shell, f.channel(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("No microphone was found.")) << again.error();
    // PulseAudio lists a sink's monitor as a source too, so the empty list shows that monitors are
    // not offered as microphones.
    auto listed = microphone_list_devices(f.mic);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

// Converts a span to samples at the capture rate, cut to whole milliseconds: 400 ms gives 6400.
// The span must not be negative, as the result is unsigned.
std::size_t samples_in(std::chrono::steady_clock::duration span) {
    return static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) * kCaptureRate / 1000;
}

// The source suspended mid-capture: as much silence as the suspension lasted stands between
// the audio before and after it, so what follows keeps its time.
TEST(PulseCapture, MicrophoneSuspensionIsSilenceOfItsLength) {
    using Clock = std::chrono::steady_clock;
    PulseFixture f;
    ASSERT_TRUE(f.server.ready()) << "the private PulseAudio server did not start";
    const int fifo = open_fifo(f.server.fifo());
    ASSERT_GE(fifo, 0);
    ASSERT_TRUE(microphone_audio_start(f.mic, f.activity, f.shell, f.channel(), std::nullopt, std::nullopt, std::nullopt));
    auto write_level = [&](std::int16_t level) {
        // 4800 frames at 48 kHz become 1600 samples at 16 kHz, the count the checks below rely on.
        const std::vector<std::int16_t> input(4800 * 2, level);  // 100 ms of 48 kHz stereo
        write_all(fifo, input.data(), input.size() * 2);
    };
    auto count = [&](std::int16_t level) {
        const auto got = testing::message_samples(f.sink->messages());
        return static_cast<std::size_t>(std::count(got.begin(), got.end(), level));
    };
    write_level(8000);
    // Suspending waits until the first level has come through, so that none of it is cut off by
    // the gap. After about four seconds the loop gives up and leaves the verdict to the check of
    // 1600.
    for (int i = 0; i < 400 && count(8000) < 1600; ++i) std::this_thread::sleep_for(10ms);
    // The pactl calls take time of their own, so four clock readings bracket the gap. It lasted at
    // least from suspended to resuming, and at most from suspending to resumed.
    const auto suspending = Clock::now();
    ASSERT_EQ(run("pactl suspend-source mic 1"), 0);
    const auto suspended = Clock::now();
    std::this_thread::sleep_for(1000ms);
    const auto resuming = Clock::now();
    ASSERT_EQ(run("pactl suspend-source mic 0"), 0);
    const auto resumed = Clock::now();
    write_level(-8000);
    // The stop brings the last frame, which the resampler and cutter hold back until then.
    for (int i = 0; i < 400 && count(-8000) < 1000; ++i) std::this_thread::sleep_for(10ms);
    microphone_audio_stop(f.mic, f.shell);
    ::close(fifo);

    const auto got = testing::message_samples(f.sink->messages());
    // The result should be three runs: 1600 samples of 8000, then zeros, then 1600 of -8000. The
    // two iterators mark the borders, and the checks below also rule out blended values between
    // the levels.
    const auto before_end = std::find_if(got.begin(), got.end(), [](std::int16_t s) { return s != 8000; });
    const auto after = std::find(before_end, got.end(), -8000);
    ASSERT_EQ(before_end - got.begin(), 1600);
    ASSERT_EQ(std::count(after, after + 1600, -8000), 1600);
    EXPECT_TRUE(std::all_of(before_end, after, [](std::int16_t s) { return s == 0; }));
    // The stream hears of each change a moment after the server made it.
    const auto silence = static_cast<std::size_t>(after - before_end);
    const std::size_t slack = samples_in(400ms);
    // The slack is added on the left rather than subtracted on the right, because these counts are
    // unsigned and a subtraction could wrap.
    EXPECT_GE(silence + slack, samples_in(resuming - suspended));
    EXPECT_LE(silence, samples_in(resumed - suspending) + slack);
}

TEST(PulseCapture, SystemAudioHearsPlaybackAndNotesSilence) {
    PulseFixture f;
    ASSERT_TRUE(f.server.ready()) << "the private PulseAudio server did not start";
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(system_audio_start(f.sys, f.activity, f.shell, f.channel(), std::nullopt, std::nullopt));
    // The start must return promptly even though nothing is playing.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    const std::string note = R"({"message":")" + std::string(kNoRenderStreamNote) + R"("})";
    auto notes = [&] {
        const auto all = f.shell.payloads("vestral://system-audio/diagnostic");
        return std::count(all.begin(), all.end(), note);
    };
    // The note about missing playback takes a while to appear, so this polls for up to about 15
    // seconds.
    for (int i = 0; i < 150 && notes() == 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(notes(), 1);
    const std::size_t before = f.sink->messages().size();
    // 250 frames of 20 ms are five seconds: silence is delivered as frames while nothing plays,
    // not held back until sound begins.
    EXPECT_GE(before, 250u);

    const auto sample = testing::find_shared_fixture("tiny-whisper", VESTRAL_TEST_SOURCE_DIR);
    ASSERT_TRUE(sample);
    // paplay returns after the file has been played, so the stop below does not cut playback
    // short. Naming the sink sends the sound to the one whose monitor is captured.
    ASSERT_EQ(run("paplay -d speakers " + (*sample / "samples" / "s1_digits.wav").string()), 0);
    system_audio_stop(f.sys, f.shell);
    const auto samples = testing::message_samples(f.sink->messages());
    // Counting starts after the frames received before playback, so the loud samples can come from
    // the played file and not from earlier noise.
    const auto loud = std::count_if(samples.begin() + static_cast<std::ptrdiff_t>(before * kFrameSamples), samples.end(),
                                    [](std::int16_t s) { return std::abs(static_cast<int>(s)) > 1000; });
    EXPECT_GT(loud, 1000);
    EXPECT_EQ(notes(), 1);
    for (const auto& m : f.sink->messages()) ASSERT_EQ(m.size(), 640u);
    // Here the two events differ: the capture reports its own end first, then the stop reports the
    // user's request.
    EXPECT_EQ(f.shell.payloads(kSysStoppedEvent), (std::vector<std::string>{R"({"reason":"Capture stopped"})", R"({"reason":"Stopped by user"})"}));
}

// The output suspended mid-capture: silence stands in for the time it lasted, so the frames
// keep pace with the clock.
TEST(PulseCapture, SystemAudioSuspensionKeepsPaceWithTheClock) {
    using Clock = std::chrono::steady_clock;
    PulseFixture f;
    ASSERT_TRUE(f.server.ready()) << "the private PulseAudio server did not start";
    ASSERT_TRUE(system_audio_start(f.sys, f.activity, f.shell, f.channel(), std::nullopt, std::nullopt));
    // 25 frames are half a second of audio, which proves the stream is running before the sink is
    // suspended.
    ASSERT_TRUE(f.sink->wait_for(25));
    const std::size_t before = f.sink->messages().size();
    const auto began = Clock::now();
    ASSERT_EQ(run("pactl suspend-sink speakers 1"), 0);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(run("pactl suspend-sink speakers 0"), 0);
    // Gives the resumed stream time to deliver again and fill in the gap before the frames are
    // counted.
    std::this_thread::sleep_for(400ms);
    const std::size_t heard = (f.sink->messages().size() - before) * kFrameSamples;
    const std::size_t elapsed = samples_in(Clock::now() - began);
    system_audio_stop(f.sys, f.shell);
    // At least 1.9 seconds pass, or 30400 samples. Without the silence for the gap, about 400 ms
    // or 6400 samples would arrive, and even with the 9600 of tolerance that stays far below. The
    // second check catches too much silence.
    EXPECT_GE(heard + samples_in(600ms), elapsed);
    EXPECT_LE(heard, elapsed + samples_in(600ms));
    const auto notes = f.shell.payloads("vestral://system-audio/diagnostic");
    const std::string gap_note = R"({"message":"Render endpoint reported an audio buffer discontinuity; continuing capture."})";
    EXPECT_EQ(std::count(notes.begin(), notes.end(), gap_note), 1);
}

// A stop while the server accepts the connection but never answers it ends the capture as
// stopped; the client library's own time-out (30 s) would come only after the harness gave up.
TEST(PulseCapture, SystemAudioStopsWhileTheServerIsSilent) {
    PulseFixture f;
    ASSERT_TRUE(f.server.ready()) << "the private PulseAudio server did not start";
    // Frozen after it was seen ready and before the start, so the connection succeeds but the
    // handshake gets no reply.
    f.server.freeze();
    ASSERT_TRUE(system_audio_start(f.sys, f.activity, f.shell, f.channel(), std::string("silent"), std::nullopt));
    // The stop runs on its own thread, so a stop that blocks cannot keep this thread from waiting
    // for the events.
    std::thread stopper([&] { system_audio_stop(f.sys, f.shell); });
    const bool stopped = f.shell.wait_for(kSysStoppedEvent, 2);
    // Joined before the assertion, because a failed ASSERT returns from the test, and destroying a
    // joinable std::thread terminates the process.
    stopper.join();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(f.shell.payloads("vestral://system-audio/error").empty());
    EXPECT_EQ(f.shell.payloads(kSysStoppedEvent), (std::vector<std::string>{R"({"reason":"Capture stopped"})", R"({"reason":"Stopped by user"})"}));
    EXPECT_TRUE(wav_files(f.recordings).empty());
}

// The monitor stream fails after it became ready and before the capture took it over: the
// failure is reported instead of the capture hearing nothing for ever.
TEST(PulseCapture, SystemAudioStreamFailingBeforeItIsTakenOver) {
    // The hook runs between the stream becoming ready and its takeover. Unloading the sink removes
    // its monitor, and the loop holds the hook for about two seconds at most until the stream is
    // seen to have failed, so the failure reliably lands in that window.
    PulseFixture f(kFifoMicFormat, [](const std::function<bool()>& failed) {
        EXPECT_TRUE(PulseServer::unload("module-null-sink"));
        for (int i = 0; i < 400 && !failed(); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(failed());
    });
    ASSERT_TRUE(f.server.ready()) << "the private PulseAudio server did not start";
    ASSERT_TRUE(system_audio_start(f.sys, f.activity, f.shell, f.channel(), std::nullopt, std::nullopt));
    ASSERT_TRUE(f.shell.wait_for(kSysStoppedEvent));
    const auto errors = f.shell.payloads("vestral://system-audio/error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(R"({"code":"capture_backend_failed","message":"Could not read PulseAudio monitor buffer")")) << errors[0];
    EXPECT_EQ(f.shell.payloads(kSysStoppedEvent), std::vector<std::string>{R"({"reason":"Capture backend failed"})"});
}

TEST(PulseCapture, SystemAudioWithoutASink) {
    PulseFixture f;
    ASSERT_TRUE(f.server.ready()) << "the private PulseAudio server did not start";
    // The server's script loads no module that would supply a substitute sink, so after this there
    // is no output left to monitor.
    ASSERT_TRUE(f.server.unload("module-null-sink"));
    // The start still succeeds: the missing endpoint is found later and arrives as an error event
    // followed by the stopped event.
    ASSERT_TRUE(system_audio_start(f.sys, f.activity, f.shell, f.channel(), std::nullopt, std::nullopt));
    ASSERT_TRUE(f.shell.wait_for(kSysStoppedEvent));
    const auto errors = f.shell.payloads("vestral://system-audio/error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(R"({"code":"no_default_render_endpoint","message":"No default render endpoint is available")"))
        << errors[0];
}

}  // namespace
}  // namespace vestral::capture
