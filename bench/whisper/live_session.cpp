#include "live_session.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "fixture_pack.h"
#include "live_engine.h"
#include "random_checkpoint.h"
#include "registry/audio_frame.h"
#include "registry/native_execution_services.h"
#include "shared/process_cpu.h"
#include "shared/scratch_path.h"
#include "shared/thread_counts.h"

namespace bench {

using namespace vestral;
namespace {

// The 8.8 s fixture clip as PCM16 little-endian bytes.
std::string clip_pcm16() {
    std::string out;
    for (float s : fixture_clip("s5_joined_10s.wav")) {
        const auto v = static_cast<int16_t>(std::clamp(s * 32768.0f, -32768.0f, 32767.0f));
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>((v >> 8) & 0xff);
    }
    return out;
}

// The trained fixture, or random weights at a released shape (garbage text, as long as the model writes).
bool import_live_pack(const CheckpointShape* shape, const std::filesystem::path& out) {
    if (!shape) return import_fixture_pack(out);
    const auto dir = bench::scratch_path(fmt::format("whisper-{}-live-checkpoint", shape->name));
    const bool made = write_random_whisper_checkpoint(dir, *shape) && import_checkpoint_pack(dir, out, fmt::format("whisper-{}", shape->name));
    std::filesystem::remove_all(dir);
    return made;
}

// The clip fed as frames of range(1) ms, a poll after each, as fast as the session takes them. A
// session decodes its next snapshot after enough new audio (250 ms, or as much as its last decode
// took), so it decodes the same snapshots as in a live run; the real-time factor is processing time
// over audio time, and cpu_per_audio_second the processor time of all the process's threads over it.
void live_session(benchmark::State& state, const CheckpointShape* shape) {
    ::setenv("VESTRAL_GGML_CPU_THREADS", std::to_string(state.range(0)).c_str(), 1);
    ::setenv("VESTRAL_GGUF_C_PARSER_SANDBOX", "off", 1);  // this program is no parser probe
    const auto out = bench::scratch_path("whisper-live.vstr");
    if (!import_live_pack(shape, out)) return state.SkipWithError("whisper pack not written or import failed");
    const std::string pcm = clip_pcm16();
    if (pcm.empty()) return state.SkipWithError("fixture clip could not be decoded");
    auto services = registry::build_native_execution_services();
    if (!services) return state.SkipWithError(services.error().to_string().c_str());
    kernel::KernelState kernel_state;
    kernel_state.services = std::move(*services);
    kernel::BoundPack pack = kernel::load_bound_pack(out, std::nullopt, kernel_state.services);
    std::filesystem::remove(out);
    if (pack.refusal) return state.SkipWithError(pack.refusal->c_str());
    const std::string model = pack.model_id;
    kernel_state.model->bind(std::move(pack));
    auto engine = kernel::bound_model_live_engine(kernel_state);

    const auto frame_ms = static_cast<uint64_t>(state.range(1));
    const std::size_t frame_bytes = frame_ms * 32;
    const double audio_seconds = static_cast<double>(pcm.size() / frame_bytes * frame_ms) / 1000.0;
    double busy = 0, cpu = 0;
    std::size_t transcripts = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const double cpu_begin = process_cpu_seconds();
        auto opened = engine->start({.session_id = "bench", .model = model, .limits = {16000, 1, 64, 256}});
        if (!opened) return state.SkipWithError(opened.error().c_str());
        realtime::LiveSessionEvents& session = *opened->session;
        transcripts = 0;
        auto count = [&](const realtime::SessionEvents& events) {
            if (!events) return false;
            for (const auto& e : *events) transcripts += e.type.starts_with("transcript.") ? 1 : 0;
            return true;
        };
        uint64_t seq = 0;
        for (std::size_t at = 0; at + frame_bytes <= pcm.size(); at += frame_bytes, ++seq) {
            auto frame = realtime::make_realtime_audio_frame(
                {reinterpret_cast<const uint8_t*>(pcm.data() + at), frame_bytes}, 16000, 1, seq, seq * frame_ms);
            if (!frame || !count(session.push_audio(*frame)) || !count(session.poll_events())) {
                return state.SkipWithError("live session refused a frame");
            }
        }
        if (!count(session.finish_input()) || !count(session.close())) return state.SkipWithError("live session failed to finish");
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        cpu += process_cpu_seconds() - cpu_begin;
    }
    const double audio = audio_seconds * static_cast<double>(state.iterations());
    state.counters["rtf"] = busy / audio;
    state.counters["cpu_per_audio_second"] = cpu / audio;
    state.counters["transcript_events"] = static_cast<double>(transcripts);
    ::unsetenv("VESTRAL_GGML_CPU_THREADS");
}

}  // namespace

void register_live_session_benchmarks(bool smoke) {
    if (smoke) return;
    for (const CheckpointShape* shape : {static_cast<const CheckpointShape*>(nullptr), &kBaseCheckpoint}) {
        const std::string name = fmt::format("live_session/{}", shape ? shape->name : "fixture");
        auto* b = benchmark::RegisterBenchmark(name.c_str(), live_session, shape);
        b->ArgNames({"threads", "frame_ms"});
        for (int threads : bench::thread_counts({1, 8}))
            for (int frame_ms : {20, 100}) b->Args({threads, frame_ms});
        b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
    }
}

}  // namespace bench
