// serve_batch/width:W   sixteen requests of random 64-row prompts through the Qwen serve batch's
//                       owner at width W on a simulated GPU (CPU compute), every row decoding a
//                       fixed budget: aggregate decoded tokens (every pick after a row's first)
//                       per CPU second of the owner thread inside its decode cycles (seeding
//                       included; the one compute thread is that thread), the ratio to width 1
//                       (the median over three rounds of width 1 and width W run back to back),
//                       and the prefill time (the owner's time outside its decode cycles and
//                       decoder builds: seating, prefill and first picks), all read in the one run.
// serve_batch/width:W/threads:T   the same with the device computing on T threads and the decode
//                       cycles timed by the wall clock (the owner's CPU clock no longer holds the
//                       compute): one core's integer multiplies no longer bound the several-row steps.
#include "serve_batch_bench.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <ggml-ext.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "execution/native_execution_scope.h"
#include "models/qwen_decoder/serve_batch/owner.h"
#include "shared/random_values.h"
#include "shared/thread_counts.h"
#include "simulated_gpu.h"

namespace vestral {

namespace {

using namespace models::qwen_decoder;

constexpr std::uint64_t kRequests = 16, kPromptRows = 64;

// With one compute thread, the calling thread's CPU seconds: the owner and its compute run on it,
// and other work on the machine does not count. With more, the wall clock's.
double owner_seconds(int threads) {
    timespec t{};
    clock_gettime(threads == 1 ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// The benchmark decoder as the batch builds it: its ids embed as random rows and read as decimal.
class BenchPrepared final : public QwenServeBatchPrepared {
public:
    BenchPrepared(std::function<QwenDecoderRuntime(BackendClass)> load, int threads) : threads(threads), load_(std::move(load)) {}
    std::expected<std::vector<float>, std::string> token_embedding_row(std::uint32_t id) const override {
        bench::RandomValues values(id + 1);
        return values(d_model, 1.0f);
    }
    std::optional<std::expected<std::string, std::string>> token_text(std::span<const std::uint32_t>) const override { return std::nullopt; }
    std::expected<QwenDecoderRuntime, std::string> build_decoder(BackendClass backend_class) const override {
        const double start = owner_seconds(threads);
        QwenDecoderRuntime rt = load_(backend_class);
        rt.native_gqa_lane = true;
        // The simulated device computes on a CPU pool as wide as the machine; one thread keeps all the
        // compute on the owner thread, whose clock the figures then read.
        for (const ggml_runtime::SharedBackend& backend : {rt.runner.backend, rt.runner.cpu_backend}) {
            if (backend) (void)ggml_backend_set_n_threads_if_supported(backend->get(), threads);
        }
        build_seconds += owner_seconds(threads) - start;
        return rt;
    }
    const int threads;
    std::uint64_t d_model = 0;
    mutable double build_seconds = 0;  // the owner's decoder builds, which the figures leave out

private:
    std::function<QwenDecoderRuntime(BackendClass)> load_;
};

struct BenchRun {
    double decode_seconds = 0, prefill_seconds = 0;
    std::uint64_t decoded_tokens = 0;
};

// Every request queued before the owner starts. Rows never stop: their end of text is never
// picked, and a phrase of distinct ids outweighs the random model's own picks, so no repeat cuts them.
BenchRun serve(const std::shared_ptr<BenchPrepared>& prepared, const QwenDecoderContractGeometry& g, std::uint64_t width, std::uint64_t budget) {
    bench::RandomValues values(5);
    auto [sender, receiver] = make_channel<QwenServeBatchJob>();
    std::vector<ChannelReceiver<QwenServeBatchReply>> replies;
    for (std::uint64_t i = 0; i < kRequests; ++i) {
        QwenServeBatchRequest r;
        r.pack_path = "bench.gguf";
        r.runtime_key = {"bench", "qwen", "adapter=none"};
        r.greedy.prompt_tokens.assign(kPromptRows, 0);
        r.greedy.vocab_size = g.vocab_size;
        r.greedy.max_generated_tokens = budget;
        r.greedy.eot_token_id = 0;
        r.greedy.suppressed_ids = {0};
        std::vector<std::uint32_t> phrase(budget + 1);
        std::iota(phrase.begin(), phrase.end(), std::uint32_t{1});
        r.greedy.phrase_bias = {decoding::PhraseBiasEntry{{std::move(phrase)}, 1000.0f}};
        r.prompt = QwenServeBatchHostPrompt{values(kPromptRows * g.d_model, 1.0f), kPromptRows, g.d_model};
        r.backend_class = BackendClass::Gpu;
        r.prepared_runtime = prepared;
        r.control = ggml_runtime::new_job_cancel_token();
        r.geometry = g;
        r.max_positions = kPromptRows + budget;
        r.planned_positions = kPromptRows + budget - 1;
        r.stable_reserve = kPromptRows + budget;
        auto [reply, answer] = make_reply_channel<QwenServeBatchReply>();
        replies.push_back(std::move(answer));
        (void)sender.send(QwenServeBatchJob{std::nullopt, std::move(reply), std::move(r)});
    }
    sender.close();
    QwenServeBatchOwnerConfig config;
    config.max_batch = width;
    double cycle_start = 0, decode_seconds = 0;
    config.decode_cycle_observer = [&](bool started) {
        if (started) cycle_start = owner_seconds(prepared->threads);
        else decode_seconds += owner_seconds(prepared->threads) - cycle_start;
    };
    const double built = prepared->build_seconds;
    const double start = owner_seconds(prepared->threads);
    run_qwen_serve_batch_owner(std::move(receiver), config, std::make_shared<serve_batch::ServeBatchLeaseHandoff>());
    const double seconds = owner_seconds(prepared->threads) - start;
    BenchRun run{decode_seconds, seconds - decode_seconds - (prepared->build_seconds - built), 0};
    // A row that spent its budget decoded every token of it; one cut by the repeat guard its kept
    // ones. Its first token is the prefill's pick.
    for (auto& answer : replies) {
        auto got = answer.try_receive();
        const std::uint64_t tokens = got && *got ? (**got).tokens.size() : budget;
        run.decoded_tokens += tokens > 0 ? tokens - 1 : 0;
    }
    return run;
}

// A thread caches the backends it opened until it ends, and a simulated device's backends must go
// before the device does: each piece of work runs on a thread of its own, inside the device's life,
// in the caller's execution scope.
template <class F>
std::invoke_result_t<F> on_own_thread(F&& work) {
    std::invoke_result_t<F> out{};
    const std::optional<execution::NativeExecutionScope> scope = execution::current_native_execution_scope();
    std::thread([&] {
        std::optional<execution::PreviousNativeExecutionScope> previous;
        if (scope) previous.emplace(execution::enter_native_execution_scope(*scope));
        out = work();
    }).join();
    return out;
}

double tokens_per_second(const BenchRun& run) { return double(run.decoded_tokens) / std::max(run.decode_seconds, 1e-9); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

}  // namespace

void register_qwen_serve_batch_benchmarks(bool smoke, std::function<QwenDecoderRuntime(BackendClass)> load) {
    const std::uint64_t budget = smoke ? 4 : 24;
    const int rounds = smoke ? 1 : 3;
    for (int threads : bench::thread_counts({1, 8})) {
        for (std::uint64_t width : {1, 2, 4, 8}) {
            const std::string name = threads == 1 ? fmt::format("serve_batch/width:{}", width)
                                                  : fmt::format("serve_batch/width:{}/threads:{}", width, threads);
            benchmark::RegisterBenchmark(name.c_str(), [load, width, threads, budget, rounds](benchmark::State& state) {
                const auto device = vestral::testing::make_simulated_gpu("CUDA0", 8ull << 30);
                auto prepared = std::make_shared<BenchPrepared>(load, threads);
                const QwenDecoderContractGeometry g = on_own_thread([&] { return load(BackendClass::Gpu).geometry; });
                prepared->d_model = g.d_model;
                // Each round runs width 1 and then width W back to back and takes its own ratio: the
                // machine's load swings between runs far apart, and width 1, bound by memory, swings most.
                BenchRun total;
                std::vector<double> ratios;
                for (auto _ : state) {
                    for (int round = 0; round < rounds; ++round) {
                        const BenchRun one = width == 1 ? BenchRun{} : on_own_thread([&] { return serve(prepared, g, 1, budget); });
                        const BenchRun run = on_own_thread([&] { return serve(prepared, g, width, budget); });
                        if (width != 1) ratios.push_back(tokens_per_second(run) / tokens_per_second(one));
                        total.decode_seconds += run.decode_seconds;
                        total.prefill_seconds += run.prefill_seconds;
                        total.decoded_tokens += run.decoded_tokens;
                    }
                }
                state.counters["decoded_tokens_per_s"] = tokens_per_second(total);
                state.counters["prefill_s"] = total.prefill_seconds / double(state.iterations() * rounds);
                if (!ratios.empty()) state.counters["ratio_to_width_1"] = median(ratios);
            })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
        }
    }
}

}  // namespace vestral
