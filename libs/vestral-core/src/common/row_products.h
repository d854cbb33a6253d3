#pragma once
// Host f32 products of activation rows with weight rows (both laid out by the shared depth), for the
// host-side stages whose matrices are too large for one dot product at a time.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace vestral {

// out[r * outs + o] = the dot of x's row r with w's row o over `depth` values, for the rows of x and
// the outs rows of w. Register tiles over depth blocks that stay in cache; the output columns are
// split over `threads` (each one's sums the same whatever the count).
// The instruction sets the products run on. Unless one is named, the widest the CPU has that
// GGML_CPU_ISA allows ("generic" keeps the portable one), as the tensor runtime's kernels choose.
enum class RowProductIsa { Generic, Avx2 };
bool row_product_isa_available(RowProductIsa isa);

void row_products_f32(std::span<const float> x, std::span<const float> w, std::uint64_t depth, std::span<float> out, std::uint64_t threads,
                      std::optional<RowProductIsa> isa = std::nullopt);

// out[r] = dot_f32(w's row r, x) bit for bit, the rows x.size() long, for as many rows as both w
// and out hold: the host decoders' matrix-vector steps, several rows at once.
void row_dots_f32(std::span<const float> w, std::span<const float> x, std::span<float> out, std::optional<RowProductIsa> isa = std::nullopt);

// The threads worth starting for `multiply_adds` of work: at most one per 2^23 of them, so that a
// thread's start and join (tens of microseconds) stay small beside its share; at least one.
std::uint64_t threads_for_work(std::uint64_t multiply_adds, std::uint64_t threads);

// fn(begin, end) over `threads` contiguous parts of [0, n), the calling thread taking the first (and
// any part whose thread could not be started).
void for_thread_parts(std::uint64_t n, std::uint64_t threads, const std::function<void(std::uint64_t, std::uint64_t)>& fn);

}  // namespace vestral
