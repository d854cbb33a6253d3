#pragma once
// The frame of a model benchmark's main: its packs parsed in-process (the sandboxed parse would
// re-run the benchmark as its helper), graphs built inside one services scope (graph building
// admits host state through its memory broker), the machine measured once, then the benchmarks
// `register_benchmarks` adds run on the arguments left after the benchmark's own switches.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "../ggml/machine.h"
#include "execution/native_execution_scope.h"

namespace bench {

template <class Register>
void run_model_bench(std::vector<char*> args, bool smoke, ModelBenchMachine& machine, Register&& register_benchmarks) {
    ::setenv("VESTRAL_GGUF_C_PARSER_SANDBOX", "off", 0);
    vestral::execution::NativeExecutionServices services;
    auto scope = vestral::execution::capture_and_enter_request_scope(services);
    machine = measure_model_bench_machine(smoke);
    register_benchmarks();
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace bench
