#pragma once
// The frame of a model benchmark's main: its packs parsed in-process (the sandboxed parse would
// re-run the benchmark as its helper), graphs built inside one services scope (graph building
// admits host state through its memory broker), the machine measured once, then the benchmarks
// `register_benchmarks` adds run on the arguments left after the benchmark's own switches
// (`--threads` among them: the thread counts its thread-swept cases run at).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "../ggml/machine.h"
#include "execution/native_execution_scope.h"
#include "shared/thread_counts.h"

namespace bench {

// The frame alone, for a benchmark that measures what it needs of the machine itself in
// `register_benchmarks`.
template <class Register>
void run_bench_in_scope(std::vector<char*> args, Register&& register_benchmarks) {
    ::setenv("VESTRAL_GGUF_C_PARSER_SANDBOX", "off", 0);
    vestral::execution::NativeExecutionServices services;
    auto scope = vestral::execution::capture_and_enter_request_scope(services);
    take_threads_flag(args);
    register_benchmarks();
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
}

template <class Register>
void run_model_bench(std::vector<char*> args, bool smoke, ModelBenchMachine& machine, Register&& register_benchmarks) {
    run_bench_in_scope(std::move(args), [&] {
        machine = measure_model_bench_machine(smoke, thread_counts({1, 8}));
        register_benchmarks();
    });
}

}  // namespace bench
