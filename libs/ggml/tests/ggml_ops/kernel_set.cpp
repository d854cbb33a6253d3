// Every run of the op tests names the kernel set it ran on. Where GGML_CPU_ISA names a set this CPU
// lacks, the run is skipped: the runtime falls back to a narrower set, which has its own run.
#include "ggml-ext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

class KernelSet : public testing::Environment {
  public:
    void SetUp() override {
        const char * set = ggml_cpu_kernel_set();
        const char * want = std::getenv("GGML_CPU_ISA");
        if (want && *want && strcasecmp(want, set) != 0) {
            std::printf("[ kernels  ] %s: not supported by this CPU, not run\n", want);
            GTEST_SKIP();
        }
        std::printf("[ kernels  ] %s\n", set);
    }
};

[[maybe_unused]] testing::Environment * const registered = testing::AddGlobalTestEnvironment(new KernelSet);

} // namespace
