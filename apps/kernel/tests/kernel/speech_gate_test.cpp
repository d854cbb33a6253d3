// The speech gate on the tiny Whisper fixture's spoken clips, on silence and on quiet noise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include "ggml_runtime/runner_options.h"
#include "memory_admission/execution_memory_ledger.h"
#include "media_decode.h"
#include "speech_gate.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kWindow = 30 * kDecodeSampleRate;

std::vector<float> fixture_clip(const std::string& file) {
    auto dir = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_TEST_SOURCE_DIR);
    if (!dir) ADD_FAILURE() << "tiny-whisper fixture not found above " << VESTRAL_TEST_SOURCE_DIR;
    auto samples = decode_media_to_mono_16k(vestral::testing::read_bytes(*dir / "samples" / file), 60);
    if (!samples) ADD_FAILURE() << file << ": " << samples.error();
    return samples.value_or(std::vector<float>{});
}

// Seeded white noise at an RMS level.
std::vector<float> white_noise(std::size_t n, double rms) {
    std::mt19937 rng(7);
    std::normal_distribution<double> g(0.0, rms);
    std::vector<float> out(n);
    for (float& v : out) v = static_cast<float>(g(rng));
    return out;
}

const registry::SharedExecutionServices& kernel_services() {
    static const registry::SharedExecutionServices services = registry::build_native_execution_services().value();
    return services;
}

// On the kernel's kind of services, as file transcriptions open it.
SpeechGate open_gate() {
    auto gate = SpeechGate::open(kernel_services());
    if (!gate) throw std::runtime_error(gate.error());
    return std::move(*gate);
}

TEST(SpeechGate, SpokenClipsHoldSpeechWhereverTheyLieInTheWindow) {
    for (const char* file : {"s1_digits.wav", "s2_number.wav", "s3_sentence.wav", "s4_mixed.wav", "s5_joined_10s.wav"}) {
        const std::vector<float> clip = fixture_clip(file);
        ASSERT_FALSE(clip.empty()) << file;
        for (std::size_t lead : {std::size_t{0}, kWindow - clip.size()}) {
            SCOPED_TRACE(std::string(file) + " after " + std::to_string(lead) + " samples of silence");
            std::vector<float> window(lead, 0.0f);
            window.insert(window.end(), clip.begin(), clip.end());
            window.resize(kWindow, 0.0f);
            SpeechGate gate = open_gate();
            auto speech = gate.holds_speech(window);
            ASSERT_TRUE(speech) << speech.error();
            EXPECT_TRUE(*speech);
            // The same clip again right after: speech that goes on into the next window counts
            // there once it lasts longer than the detector's hangover.
            auto again = gate.holds_speech(clip);
            ASSERT_TRUE(again) << again.error();
            EXPECT_TRUE(*again);
        }
    }
}

// Windows of silence or noise hold no speech, also right after a window that did.
TEST(SpeechGate, SilenceAndQuietNoiseHoldNone) {
    const std::vector<float> clip = fixture_clip("s2_number.wav");
    struct Case {
        const char* name;
        std::vector<float> window;
    } cases[] = {
        {"digital silence", std::vector<float>(kWindow, 0.0f)},
        {"white noise at -50 dBFS", white_noise(kWindow, 0.003)},
        {"white noise at -35 dBFS", white_noise(kWindow, 0.018)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechGate gate = open_gate();
        auto alone = gate.holds_speech(c.window);
        ASSERT_TRUE(alone) << alone.error();
        EXPECT_FALSE(*alone);
        ASSERT_TRUE(gate.holds_speech(clip).value_or(false));
        auto after_speech = gate.holds_speech(c.window);
        ASSERT_TRUE(after_speech) << after_speech.error();
        EXPECT_FALSE(*after_speech);
    }
}

// The detector cannot hear a NaN or an infinity: the window goes to the recogniser, which refuses
// it, and speech in the next window is still heard.
TEST(SpeechGate, AWindowWithASampleThatIsNoNumberIsTheRecognisers) {
    const std::vector<float> clip = fixture_clip("s2_number.wav");
    ASSERT_FALSE(clip.empty());
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        std::vector<float> window = white_noise(kDecodeSampleRate, 0.003);
        window[window.size() / 2] = bad;
        SpeechGate gate = open_gate();
        auto speech = gate.holds_speech(window);
        ASSERT_TRUE(speech) << speech.error();
        EXPECT_TRUE(*speech);
        auto next = gate.holds_speech(clip);
        ASSERT_TRUE(next) << next.error();
        EXPECT_TRUE(*next);
    }
}

// Samples far past full scale in the middle of speech are no speech, however few: a Voice ID
// enrolment keeps only the frames heard as speech.
TEST(SpeechGate, ABurstFarPastFullScaleIsNoSpeech) {
    const std::vector<float> clip = fixture_clip("s3_sentence.wav");
    ASSERT_GT(clip.size(), 16000u);
    constexpr std::size_t kAt = 8000;
    for (const std::size_t length : {std::size_t{1}, std::size_t{400}, std::size_t{4000}}) {
        SCOPED_TRACE(length);
        std::vector<float> audio = clip;
        for (std::size_t i = 0; i < length; ++i) audio[kAt + i] = i % 2 == 0 ? 1e30f : -1e30f;
        SpeechGate gate = open_gate();
        auto frames = gate.frame_probabilities(audio);
        ASSERT_TRUE(frames) << frames.error();
        std::size_t heard = 0;
        for (std::size_t f = 0; f < frames->size(); ++f) {
            heard += (*frames)[f] >= kSpeechProbability;
            const std::size_t block = f * vad::kStreamVadHopSamples;
            if (block < kAt + length && block + vad::kStreamVadHopSamples > kAt) {
                EXPECT_LT((*frames)[f], kSpeechProbability) << "frame " << f;
            }
        }
        EXPECT_GT(heard, frames->size() / 2) << "the speech around the burst is still heard";
    }
}

// The gate stops scoring a window once it holds speech, yet the next window still follows the
// whole of it: after speech that ended in quiet, a short onset at the next window's start counts;
// right after speech, the detector's hangover swallows it.
TEST(SpeechGate, NextWindowFollowsTheWholeOfTheLastOne) {
    const std::vector<float> clip = fixture_clip("s1_digits.wav");
    ASSERT_FALSE(clip.empty());
    const std::vector<float> onset(clip.begin(), clip.begin() + 250 * 16);
    const std::vector<float> ends_in_speech(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(clip.size() / 2));
    std::vector<float> speech_then_quiet = ends_in_speech;
    speech_then_quiet.resize(speech_then_quiet.size() + 3 * kDecodeSampleRate, 0.0f);
    const struct {
        const char* name;
        const std::vector<float>& before;
        bool onset_counts;
    } cases[] = {{"after speech and quiet", speech_then_quiet, true}, {"right after speech", ends_in_speech, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechGate gate = open_gate();
        ASSERT_TRUE(gate.holds_speech(c.before).value_or(false));
        auto speech = gate.holds_speech(onset);
        ASSERT_TRUE(speech) << speech.error();
        EXPECT_EQ(*speech, c.onset_counts);
    }
}

// A detector comes back from the pool with its graph built, yet hears the new run afresh: the
// start of a spoken clip counts even though the detector's last run ended inside speech, which
// the hangover would otherwise swallow.
TEST(SpeechGates, KeptDetectorStartsEachRunOver) {
    const std::vector<float> clip = fixture_clip("s1_digits.wav");
    ASSERT_FALSE(clip.empty());
    const std::vector<float> first_half(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(clip.size() / 2));
    const std::vector<float> onset(clip.begin(), clip.begin() + 250 * 16);  // 250 ms of the clip's first word
    {
        SpeechGate fresh = open_gate();
        ASSERT_TRUE(fresh.holds_speech(first_half).value_or(false));
        auto after_speech = fresh.holds_speech(onset);
        ASSERT_TRUE(after_speech) << after_speech.error();
        ASSERT_FALSE(*after_speech) << "the onset is no test of a start-over if it counts right after speech";
    }
    SpeechGates gates;
    {
        auto run = gates.take(kernel_services());
        ASSERT_TRUE(run) << run.error();
        ASSERT_TRUE((*run)->holds_speech(first_half).value_or(false));
    }
    EXPECT_EQ(gates.idle(), 1u);
    auto next = gates.take(kernel_services());
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(gates.idle(), 0u);
    EXPECT_GT((*next)->graph_builds(), 0u) << "a new detector was opened instead of the kept one";
    auto speech = (*next)->holds_speech(onset);
    ASSERT_TRUE(speech) << speech.error();
    EXPECT_TRUE(*speech);
}

// A window scored to its end takes calls of a few lengths; a run over the same audio after a
// start-over takes the same ones, so it builds no step graph.
TEST(SpeechGate, RunStartedOverBuildsNoGraph) {
    const std::vector<float> noise = white_noise(3 * kDecodeSampleRate, 0.003);
    SpeechGate gate = open_gate();
    ASSERT_FALSE(gate.holds_speech(noise).value_or(true));
    const std::uint64_t builds = gate.graph_builds();
    gate.start_over();
    ASSERT_FALSE(gate.holds_speech(noise).value_or(true));
    EXPECT_EQ(gate.graph_builds(), builds);
}

// Runs at the same time each hold a detector of their own, and both are kept afterwards.
TEST(SpeechGates, ConcurrentRunsHoldDetectorsOfTheirOwn) {
    SpeechGates gates;
    {
        auto a = gates.take(kernel_services());
        auto b = gates.take(kernel_services());
        ASSERT_TRUE(a && b);
        EXPECT_NE(&**a, &**b);
    }
    EXPECT_EQ(gates.idle(), 2u);
}

// A detector's graph runs only on the thread that opened it: a run on another thread (another job
// worker) gets a detector of its own, and both are kept for their threads.
TEST(SpeechGates, DetectorsStayWithTheThreadThatOpenedThem) {
    const std::vector<float> clip = fixture_clip("s1_digits.wav");
    ASSERT_FALSE(clip.empty());
    SpeechGates gates;
    {
        auto here = gates.take(kernel_services());
        ASSERT_TRUE(here) << here.error();
        ASSERT_TRUE((*here)->holds_speech(clip).value_or(false));
    }
    std::thread([&] {
        auto there = gates.take(kernel_services());
        ASSERT_TRUE(there) << there.error();
        EXPECT_EQ(gates.idle(), 1u) << "this thread took the other thread's detector";
        auto speech = (*there)->holds_speech(clip);
        ASSERT_TRUE(speech) << speech.error();
        EXPECT_TRUE(*speech);
    }).join();
    EXPECT_EQ(gates.idle(), 2u);
    auto again = gates.take(kernel_services());
    ASSERT_TRUE(again) << again.error();
    auto speech = (*again)->holds_speech(clip);
    ASSERT_TRUE(speech) << speech.error();
    EXPECT_TRUE(*speech);
}

// The kept detectors go once none has been taken for the idle-unload delay, their memory with them;
// a detector out on a run keeps the rest, and the next run opens one again.
TEST(SpeechGates, KeptDetectorsGoOnceNoneIsTakenForTheIdleDelay) {
    const std::vector<float> clip = fixture_clip("s1_digits.wav");
    ASSERT_FALSE(clip.empty());
    vestral::testing::TempDir home;
    vestral::testing::write_bytes(home.path() / "config.json", R"({"preferences": {"idle_unload": "2m"}})");
    std::atomic<std::chrono::steady_clock::time_point> now{};  // the reaper's thread reads it too
    SpeechGates gates([&] { return now.load(); });
    gates.unload_when_idle(home.path());
    auto pass = [&](std::chrono::seconds d) {
        now = now.load() + d;
        gates.release_due();
    };
    auto booked = [] { return kernel_services()->broker()->domain_snapshot(memory_admission::MemoryDomain::system_memory()).committed; };
    auto run = [&] {
        auto lease = gates.take(kernel_services());
        ASSERT_TRUE(lease) << lease.error();
        EXPECT_TRUE((*lease)->holds_speech(clip).value_or(false));
    };
    run();
    pass(2min);
    EXPECT_EQ(gates.idle(), 0u);
    const std::uint64_t none = booked();  // the services keep the detector's shared model

    run();
    EXPECT_GT(booked(), none);
    pass(119s);
    EXPECT_EQ(gates.idle(), 1u);
    pass(1s);
    EXPECT_EQ(gates.idle(), 0u);
    EXPECT_EQ(booked(), none);

    run();
    {
        auto held = gates.take(kernel_services());
        ASSERT_TRUE(held) << held.error();
        run();  // beside it, on a detector of its own
        pass(1h);
        EXPECT_EQ(gates.idle(), 1u) << "a detector went while another was out";
    }
    pass(119s);
    EXPECT_EQ(gates.idle(), 2u);
    pass(1s);
    EXPECT_EQ(gates.idle(), 0u);
    EXPECT_EQ(booked(), none);
    run();
    EXPECT_EQ(gates.idle(), 1u);
}

// Worker threads of the CPU backends alive in this process.
std::size_t cpu_backend_workers() {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("ggml-cpu")) ++n;
    }
    return n;
}

// A detector computes on one thread whatever the run asks: opened and scoring for a four-thread
// run it starts no worker thread, and a run asking for another count takes the kept one.
TEST(SpeechGates, DetectorsComputeOnOneThreadForRunsOfAnyCount) {
    if (ggml_runtime::usable_processors() < 2) GTEST_SKIP() << "on one processor every count is one";
    const std::vector<float> clip = fixture_clip("s1_digits.wav");
    ASSERT_FALSE(clip.empty());
    SpeechGates gates;
    const SpeechGate* kept = nullptr;
    {
        const ggml_runtime::JobCpuThreadsGuard threads(4);
        const std::size_t workers = cpu_backend_workers();
        auto run = gates.take(kernel_services());
        ASSERT_TRUE(run) << run.error();
        ASSERT_TRUE((*run)->holds_speech(clip).value_or(false));
        EXPECT_EQ(cpu_backend_workers(), workers) << "the detector computes on more than one thread";
        kept = &**run;
    }
    const ggml_runtime::JobCpuThreadsGuard threads(2);
    auto again = gates.take(kernel_services());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(&**again, kept) << "a two-thread run opened a detector of its own";
    EXPECT_EQ(gates.idle(), 0u);
}

}  // namespace
}  // namespace vestral::kernel
