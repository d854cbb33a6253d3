// The CPU backend's memory interface: one host heap, exact quotes, tokens bound to the requests.
#pragma once

#include "ggml-ext.h"

namespace ggml_cpu {

const struct ggml_backend_memory_api_v1 * cpu_memory_api();

} // namespace ggml_cpu
