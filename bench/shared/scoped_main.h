#pragma once
// The main of a benchmark that builds graphs: graph building admits host state through the memory
// broker of a services scope, so the whole run happens inside one.
#include <benchmark/benchmark.h>

#include "execution/native_execution_scope.h"

namespace bench {

inline int run_benchmarks_in_services_scope(int argc, char** argv) {
    vestral::execution::NativeExecutionServices services;
    auto scope = vestral::execution::capture_and_enter_request_scope(services);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
