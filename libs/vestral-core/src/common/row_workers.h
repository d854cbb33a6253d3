#pragma once
// Helper threads kept for a run of small row-split steps (a host decoder's matrix-vector products,
// hundreds a second): started once, so a step pays a wake, not a thread's start and join.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace vestral {

class RowWorkers {
public:
    // `threads` counts the calling thread; fewer run when a helper cannot be started.
    explicit RowWorkers(std::uint64_t threads);
    ~RowWorkers();
    RowWorkers(const RowWorkers&) = delete;
    RowWorkers& operator=(const RowWorkers&) = delete;

    std::uint64_t threads() const;
    // The runs split over helpers so far: what a caller's steps handed out, for its checks.
    std::uint64_t runs() const;
    // fn(begin, end) over threads() contiguous parts of [0, n), the calling thread taking the first;
    // returns once every part is done.
    void run(std::uint64_t n, const std::function<void(std::uint64_t, std::uint64_t)>& fn);

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

// row_dots_f32(w, x, out) bit for bit, the rows split over the workers in runs of four (the
// kernel's pass); on this thread alone without workers or with one thread.
void row_dots_f32_split(RowWorkers* workers, std::span<const float> w, std::span<const float> x, std::span<float> out);

}  // namespace vestral
