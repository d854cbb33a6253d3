#include "speech_gate.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "audio/audio_buffer.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "kernel_limits.h"
#include "vad/shared_model.h"

namespace vestral::kernel {
namespace {

// Frames per graph call: a window's first calls are short, as most verdicts come within its first
// frames and a call's fixed cost is small beside its work; later calls score half a second at a
// time, as a step graph holds every intermediate of its frames while the recogniser runs beside it.
// Each call takes the samples for exactly its count, so the detector builds one step graph per count.
constexpr std::size_t kFirstChunkFrames = 25;
constexpr std::size_t kChunkFrames = 50;
constexpr std::size_t kMinSpeechFrames = 10;   // 100 ms of consecutive speech frames
constexpr std::size_t kHangoverFrames = 30;   // how long the probability stays up after speech ends

const std::string kUse = "speech detectors";  // one delay for all the kept detectors

}  // namespace

std::expected<SpeechGate, std::string> SpeechGate::open(const registry::SharedExecutionServices& services) {
    if (!services) return std::unexpected(std::string("the kernel's native execution services are unavailable"));
    auto previous = execution::capture_and_enter_request_scope(*services);
    auto model = vad::shared_stream_vad_model();
    if (!model) return std::unexpected("the voice-activity detector could not be loaded: " + model.error().detail);
    // One thread, whatever the run asks: a call's largest product is 256 by 128 over 50 frames,
    // too small to split; over three minutes of audio four threads took 212 ms, one 164 ms.
    const ggml_runtime::JobCpuThreadsGuard one_thread(1);
    auto graph = vad::build_stream_vad_runtime((*model)->weights, ggml_runtime::GraphBackendKind::Cpu, ggml_runtime::NativeExecutionMode::CpuOnly);
    if (!graph) return std::unexpected("the voice-activity detector could not be loaded: " + graph.error().to_string());
    return SpeechGate(services, vad::FireRedRealtimeVadRuntime{vad::new_stream_vad_session(std::move(*model)), std::move(*graph)});
}

void SpeechGate::start_over() {
    vad::reset_stream_vad_session(runtime_.session);
    unheard_.clear();
}

std::expected<void, std::string> SpeechGate::score(std::span<const float> audio, std::size_t chunk_frames,
                                                   const std::function<bool(float)>& frame) {
    for (std::size_t at = 0, n = 0; at < audio.size(); at += n, chunk_frames = std::min(2 * chunk_frames, kChunkFrames)) {
        // The samples that, after those still buffered, make up exactly `chunk_frames` frames.
        const std::size_t needed = vad::kStreamVadFrameSamples + (chunk_frames - 1) * vad::kStreamVadHopSamples;
        const std::size_t buffered = runtime_.session.raw_buffer.size();
        n = std::min(needed > buffered ? needed - buffered : vad::kStreamVadHopSamples, audio.size() - at);
        auto frames = vad::stream_vad_score_frames(runtime_.session, runtime_.graph, audio.subspan(at, n));
        if (!frames) {
            failed_ = true;
            return std::unexpected("the voice-activity detector failed: " + frames.error().to_string());
        }
        for (float p : *frames) {
            if (frame(p)) continue;
            unheard_.assign(audio.begin() + static_cast<std::ptrdiff_t>(at + n), audio.end());
            return {};
        }
    }
    unheard_.clear();
    return {};
}

std::expected<bool, std::string> SpeechGate::holds_speech(std::span<const float> window) {
    // Digital silence is skipped without the network; the detector then starts over after it.
    if (std::ranges::all_of(window, [](float s) { return std::abs(s) < kDigitalSilence; })) {
        start_over();
        return false;
    }
    // A NaN or an infinity would stay in the detector's buffer and make it deaf to every later
    // window: such a window is the recogniser's, which refuses it in its own words.
    if (audio::has_non_finite_sample(window)) {
        start_over();
        return true;
    }
    auto previous = execution::capture_and_enter_request_scope(*services_);  // the detector's memory is admitted there
    // The previous window's rest first, so that this one continues from its end.
    const std::vector<float> rest = std::move(unheard_);
    if (auto heard = score(rest, kChunkFrames, [](float) { return true; }); !heard) return std::unexpected(heard.error());
    // Speech that ran on from the previous window keeps the probability up for a while after it
    // ends: that many frames at the start of this one do not count.
    std::size_t hangover = runtime_.session.last_probability >= kSpeechProbability ? kHangoverFrames : 0;
    std::size_t run = 0;
    bool speech = false;
    auto heard = score(window, kFirstChunkFrames, [&](float p) {
        if (hangover > 0 && p >= kSpeechProbability) {
            --hangover;
            return true;
        }
        hangover = 0;
        run = p >= kSpeechProbability ? run + 1 : 0;
        speech = run >= kMinSpeechFrames;
        return !speech;  // the verdict is in: the rest waits for a next window, which a last one never has
    });
    if (!heard) return std::unexpected(heard.error());
    return speech;
}

std::expected<std::vector<float>, std::string> SpeechGate::frame_probabilities(std::span<const float> audio) {
    auto previous = execution::capture_and_enter_request_scope(*services_);
    start_over();
    std::vector<float> out;
    auto heard = score(audio, kChunkFrames, [&](float p) {
        out.push_back(p);
        return true;
    });
    start_over();
    if (!heard) return std::unexpected(heard.error());
    return out;
}

SpeechGates::Lease::~Lease() {
    if (gate_) pool_->returned(std::move(gate_));
}

void SpeechGates::unload_when_idle(std::optional<std::filesystem::path> home) {
    std::lock_guard lock(idle_.mutex());
    unload_ = true;
    home_ = std::move(home);
}

void SpeechGates::returned(std::unique_ptr<SpeechGate> gate) {
    bool unload = false;
    std::optional<std::filesystem::path> home;
    {
        std::lock_guard lock(idle_.mutex());
        unload = unload_;
        home = home_;
    }
    // Read outside the lock, as the served model's is: a change applies to the next delay.
    const auto delay = unload ? idle_unload_delay(home) : std::nullopt;
    std::lock_guard lock(idle_.mutex());
    if (gate && !gate->failed()) kept_.push_back(std::move(gate));
    idle_.end(
        kUse, delay,
        [this]() -> std::function<void()> {
            if (kept_.empty()) return nullptr;
            auto going = std::make_shared<std::vector<std::unique_ptr<SpeechGate>>>(std::move(kept_));
            kept_.clear();
            return [going] { going->clear(); };
        });
}

std::expected<SpeechGates::Lease, std::string> SpeechGates::take(const registry::SharedExecutionServices& services) {
    {
        std::lock_guard lock(idle_.mutex());
        idle_.begin(kUse);
        auto kept = std::ranges::find_if(kept_, [&](const std::unique_ptr<SpeechGate>& gate) { return gate->serves(services); });
        if (kept != kept_.end()) {
            Lease lease(this, std::move(*kept));
            kept_.erase(kept);
            lease->start_over();
            return lease;
        }
    }
    auto gate = SpeechGate::open(services);  // built outside the lock: another run may take a kept one meanwhile
    if (!gate) {
        returned(nullptr);
        return std::unexpected(std::move(gate.error()));
    }
    return Lease(this, std::make_unique<SpeechGate>(std::move(*gate)));
}

std::size_t SpeechGates::idle() const {
    std::lock_guard lock(idle_.mutex());
    return kept_.size();
}

}  // namespace vestral::kernel
