// What the machine can do, measured in the same run: FMA peak and memory read bandwidth.
#pragma once

namespace bench {

struct Machine {
    double fma_gflops_1;   // one thread
    double fma_gflops_all; // all threads together
    double read_gbs_1;     // GB/s of one thread streaming from memory
    double read_gbs_all;
    int threads;
};

// quick: shorter loops and a smaller buffer (smoke runs).
Machine measure_machine(bool quick);

// FLOP/s of one thread's FMA loop for `seconds`; the AVX2 form where the CPU has it.
double fma_loop_gflops(double seconds);
double fma_loop_gflops_avx2(double seconds);

} // namespace bench
