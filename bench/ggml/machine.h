// What the machine can do, measured in the same run: FMA peak and memory read bandwidth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench {

struct Machine {
    std::string fma_set;   // kernel set of the FMA loop: the widest this CPU runs, whatever GGML_CPU_ISA allows
    double fma_gflops_1;   // one thread
    double fma_gflops_all; // all threads together
    // GB/s streaming from memory, the threads reading contiguous chunks of one buffer, several per thread,
    // each taken by whichever thread is free (as the matrix-vector products split their weight rows): best
    // and median over repetitions.
    double read_gbs_1, read_gbs_1_median;
    double read_gbs_all, read_gbs_all_median;
    int threads; // CPUs in the process's affinity mask
    size_t llc_bytes; // last_level_cache_bytes()
};

// quick: shorter loops and a smaller buffer (smoke runs).
Machine measure_machine(bool quick);

// Bytes of the last-level cache: the largest data or unified cache CPU 0 lists in sysfs; 0 where unknown.
size_t last_level_cache_bytes();

// A working set that comes from memory, not from cache: four times the last-level cache (64 MiB at least,
// and where the cache size is unknown).
size_t uncached_bytes();

// Memory for a bench's data on 2 MiB pages where the kernel grants them, as the runtime's host buffers
// are: on small pages one thread reads ~10 % slower, and a product's weight loads that cross a small
// page's end cost it more than a pass that reads whole lines. Not in a host buffer: the backend reports
// those bytes as its own to memory admission, which the model benches run in the same process.
struct FreeMemory {
    void operator()(void * p) const;
};
using PagedMemory = std::unique_ptr<void, FreeMemory>;
PagedMemory huge_page_memory(size_t bytes);
// Bytes of this process's anonymous memory on huge pages now (from /proc/self/smaps_rollup; 0 where unknown).
size_t anon_huge_page_bytes();

// The read bandwidth beside a case: a buffer of uncached_bytes() that n threads sum as the matrix-vector
// products split their weight rows (contiguous chunks, four per thread, each taken by whichever thread is
// free). Timed passes interleaved with the case's runs see the same load on a shared machine.
class ReadTeam;

class ReadPass {
  public:
    ReadPass();
    ~ReadPass();
    // Seconds of one pass over the whole buffer on n threads (on their own CPUs, kept for the next pass),
    // from the moment all of them are ready.
    double seconds(int n);
    size_t bytes() const { return words_ * sizeof(uint64_t); }

  private:
    size_t words_;
    PagedMemory memory_;
    const uint64_t * data_;
    std::map<int, std::unique_ptr<ReadTeam>> teams_;
};

// Wall seconds the calling thread spends in matrix-product nodes whose weights have the type
// `weight_type` (enum ggml_type) while `run` runs, their fused epilogues included: the products' own
// time inside a model's graphs.
double product_node_seconds(int weight_type, const std::function<void()> & run);
// CPUs this process may run on.
int affinity_cpus();

// The widest kernel set this CPU runs (generic, avx2 or avx512): the runtime's own choice before
// GGML_CPU_ISA narrows it, so the peak stays the machine's when a narrower set is forced.
std::string widest_kernel_set();

// FLOP/s of one thread's FMA loop for `seconds` in the given kernel set's form, or in the widest one.
double fma_loop_gflops(const std::string & set, double seconds);
double fma_loop_gflops(double seconds);
// The same loop on n threads at once in the widest form, their FLOP/s summed (a case's own thread count).
double fma_loop_gflops_on_threads(int n, double seconds);
double fma_loop_gflops_avx2(double seconds);
double fma_loop_gflops_avx512(double seconds);
// The sum of four parts of `part` words, `stride` words apart from a, read side by side in AVX2 loads.
uint64_t sum_four_parts_avx2(const uint64_t * a, size_t stride, size_t part);

// The FMA loop on each of a run's thread counts, measured once for the cases at that count.
class FmaPeaks {
public:
    FmaPeaks() = default;
    // Measures every count above one; one thread's peak is `one`, measured by the caller.
    FmaPeaks(double one, const std::vector<int> & counts, double seconds);
    // The peak on `threads`; 0 for a count that was not measured.
    double at(int threads) const;
    // ", %.1f GFLOP/s (N threads, ratio %.2f)" for each count above one.
    std::string describe() const;
private:
    std::map<int, double> gflops_;
};

// A model bench's machine figures, printed as one line: the FMA peak on each of the run's thread counts
// (1 and 8 unless it names others) and the read bandwidth. The smoke run measures the FMA loops briefly
// and skips the read-bandwidth buffer (four last-level caches), leaving the bandwidth at 1.
struct ModelBenchMachine {
    Machine machine;
    FmaPeaks fma;
};
ModelBenchMachine measure_model_bench_machine(bool smoke, const std::vector<int> & thread_counts);

} // namespace bench
