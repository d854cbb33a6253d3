#pragma once
// Which windows of a file hold speech, told by the embedded Stream-VAD run over the file's audio
// in order. Windows without speech are not transcribed: a recogniser fed silence makes up text.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "idle_releases.h"
#include "registry/native_execution_services.h"
#include "vad/streaming.h"

namespace vestral::kernel {

// A frame is speech from this detector probability on; below this level a block is digital silence
// (a few steps of 16-bit audio: nothing to hear). Voice ID enrolment counts speech by the same rule.
inline constexpr float kSpeechProbability = 0.5f;
inline constexpr float kDigitalSilence = 4.0f / 32768.0f;

class SpeechGate {
public:
    // The detector on the services' shared model, computing in their scope.
    static std::expected<SpeechGate, std::string> open(const registry::SharedExecutionServices& services);

    // `window` is the audio that follows the previous window, 16 kHz mono. Scoring stops once the
    // window holds speech; the rest is heard before the next window, so a last window's rest never is.
    // A window with a sample that is no number is taken to hold speech.
    std::expected<bool, std::string> holds_speech(std::span<const float> window);

    // The speech probability of every 10 ms frame of `audio`, heard from the start; the detector
    // then starts over.
    std::expected<std::vector<float>, std::string> frame_probabilities(std::span<const float> audio);

    // Forgets the audio heard so far, keeping the built graph and weights.
    void start_over();
    // Its graph runs only on the thread that opened it, computing on one processor.
    bool serves(const registry::SharedExecutionServices& services) const {
        return services_ == services && opened_on_ == std::this_thread::get_id();
    }
    // After a failed scoring the detector's state is not trusted again.
    bool failed() const { return failed_; }
    // Step graphs built so far: a detector taken again builds none for the same chunk sizes.
    std::uint64_t graph_builds() const { return runtime_.graph.graph_builds; }

private:
    // Scores `audio` a chunk at a time, the first of `chunk_frames` frames, each next one twice as long
    // up to a second, each frame's probability to `frame` until it returns false; what follows that
    // frame's chunk is kept unheard.
    std::expected<void, std::string> score(std::span<const float> audio, std::size_t chunk_frames,
                                           const std::function<bool(float)>& frame);

    SpeechGate(registry::SharedExecutionServices services, vad::FireRedRealtimeVadRuntime runtime)
        : services_(std::move(services)), runtime_(std::move(runtime)) {}
    registry::SharedExecutionServices services_;
    vad::FireRedRealtimeVadRuntime runtime_;
    std::thread::id opened_on_ = std::this_thread::get_id();
    std::vector<float> unheard_;  // the last window's audio after its verdict
    bool failed_ = false;
};

// Detectors kept between file transcriptions: opening one builds its graph and uploads its
// weights, which costs more than scoring a short file. A run holds one for its length, a
// detector is started over whenever it is taken, and one that failed is not kept. The pool
// keeps as many as ran at once on each thread (the kernel's job workers are a fixed few), each
// holding its graph and weights, until none has been taken for the idle-unload delay.
class SpeechGates {
public:
    class Lease {
    public:
        Lease(Lease&& other) noexcept = default;
        Lease(const Lease&) = delete;
        ~Lease();
        SpeechGate& operator*() { return *gate_; }
        SpeechGate* operator->() { return gate_.get(); }

    private:
        friend class SpeechGates;
        Lease(SpeechGates* pool, std::unique_ptr<SpeechGate> gate) : pool_(pool), gate_(std::move(gate)) {}
        SpeechGates* pool_;
        std::unique_ptr<SpeechGate> gate_;  // none once moved from
    };

    explicit SpeechGates(IdleReleases::Clock clock = [] { return std::chrono::steady_clock::now(); }) : idle_(std::move(clock)) {}

    // From now on the kept detectors go once none has been taken for the delay the preferences in
    // `home` give, read as the last lease ends; until then they are kept.
    void unload_when_idle(std::optional<std::filesystem::path> home);
    // A detector of these services kept on this thread, else a new one. The pool outlives its leases.
    std::expected<Lease, std::string> take(const registry::SharedExecutionServices& services);
    std::size_t idle() const;
    // Lets the kept detectors go if their delay has passed.
    void release_due() { idle_.release_due(); }

private:
    // A lease ended (or its detector failed to open): the detector is kept again unless it failed.
    void returned(std::unique_ptr<SpeechGate> gate);

    bool unload_ = false;  // else kept
    std::optional<std::filesystem::path> home_;
    std::vector<std::unique_ptr<SpeechGate>> kept_;
    IdleReleases idle_;  // its lock guards the members above; last: its reaper stops first
};

}  // namespace vestral::kernel
