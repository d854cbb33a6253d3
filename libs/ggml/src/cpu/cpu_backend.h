// State of one CPU backend instance.
#pragma once

#include "compute.h"
#include "threadpool.h"

#include "ggml.h"

#include <memory>

namespace ggml_cpu {

// The CPUs this process can keep busy (affinity mask and CPU quota), at least 1.
int default_threads();

struct cpu_backend_context {
    int n_threads = default_threads();
    GraphRunner runner; // before the pool: its workers may read the runner until they are joined
    std::unique_ptr<ThreadPool> pool;
    ggml_abort_callback abort_callback = nullptr;
    void * abort_callback_data = nullptr;
};

} // namespace ggml_cpu
