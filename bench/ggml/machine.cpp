#include "machine.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <atomic>
#include <thread>
#include <vector>

namespace bench {

namespace {

double elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Portable form: independent multiply-add chains the compiler keeps in registers.
double fma_loop_gflops_generic(double seconds) {
    float acc[32];
    for (int i = 0; i < 32; ++i) {
        acc[i] = 0.001f * (float)i;
    }
    const auto start = std::chrono::steady_clock::now();
    long long rounds = 0;
    double elapsed = 0.0;
    while (elapsed < seconds) {
        for (int r = 0; r < 100000; ++r) {
            for (int i = 0; i < 32; ++i) {
                acc[i] = acc[i] * 0.999999f + 1e-7f;
            }
        }
        rounds += 100000;
        elapsed = elapsed_since(start);
    }
    volatile float keep = acc[7];
    (void)keep;
    return (double)rounds * 32 * 2 / elapsed * 1e-9;
}

template <typename F> double on_threads(int n, F f) {
    std::vector<double> result((size_t)n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] { result[(size_t)i] = f(i); });
    }
    for (std::thread & t : threads) {
        t.join();
    }
    double sum = 0.0;
    for (double r : result) {
        sum += r;
    }
    return sum;
}

struct Rates {
    double best, median;
};

// Bytes per second of n threads summing the buffer as the matrix-vector products split their weight
// rows: in contiguous chunks, four per thread, each taken by whichever thread is free. The threads start
// together on a flag; a pass lasts until the last chunk is done; `passes` passes.
Rates read_gbs(const uint64_t * data, size_t words, int n, int passes) {
    const size_t chunks = n > 1 ? 4 * (size_t)n : 1;
    std::vector<double> rates;
    for (int p = 0; p < passes; ++p) {
        std::atomic<bool> go{false};
        std::atomic<int> ready{0};
        std::atomic<size_t> next{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire)) {
                }
                uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                for (size_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
                    const size_t lo = words * c / chunks, hi = words * (c + 1) / chunks;
                    for (size_t w = lo; w + 4 <= hi; w += 4) {
                        s0 += data[w];
                        s1 += data[w + 1];
                        s2 += data[w + 2];
                        s3 += data[w + 3];
                    }
                }
                volatile uint64_t keep = s0 + s1 + s2 + s3;
                (void)keep;
            });
        }
        while (ready.load() < n) {
        }
        const auto start = std::chrono::steady_clock::now();
        go.store(true, std::memory_order_release);
        for (std::thread & t : threads) {
            t.join();
        }
        rates.push_back((double)(words * sizeof(uint64_t)) / elapsed_since(start) * 1e-9);
    }
    std::sort(rates.begin(), rates.end());
    return {rates.back(), rates[rates.size() / 2]};
}

} // namespace

int affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return (int)std::max(1u, std::thread::hardware_concurrency());
    }
    return std::max(1, CPU_COUNT(&set));
}

double fma_loop_gflops(const std::string & set, double seconds) {
    if (set == "avx512") {
        return fma_loop_gflops_avx512(seconds);
    }
    if (set == "avx2") {
        return fma_loop_gflops_avx2(seconds);
    }
    return fma_loop_gflops_generic(seconds);
}

std::string widest_kernel_set() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || !__builtin_cpu_supports("f16c")) {
        return "generic";
    }
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? "avx512" : "avx2";
}

double fma_loop_gflops(double seconds) {
    return fma_loop_gflops(widest_kernel_set(), seconds);
}

Machine measure_machine(bool quick) {
    Machine m{};
    m.threads = affinity_cpus();
    m.fma_set = widest_kernel_set();
    const double t = quick ? 0.02 : 0.3;
    m.fma_gflops_1 = fma_loop_gflops(m.fma_set, t);
    m.fma_gflops_all = on_threads(m.threads, [&](int) { return fma_loop_gflops(m.fma_set, t); });
    // Far larger than any cache.
    const size_t words = (quick ? (64u << 20) : (512u << 20)) / sizeof(uint64_t);
    std::unique_ptr<uint64_t[]> buf(new uint64_t[words]);
    std::memset(buf.get(), 1, words * sizeof(uint64_t));
    const int passes = quick ? 1 : 7;
    const Rates one = read_gbs(buf.get(), words, 1, passes);
    const Rates all = read_gbs(buf.get(), words, m.threads, passes);
    m.read_gbs_1 = one.best;
    m.read_gbs_1_median = one.median;
    m.read_gbs_all = all.best;
    m.read_gbs_all_median = all.median;
    return m;
}

} // namespace bench
