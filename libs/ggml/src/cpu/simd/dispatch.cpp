// Picks the kernel table at first use: the widest instruction set the CPU has. GGML_CPU_ISA=generic|avx2-novnni|
// avx2|avx512-novnni|avx512 (any case) narrows the choice, so every set the CPU runs can be tested on it (the
// -novnni ones: the AVX2 table a CPU without avx_vnni gets, the AVX-512 one a CPU without VNNI gets);
// ggml_cpu_set_kernel_set switches between the sets in one process (benchmarks comparing them run for run).
#include "ggml-ext.h"
#include "kernels.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <utility>

namespace ggml_cpu {

namespace {

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

bool has_avx512() {
    return has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

enum Width { GENERIC, AVX2_NO_VNNI, AVX2, AVX512_NO_VNNI, AVX512 };

// The set a name (any case) stands for; false for anything else.
bool width_named(const char * name, Width & width) {
    for (const auto & [text, w] :
         {std::pair{"generic", GENERIC}, std::pair{"avx2-novnni", AVX2_NO_VNNI}, std::pair{"avx2", AVX2},
          std::pair{"avx512-novnni", AVX512_NO_VNNI}, std::pair{"avx512", AVX512}}) {
        if (strcasecmp(name, text) == 0) {
            width = w;
            return true;
        }
    }
    return false;
}

// The widest set GGML_CPU_ISA allows; an unknown value is named once on stderr and allows every set.
Width allowed() {
    const char * want = std::getenv("GGML_CPU_ISA");
    Width width = AVX512;
    if (want && *want && !width_named(want, width)) {
        std::fprintf(stderr,
                     "ggml: GGML_CPU_ISA=%s is not one of generic, avx2-novnni, avx2, avx512-novnni, avx512; "
                     "using the widest kernel set\n",
                     want);
    }
    return width;
}

const KernelTable & widest_up_to(Width limit) {
    if (limit >= AVX512 && has_avx512()) {
        return kernels_avx512();
    }
    if (limit >= AVX512_NO_VNNI && has_avx512()) {
        return kernels_avx512_no_vnni();
    }
    if (limit >= AVX2 && limit != AVX512_NO_VNNI && has_avx2()) {
        return kernels_avx2();
    }
    if (limit >= AVX2_NO_VNNI && has_avx2()) {
        return kernels_avx2_no_vnni();
    }
    return kernels_generic();
}

std::atomic<const KernelTable *> & current() {
    static std::atomic<const KernelTable *> table{&widest_up_to(allowed())};
    return table;
}

} // namespace

const KernelTable & kernels() {
    return *current().load(std::memory_order_relaxed);
}

} // namespace ggml_cpu

const char * ggml_cpu_kernel_set(void) {
    return ggml_cpu::kernels().name;
}

bool ggml_cpu_set_kernel_set(const char * name) {
    using namespace ggml_cpu;
    Width width;
    if (!name || !width_named(name, width)) {
        return false;
    }
    const KernelTable & table = widest_up_to(width);
    if (strcasecmp(table.name, name) != 0) {
        return false; // this CPU lacks the set
    }
    current().store(&table, std::memory_order_relaxed);
    return true;
}
