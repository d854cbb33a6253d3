#include "common/row_workers.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "common/row_products.h"

namespace vestral {

namespace {

// About a millisecond of spinning between steps before a helper sleeps: a decoder's steps come
// microseconds apart, and a futex wake per step would cost more than a small step's rows.
constexpr int kSpins = 1 << 13;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

struct RowWorkers::Shared {
    std::atomic<std::uint32_t> generation{0};
    // Parts are claimed, not assigned: a helper that lost its core on a busy machine holds up no
    // run, as whoever is awake takes the parts left (the caller last of all).
    std::atomic<std::uint64_t> next{0}, done{0};
    std::atomic<bool> stop{false};
    const std::function<void(std::uint64_t, std::uint64_t)>* task = nullptr;
    std::uint64_t n = 0, parts = 1, runs = 0;
    std::vector<std::jthread> helpers;

    // The parts left of the run; the claim that finds one also sees the run's task and size.
    void take_parts() {
        for (std::uint64_t p; (p = next.fetch_add(1, std::memory_order_acq_rel)) < parts;) {
            (*task)(n * p / parts, n * (p + 1) / parts);
            done.fetch_add(1, std::memory_order_release);
        }
    }

    void serve() {
        std::uint32_t seen = 0;
        for (;;) {
            std::uint32_t g = generation.load(std::memory_order_acquire);
            for (int i = 0; g == seen && i < kSpins; ++i) {
                relax();
                g = generation.load(std::memory_order_acquire);
            }
            if (g == seen) {
                generation.wait(seen, std::memory_order_acquire);
                continue;
            }
            seen = g;
            if (stop.load(std::memory_order_acquire)) return;
            take_parts();
        }
    }
};

RowWorkers::RowWorkers(std::uint64_t threads) : shared_(std::make_unique<Shared>()) {
    const std::uint64_t wanted = std::max<std::uint64_t>(threads, 1);
    shared_->helpers.reserve(wanted - 1);
    try {
        while (shared_->helpers.size() + 1 < wanted) shared_->helpers.emplace_back([s = shared_.get()] { s->serve(); });
    } catch (const std::system_error&) {
        // No thread to be had: the parts are split over the ones started.
    }
    shared_->parts = shared_->helpers.size() + 1;
}

RowWorkers::~RowWorkers() {
    shared_->stop.store(true, std::memory_order_release);
    shared_->generation.fetch_add(1, std::memory_order_release);
    shared_->generation.notify_all();
    shared_->helpers.clear();
}

std::uint64_t RowWorkers::threads() const { return shared_->parts; }

std::uint64_t RowWorkers::runs() const { return shared_->runs; }

void RowWorkers::run(std::uint64_t n, const std::function<void(std::uint64_t, std::uint64_t)>& fn) {
    Shared& s = *shared_;
    if (s.parts == 1) {
        fn(0, n);
        return;
    }
    s.task = &fn;
    s.n = n;
    ++s.runs;
    s.done.store(0, std::memory_order_relaxed);
    s.next.store(0, std::memory_order_release);
    s.generation.fetch_add(1, std::memory_order_release);
    s.generation.notify_all();
    s.take_parts();
    // Only parts already being computed are left; yielding lets a helper that lost its core finish.
    for (int i = 0; s.done.load(std::memory_order_acquire) != s.parts; ++i) {
        if (i < kSpins) {
            relax();
        } else {
            std::this_thread::yield();
        }
    }
}

void row_dots_f32_split(RowWorkers* workers, std::span<const float> w, std::span<const float> x, std::span<float> out) {
    const std::uint64_t n = x.size(), rows = std::min<std::uint64_t>(out.size(), n == 0 ? out.size() : w.size() / n);
    if (workers == nullptr || workers->threads() == 1) {
        row_dots_f32(w, x, out);
        return;
    }
    constexpr std::uint64_t kPass = 4;
    workers->run((rows + kPass - 1) / kPass, [&](std::uint64_t g0, std::uint64_t g1) {
        const std::uint64_t r0 = std::min(rows, g0 * kPass), r1 = std::min(rows, g1 * kPass);
        row_dots_f32(w.subspan(r0 * n, (r1 - r0) * n), x, out.subspan(r0, r1 - r0));
    });
}

}  // namespace vestral
