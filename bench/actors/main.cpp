// vestral-bench-actors: what running a step on a pinned runtime actor costs.
//
// actor_step_over_thread: one one-token Whisper-tiny-shaped decoder step called through an actor
// against the same step called on the benchmark's thread, both timed within each iteration; the
// counter `actor_over_thread` is the ratio of their mean times (goal: at most 1.05).
//
// empty_round_trip_over_step: the round trip of an empty job against that step
// (`round_trip_over_step`, goal: at most 0.02).
//
// checkout_return_over_step: checking an idle owner out of its pool and returning it (no cache
// journal) against that step run on the owner (`checkout_over_step`, goal: at most 0.01).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "actors/call_pinned_actor.h"
#include "host_memory/host_state_quote.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/runtime_owner_key.h"
#include "shared/whisper_decoder_step.h"

namespace {

using vestral::bench::DecoderStep;
using namespace vestral::actors;
using Clock = std::chrono::steady_clock;

// Both sides compute the very same graph and weights, so only the call differs.
struct StepRuntime {
    DecoderStep* step;
};

PinnedActorOwner<StepRuntime> spawn_step_actor(DecoderStep& step) {
    auto spawned = spawn_pinned_actor<StepRuntime, std::string>("vestral-bench-decoder-owner", std::nullopt,
                                                                adopt_runtime<StepRuntime, std::string>(StepRuntime{&step}));
    if (!spawned) std::abort();
    return std::move(*spawned);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void run_on_actor(const PinnedActorOwner<StepRuntime>& owner) {
    if (!call_pinned_actor(owner, [](StepRuntime& r) {
            r.step->run();
            return 0;
        }))
        std::abort();
}

void actor_step_over_thread(benchmark::State& state) {
    DecoderStep local;
    auto owner = spawn_step_actor(local);
    double on_thread = 0, on_actor = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        local.run();
        on_thread += seconds_since(start);
        start = Clock::now();
        run_on_actor(owner);
        on_actor += seconds_since(start);
    }
    state.counters["thread_ms"] = on_thread / state.iterations() * 1e3;
    state.counters["actor_ms"] = on_actor / state.iterations() * 1e3;
    state.counters["actor_over_thread"] = on_actor / on_thread;
}

void empty_round_trip_over_step(benchmark::State& state) {
    DecoderStep shared;
    auto owner = spawn_step_actor(shared);
    constexpr int kTrips = 1000;
    double step = 0, trip = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        run_on_actor(owner);
        step += seconds_since(start);
        start = Clock::now();
        for (int i = 0; i < kTrips; ++i)
            if (!call_pinned_actor(owner, [](StepRuntime&) { return 0; })) std::abort();
        trip += seconds_since(start) / kTrips;
    }
    state.counters["step_ms"] = step / state.iterations() * 1e3;
    state.counters["round_trip_us"] = trip / state.iterations() * 1e6;
    state.counters["round_trip_over_step"] = trip / step;
}

void checkout_return_over_step(benchmark::State& state) {
    using Owner = PinnedActorOwner<StepRuntime>;
    using Key = vestral::pools::RuntimeOwnerKeyF;
    DecoderStep shared;
    const auto row = *vestral::pools::owner_pool_row("vestral-whisper-decoder-owner");
    auto handle = vestral::pools::new_owner_pool<Key, Owner>(row, vestral::pools::available_memory_budget());
    const Key key{std::nullopt, "test:bench-decoder", {}, {}};
    auto check_out = [&] {
        auto checkout = vestral::pools::checkout_pinned_actor(
            handle, key, std::nullopt,
            [] { return std::expected<vestral::host_memory::HostStateQuote, std::string>(
                     vestral::host_memory::HostStateQuote{"bench-decoder", 0, 0}); },
            [&](vestral::host_memory::HostStateQuote) { return std::expected<StepRuntime, std::string>(StepRuntime{&shared}); },
            [](vestral::execution::PinnedRuntimeActorError e) { return e.to_string(); });
        if (!checkout) std::abort();
        return std::move(*checkout);
    };
    check_out();  // builds the owner, which then waits idle
    constexpr int kCheckouts = 1000;
    double step = 0, checkout = 0;
    for (auto _ : state) {
        {
            auto guard = check_out();
            auto start = Clock::now();
            run_on_actor(guard.owner());
            step += seconds_since(start);
        }
        auto start = Clock::now();
        for (int i = 0; i < kCheckouts; ++i) benchmark::DoNotOptimize(check_out());
        checkout += seconds_since(start) / kCheckouts;
    }
    state.counters["step_ms"] = step / state.iterations() * 1e3;
    state.counters["checkout_us"] = checkout / state.iterations() * 1e6;
    state.counters["checkout_over_step"] = checkout / step;
}

BENCHMARK(actor_step_over_thread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(empty_round_trip_over_step)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(checkout_return_over_step)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
