// Picks the kernel table once: the widest instruction set the CPU has. GGML_CPU_ISA=generic|avx2|avx512
// (any case) narrows the choice, so every set the CPU runs can be tested on it.
#include "ggml-ext.h"
#include "kernels.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace ggml_cpu {

namespace {

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

bool has_avx512() {
    return has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

enum Width { GENERIC, AVX2, AVX512 };

// The widest set GGML_CPU_ISA allows; an unknown value is named once on stderr and allows every set.
Width allowed() {
    const char * want = std::getenv("GGML_CPU_ISA");
    if (!want || !*want) {
        return AVX512;
    }
    if (strcasecmp(want, "generic") == 0) {
        return GENERIC;
    }
    if (strcasecmp(want, "avx2") == 0) {
        return AVX2;
    }
    if (strcasecmp(want, "avx512") == 0) {
        return AVX512;
    }
    std::fprintf(stderr, "ggml: GGML_CPU_ISA=%s is not one of generic, avx2, avx512; using the widest kernel set\n",
                 want);
    return AVX512;
}

const KernelTable & select() {
    const Width limit = allowed();
    if (limit >= AVX512 && has_avx512()) {
        return kernels_avx512();
    }
    if (limit >= AVX2 && has_avx2()) {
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

const char * ggml_cpu_kernel_set(void) {
    return ggml_cpu::kernels().name;
}
