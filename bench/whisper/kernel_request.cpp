#include "kernel_request.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "common/running_program.h"
#include "direct_stages.h"
#include "fixture_pack.h"
#include "ggml_runtime/runner_options.h"
#include "media_decode.h"
#include "memory_admission/execution_memory_ledger.h"
#include "process_memory.h"
#include "random_checkpoint.h"
#include "registry/native_execution_services.h"
#include "registry/request_dispatch.h"
#include "speech_gate.h"
#include "shared/median.h"
#include "shared/process_cpu.h"
#include "shared/scratch_path.h"
#include "shared/thread_counts.h"
#include "transcription_run.h"

extern "C" char** environ;

namespace bench {

using namespace vestral;
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A field of /proc/self/status in kB; 0 when absent.
std::uint64_t status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

// The kernel's services and the pack verified under them, as `vestral serve --model-pack` has them.
struct ServedPack {
    registry::SharedExecutionServices services;
    std::optional<registry::VerifiedPack> pack;
    std::string error;
    std::shared_ptr<kernel::SpeechGates> gates = std::make_shared<kernel::SpeechGates>();
};
ServedPack serve_pack(const std::filesystem::path& path) {
    ServedPack out;
    auto services = registry::build_native_execution_services();
    if (!services) return {nullptr, std::nullopt, services.error().to_string()};
    out.services = *services;
    ::setenv("VESTRAL_GGUF_C_PARSER_SANDBOX", "off", 1);  // this program is no parser probe
    auto source = ggml_runtime::open_runtime_source(path);
    if (!source) return {nullptr, std::nullopt, "pack open failed"};
    auto verified = registry::verify_pack_header(*source);
    if (!verified) return {nullptr, std::nullopt, verified.error().to_string()};
    out.pack = std::move(*verified);
    out.pack->pack.metadata = {};  // as the kernel binds it
    return out;
}

// One file through the kernel's path: media decode a window at a time, speech gate, the
// registry's request to the Whisper executor, text. The media stage is timed here.
struct KernelRun {
    std::string text;
    double media_seconds = 0, total_seconds = 0;
};
std::expected<KernelRun, std::string> kernel_transcribe(const ServedPack& served, const std::string& file_bytes,
                                                        std::optional<std::uint16_t> threads) {
    using clock = std::chrono::steady_clock;
    KernelRun out;
    const auto start = clock::now();
    auto decoder = kernel::MediaDecoder::open(file_bytes, 3600);
    if (!decoder) return std::unexpected(decoder.error());
    out.media_seconds = std::chrono::duration<double>(clock::now() - start).count();
    kernel::TranscriptionRun run;
    run.language = "en";
    run.inference_threads = threads;
    run.cancel = ggml_runtime::new_job_cancel_token();
    run.audio = [&](std::size_t max_samples) {
        const auto begin = clock::now();
        auto samples = decoder->read(max_samples);
        out.media_seconds += std::chrono::duration<double>(clock::now() - begin).count();
        return samples;
    };
    auto finished = kernel::run_transcription(*served.pack, run, served.services, *served.gates);
    if (!finished) return std::unexpected(finished.error().message);
    out.total_seconds = std::chrono::duration<double>(clock::now() - start).count();
    out.text = finished->text;
    return out;
}

// The Whisper trace lines written while `body` runs (standard error goes to a file meanwhile).
template <class Body>
std::string traced(Body&& body) {
    const auto path = bench::scratch_path("trace.log");
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    ::setenv("VESTRAL_WHISPER_GGML_TRACE", "1", 1);
    body();
    ::unsetenv("VESTRAL_WHISPER_GGML_TRACE");
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text = read_file(path);
    std::filesystem::remove(path);
    return text;
}

// Milliseconds per traced stage of each request (a request's lines begin at its mel start): the
// end lines' dt_ms, and the encoder weights' upload time.
std::vector<std::map<std::string, double>> stage_ms(const std::string& trace) {
    std::vector<std::map<std::string, double>> out;
    static const std::regex end(R"(stage=(\w+) event=end status=\w+ t_ms=\d+ dt_ms=(\d+))");
    static const std::regex upload(R"(stage=encoder_resident_weights event=detail status=ok .* total_ms=(\d+))");
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("stage=mel event=start") != std::string::npos) out.emplace_back();
        if (out.empty()) continue;
        std::smatch m;
        if (std::regex_search(line, m, end)) out.back()[m[1]] += std::stod(m[2]);
        if (std::regex_search(line, m, upload)) out.back()["encoder_resident_weights"] += std::stod(m[1]);
    }
    return out;
}

// Pages this process has faulted in from the system without reading a file: fresh memory touched.
long minor_faults() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// The fixture's pack at `out`, or with `shape` one of random f16 weights at that shape; false when
// either fails.
bool make_pack(const std::filesystem::path& out, const CheckpointShape* shape) {
    if (!shape) return import_fixture_pack(out);
    const auto dir = bench::scratch_path(fmt::format("whisper-{}-checkpoint", shape->name));
    const bool made = write_random_whisper_checkpoint(dir, *shape) && import_checkpoint_pack(dir, out, fmt::format("whisper-{}", shape->name));
    std::filesystem::remove_all(dir);
    return made;
}

constexpr const char* kClip = "s5_joined_10s.wav";

// Warm requests of one clip through the kernel's path at N threads: each stage's share of the
// request, the share spent building what a warm model should already hold (weight uploads,
// decoder statics, the cross-attention write graph), and the request's time over the engine's
// own stages on the same audio and threads, in wall time and in processor time. Each request is
// followed by one run of the engine's stages, untraced, so that both see the same load on a shared
// machine; every figure is the median over the pairs. The Whisper stages come from the request's
// trace (whole ms); "other" is what none of them covers (prelude weights, checkouts, actor
// hand-offs, the reply).
// With `shape`, the pack holds random f16 weights at a released model's shape instead: its garbage
// text runs the decoder long, so the encoder and decode weigh as in real use at that size.
void kernel_request(benchmark::State& state, const CheckpointShape* shape) {
    const auto threads = static_cast<std::uint16_t>(state.range(0));
    ggml_runtime::JobCpuThreadsGuard guard(threads);
    const auto path = bench::scratch_path("whisper-kernel.vstr");
    if (!make_pack(path, shape)) return state.SkipWithError("Whisper pack not written or imported");
    ServedPack served = serve_pack(path);
    auto direct = DirectStages::open(path);
    std::filesystem::remove(path);
    if (!served.pack) return state.SkipWithError(served.error.c_str());
    if (!direct) return state.SkipWithError(direct.error().c_str());
    const std::string bytes = read_file(fixture_dir() / "samples" / kClip);
    const std::vector<float> samples = fixture_clip(kClip);
    const audio::AudioBuffer audio{audio::AudioSamples::shared(std::vector<float>(samples)), 16000, 1};
    if (auto warm = kernel_transcribe(served, bytes, threads); !warm) return state.SkipWithError(warm.error().c_str());
    if (auto warm = direct->run(audio); !warm) return state.SkipWithError(warm.error().c_str());

    std::vector<double> totals, medias, gates, request_cpus, engine_cpus, request_faults, engine_faults;
    std::vector<StageSeconds> engines;
    std::string failure;
    const std::string trace = traced([&] {
        for (auto _ : state) {
            const double cpu_start = process_cpu_seconds();
            const long f0 = minor_faults();
            auto run = kernel_transcribe(served, bytes, threads);
            const double cpu_request = process_cpu_seconds() - cpu_start;
            request_faults.push_back(static_cast<double>(minor_faults() - f0));
            if (!run) {
                failure = run.error();
                break;
            }
            state.SetIterationTime(run->total_seconds);
            totals.push_back(run->total_seconds);
            medias.push_back(run->media_seconds);
            request_cpus.push_back(cpu_request);
            ::unsetenv("VESTRAL_WHISPER_GGML_TRACE");  // the engine's own run writes no trace
            // The speech gate runs inside the kernel's path; it is timed again on its own on the
            // same audio, taken from the kernel's kept detectors as a run takes it.
            const auto begin = std::chrono::steady_clock::now();
            const auto speech = [&]() -> std::expected<bool, std::string> {
                auto taken = served.gates->take(served.services);
                if (!taken) return std::unexpected(taken.error());
                return (*taken)->holds_speech(samples);
            }();
            gates.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
            const double cpu_alone = process_cpu_seconds();
            const long f1 = minor_faults();
            auto alone = direct->run(audio);
            engine_cpus.push_back(process_cpu_seconds() - cpu_alone);
            engine_faults.push_back(static_cast<double>(minor_faults() - f1));
            ::setenv("VESTRAL_WHISPER_GGML_TRACE", "1", 1);
            if (!speech || !alone) {
                failure = !speech ? speech.error() : alone.error();
                break;
            }
            engines.push_back(*alone);
        }
    });
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    const auto requests = stage_ms(trace);
    if (requests.size() != totals.size()) return state.SkipWithError("the trace does not hold one mel stage per request");
    const auto kernel_stage = [&](std::initializer_list<const char*> names) {
        std::vector<double> out;
        for (const auto& stages : requests) {
            double s = 0;
            for (const char* name : names) {
                if (auto it = stages.find(name); it != stages.end()) s += it->second / 1000.0;
            }
            out.push_back(s);
        }
        return median(std::move(out));
    };
    // Cut to whole ms as the trace cuts the kernel's stages, so that both lose the same fraction.
    const auto engine_stage = [&](double StageSeconds::*stage) {
        std::vector<double> out;
        for (const auto& e : engines) out.push_back(std::floor(e.*stage * 1000.0) / 1000.0);
        return median(std::move(out));
    };
    std::vector<double> engine_totals;
    for (const auto& e : engines) engine_totals.push_back(e.total());
    const double request = median(totals), media = median(medias), gate = median(gates);
    const auto share = [&](std::initializer_list<const char*> names) { return kernel_stage(names) / request; };
    state.counters["media_share"] = media / request;
    state.counters["mel_share"] = share({"mel"});
    state.counters["prelude_share"] = share({"prelude_run"});
    state.counters["encoder_share"] = share({"encoder_plan", "encoder_run"});
    state.counters["decode_share"] = share({"decoder_persistent_cache", "decode_loop"});
    state.counters["setup_share"] = share({"encoder_resident_weights", "decoder_persistent_cache_static", "decoder_persistent_cache_prepare"});
    state.counters["speech_gate_share"] = gate / request;
    state.counters["other_share"] = 1.0 - media / request - gate / request -
                                    share({"mel", "prelude_run", "encoder_plan", "encoder_run", "decoder_persistent_cache", "decode_loop",
                                           "encoder_resident_weights", "decoder_persistent_cache_static",
                                           "decoder_persistent_cache_prepare"});
    // Each Whisper stage of the request over the same stage run by the engine alone.
    state.counters["mel_over_engine"] = kernel_stage({"mel"}) / engine_stage(&StageSeconds::mel);
    state.counters["prelude_over_engine"] = kernel_stage({"prelude_run"}) / engine_stage(&StageSeconds::prelude);
    state.counters["encoder_over_engine"] = kernel_stage({"encoder_plan", "encoder_run"}) / engine_stage(&StageSeconds::encoder);
    state.counters["decode_over_engine"] = kernel_stage({"decoder_persistent_cache", "decode_loop"}) / engine_stage(&StageSeconds::decode);
    state.counters["engine_stages_ms"] = median(engine_totals) * 1000.0;
    state.counters["request_over_engine"] = request / median(engine_totals);
    // The same over processor time, which other programs on a shared machine disturb far less.
    state.counters["request_cpu_over_engine"] = median(request_cpus) / median(engine_cpus);
    // Fresh pages each side touches: memory taken from the system anew instead of reused.
    state.counters["request_page_faults"] = median(request_faults);
    state.counters["engine_page_faults"] = median(engine_faults);
}

// speech_gate_long/threads:N: the speech gate over a three-minute file, as a run of N threads takes
// it: the fixture's six clips one after another, three times over, in 30 s windows on a kept
// detector; each window is scored up to its verdict and the rest before the next window. The
// median time of a pass and its share of the audio's length.
void speech_gate_long(benchmark::State& state) {
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(state.range(0)));
    std::vector<float> audio;
    for (int round = 0; round < 3; ++round) {
        for (const char* clip : {"s6_joined_40s.wav", "s5_joined_10s.wav", "s4_mixed.wav", "s1_digits.wav", "s2_number.wav", "s3_sentence.wav"}) {
            const std::vector<float> samples = fixture_clip(clip);
            if (samples.empty()) return state.SkipWithError("tiny-whisper fixture clips not found");
            audio.insert(audio.end(), samples.begin(), samples.end());
        }
    }
    auto services = registry::build_native_execution_services();
    if (!services) return state.SkipWithError(services.error().to_string().c_str());
    kernel::SpeechGates gates;
    constexpr std::size_t kWindow = 30 * kernel::kDecodeSampleRate;
    const auto pass = [&]() -> std::expected<double, std::string> {
        const auto begin = std::chrono::steady_clock::now();
        auto gate = gates.take(*services);
        if (!gate) return std::unexpected(gate.error());
        for (std::size_t at = 0; at < audio.size(); at += kWindow) {
            auto speech = (*gate)->holds_speech(std::span(audio).subspan(at, std::min(kWindow, audio.size() - at)));
            if (!speech) return std::unexpected(speech.error());
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    if (auto warm = pass(); !warm) return state.SkipWithError(warm.error().c_str());  // the detector opened and kept
    std::vector<double> times;
    for (auto _ : state) {
        auto seconds = pass();
        if (!seconds) return state.SkipWithError(seconds.error().c_str());
        state.SetIterationTime(*seconds);
        times.push_back(*seconds);
    }
    const double audio_seconds = static_cast<double>(audio.size()) / kernel::kDecodeSampleRate;
    state.counters["audio_s"] = audio_seconds;
    state.counters["median_ms"] = median(times) * 1000.0;
    state.counters["rtf"] = median(times) / audio_seconds;
}

// Starts this program as the kernel_rss child on `pack` and returns its standard output.
std::string run_child(const std::filesystem::path& pack) {
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string flag = kKernelRssChildFlag, where = pack.string();
    std::array<char*, 4> argv{exe.data(), flag.data(), where.data(), nullptr};
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, kRunningImage, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t got; spawned == 0 && (got = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(got));
    ::close(fds[0]);
    if (spawned == 0) ::waitpid(pid, nullptr, 0);
    return out;
}

// A kernel's resident memory in a process of its own: once its services are built (unbound), idle
// with the pack bound, and its peak after four requests (s1, s1, s6, s6), beside the pack's bytes
// and what memory admission holds admitted in the system memory afterwards; and the fresh pages
// the last request faulted in, which the kernel's allocator settings make it take anew.
void kernel_rss_on(benchmark::State& state, const std::filesystem::path& path) {
    std::map<std::string, double> figures;
    for (auto _ : state) {
        const std::string out = run_child(path);
        static const std::regex figure(R"((\w+)=(\d+))");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), figure); it != std::sregex_iterator(); ++it) {
            figures[(*it)[1]] = std::stod((*it)[2]);
        }
    }
    if (!figures.contains("peak_kib")) return state.SkipWithError("the kernel child reported nothing");
    const double mib = 1024.0;
    state.counters["unbound_rss_MiB"] = figures["unbound_kib"] / mib;
    state.counters["idle_rss_MiB"] = figures["idle_kib"] / mib;
    state.counters["peak_rss_MiB"] = figures["peak_kib"] / mib;
    state.counters["rss_after_MiB"] = figures["after_kib"] / mib;
    state.counters["pack_MiB"] = figures["pack_bytes"] / mib / mib;
    state.counters["admitted_MiB"] = figures["admitted_bytes"] / mib / mib;
    state.counters["last_request_page_faults"] = figures["last_faults"];
    state.counters["peak_over_pack_and_admitted"] =
        figures["peak_kib"] * 1024.0 / (figures["pack_bytes"] + figures["admitted_bytes"]);
}

void kernel_rss(benchmark::State& state) {
    const auto path = bench::scratch_path("whisper-rss.vstr");
    if (!import_fixture_pack(path)) return state.SkipWithError("tiny-whisper fixture not found or import failed");
    kernel_rss_on(state, path);
    std::filesystem::remove(path);
}

// The same on random f16 weights at a released model's shape (garbage text, as long as the model writes).
void kernel_rss_random(benchmark::State& state, const CheckpointShape* shape) {
    const auto path = bench::scratch_path(fmt::format("whisper-{}-rss.vstr", shape->name));
    if (make_pack(path, shape)) kernel_rss_on(state, path);
    else state.SkipWithError("random checkpoint not written or imported");
    std::filesystem::remove(path);
}

}  // namespace

int kernel_rss_child(const std::filesystem::path& pack) {
    kernel::set_process_heap_policy();  // as the kernel's entry does
    ServedPack served = serve_pack(pack);
    if (!served.pack) {
        std::fprintf(stderr, "kernel_rss child: %s\n", served.error.c_str());
        return 1;
    }
    const std::uint64_t unbound = status_kib("VmRSS");
    // Bound as `vestral serve --model-pack` binds it before its port opens.
    if (auto prepared = registry::prepare_verified_pack(served.services, *served.pack); !prepared) {
        std::fprintf(stderr, "kernel_rss child: %s\n", prepared.error().to_string().c_str());
        return 1;
    }
    const std::uint64_t idle = status_kib("VmRSS");
    long last_faults = 0;  // the fresh pages the last (warm) request touched, under the kernel's allocator settings
    for (const char* clip : {"s1_digits.wav", "s1_digits.wav", "s6_joined_40s.wav", "s6_joined_40s.wav"}) {
        const std::string bytes = read_file(fixture_dir() / "samples" / clip);
        const long before = minor_faults();
        auto run = kernel_transcribe(served, bytes, std::nullopt);
        if (!run) {
            std::fprintf(stderr, "kernel_rss child: %s: %s\n", clip, run.error().c_str());
            return 1;
        }
        last_faults = minor_faults() - before;
    }
    const auto admitted = memory_admission::process_execution_memory_ledger()->domain_snapshot(memory_admission::MemoryDomain::system_memory());
    std::printf("unbound_kib=%llu idle_kib=%llu peak_kib=%llu after_kib=%llu pack_bytes=%llu admitted_bytes=%llu last_faults=%ld\n",
                static_cast<unsigned long long>(unbound), static_cast<unsigned long long>(idle), static_cast<unsigned long long>(status_kib("VmHWM")),
                static_cast<unsigned long long>(status_kib("VmRSS")),
                static_cast<unsigned long long>(std::filesystem::file_size(pack)),
                static_cast<unsigned long long>(admitted.committed + admitted.pending), last_faults);
    return 0;
}

void register_kernel_request_benchmarks(bool smoke) {
    // The smoke run serves on one thread only.
    const std::vector<int> counts = smoke ? std::vector<int>{1} : bench::thread_counts({1, 4, 8});
    auto* request = bench::over_threads(benchmark::RegisterBenchmark("kernel_request", kernel_request, nullptr), counts);
    request->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(smoke ? 1 : 9);
    if (!smoke) {
        auto* base = bench::over_threads(benchmark::RegisterBenchmark("kernel_request/base", kernel_request, &kBaseCheckpoint), counts);
        base->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
    }
    auto* gate = bench::over_threads(benchmark::RegisterBenchmark("speech_gate_long", speech_gate_long), counts);
    gate->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(smoke ? 1 : 9);
    if (smoke) return;
    benchmark::RegisterBenchmark("kernel_rss", kernel_rss)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    for (const CheckpointShape* shape : {&kTinyCheckpoint, &kBaseCheckpoint}) {
        benchmark::RegisterBenchmark(fmt::format("kernel_rss_random/{}", shape->name).c_str(), kernel_rss_random, shape)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    }
}

}  // namespace bench
