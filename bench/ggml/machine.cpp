#include "machine.h"

#include "ggml-ext.h"

#include <cstdio>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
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

} // namespace

// Threads that sum a buffer together in contiguous chunks, four per thread, each taken by whichever thread is
// free: n of them, each on its own CPU of the affinity mask, kept between passes while the caller waits
// asleep. (Threads started for each pass, or woken where the scheduler puts them, share busy cores on a loaded
// machine: an 8-thread pass then read at one or two threads' rate, bw% up to 280 %.) A pass starts once all
// are ready and lasts until the last one is done.
// Chunks of a pass: four a thread, taken by whichever is free, and on one thread chunks of 16 MiB, so
// its four parts lie 4 MiB apart as the product kernels' runs do: parts a quarter of the buffer apart
// read one thread ~10 % below what those kernels reach, and their share came out above 100 %.
size_t chunk_count(size_t words, int n) {
    constexpr size_t one_thread_chunk = size_t(16) << 20;
    return n > 1 ? 4 * (size_t)n : std::max<size_t>(1, words * sizeof(uint64_t) / one_thread_chunk);
}

class ReadTeam {
  public:
    ReadTeam(const uint64_t * data, size_t words, int n)
        : data_(data), words_(words), n_(n), chunks_(chunk_count(words, n)), ends_((size_t)n) {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        const bool pin = sched_getaffinity(0, sizeof(mask), &mask) == 0;
        int cpu = -1;
        for (int i = 0; i < n; ++i) {
            while (pin && ++cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mask)) {
            }
            threads_.emplace_back([this, i] { serve(i); });
            if (pin && cpu < CPU_SETSIZE) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                pthread_setaffinity_np(threads_.back().native_handle(), sizeof(one), &one);
            }
        }
    }

    ~ReadTeam() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (std::thread & t : threads_) {
            t.join();
        }
    }

    double pass() {
        ready_.store(0);
        done_.store(0);
        next_.store(0);
        go_.store(false);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++generation_;
        }
        wake_.notify_all();
        wait_for(ready_, n_);
        const auto start = std::chrono::steady_clock::now();
        go_.store(true, std::memory_order_release);
        wait_for(done_, n_);
        return std::chrono::duration<double>(*std::max_element(ends_.begin(), ends_.end()) - start).count();
    }

  private:
    static void wait_for(std::atomic<int> & count, int n) {
        for (int seen = count.load(); seen < n; seen = count.load()) {
            count.wait(seen);
        }
    }

    static void arrive(std::atomic<int> & count) {
        count.fetch_add(1);
        count.notify_all();
    }

    void serve(int i) {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
                if (quit_) {
                    return;
                }
                seen = generation_;
            }
            arrive(ready_);
            while (!go_.load(std::memory_order_acquire)) {
            }
            sum();
            ends_[(size_t)i] = std::chrono::steady_clock::now();
            arrive(done_);
        }
    }

    // Four parts of each chunk read side by side in vector loads, as the runtime's kernels read several
    // rows at once: a single stream, or 8-byte loads, read one thread below what those kernels reach, and
    // their share of it came out above 100 %. The parts start a few lines apart from a whole power of
    // two, which large buffers would otherwise split them by.
    void sum() {
        constexpr size_t skew = 72;
        uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (size_t c = next_.fetch_add(1); c < chunks_; c = next_.fetch_add(1)) {
            const size_t lo = words_ * c / chunks_, hi = words_ * (c + 1) / chunks_;
            const size_t part = hi - lo > 8 * skew ? (hi - lo - 3 * skew) / 4 : 0, stride = part + skew;
            const uint64_t *a = data_ + lo, *b = a + stride, *d = b + stride, *e = d + stride;
            if (vector_) {
                s1 += sum_four_parts_avx2(a, stride, part);
            } else {
                for (size_t w = 0; w < part; ++w) {
                    s0 += a[w];
                    s1 += b[w];
                    s2 += d[w];
                    s3 += e[w];
                }
            }
            // The gaps between the parts, then the rest of the chunk.
            for (size_t k = 0; part > 0 && k < 3; ++k) {
                for (size_t w = lo + k * stride + part; w < lo + (k + 1) * stride; ++w) s0 += data_[w];
            }
            for (size_t w = part > 0 ? lo + 3 * stride + part : lo; w < hi; ++w) s0 += data_[w];
        }
        volatile uint64_t keep = s0 + s1 + s2 + s3;
        (void)keep;
    }

    const uint64_t * data_;
    const bool vector_ = __builtin_cpu_supports("avx2");
    size_t words_;
    int n_;
    size_t chunks_;
    std::vector<std::chrono::steady_clock::time_point> ends_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    uint64_t generation_ = 0;
    bool quit_ = false;
    std::atomic<int> ready_{0}, done_{0};
    std::atomic<bool> go_{false};
    std::atomic<size_t> next_{0};
};

namespace {

// GB/s of `passes` passes: best and median.
Rates read_gbs(const uint64_t * data, size_t words, int n, int passes) {
    ReadTeam team(data, words, n);
    std::vector<double> rates;
    for (int p = 0; p < passes; ++p) {
        rates.push_back((double)(words * sizeof(uint64_t)) / team.pass() * 1e-9);
    }
    std::sort(rates.begin(), rates.end());
    return {rates.back(), rates[rates.size() / 2]};
}

// "32768K" and the like, as sysfs gives cache sizes.
size_t parse_size(const std::string & text) {
    size_t end = 0;
    unsigned long long n = 0;
    try {
        n = std::stoull(text, &end);
    } catch (const std::exception &) {
        return 0;
    }
    const char unit = end < text.size() ? text[end] : ' ';
    const size_t scale = unit == 'K' ? 1u << 10 : unit == 'M' ? 1u << 20 : unit == 'G' ? 1u << 30 : 1u;
    return (size_t)n * scale;
}

std::string first_line(const std::string & path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

size_t last_level_cache_bytes() {
    int best_level = 0;
    size_t best = 0;
    for (int i = 0;; ++i) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/";
        const std::string level = first_line(dir + "level");
        if (level.empty()) {
            return best;
        }
        const std::string type = first_line(dir + "type");
        if (type != "Data" && type != "Unified") {
            continue;
        }
        const int l = std::atoi(level.c_str());
        const size_t size = parse_size(first_line(dir + "size"));
        if (l > best_level || (l == best_level && size > best)) {
            best_level = l;
            best = size;
        }
    }
}

size_t uncached_bytes() {
    return std::max<size_t>(4 * last_level_cache_bytes(), (size_t)64 << 20);
}

void FreeMemory::operator()(void * p) const {
    std::free(p);
}

PagedMemory huge_page_memory(size_t bytes) {
    constexpr size_t page = size_t(2) << 20;
    const size_t n = std::max<size_t>(page, (bytes + page - 1) & ~(page - 1));
    void * p = nullptr;
    if (posix_memalign(&p, page, n) != 0) {
        throw std::bad_alloc();
    }
    (void)madvise(p, n, MADV_HUGEPAGE); // advice: refused, the pages stay small
    return PagedMemory(p);
}

size_t anon_huge_page_bytes() {
    std::ifstream in("/proc/self/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("AnonHugePages:", 0) == 0) {
            return (size_t)std::strtoull(line.c_str() + 14, nullptr, 10) << 10;
        }
    }
    return 0;
}

ReadPass::ReadPass()
    : words_(uncached_bytes() / sizeof(uint64_t)), memory_(huge_page_memory(bytes())),
      data_(static_cast<const uint64_t *>(memory_.get())) {
    std::memset(memory_.get(), 1, bytes());
}

ReadPass::~ReadPass() = default;

double ReadPass::seconds(int n) {
    // A graph's pool looks for its next call for a while after a compute (spinning, then yielding):
    // the pass begins once those workers sleep, so it does not share its cores with them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::unique_ptr<ReadTeam> & team = teams_[n];
    if (!team) {
        team = std::make_unique<ReadTeam>(data_, words_, n);
    }
    return team->pass();
}

double product_node_seconds(int weight_type, const std::function<void()> & run) {
    ggml_cpu_op_times_enable(true);
    run();
    std::vector<uint64_t> ns(GGML_TYPE_COUNT);
    ggml_cpu_product_times_read(ns.data());
    ggml_cpu_op_times_enable(false);
    return double(ns[(size_t)weight_type]) * 1e-9;
}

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

double fma_loop_gflops_on_threads(int n, double seconds) {
    const std::string set = widest_kernel_set();
    return on_threads(n, [&](int) { return fma_loop_gflops(set, seconds); });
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
    m.llc_bytes = last_level_cache_bytes();
    // Far larger than the last-level cache.
    const size_t words = std::max(uncached_bytes(), quick ? (size_t)64 << 20 : (size_t)512 << 20) / sizeof(uint64_t);
    const PagedMemory memory = huge_page_memory(words * sizeof(uint64_t));
    auto * buf = static_cast<uint64_t *>(memory.get());
    std::memset(buf, 1, words * sizeof(uint64_t));
    const int passes = quick ? 1 : 7;
    const Rates one = read_gbs(buf, words, 1, passes);
    const Rates all = read_gbs(buf, words, m.threads, passes);
    m.read_gbs_1 = one.best;
    m.read_gbs_1_median = one.median;
    m.read_gbs_all = all.best;
    m.read_gbs_all_median = all.median;
    return m;
}

ModelBenchMachine measure_model_bench_machine(bool smoke, const std::vector<int> & thread_counts) {
    ModelBenchMachine out{};
    if (smoke) {
        out.machine.fma_gflops_1 = fma_loop_gflops(0.02);
        out.machine.read_gbs_all = 1;
    } else {
        out.machine = measure_machine(false);
    }
    out.fma = FmaPeaks(out.machine.fma_gflops_1, thread_counts, smoke ? 0.02 : 0.3);
    std::printf("machine: FMA peak %.1f GFLOP/s (1 thread)%s; read %.1f GB/s (all threads)\n", out.machine.fma_gflops_1,
                out.fma.describe().c_str(), out.machine.read_gbs_all);
    return out;
}

FmaPeaks::FmaPeaks(double one, const std::vector<int> & counts, double seconds) {
    gflops_[1] = one;
    for (int n : counts) {
        if (n > 1) gflops_[n] = fma_loop_gflops_on_threads(n, seconds);
    }
}

double FmaPeaks::at(int threads) const {
    auto it = gflops_.find(threads);
    return it == gflops_.end() ? 0 : it->second;
}

std::string FmaPeaks::describe() const {
    std::string out;
    for (auto [n, gflops] : gflops_) {
        if (n == 1) continue;
        char part[96];
        std::snprintf(part, sizeof part, ", %.1f GFLOP/s (%d threads, ratio %.2f)", gflops, n, gflops / at(1));
        out += part;
    }
    return out;
}

} // namespace bench
