// Picks the kernel table once: the widest instruction set the CPU has. GGML_CPU_ISA=generic|avx2 narrows
// the choice, so the portable kernels can be tested on any machine.
#include "kernels.h"

#include <cstdlib>
#include <cstring>

namespace ggml_cpu {

namespace {

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

bool has_avx512() {
    return has_avx2() && __builtin_cpu_supports("avx512f");
}

const KernelTable & select() {
    const char * want = std::getenv("GGML_CPU_ISA");
    if (want && std::strcmp(want, "generic") == 0) {
        return kernels_generic();
    }
    if (has_avx512() && !(want && std::strcmp(want, "avx2") == 0)) {
        return kernels_avx512();
    }
    if (has_avx2()) {
        return kernels_avx2();
    }
    return kernels_generic();
}

} // namespace

const KernelTable & kernels() {
    static const KernelTable & table = select();
    return table;
}

} // namespace ggml_cpu
